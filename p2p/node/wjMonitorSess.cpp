// The monitor's sessions: the table, the open and close exchange on both sides,
// keep-alives and drops, write/read/pending, and which queued session events
// wjEvent reports. Everything here runs under the instance lock.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "p2p/wj.h"
#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjMonitor.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjUtil.h"

namespace {

enum : uint32_t {
  PEER_METHOD_CALL = 35,
  PEER_METHOD_MESSAGE = 36,
  PEER_METHOD_GETINFO = 38,
  PEER_METHOD_CHECKINFO = 41,
  GETINFO_PARAM = 0xFFFF0000u,
  PEER_FLAG = 0x10000,
  DATA_FLAG = 0x10002,
};

bool Positive(uint32_t r) { return static_cast<int32_t>(r) > 0; }

int MapWrite(uint32_t r) {
  switch (r) {
    case 2: return WJ_ERROR_BADPARAM;
    case 6: return WJ_ERROR_NOTCONN;
    case 14: return WJ_ERROR_REFUSED;
    case 19: return WJ_ERROR_BUSY;
    default: return WJ_ERROR_SYSTEM;
  }
}

int MapRead(uint32_t r) {
  switch (r) {
    case 2: return WJ_ERROR_BADPARAM;
    case 6: return WJ_ERROR_NOTCONN;
    case 14: return WJ_ERROR_REFUSED;
    case 19: return WJ_ERROR_BUFSIZE;
    case 24: return WJ_ERROR_NODATA;
    default: return WJ_ERROR_SYSTEM;
  }
}

}  // namespace

uint32_t CWJMonitor::SessLive(uint32_t id) const {
  uint32_t i = id >> 16;
  if (i >= m_sess.size() || m_sess[i].cookie != (id & 0xFFFFu)) return NO_SESS;
  return i;
}

uint32_t CWJMonitor::SessByPeerName(const char* name) const {
  for (uint32_t i : m_sessUsed)
    if (m_sess[i].peerName == name) return i;
  return NO_SESS;
}

uint32_t CWJMonitor::SessByData(uint32_t data) const {
  if (!data) return NO_SESS;
  for (uint32_t i : m_sessUsed)
    if (m_sess[i].data == data) return i;
  return NO_SESS;
}

uint32_t CWJMonitor::PeerCheckInfo(uint32_t peer) {
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  WJ_PEER_CHECK_S check{};
  check.check = 1;
  std::strcpy(check.value, "3");
  return node->ObjectRequest(peer, PEER_METHOD_CHECKINFO, &check, sizeof check, 0);
}

void CWJMonitor::PeerForceSync(uint32_t peer) {
  if (IWJNode* node = m_node.Node()) node->ObjectSync(peer, 0, 1);
}

void CWJMonitor::PeerGetInfoRequest(uint32_t peer) {
  IWJNode* node = m_node.Node();
  if (!node || !peer) return;
  uint32_t r = node->ObjectRequest(peer, PEER_METHOD_GETINFO, nullptr, 0, GETINFO_PARAM);
  if (Positive(r)) dprintf_level(0, "MonitorNode: PeerGetInfo: iErr=%d", static_cast<int>(r));
}

uint32_t CWJMonitor::SessAlloc(const char* name) {
  if (m_sessFree.empty()) return NO_SESS;
  uint32_t i = m_sessFree.front();
  m_sessFree.pop_front();
  SESS_S& s = m_sess[i];
  uint32_t peer = 0;
  if (IWJNode* node = m_node.Node()) {
    peer = node->ObjectGetID(name);
    if (peer) {
      uint32_t r = PeerCheckInfo(peer);
      if (Positive(r)) {
        dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(r));
        node->ObjectSync(peer, 0, 1);
      }
    } else {
      peer = node->ObjectAdd(name, 0, 0, PEER_FLAG);
      if (peer) dprintf_level(0, "MonitorNode: PeerAdd. peer: %s", name);
      else dprintf_level(0, "MonitorNode: PeerAdd failed. lpszPeer=%s", name);
    }
  }
  s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
  s.state = SS_OPENING;
  s.idle = 0;
  s.peerName.assign(name);
  s.dataName.assign("");
  s.data = 0;
  s.peer = peer;
  s.flags = 0;
  std::memset(s.pending, 0, sizeof s.pending);
  s.through = 0;
  s.reported = 0;
  s.unsync = 0;
  s.addr.assign("");
  s.addr2.assign("");
  s.info.assign("");
  m_sessUsed.push_back(i);
  dprintf_level(0, "CWJMonitor::SessAlloc, uInd=%u", i);
  return i;
}

