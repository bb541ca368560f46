/*
 * Turns GetInfo replies into stored connection state, for the instance itself and for its
 * sessions. A reply enters on the node thread, is made into text and posted; the message thread
 * then handles it under the instance lock and matches the sender's name to a session or to the
 * server. The parsed values are stored, reported through CallRequest when they qualify, and copied
 * out to the host by Info. Timer goes on asking the server until the instance's own report has
 * succeeded.
 */
#include "p2p/node/wjMonitorInfo.h"

#include <cstring>

#include "p2p/node/wjMonitorLock.h"
#include "p2p/node/wjMonitorMsgs.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorSessTable.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

void CWJMonitorInfo::PeerGetInfo(const void* data, uint32_t size, uint32_t obj) {
  if (!m_state.LoggedIn()) return;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE] = "";
  // A reply is still passed on when its sender has no name; the name is then empty, whatever the
  // lookup left in the buffer.
  if (!node || !node->ObjectGetName(obj, name, sizeof name)) name[0] = 0;
  WJ_STRING text;
  // A text that would not fit its field is dropped whole, never cut.
  if (!wjMonitorInfoText(name, data, size, &text)) {
    dprintf_level(0, "Monitor: PeerGetInfo, bad information. uPeer=%u, uSize=%u", obj, size);
    return;
  }
  m_msgs.Post(MSG_PEER_GETINFO, obj, 0, 0, text.c_str(), nullptr, nullptr);
}

uint32_t CWJMonitorInfo::CallRequest(uint32_t uMethod, const char* text, uint32_t uParam) {
  WJ_STRING call;
  if (!wjMonitorReportText(uMethod, text, &call)) {
    dprintf_level(0, "Monitor: CallRequest, falied uCallMeth=%u, Param=%s", uMethod, text ? text : "");
    return 2;
  }
  return m_node.CallRequest(call.c_str(), uMethod, uParam);
}

void CWJMonitorInfo::MsgPeerGetInfo(const WjMonitorLocked& locked, WjObjHandle peer, const char* text) {
  dprintf_level(0, "Monitor: MsgPeerGetInfo, uPeer=%u, data=%s", peer.Raw(), text);
  if (!m_state.LoggedIn()) return;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer.Raw(), name, sizeof name)) return;
  uint32_t i = m_table.ByPeerName(locked, name);
  if (i != NO_SESS) {
    CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
    // A repeated text ends here, neither parsed nor reported again.
    if (s.info == text) return;
    s.info.assign(text);
    uint32_t through = 0, tunnel = 0;
    WJ_STRING addr, addr2;
    ParsePeerInfo(text, 1, &through, &addr, &addr2, &tunnel);
    s.through = through;
    s.addr = addr;
    s.addr2 = addr2;
    if (!s.reported && (through == 65535 || tunnel == 1)) {
      if (CallRequest(WJ_MON_CALL_INFO, text, 0) == 0) {
        s.reported = 1;
        m_table.EventPost(locked, i, WJ_EVENT_INFO);
      }
    }
    // Comes after the information event, so that the event is posted before the session is taken
    // offline.
    if (through == 65535) m_table.Offline(locked, i);
    return;
  }
  if (std::strcmp(name, "wjMonitorSvr") != 0) return;
  uint32_t through = 0;
  WJ_STRING addr, addr2;
  ParsePeerInfo(text, 0, &through, &addr, &addr2, nullptr);
  m_uThrough = through;
  m_strAddr = addr;
  m_strAddr2 = addr2;
  bool report;
  // Values 0 and 7 are given time to change: 0 is reported from the 21st counted reply, 7 from the
  // 4th, others at once. Both share the counter, so three replies with 0 and then one with 7 reach
  // 4 and report.
  if (through == 0) report = ++m_uReportCount > 20;
  else if (through == 7) report = ++m_uReportCount > 3;
  else report = true;
  // When the call fails m_bReported stays 0, so Timer keeps asking and the next reply tries again.
  if (!m_bReported && report && CallRequest(WJ_MON_CALL_INFO, text, 0) == 0) {
    m_bReported = 1;
    m_table.EventPost(locked, SESS_MAX, WJ_EVENT_INFO);
  }
}

int CWJMonitorInfo::Info(uint32_t uSessID, tagWJ_INFO_S* pInfo) {
  dprintf_level(0, "CWJMonitor::Info, uSessID=%u, uStamp=%u", uSessID, wjMonitorStamp());
  if (int e = m_state.Usable()) return e;
  CWJMonitorLock::Guard g(m_lock);
  if (!g) return WJ_ERROR_SYSTEM;
  // Cuts a text to size - 1 bytes and ends it with a zero: a field of 32 takes 31 characters. The
  // size must be at least 1, or the subtraction wraps.
  auto put = [](char* dst, size_t size, const WJ_STRING& s) {
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(dst, s.c_str(), n);
    dst[n] = 0;
  };
  uint32_t i = m_table.Live(g.Token(), uSessID);
  // Session 0 means the instance itself and is answered further down. An unknown session other
  // than 0 is refused before pInfo is looked at.
  if (i != NO_SESS && uSessID != 0) {
    if (!pInfo) return WJ_ERROR_BADPARAM;
    const CWJMonitorSessTable::SESS_S& s = m_table.At(g.Token(), i);
    std::memset(pInfo, 0, sizeof *pInfo);
    put(pInfo->szName, sizeof pInfo->szName, s.peerName);
    put(pInfo->szAddr, sizeof pInfo->szAddr, s.addr);
    put(pInfo->szAddr2, sizeof pInfo->szAddr2, s.addr2);
    pInfo->uThrough = s.through;
    return 0;
  }
  if (uSessID != 0) return WJ_ERROR_SYSTEM;
  if (!pInfo) return WJ_ERROR_BADPARAM;
  std::memset(pInfo, 0, sizeof *pInfo);
  put(pInfo->szName, sizeof pInfo->szName, m_state.Self());
  put(pInfo->szAddr, sizeof pInfo->szAddr, m_strAddr);
  put(pInfo->szAddr2, sizeof pInfo->szAddr2, m_strAddr2);
  pInfo->uThrough = m_uThrough;
  return 0;
}

void CWJMonitorInfo::Timer(const WjMonitorLocked&) {
  WjObjHandle server = m_node.ServerObject();
  if (m_state.LoggedIn() && !m_bReported && !server.IsNone()) m_table.PeerGetInfoRequest(server);
}

void CWJMonitorInfo::Reset(const WjMonitorLocked&) {
  m_strAddr.assign("");
  m_strAddr2.assign("");
  m_uThrough = 0;
  m_uReportCount = 0;
  m_bReported = 0;
}
