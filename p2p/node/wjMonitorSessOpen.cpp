/*
 * Opening a session is an exchange of texts. Open gives the client a session id at once,
 * MsgPeerRequest on the camera joins that id with its own into a data object name, and
 * MsgPeerReply on the client checks the name and hands it to the session table. Sessions are
 * looked up by peer name before one is allocated, so a repeated open reuses the session. Open and
 * Close take the instance lock themselves, while the message handlers work under the lock whose
 * token their caller passes in.
 */
#include "p2p/node/wjMonitorSessOpen.h"

#include <cstdio>
#include <cstring>

#include "p2p/node/wjMonitorInfo.h"
#include "p2p/node/wjMonitorLock.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorSessTable.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

namespace {

// Results are unsigned but judged as signed: 0 and values with the top bit set, such as 0xFFFFFFFF
// (-1), do not count as errors.
bool Positive(uint32_t r) { return static_cast<int32_t>(r) > 0; }

}  // namespace

// --- the client's side

int CWJMonitorSessOpen::Open(const char* lpszCameraID, uint32_t* puSessID) {
  // Checked before the log line, which prints the id as a string.
  if (!lpszCameraID || !puSessID) return WJ_ERROR_BADPARAM;
  dprintf_level(0, "CWJMonitor::Open, lpszCameraID=%s, uStamp=%u", lpszCameraID, wjMonitorStamp());
  if (!m_state.Initialised()) return WJ_ERROR_INIT;
  char name[WJ_MON_NAME_SIZE];
  // snprintf returns the full length wanted, even when it cuts. The prefix takes 5 characters and
  // the terminator 1, so an id of up to WJ_MON_NAME_SIZE - 6 characters fits.
  int n = std::snprintf(name, sizeof name, "_CMR_%s", lpszCameraID);
  // A camera id that does not fit the name is refused, never cut.
  if (n < 0 || static_cast<uint32_t>(n) >= sizeof name) return WJ_ERROR_BADPARAM;
  CWJMonitorLock::Guard g(m_lock);
  if (!g) return WJ_ERROR_SYSTEM;
  const WjMonitorLocked& locked = g.Token();
  uint32_t i = m_table.ByPeerName(locked, name);
  if (i == NO_SESS) i = m_table.Alloc(locked, name);
  if (i == NO_SESS) return WJ_ERROR_NOSESS;
  m_table.At(locked, i).idle = 0;
  m_table.CheckStatus(locked, i);
  *puSessID = m_table.ID(locked, i);
  // Success means that the session has an id, not that it is connected: the host learns that from
  // the connect event MsgDataSync posts.
  return 0;
}

// param carries the client's session id, so the reply can be matched to its session.
void CWJMonitorSessOpen::MsgPeerReply(const WjMonitorLocked& locked, const char* text, uint32_t result,
                                      uint32_t param, WjObjHandle peer) {
  dprintf_level(0, "Monitor: MsgPeerReply, data=%s", text);
  if (!m_state.LoggedIn()) return;
  // A failed call does not close the session here. After a timeout the peer is checked, and only
  // if that request itself fails is a sync forced.
  if (result) {
    if (result == WJ_NODE_ERR_TIMEOUT) {
      uint32_t r = m_table.PeerCheckInfo(peer);
      if (Positive(r)) {
        dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(r));
        m_table.PeerForceSync(peer);
      }
    }
    dprintf_level(0, "Monitor: MsgPeerReply, uErr=%u", result);
    return;
  }
  char cmd[WJ_MON_NAME_SIZE];
  if (!wjMonitorCommand(text, cmd, sizeof cmd) || std::strcmp(cmd, "SessOpen") != 0) return;
  // The answer counts only from the peer the session's call went to.
  uint32_t i = m_table.Live(locked, param);
  if (i == NO_SESS || m_table.At(locked, i).state == SS_FREE || m_table.At(locked, i).peer != peer) return;
  ReplyOpen(locked, wjMonitorParams(text), param);
}