void CWJMonitor::SessDropData(SESS_S& s) {
  IWJNode* node = m_node.Node();
  if (s.data && node) node->ObjectDelete(s.data);
  s.data = 0;
  s.dataName.assign("");
}

void CWJMonitor::SessFree(uint32_t index) {
  dprintf_level(0, "CWJMonitor::SessFree, uInd=%u", index);
  SESS_S& s = m_sess[index];
  SessDropData(s);
  if (s.peer)
    if (IWJNode* node = m_node.Node()) node->ObjectDelete(s.peer);
  s.peer = 0;
  s.peerName.assign("");
  s.addr.assign("");
  s.addr2.assign("");
  s.info.assign("");
  s.flags = 0;
  std::memset(s.pending, 0, sizeof s.pending);
  s.through = 0;
  s.reported = 0;
  s.unsync = 0;
  s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
  s.state = SS_FREE;
  s.idle = 0;
  m_sessUsed.erase(std::remove(m_sessUsed.begin(), m_sessUsed.end(), index), m_sessUsed.end());
  m_sessFree.push_back(index);
}

uint32_t CWJMonitor::SessEventPost(uint32_t index, uint32_t event) {
  dprintf_level(0, "Monitor::SessEventPost, uInd=%u, uEvent=%u", index, event);
  if (index >= SESS_MAX) return SessMsgPost(EV_SESSION, 0, event, 0);
  if (m_sess[index].state == SS_FREE) return 0;
  return SessMsgPost(EV_SESSION, SessID(index), event, 0);
}

void CWJMonitor::SessClose(uint32_t index) {
  dprintf_level(0, "Monitor::SessClose, uInd=%u", index);
  SESS_S& s = m_sess[index];
  if (s.state == SS_FREE || !SessEventPost(index, WJ_EVENT_CLOSE)) return;
  // Without its data object the session is opening again: writes and reads
  // answer "not connected", and a new data object in step reports a connect.
  SessDropData(s);
  s.state = SS_OPENING;
  s.idle = 0;
  s.flags = 0;
}

void CWJMonitor::SessOffline(uint32_t index) {
  dprintf_level(0, "Monitor::SessOffline, uInd=%u", index);
  SESS_S& s = m_sess[index];
  if (s.state == SS_FREE || !SessEventPost(index, WJ_EVENT_OFFLINE)) return;
  SessDropData(s);
  s.state = SS_OPENING;
  s.idle = 0;
  s.flags = 0;
}

uint32_t CWJMonitor::SessSetData(uint32_t index, const char* name) {
  SESS_S& s = m_sess[index];
  IWJNode* node = m_node.Node();
  if (!node) return 0;
  uint32_t data = node->ObjectGetID(name);
  if (!data) {
    data = node->ObjectAdd(name, WJ_CLASS_Data, s.peer, DATA_FLAG);
    if (!data) {
      dprintf_level(0, "MonitorNode: DataAdd failed");
      return 0;
    }
  } else {
    // Only a data object of this session's own peer: a peer must not be able to
    // name another session's data object, or any other object.
    uint32_t cls = 0xFFFF, group = 0;
    if (!node->ObjectGetClass(data, &cls) || cls != WJ_CLASS_Data || !node->ObjectGetGroup(data, &group) ||
        group != s.peer) {
      dprintf_level(0, "Monitor::SessSetData, refused data object %s", name);
      return 0;
    }
    node->ObjectSync(data, s.peer, 1);
  }
  if (s.data && s.data != data) node->ObjectDelete(s.data);
  s.dataName.assign(name);
  s.data = data;
  s.flags |= SF_DATA_SET;
  s.idle = 0;
  return 1;
}

