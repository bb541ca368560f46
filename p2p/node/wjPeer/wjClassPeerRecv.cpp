// The peer class's received messages: who may send what, sync reports and
// updates, calls, replies, messages and errors.
#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjPeer/wjPeerProto.h"

uint32_t CWJClassPeer::OnReceive(uint32_t, uint32_t priority, uint32_t, uint32_t, uint32_t peer) {
  // The sender is the peer of the session the message came on, never its target.
  ENTRY_S* ep = m_table.EntryOf(peer);
  if (!ep || ep->session == NO_SESSION || !m_recv) return 0;
  ENTRY_S& e = *ep;
  tagWJ_SK_BUF_S b{};
  b.uCode = 0xFFFF;
  b.uPriority = priority;
  b.uLength = WJ_PEER_RECV_MAX;
  b.pData = m_recv.get();
  int32_t n = m_table.Socket().Receive(e.session, b, 0);
  if (n <= 0) return 0;
  const uint32_t len = static_cast<uint32_t>(n);
  const uint32_t code = b.uCode, param = b.uParam, extra = b.uExtra;

  WJ_PEER_FROM_S from{};
  from.server = m_table.IsServerRole();
  from.status = e.status;
  from.fromServer = !m_table.IsServerRole() && m_table.IndexOf(&e) == m_table.ServerIndex();
  from.trusted = !m_table.IsServerRole() && (m_table.IsServerLike(e) || (m_loggedIn && e.status >= 2));
  uint32_t verdict = wjPeerAccept(code, &from, len);
  if (verdict == WJ_PEER_ANSWER_13) {
    uint8_t zero[4] = {0, 0, 0, 0};
    if (m_table.Self()) SendPeerReply(m_table.Self(), WJ_PEER_NOT_LOGGED, e.object, 0, 0, zero, sizeof zero);
    return 1;
  }
  if (verdict != WJ_PEER_TAKE) return 1;
  if (wjPeerRefreshes(code)) e.lastActive = m_table.Second();

  switch (code) {
    case WJ_PEER_SYNC_REPORT:
      RecvSyncReport(e, len);
      break;
    case WJ_PEER_SYNC_UPDATE:
      RecvSyncUpdate(e, len);
      break;
    case WJ_PEER_LOGIN_REQ:
      RecvLoginRequest(e, extra, len);
      break;
    case WJ_PEER_LOGIN_REPLY:
      RecvLoginReply(e, param, extra, len);
      break;
    case WJ_PEER_LOGOUT:
      ExtRequestLogout(e);
      break;
    case WJ_PEER_STATUS_REQ:
      RecvStatusRequest(e, extra, len);
      break;
    case WJ_PEER_STATUS_REPLY:
      RecvStatusReply(e, param, extra, len);
      break;
    case WJ_PEER_CALL:
      RecvCall(e, param, extra, len);
      break;
    case WJ_PEER_REPLY:
      RecvReply(e, param, extra, len);
      break;
    case WJ_PEER_MESSAGE:
      RecvMessage(e, len);
      break;
    case WJ_PEER_ERROR: {
      uint32_t id = 0;
      if (wjPeerParseError(m_recv.get(), len, &id)) m_table.Node().PeerCleanID(e.object, id);
      break;
    }
    case WJ_PEER_NOT_LOGGED:
      HelperLogout();
      break;
    default:
      break;  // Active: the refresh above is all it does
  }
  return 1;
}

// --- sync reports and updates