// Takes the camera's data object name into the session, or closes the session if that cannot be
// done. With sessId 5, a name whose client number is 6 is turned down before SetData is reached.
void CWJMonitorSessOpen::ReplyOpen(const WjMonitorLocked& locked, const char* params, uint32_t sessId) {
  if (m_state.Mode() != 0) return;
  uint32_t i = m_table.Live(locked, sessId);
  if (i == NO_SESS || m_table.At(locked, i).state == SS_FREE) return;
  WJ_STRING data;
  uint32_t client = 0, camera = 0;
  // The name must be this session's own: "DAT:<this session>/<the camera's>".
  if (ParseParam(params, "Data", '=', &data) && wjMonitorDataName(data.c_str(), &client, &camera) &&
      client == sessId && m_table.SetData(locked, i, data.c_str()))
    return;
  m_table.Close(locked, i);
}

void CWJMonitorSessOpen::Close(uint32_t uSessID) {
  dprintf_level(0, "CWJMonitor::Close, uSessID=%u, uStamp=%u", uSessID, wjMonitorStamp());
  if (!m_state.Initialised()) return;
  CWJMonitorLock::Guard g(m_lock);
  if (!g) return;
  const WjMonitorLocked& locked = g.Token();
  uint32_t i = m_table.Live(locked, uSessID);
  if (i != NO_SESS && m_table.At(locked, i).state != SS_FREE) {
    CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
    // Marked as reported only when the call was accepted, and skipped if the session's info has
    // already gone out.
    if (!s.reported && m_info.CallRequest(WJ_MON_CALL_INFO, s.info.c_str(), 0) == 0) s.reported = 1;
    // The peer is told first, while the record still holds what is needed to reach it; Free gives
    // the record up.
    m_table.SendClose(locked, i);
    m_table.Free(locked, i);
  }
}

// --- the camera's side

void CWJMonitorSessOpen::Answer(uint32_t handle, uint32_t result, const char* text) {
  // Without a node the answer is dropped. Refusals pass a null text, and handle ties the answer to
  // its request.
  IWJNode* node = m_node.Node();
  if (!node) return;
  uint32_t r = node->ObjectExtReply(m_node.SelfObject(), result, text, 0, handle);
  if (Positive(r)) dprintf_level(0, "MonitorNode: PeerReply: uRet=%d", static_cast<int>(r));
}

void CWJMonitorSessOpen::MsgPeerRequest(const WjMonitorLocked& locked, const char* text, WjObjHandle peer,
                                        uint32_t handle) {
  dprintf_level(0, "Monitor: MsgPeerRequest, data=%s", text);
  if (!m_state.LoggedIn()) return Answer(handle, WJ_NODE_ERR_LOGOUT, nullptr);
  char cmd[WJ_MON_NAME_SIZE];
  if (!wjMonitorCommand(text, cmd, sizeof cmd)) return Answer(handle, WJ_NODE_ERR_PARAM, nullptr);
  // Commands are judged before the mode, so a client instance still answers an unknown one with
  // WJ_NODE_ERR_PARAM.
  bool open = std::strcmp(cmd, "SessOpen") == 0, close = std::strcmp(cmd, "SessClose") == 0;
  if (!open && !close) return Answer(handle, WJ_NODE_ERR_PARAM, nullptr);
  // A client instance accepts no sessions: it leaves such calls unanswered.
  if (m_state.Mode() != 1) return;
  WJ_STRING data;
  uint32_t r = open ? RequestOpen(locked, wjMonitorParams(text), peer, &data) : RequestClose(locked, peer);
  if (r != 0) return Answer(handle, r, nullptr);
  char reply[WJ_MON_NAME_SIZE + 32];
  if (!wjMonitorSessText(open ? WJ_SESS_OPEN_REPLY : WJ_SESS_CLOSE_REPLY, 0, data.c_str(), reply, sizeof reply))
    return Answer(handle, WJ_NODE_ERR_FAILED, nullptr);
  Answer(handle, 0, reply);
}