uint32_t CWJMonitor::SessCheckPeer(uint32_t index) {
  SESS_S& s = m_sess[index];
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  uint32_t r = PeerCheckInfo(s.peer);
  if (r == 0) return 0;
  dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(r));
  if (s.peer) node->ObjectSync(s.peer, 0, 1);
  if (r != WJ_NODE_ERR_OBJECT && r != WJ_NODE_ERR_NOTAVAIL) return r;
  uint32_t found = node->ObjectGetID(s.peerName.c_str());
  if (found && found == s.peer) {
    dprintf_level(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, uPeerOld=%u, uPeerNew=%u", r, s.peerName.c_str(),
                  s.peer, found);
    return r;
  }
  if (found) {
    dprintf_level(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, uPeerOld=%u, uPeerNew=%u", r, s.peerName.c_str(),
                  s.peer, found);
  } else {
    dprintf_level(0, "Monitor::SessCheckPeer, iErr=%u, Peer=%s, Peer object not exist, create it now.", r,
                  s.peerName.c_str());
    found = node->ObjectAdd(s.peerName.c_str(), 0, 0, PEER_FLAG);
    if (!found) {
      dprintf_level(0, "MonitorNode: PeerAdd failed. lpszPeer=%s", s.peerName.c_str());
      return r;
    }
    dprintf_level(0, "MonitorNode: PeerAdd. peer: %s", s.peerName.c_str());
  }
  s.peer = found;
  if (s.data) node->ObjectSetGroup(s.data, s.peer);
  uint32_t again = PeerCheckInfo(s.peer);
  if (again == 0) return 0;
  dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(again));
  node->ObjectSync(s.peer, 0, 1);
  return again;
}

uint32_t CWJMonitor::SessCheckStatus(uint32_t index) {
  SESS_S& s = m_sess[index];
  uint32_t r = SessCheckPeer(index);
  if (r) {
    dprintf_level(0, "Monitor::SessCheckStatus, Peer=%s, uErr=%u", s.peerName.c_str(), r);
    return 0;
  }
  IWJNode* node = m_node.Node();
  uint32_t cls = 0xFFFF;
  if (s.data && node && node->ObjectGetClass(s.data, &cls) && cls < 16) {
    if (s.flags & SF_IN_STEP) return 1;
    node->ObjectSync(s.data, s.peer, 1);
    dprintf_level(0, "Monitor::SessCheckStatus, Force Sync. Peer=%s", s.peerName.c_str());
    return 1;
  }
  return SessSendOpen(index) == 0 ? 1 : 0;
}

// One session text to the session's peer: a call (open, close) or a message (active).
uint32_t CWJMonitor::SessSendText(uint32_t index, const char* what, uint32_t kind, uint32_t method) {
  SESS_S& s = m_sess[index];
  dprintf_level(0, "Monitor::%s, Peer=%s", what, s.peerName.c_str());
  if (!s.peer) return WJ_NODE_ERR_NOTAVAIL;
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  const bool call = method == PEER_METHOD_CALL;
  char text[64];
  wjMonitorSessText(kind, call ? SessID(index) : 0, nullptr, text, sizeof text);
  uint32_t r = node->ObjectRequest(s.peer, method, text, 0, call ? SessID(index) : 0);
  if (Positive(r)) {
    dprintf_level(0, call ? "MonitorNode: PeerRequest: iErr=%d" : "MonitorNode: PeerNotify. iErr=%d", static_cast<int>(r));
    return r;
  }
  return 0;
}

uint32_t CWJMonitor::SessSendOpen(uint32_t index) {
  return SessSendText(index, "SessSendOpen", WJ_SESS_OPEN_CALL, PEER_METHOD_CALL);
}

uint32_t CWJMonitor::SessSendClose(uint32_t index) {
  return SessSendText(index, "SessSendClose", WJ_SESS_CLOSE_CALL, PEER_METHOD_CALL);
}

uint32_t CWJMonitor::SessSendActive(uint32_t index) {
  return SessSendText(index, "SessSendActive", WJ_SESS_ACTIVE, PEER_METHOD_MESSAGE);
}

// --- the client's side