uint32_t CWJClassPeer::SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) {
  if (!m_table.Ready() || !m_table.Self() || object == m_table.Self()) return 1;
  uint32_t classId = 0xFFFF, group = 0;
  if (!m_table.Node().ObjGetInfo(object, &classId, &group, nullptr, nullptr)) return 1;
  uint32_t dest = 0;
  if (classId == 0) {
    dest = object;
    ENTRY_S* d = m_table.EntryOf(dest);
    if (!d || d->status < 2) return 1;
  } else {
    dest = peer ? peer : group;
    if (!dest) return 1;
    if (classId != 1) {
      uint32_t destClass = 0xFFFF;
      if (!m_table.Node().ObjGetInfo(dest, &destClass, nullptr, nullptr, nullptr) || destClass != 0) return 1;
    }
    if (m_table.Node().PeerGetStatus(dest) != 3) return 1;
  }
  if (dest == m_table.Self()) return 1;
  char destName[128];
  if (!m_table.Node().ObjGetName(dest, destName, sizeof destName) || !destName[0]) return 1;
  // A peer known only by its address cannot be told ids yet: the report waits.
  if (wjPeerIsAddrName(destName)) return 0;
  ENTRY_S* d = m_table.EntryOf(dest);
  if (!d) return 1;
  WJ_PEER_SYNC_S s{};
  s.handle = on ? object : 0;
  s.time0 = CWJPeerTable::NowMs();
  s.stamp = d->ownStamp;
  if (!m_table.Node().ObjGetName(object, s.name, sizeof s.name) || !s.name[0]) return 1;
  if (group && classId != 0 && !m_table.Node().ObjGetName(group, s.group, sizeof s.group)) s.group[0] = 0;
  uint8_t out[WJ_PEER_SYNC_MAX];
  uint32_t n = wjPeerBuildSync(out, sizeof out, &s);
  if (!n) return 1;
  return m_table.SendDirect(*d, WJ_PEER_SYNC_REPORT, 0, out, n) ? 1 : 0;
}

bool CWJClassPeer::SyncUpdateSend(ENTRY_S& e, uint32_t handle, uint32_t reportTime, uint32_t ownTime, const char* name,
                                  const char* group) {
  WJ_PEER_SYNC_S s{};
  s.handle = handle;
  s.time0 = reportTime;
  s.time1 = ownTime;
  s.stamp = e.ownStamp;
  size_t nl = std::strlen(name), gl = std::strlen(group);
  if (nl >= sizeof s.name || gl >= sizeof s.group) return true;  // nothing that fits to send
  std::memcpy(s.name, name, nl + 1);
  std::memcpy(s.group, group, gl + 1);
  uint8_t out[WJ_PEER_SYNC_MAX];
  uint32_t n = wjPeerBuildSync(out, sizeof out, &s);
  if (!n) return true;
  return m_table.SendDirect(e, WJ_PEER_SYNC_UPDATE, 0, out, n);
}

bool CWJClassPeer::MayName(const ENTRY_S& e, uint32_t local, uint32_t classId, uint32_t group, const char* named,
                           bool update) {
  if (classId == 0) {
    // A report names this node's own object (the peer's object for us); an
    // update names the sender's own peer object. No peer speaks for another
    // peer. An unvetted peer (status 1, a session nobody asked for) may offer
    // itself but cannot bring itself in step.
    if (update) return local == e.object && (m_table.IsServerRole() || e.status >= 2);
    return local == m_table.Self();
  }
  // Any other object only from a peer the server vouched for (status 2 or 3,
  // not a session nobody asked for), and an object that sits in a peer object
  // only from that very peer, once in step.
  if (classId == 1) return update ? e.status == 3 : e.status >= 2;
  if (e.status < 2) return false;
  uint32_t groupClass = 0xFFFF;
  if (group && m_table.Node().ObjGetInfo(group, &groupClass, nullptr, nullptr, nullptr) && groupClass == 0 &&
      (group != e.object || e.status != 3))
    return false;
  uint32_t namedId = named[0] ? m_table.Node().ObjGetID(named) : 0;
  return namedId == group || namedId == m_table.Self();
}

void CWJClassPeer::RecvSyncReport(ENTRY_S& e, uint32_t len) {
  WJ_PEER_SYNC_S s;
  if (!wjPeerParseSync(m_recv.get(), len, &s) || wjPeerIsAddrName(s.name)) return;
  uint32_t local = m_table.Node().ObjGetID(s.name);
  bool inStep = false;
  if (local) {
    uint32_t classId = 0xFFFF, group = 0;
    m_table.Node().ObjGetInfo(local, &classId, &group, nullptr, nullptr);
    // A peer object the sender may not name gets no answer at all: the
    // answer would hand out our id for another peer.
    if (classId == 0 && !MayName(e, local, classId, group, s.group, false)) return;
    if (MayName(e, local, classId, group, s.group, false)) {
      if (m_table.Node().ObjSetPeerID(local, s.handle, e.object))
        m_table.Node().ObjNotify(e.object, NOTIFY_SYNC_REQ, local, s.handle != 0);
      inStep = s.handle != 0;
      // A peer object out of step gets no answer.
      if (classId == 0 && !inStep) return;
    }
  }
  e.peerStamp = s.stamp;
  uint32_t own = CWJPeerTable::NowMs();
  uint32_t handle = inStep ? local : 0;
  if (!SyncUpdateSend(e, handle, s.time0, own, s.name, s.group))
    SyncUpdateAdd(e, handle, s.time0, own, s.name, s.group);
}