uint32_t CWJMonitorSessOpen::RequestOpen(const WjMonitorLocked& locked, const char* params, WjObjHandle peer,
                                         WJ_STRING* dataName) {
  // The number is the client's own session id; 0 counts as missing.
  uint32_t caller = wjMonitorSessNumber(params);
  if (!caller) return WJ_NODE_ERR_PARAM;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer.Raw(), name, sizeof name)) return WJ_NODE_ERR_FAILED;
  uint32_t i = m_table.ByPeerName(locked, name);
  if (i != NO_SESS) {
    CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
    if (s.peer != peer) {
      // Names are unique, so another handle under the session's peer name means the peer
      // class made the caller's object anew. The session's own data object goes with it:
      // left in the old object's group its writes find no peer, and a second open would be
      // refused as naming a data object of another peer.
      dprintf_level(0, "Monitor::SessRequestOpen, Peer=%s, uPeerOld=%u, uPeerNew=%u", name, s.peer.Raw(), peer.Raw());
      s.peer = peer;
      if (!s.data.IsNone()) node->ObjectSetGroup(s.data.Raw(), peer.Raw());
    }
  } else {
    // Only a new session asks for the peer's info; a repeated open goes straight to naming the
    // data object.
    i = m_table.Alloc(locked, name);
    if (i == NO_SESS) return WJ_NODE_ERR_NOROOM;
    m_table.PeerGetInfoRequest(m_table.At(locked, i).peer);
  }
  char data[WJ_MON_NAME_SIZE];
  // The name carries both ids, the caller's first: caller 5 and own session 9 give client 5 and
  // camera 9, and ReplyOpen compares the first with its own.
  if (!wjMonitorMakeDataName(caller, m_table.ID(locked, i), data, sizeof data) || !m_table.SetData(locked, i, data))
    return WJ_NODE_ERR_FAILED;
  dataName->assign(data);
  return 0;
}

// The session is found by the calling peer's name, not by a number in the text. Having none still
// returns 0, so a repeated close gets a normal reply.
uint32_t CWJMonitorSessOpen::RequestClose(const WjMonitorLocked& locked, WjObjHandle peer) {
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer.Raw(), name, sizeof name)) return WJ_NODE_ERR_FAILED;
  uint32_t i = m_table.ByPeerName(locked, name);
  if (i != NO_SESS) m_table.Close(locked, i);
  return 0;
}

// --- what peers tell of their sessions

void CWJMonitorSessOpen::MsgPeerNotify(const WjMonitorLocked& locked, WjObjHandle peer, const char* text) {
  if (!m_state.LoggedIn()) return;
  char cmd[WJ_MON_NAME_SIZE];
  if (!wjMonitorCommand(text, cmd, sizeof cmd) || std::strcmp(cmd, "Active") != 0) return;
  // Matching is by handle here, not by name, and the idle count restarts for each session in use
  // with this peer.
  for (uint32_t i : m_table.Used(locked))
    if (m_table.At(locked, i).peer == peer) m_table.At(locked, i).idle = 0;
}

void CWJMonitorSessOpen::MsgPeerSync(const WjMonitorLocked& locked, WjObjHandle peer, uint32_t action, uint32_t flag) {
  dprintf_level(0, "CWJMonitor::MsgPeerSync, uPeer=%u, uAction=%u, uFlag=%u", peer.Raw(), action, flag);
  if (!m_state.LoggedIn()) return;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer.Raw(), name, sizeof name)) return;
  uint32_t i = m_table.ByPeerName(locked, name);
  if (i == NO_SESS) return;
  // The marks start anew, but for what waits to be read: the kit told that once, and the data
  // sync that follows tells it to the host.
  m_table.At(locked, i).flags &= SF_WAITING;
  m_table.At(locked, i).idle = 0;
  // With action 0 the session is kept and only its marks and idle count are reset.
  if (action) m_table.CheckStatus(locked, i);
}