int CWJMonitor::Open(const char* lpszCameraID, uint32_t* puSessID) {
  if (!lpszCameraID || !puSessID) return WJ_ERROR_BADPARAM;
  dprintf_level(0, "CWJMonitor::Open, lpszCameraID=%s, uStamp=%u", lpszCameraID, wjMonitorStamp());
  if (!m_bInit) return WJ_ERROR_INIT;
  char name[WJ_MON_NAME_SIZE];
  int n = std::snprintf(name, sizeof name, "_CMR_%s", lpszCameraID);
  // A camera id that does not fit the name is refused, never cut.
  if (n < 0 || static_cast<uint32_t>(n) >= sizeof name) return WJ_ERROR_BADPARAM;
  if (!Lock()) return WJ_ERROR_SYSTEM;
  uint32_t i = SessByPeerName(name);
  if (i == NO_SESS) i = SessAlloc(name);
  if (i == NO_SESS) {
    Unlock();
    return WJ_ERROR_NOSESS;
  }
  m_sess[i].idle = 0;
  SessCheckStatus(i);
  *puSessID = SessID(i);
  Unlock();
  return 0;
}

void CWJMonitor::MsgPeerReply(const char* text, uint32_t result, uint32_t param, uint32_t peer) {
  dprintf_level(0, "Monitor: MsgPeerReply, data=%s", text);
  if (!m_bLogin) return;
  if (result) {
    if (result == WJ_NODE_ERR_TIMEOUT) {
      uint32_t r = PeerCheckInfo(peer);
      if (Positive(r)) {
        dprintf_level(0, "MonitorNode: PeerCheck: iErr=%d", static_cast<int>(r));
        PeerForceSync(peer);
      }
    }
    dprintf_level(0, "Monitor: MsgPeerReply, uErr=%u", result);
    return;
  }
  char cmd[WJ_MON_NAME_SIZE];
  if (!wjMonitorCommand(text, cmd, sizeof cmd) || std::strcmp(cmd, "SessOpen") != 0) return;
  // The answer counts only from the peer the session's call went to.
  uint32_t i = SessLive(param);
  if (i == NO_SESS || m_sess[i].state == SS_FREE || m_sess[i].peer != peer) return;
  SessReplyOpen(wjMonitorParams(text), param);
}

void CWJMonitor::SessReplyOpen(const char* params, uint32_t sessId) {
  if (m_uMode != 0) return;
  uint32_t i = SessLive(sessId);
  if (i == NO_SESS || m_sess[i].state == SS_FREE) return;
  WJ_STRING data;
  uint32_t client = 0, camera = 0;
  // The name must be this session's own: "DAT:<this session>/<the camera's>".
  if (ParseParam(params, "Data", '=', &data) && wjMonitorDataName(data.c_str(), &client, &camera) &&
      client == sessId && SessSetData(i, data.c_str()))
    return;
  SessClose(i);
}

// --- the camera's side

void CWJMonitor::Answer(uint32_t handle, uint32_t result, const char* text) {
  IWJNode* node = m_node.Node();
  if (!node) return;
  uint32_t r = node->ObjectExtReply(m_node.SelfObject(), result, text, 0, handle);
  if (Positive(r)) dprintf_level(0, "MonitorNode: PeerReply: uRet=%d", static_cast<int>(r));
}

void CWJMonitor::MsgPeerRequest(const char* text, uint32_t peer, uint32_t handle) {
  dprintf_level(0, "Monitor: MsgPeerRequest, data=%s", text);
  if (!m_bLogin) return Answer(handle, WJ_NODE_ERR_LOGOUT, nullptr);
  char cmd[WJ_MON_NAME_SIZE];
  if (!wjMonitorCommand(text, cmd, sizeof cmd)) return Answer(handle, WJ_NODE_ERR_PARAM, nullptr);
  bool open = std::strcmp(cmd, "SessOpen") == 0, close = std::strcmp(cmd, "SessClose") == 0;
  if (!open && !close) return Answer(handle, WJ_NODE_ERR_PARAM, nullptr);
  // A client instance accepts no sessions: it leaves such calls unanswered.
  if (m_uMode != 1) return;
  WJ_STRING data;
  uint32_t r = open ? SessRequestOpen(wjMonitorParams(text), peer, &data) : SessRequestClose(peer);
  if (r != 0) return Answer(handle, r, nullptr);
  char reply[WJ_MON_NAME_SIZE + 32];
  if (!wjMonitorSessText(open ? WJ_SESS_OPEN_REPLY : WJ_SESS_CLOSE_REPLY, 0, data.c_str(), reply, sizeof reply))
    return Answer(handle, WJ_NODE_ERR_FAILED, nullptr);
  Answer(handle, 0, reply);
}