void CWJClassPeer::RecvSyncUpdate(ENTRY_S& e, uint32_t len) {
  WJ_PEER_SYNC_S s;
  if (!wjPeerParseSync(m_recv.get(), len, &s) || wjPeerIsAddrName(s.name)) return;
  uint32_t local = m_table.Node().ObjGetID(s.name);
  uint32_t classId = 0xFFFF, group = 0;
  if (local && !m_table.Node().ObjGetInfo(local, &classId, &group, nullptr, nullptr)) local = 0;
  // An update that may not change what it names changes nothing here, the
  // entry's clocks and stamps included.
  if (local && !MayName(e, local, classId, group, s.group, true)) return;
  e.localTime = s.time0;
  e.peerTime = s.time1;
  e.peerStamp = s.stamp;
  if (!local) return;
  // The answer to an offer of one of our objects tells its owner even when the
  // id is the one it had: an owner that forced the offer waits for this word.
  if (m_table.Node().ObjSetPeerID(local, s.handle, e.object) || (classId != 0 && s.handle != 0))
    m_table.Node().ObjNotify(e.object, NOTIFY_SYNC_REQ, local, s.handle != 0);
}

// --- calls, replies and messages

void CWJClassPeer::RecvCall(ENTRY_S& e, uint32_t, uint32_t extra, uint32_t len) {
  if (!m_table.Self()) return;
  // Room for the NUL: the buffer is one byte larger than any message taken.
  if (m_table.Markup()) m_recv[len] = 0;
  uint32_t peer = e.object;
  uint32_t unit = m_table.Node().MCastAlloc(m_table.Self(), WJ_PEER_REPLY, 0, &peer, 1, 0, 3, extra);
  if (!unit) return;
  if (!m_table.Node().ObjExtRequest(m_table.Self(), 35, m_recv.get(), len, unit, e.object, m_table.Markup()))
    m_table.Node().MCastFree(unit);
}

uint32_t CWJClassPeer::ExtRepCall(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  uint8_t word[4];
  const void* payload = data;
  uint32_t len = size;
  uint16_t param = 0;
  if (error) {
    wjPeerBuildErrorForm(word, sizeof word, error);
    payload = word, len = 4, param = 1;
  } else if (!data) {
    // An answer without data reaches the caller as bad data.
    wjPeerBuildErrorForm(word, sizeof word, WJ_NODE_ERR_PARAM);
    payload = word, len = 4, param = 1;
  } else if (size == 0) {
    len = static_cast<uint32_t>(strnlen(static_cast<const char*>(data), WJ_PEER_RECV_MAX)) + 1;
    if (len > WJ_PEER_RECV_MAX) return 1;
    param = 2;
  }
  return m_table.Node().MCastSend(unit, param, payload, len, 0, 0) == 0 ? 0u : 1u;
}

void CWJClassPeer::RecvReply(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len) {
  uint32_t error = 0;
  if (param & 1) {
    if (!wjPeerParseErrorForm(m_recv.get(), len, &error)) return;
    len = 0;
  } else if (m_table.Markup()) {
    m_recv[len++] = 0;
  }
  // The reply must answer a call to this very peer: a waiter of another kind
  // or another peer's call is left alone and the reply dropped.
  uint32_t object = 0, kind = 0, callParam = 0;
  if (m_table.Node().WaiterGet(extra, &object, &kind, &callParam)) {
    if (kind != WAIT_CALL || object != e.object) return;
    m_table.Node().WaiterFinish(extra, nullptr, nullptr);
  } else {
    callParam = 0;  // the caller gave up already: the answer still goes up
  }
  m_table.Node().ObjReply(e.object, error, len ? m_recv.get() : nullptr, len, callParam, m_table.Markup());
}

void CWJClassPeer::RecvMessage(ENTRY_S& e, uint32_t len) {
  if (!m_table.Self()) return;
  if (m_table.Markup()) m_recv[len++] = 0;
  m_table.Node().ObjExtRequest(m_table.Self(), 36, m_recv.get(), len, 0, e.object, m_table.Markup());
}
