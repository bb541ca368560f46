// Connection information of the sessions and of the instance: GetInfo answers
// become one markup text each, kept for wjInfo, reported once to the server and
// announced with WJ_EVENT_INFO; a session without a path goes offline.
#include <cstring>

#include "p2p/wj.h"
#include "p2p/node/wjMonitor.h"
#include "p2p/node/wjMonitorText.h"

void CWJMonitor::PeerGetInfo(const void* data, uint32_t size, uint32_t obj) {
  if (!m_bLogin) return;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE] = "";
  if (!node || !node->ObjectGetName(obj, name, sizeof name)) name[0] = 0;
  WJ_STRING text;
  // A text that would not fit its field is dropped whole, never cut.
  if (!wjMonitorInfoText(name, data, size, &text)) {
    dprintf_level(0, "Monitor: PeerGetInfo, bad information. uPeer=%u, uSize=%u", obj, size);
    return;
  }
  PostMessage(MSG_PEER_GETINFO, obj, 0, 0, text.c_str());
}

uint32_t CWJMonitor::CallRequest(uint32_t uMethod, const char* text, uint32_t uParam) {
  WJ_STRING call;
  if (!wjMonitorReportText(uMethod, text, &call)) {
    dprintf_level(0, "Monitor: CallRequest, falied uCallMeth=%u, Param=%s", uMethod, text ? text : "");
    return 2;
  }
  return m_node.CallRequest(call.c_str(), uMethod, uParam);
}

void CWJMonitor::MsgPeerGetInfo(uint32_t peer, const char* text) {
  dprintf_level(0, "Monitor: MsgPeerGetInfo, uPeer=%u, data=%s", peer, text);
  if (!m_bLogin) return;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer, name, sizeof name)) return;
  uint32_t i = SessByPeerName(name);
  if (i != NO_SESS) {
    SESS_S& s = m_sess[i];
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
        SessEventPost(i, WJ_EVENT_INFO);
      }
    }
    if (through == 65535) SessOffline(i);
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
  if (through == 0) report = ++m_uReportCount > 20;
  else if (through == 7) report = ++m_uReportCount > 3;
  else report = true;
  if (!m_bReported && report && CallRequest(WJ_MON_CALL_INFO, text, 0) == 0) {
    m_bReported = 1;
    SessEventPost(SESS_MAX, WJ_EVENT_INFO);
  }
}

int CWJMonitor::Info(uint32_t uSessID, tagWJ_INFO_S* pInfo) {
  dprintf_level(0, "CWJMonitor::Info, uSessID=%u, uStamp=%u", uSessID, wjMonitorStamp());
  if (!m_bInit) return WJ_ERROR_INIT;
  if (!m_bLogin) return WJ_ERROR_OFFLINE;
  if (!Lock()) return WJ_ERROR_SYSTEM;
  int result = 0;
  auto put = [](char* dst, size_t size, const WJ_STRING& s) {
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    std::memcpy(dst, s.c_str(), n);
    dst[n] = 0;
  };
  uint32_t i = SessLive(uSessID);
  if (i != NO_SESS && uSessID != 0) {
    const SESS_S& s = m_sess[i];
    if (!pInfo) {
      result = WJ_ERROR_BADPARAM;
    } else {
      std::memset(pInfo, 0, sizeof *pInfo);
      put(pInfo->szName, sizeof pInfo->szName, s.peerName);
      put(pInfo->szAddr, sizeof pInfo->szAddr, s.addr);
      put(pInfo->szAddr2, sizeof pInfo->szAddr2, s.addr2);
      pInfo->uThrough = s.through;
    }
  } else if (uSessID != 0) {
    result = WJ_ERROR_SYSTEM;
  } else if (!pInfo) {
    result = WJ_ERROR_BADPARAM;
  } else {
    std::memset(pInfo, 0, sizeof *pInfo);
    put(pInfo->szName, sizeof pInfo->szName, m_cfg.self);
    put(pInfo->szAddr, sizeof pInfo->szAddr, m_strAddr);
    put(pInfo->szAddr2, sizeof pInfo->szAddr2, m_strAddr2);
    pInfo->uThrough = m_uThrough;
  }
  Unlock();
  return result;
}