uint32_t CWJMonitor::SessRequestOpen(const char* params, uint32_t peer, WJ_STRING* dataName) {
  uint32_t caller = wjMonitorSessNumber(params);
  if (!caller) return WJ_NODE_ERR_PARAM;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer, name, sizeof name)) return WJ_NODE_ERR_FAILED;
  uint32_t i = SessByPeerName(name);
  if (i != NO_SESS) {
    SESS_S& s = m_sess[i];
    if (s.peer != peer) {
      // Names are unique, so another handle under the session's peer name means the peer
      // class made the caller's object anew. The session's own data object goes with it:
      // left in the old object's group its writes find no peer, and a second open would be
      // refused as naming a data object of another peer.
      dprintf_level(0, "Monitor::SessRequestOpen, Peer=%s, uPeerOld=%u, uPeerNew=%u", name, s.peer, peer);
      s.peer = peer;
      if (s.data) node->ObjectSetGroup(s.data, peer);
    }
  } else {
    i = SessAlloc(name);
    if (i == NO_SESS) return WJ_NODE_ERR_NOROOM;
    PeerGetInfoRequest(m_sess[i].peer);
  }
  char data[WJ_MON_NAME_SIZE];
  if (!wjMonitorMakeDataName(caller, SessID(i), data, sizeof data) || !SessSetData(i, data)) return WJ_NODE_ERR_FAILED;
  dataName->assign(data);
  return 0;
}

uint32_t CWJMonitor::SessRequestClose(uint32_t peer) {
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer, name, sizeof name)) return WJ_NODE_ERR_FAILED;
  uint32_t i = SessByPeerName(name);
  if (i != NO_SESS) SessClose(i);
  return 0;
}

// --- synchronisation and data events

void CWJMonitor::MsgDataSync(uint32_t data, uint32_t action) {
  if (!m_bLogin) return;
  uint32_t i = SessByData(data);
  if (i == NO_SESS) {
    dprintf_level(0, "Monitor::MsgDataSync, Data object not exist. uDataObj=%u", data);
    return;
  }
  SESS_S& s = m_sess[i];
  if (action) {
    if (s.state == SS_OPENING) {
      s.state = SS_CONNECTED;
      SessMsgPost(EV_SESSION, SessID(i), WJ_EVENT_CONNECT, 4);
      PeerGetInfoRequest(s.peer);
      dprintf_level(0, "Monitor::MsgDataSync, Connected. DataObj=%s, uStamp=%u", s.dataName.c_str(), wjMonitorStamp());
    }
    if (s.state == SS_CONNECTED) {
      s.flags &= ~(SF_DATA_SET | SF_NO_SYNC_LOGGED);
      s.flags |= SF_IN_STEP | SF_WRITABLE;
      std::memset(s.pending, 0, sizeof s.pending);
      // Data that arrived while out of step is told now (the event checks it still waits).
      for (uint32_t p = 0; p < 4; ++p)
        if (s.flags & (1u << (12 + p))) SessMsgPost(EV_SESSION, SessID(i), WJ_EVENT_READ, p);
    }
  } else if (s.state == SS_CONNECTED && !(s.flags & SF_DATA_SET)) {
    WJ_STRING name(s.dataName);
    SessClose(i);
    dprintf_level(0, "Monitor::MsgDataSync, Disconnected. DataObj=%s, uStamp=%u", name.c_str(), wjMonitorStamp());
  } else if (s.state == SS_CONNECTED) {
    // The data object just set again (a second open) was withdrawn by the peer: the session
    // stays, but out of step, so that the timers offer it again and drop it if that fails.
    // Marked in step, its writes would find no peer for ever and nothing would tell.
    s.flags &= ~(SF_IN_STEP | SF_WRITABLE);
    dprintf_level(0, "Monitor::MsgDataSync, Out of step. DataObj=%s, uStamp=%u", s.dataName.c_str(), wjMonitorStamp());
  }
  s.idle = 0;
}

void CWJMonitor::MsgPeerSync(uint32_t peer, uint32_t action, uint32_t flag) {
  dprintf_level(0, "CWJMonitor::MsgPeerSync, uPeer=%u, uAction=%u, uFlag=%u", peer, action, flag);
  if (!m_bLogin) return;
  IWJNode* node = m_node.Node();
  char name[WJ_MON_NAME_SIZE];
  if (!node || !node->ObjectGetName(peer, name, sizeof name)) return;
  uint32_t i = SessByPeerName(name);
  if (i == NO_SESS) return;
  // The marks start anew, but for what waits to be read: the kit told that once, and the data
  // sync that follows tells it to the host.
  m_sess[i].flags &= SF_WAITING;
  m_sess[i].idle = 0;
  if (action) SessCheckStatus(i);
}

void CWJMonitor::MsgDataEvent(uint32_t data, uint32_t method, uint32_t priority) {
  if (!m_bLogin) return;
  uint32_t i = SessByData(data);
  if (i == NO_SESS) {
    dprintf_level(0, "Monitor::MsgDataEvent, Data object not exist. uDataObj=%u", data);
    return;
  }
  SESS_S& s = m_sess[i];
  bool ready = s.state == SS_CONNECTED && (s.flags & SF_IN_STEP) && priority < 4;
  if (method == WJ_DATA_EXT_ACKED) {
    dprintf_level(1, "Monitor::MsgDataEvent, write event. Peer=%s, uPrio=%u, uStamp=%u", s.peerName.c_str(), priority,
                  wjMonitorStamp());
    if (ready) {
      s.flags |= 1u << (8 + priority);
      SessMsgPost(EV_SESSION, SessID(i), WJ_EVENT_WRITE, priority);
    } else if (!(s.flags & SF_NO_SYNC_LOGGED)) {
      s.flags |= SF_NO_SYNC_LOGGED;
      dprintf_level(0, "Monitor::MsgDataEvent, write event. no sync");
    }
    if (priority < 4 && s.pending[priority] > 0) --s.pending[priority];
  } else if (method == WJ_DATA_EXT_WAITING) {
    dprintf_level(1, "Monitor::MsgDataEvent, read event. Peer=%s, uPrio=%u, uStamp=%u", s.peerName.c_str(), priority,
                  wjMonitorStamp());
    if (ready) {
      s.flags |= 1u << (12 + priority);
      SessMsgPost(EV_SESSION, SessID(i), WJ_EVENT_READ, priority);
    } else {
      // Kept for the moment the session is in step again; one line per stretch,
      // however many arrivals announce it meanwhile. An opening session keeps it too: the
      // peer's first message may be told before the sync that connects the session, and the
      // kit tells an arrival once.
      if (s.state != SS_FREE && priority < 4) s.flags |= 1u << (12 + priority);
      if (!(s.flags & SF_NO_SYNC_LOGGED)) {
        s.flags |= SF_NO_SYNC_LOGGED;
        dprintf_level(0, "Monitor::MsgDataEvent, read event. no sync");
      }
    }
  }
}

uint32_t CWJMonitor::DataRemain(const SESS_S& s, uint32_t direction, uint32_t priority, uint32_t* count) {
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  WJ_DATA_REMAIN_S r{direction, priority, 0};
  uint32_t e = node->ObjectRequest(s.data, WJ_DATA_METHOD_REMAIN, &r, sizeof r, 0);
  if (Positive(e)) {
    dprintf_level(0, "CWJMonitorNode::DataRemain, iErr=%d", static_cast<int>(e));
    return e;
  }
  *count = r.out;
  return 0;
}

uint32_t CWJMonitor::MsgSessEvent(uint32_t id, uint32_t event, uint32_t priority, uint32_t* puSessID,
                                  uint32_t* puEvent, uint32_t* puPrio) {
  if (!m_bLogin) return 0;
  uint32_t i = SessLive(id);
  if (i == NO_SESS) {
    if (id == 0 && event == WJ_EVENT_INFO) {
      *puSessID = 0;
      *puEvent = WJ_EVENT_INFO;
      return 1;
    }
    return 0;
  }
  SESS_S& s = m_sess[i];
  switch (event) {
    case WJ_EVENT_CONNECT:
      if (s.state != SS_CONNECTED) return 0;
      break;
    case WJ_EVENT_CLOSE:
    case WJ_EVENT_OFFLINE:
    case WJ_EVENT_INFO:
      if (s.state == SS_FREE) return 0;
      break;
    case WJ_EVENT_WRITE:
    case WJ_EVENT_READ: {
      bool write = event == WJ_EVENT_WRITE;
      if (s.state != SS_CONNECTED) {
        dprintf_level(0, write ? "CWJMonitor::MsgSessEvent, Write event. No connected"
                               : "CWJMonitor::MsgSessEvent, Read event. No connected");
        return 0;
      }
      if (priority > 3) return 0;
      uint32_t bit = 1u << ((write ? 8 : 12) + priority);
      if (!(s.flags & bit)) return 0;
      uint32_t count = 0;
      if (DataRemain(s, write ? 1 : 0, priority, &count) != 0 || count < 1) {
        s.flags &= ~bit;
        return 0;
      }
      // A write mark is reported once; the next write event sets it again.
      if (write) s.flags &= ~bit;
      *puPrio = priority;
      break;
    }
    default:
      return 0;
  }
  *puSessID = id;
  *puEvent = event;
  return 1;
}

// --- data

// Under the lock: the connected session that a write or a read names, with the node to reach it.
int CWJMonitor::SessConnected(uint32_t uSessID, uint32_t* index, IWJNode** node) {
  *index = SessLive(uSessID);
  *node = m_node.Node();
  if (*index == NO_SESS) return WJ_ERROR_BADSESS;
  if (m_sess[*index].state != SS_CONNECTED) return WJ_ERROR_NOTCONN;
  if (!*node) return WJ_ERROR_OFFLINE;
  return 0;
}

int CWJMonitor::Write(uint32_t uSessID, const void* lpData, uint32_t uDataLen, uint32_t uPriority) {
  if (!lpData || uDataLen == 0 || uPriority > 3) {
    dprintf_level(0, "CWJMonitor::Write, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  dprintf_level(1, "CWJMonitor::Write, uSessID=%u, uDataLen=%u, uPriority=%u, uStamp=%u", uSessID, uDataLen,
                uPriority, wjMonitorStamp());
  if (!m_bInit) return WJ_ERROR_INIT;
  if (!m_bLogin) return WJ_ERROR_OFFLINE;
  if (!Lock()) return WJ_ERROR_SYSTEM;
  uint32_t i = 0;
  IWJNode* node = nullptr;
  int result = SessConnected(uSessID, &i, &node);
  if (result == 0) {
    WJ_DATA_IO_S io{const_cast<void*>(lpData), uDataLen, uPriority, 0};
    uint32_t r = node->ObjectRequest(m_sess[i].data, WJ_DATA_METHOD_WRITE, &io, sizeof io, 0);
    if (Positive(r)) {
      result = MapWrite(r);
      // No peer takes the data object's writes: it is out of step whatever was said, and the
      // timers offer it again (and drop the session if that fails).
      if (r == WJ_NODE_ERR_NOTAVAIL && (m_sess[i].flags & SF_IN_STEP)) {
        m_sess[i].flags &= ~(SF_IN_STEP | SF_WRITABLE);
        dprintf_level(0, "CWJMonitor::Write, no peer, out of step. Peer=%s", m_sess[i].peerName.c_str());
      }
    } else {
      result = static_cast<int>(io.length);
      if (result > 0) ++m_sess[i].pending[uPriority];
    }
  }
  Unlock();
  return result;
}

int CWJMonitor::Read(uint32_t uSessID, void* lpBuf, uint32_t uBufLen, uint32_t* puPrio) {
  if (!lpBuf || !puPrio || uBufLen == 0) {
    dprintf_level(0, "CWJMonitor::Read, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  dprintf_level(1, "CWJMonitor::Read, uSessID=%u, uBufLen=%u, uStamp=%u", uSessID, uBufLen, wjMonitorStamp());
  if (!m_bInit) return WJ_ERROR_INIT;
  if (!m_bLogin) return WJ_ERROR_OFFLINE;
  if (!Lock()) return WJ_ERROR_SYSTEM;
  uint32_t i = 0;
  IWJNode* node = nullptr;
  int result = SessConnected(uSessID, &i, &node);
  if (result == 0) {
    WJ_DATA_IO_S io{lpBuf, uBufLen, 4, 0};
    uint32_t r = node->ObjectRequest(m_sess[i].data, WJ_DATA_METHOD_READ, &io, sizeof io, 0);
    if (Positive(r)) {
      // 24: nothing waits to be read, an answer and no fault.
      dprintf_level(r == WJ_NODE_ERR_NODATA ? 1 : 0, "CWJMonitorNode::DataRead, iErr=%d", static_cast<int>(r));
      result = MapRead(r);
    } else {
      *puPrio = io.priority;
      result = static_cast<int>(io.length);
    }
  }
  Unlock();
  return result;
}

int CWJMonitor::Pend(uint32_t uSessID, uint32_t uPriority) {
  dprintf_level(1, "CWJMonitor::Pend, uSessID=%u, uPriority=%u, uStamp=%u", uSessID, uPriority, wjMonitorStamp());
  if (uPriority > 3) return WJ_ERROR_BADPARAM;
  if (!m_bInit) return WJ_ERROR_INIT;
  if (!m_bLogin) return WJ_ERROR_OFFLINE;
  if (!Lock()) return WJ_ERROR_SYSTEM;
  uint32_t i = SessLive(uSessID);
  int result = i == NO_SESS ? WJ_ERROR_SYSTEM : static_cast<int>(m_sess[i].pending[uPriority]);
  Unlock();
  return result;
}

void CWJMonitor::Close(uint32_t uSessID) {
  dprintf_level(0, "CWJMonitor::Close, uSessID=%u, uStamp=%u", uSessID, wjMonitorStamp());
  if (!m_bInit || !Lock()) return;
  uint32_t i = SessLive(uSessID);
  if (i != NO_SESS && m_sess[i].state != SS_FREE) {
    SESS_S& s = m_sess[i];
    if (!s.reported && CallRequest(WJ_MON_CALL_INFO, s.info.c_str(), 0) == 0) s.reported = 1;
    SessSendClose(i);
    SessFree(i);
  }
  Unlock();
}

// --- timers

void CWJMonitor::TimerServerInfo() {
  if (m_bLogin && !m_bReported && m_node.ServerObject()) PeerGetInfoRequest(m_node.ServerObject());
}

void CWJMonitor::TimerClient() {
  TimerServerInfo();
  for (uint32_t i : std::vector<uint32_t>(m_sessUsed)) {
    SESS_S& s = m_sess[i];
    if (s.state == SS_FREE) continue;
    uint32_t flags = s.flags;
    ++s.idle;
    if (flags & SF_IN_STEP) {
      if (s.idle >= 5) {
        s.idle = 0;
        // A peer that does not answer cannot take writes now; what is in step
        // and what waits to be read stay as they are.
        if (SessCheckPeer(i)) s.flags &= ~SF_WRITABLE;
        SessSendActive(i);
      }
    } else if (s.idle > m_uOpenTimeout) {
      dprintf_level(0, "Monitor: TimerClient, Drop session, strPeer=%s", s.peerName.c_str());
      SessClose(i);
    } else {
      if (s.idle % 2 == 0) SessCheckStatus(i);
      if (m_bLogin && !s.reported && s.peer) PeerGetInfoRequest(s.peer);
    }
  }
}

void CWJMonitor::TimerCamera() {
  TimerServerInfo();
  for (uint32_t i : std::vector<uint32_t>(m_sessUsed)) {
    SESS_S& s = m_sess[i];
    if (s.state == SS_FREE) continue;
    if (++s.idle >= 16) {
      dprintf_level(0, "Monitor: TimerCamera, Drop session, strPeer=%s", s.peerName.c_str());
      SessClose(i);
      continue;
    }
    // A connected session out of step (its data object withdrawn, or its writes finding no
    // peer) is offered again every second second; one that stays so beyond the open time-out
    // is closed, so that the host hears of it and the client opens it anew.
    if (s.state != SS_CONNECTED || (s.flags & SF_IN_STEP)) {
      s.unsync = 0;
    } else if (++s.unsync > m_uOpenTimeout) {
      dprintf_level(0, "Monitor: TimerCamera, Drop session out of step, strPeer=%s", s.peerName.c_str());
      SessClose(i);
    } else if (s.unsync % 2 == 0 && s.data) {
      SessCheckStatus(i);
    }
  }
}
