// Where a peer is: status requests and replies, and GetInfo's held answers.
#include "p2p/node/wjPeer/wjPeerStatus.h"

#include <cstring>

#include "p2p/node/wjPeer/wjPeerLogin.h"
#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/node/wjPeer/wjPeerSessions.h"
#include "p2p/node/wjPeer/wjPeerSync.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

namespace {
const uint32_t NO_ENTRY = CWJPeerTable::NO_ENTRY;

}  // namespace

uint32_t CWJPeerStatus::SetLocalAddr(const char* text) {
  if (!text) return 0;
  m_localAddr = text;
  return 1;
}

// The size must leave room for the terminator: a text of 15 characters needs a buffer of 16. On
// failure the buffer is left untouched.
uint32_t CWJPeerStatus::GetLocalAddr(char* buffer, uint32_t size) {
  if (!buffer || m_localAddr.empty() || m_localAddr.size() >= size) return 0;
  std::memcpy(buffer, m_localAddr.c_str(), m_localAddr.size() + 1);
  return 1;
}

uint32_t CWJPeerStatus::ReqGetInfo(ENTRY_S& e, uint32_t param) {
  // The wait is counted from the first held request. Later ones do not restart it, so repeated
  // asking cannot put the answer off beyond kInfoWait.
  if (!e.infoHeld) e.infoSince = m_env.Second();
  if (InfoWaits(e)) {
    // One held at a time: an earlier one with another parameter is answered now.
    if (e.infoHeld && e.infoParam != param) AnswerInfo(e, e.infoParam);
    e.infoHeld = 1;
    e.infoParam = param;
    // This value means the answer goes out through ObjReply, now or later; AnswerInfo returns the
    // same once its reply is accepted. Other values are errors.
    return static_cast<uint32_t>(-1);
  }
  return AnswerInfo(e, param);
}

bool CWJPeerStatus::InfoWaits(ENTRY_S& e) {
  // Only a client looks peers up; and no answer waits longer than the bound.
  if (m_env.IsServerRole() || m_env.Second() - e.infoSince >= kInfoWait) return false;
  // Below status 2 there is something to wait for only while a status request is out, which a
  // non-zero lookup marks. From 2 on, the wait is for the session to be able to report its peer's
  // address info.
  if (e.status < 2) return e.lookup != 0;
  if (e.session == kWjNoSession) return false;
  uint32_t through = 0;
  return !m_env.Socket().GetPeerAddrInfo(e.session.Raw(), &through, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void CWJPeerStatus::InfoCheck(ENTRY_S& e) {
  if (!e.infoHeld || InfoWaits(e)) return;
  e.infoHeld = 0;
  AnswerInfo(e, e.infoParam);
}

// Clearing lookup ends the first kind of wait in InfoWaits. The time starts afresh so that a peer
// just found has the whole of kInfoWait to get its connection up before a held request is
// answered.
void CWJPeerStatus::LookupDone(ENTRY_S& e) {
  e.lookup = 0;
  e.infoSince = m_env.Second();
  InfoCheck(e);
}

uint32_t CWJPeerStatus::AnswerInfo(ENTRY_S& e, uint32_t param) {
  WJ_PEER_CONN_INFO_S info{};
  // This value stays in the answer when the entry has no session or its status is neither 2 nor 3.
  // Such a request still gets a reply, with the other fields zero.
  info.through = 65535;
  if ((e.status == 2 || e.status == 3) && e.session != kWjNoSession) {
    info.type = e.type;
    m_env.Socket().GetAddr(&info.addrLcl, 2);
    m_env.Socket().GetPeerAddrInfo(e.session.Raw(), &info.through, &info.addrRmt, &info.tunnelLcl, &info.tunnelRmt,
                                     &info.proxy, &info.privateRmt);
  }
  uint8_t out[512];
  uint32_t n = wjPeerBuildConnInfo(m_env.Markup(), &info, out, sizeof out);
  if (!n) return WJ_NODE_ERR_FAILED;
  return m_env.Node().ObjReply(e.object.Raw(), 0, out, n, param, m_env.Markup())
             ? static_cast<uint32_t>(-1)
             : static_cast<uint32_t>(WJ_NODE_ERR_FAILED);
}

// Returns 0 only when a request was due and could not be sent, which makes AskOrQueue leave it as
// work for later. Cases with nothing to ask, such as the server role, no server, the server's own
// entry or an entry without a name, return 1 so that they are not queued.
uint32_t CWJPeerStatus::Ask(ENTRY_S& e) {
  if (m_env.IsServerRole() || m_env.ServerIndex() == NO_ENTRY || m_table.IndexOf(&e) == m_env.ServerIndex())
    return 1;
  char name[128];
  m_table.PeerName(e, name, sizeof name);
  if (!name[0]) {
    wjLogOut(3, "CWJClassPeer::SendStatus, Get peer name failed. uPrivID=%u, uSock=%u, Stamp=%u", m_table.IndexOf(&e),
             e.session.Raw(), wjPeerNowMs());
    return 1;
  }
  uint32_t waiter = m_env.Node().WaiterAlloc(e.object.Raw(), 5, CWJPeerTable::WAIT_STATUS, 0);
  if (!waiter) return 0;
  uint32_t server = m_table.Server()->object.Raw();
  // The waiter's number goes with the request; RecvRequest puts the same number on its reply, and
  // RecvReply finds the entry by it.
  uint32_t unit = m_env.Node().MCastAlloc(server, WJ_PEER_STATUS_REQ, 0, &server, 1, 0, 3, waiter);
  uint8_t out[256];
  uint32_t n = wjPeerBuildStatusReq(out, sizeof out, name);
  if (unit && n && m_env.Node().MCastSend(unit, 0, out, n, 0, 0) == 0) {
    e.lookup = waiter;
    return 1;
  }
  // Nothing went out, so both the unit and the waiter are given back here, and e.lookup keeps its
  // earlier value.
  if (unit) m_env.Node().MCastFree(unit);
  m_env.Node().WaiterFinish(waiter, nullptr, nullptr);
  return 0;
}

void CWJPeerStatus::AskOrQueue(ENTRY_S& e) {
  if (!Ask(e)) m_table.SetWork(e, CWJPeerTable::WORK_STATUS);
}

uint16_t CWJPeerStatus::SealedCount(const ENTRY_S& asker) {
  const uint32_t users = m_login.Users();
  // High byte first: 300 users become 0x01, 0x2C before sealing. Only the low 16 bits of the count
  // are carried. The stamps are the asker's, so a count sealed for one peer cannot be sent to
  // another.
  uint8_t count[2] = {static_cast<uint8_t>(users >> 8), static_cast<uint8_t>(users)}, sealed[2];
  wjCertCrypt(count, sealed, 2, asker.ownStamp, asker.peerStamp);
  return static_cast<uint16_t>((sealed[0] << 8) | sealed[1]);
}

bool CWJPeerStatus::ReplyFor(ENTRY_S& asker, const ENTRY_S& target, uint32_t* len, uint8_t* out, uint32_t size) {
  WJ_PEER_STATUS_REPLY_S r{};
  r.type = target.type;
  r.addr = target.addr;
  // The configured local address goes first. Without one, the node's own socket address is given,
  // in the IP family of the target's address; if that fails too, the text is empty and the asker
  // sets no relay.
  if (!GetLocalAddr(r.proxy, sizeof r.proxy)) {
    WJ_ADDR_S own{};
    uint32_t which = wjAddrIPVer(&target.addr) == WJ_IPVER_6 ? 1 : 0;
    if (!m_env.Socket().GetAddr(&own, which) || !wjAddrToStr(&own, r.proxy, sizeof r.proxy)) r.proxy[0] = 0;
  }
  r.userCountSealed = SealedCount(asker);
  *len = wjPeerBuildStatusReply(out, size, &r);
  return *len != 0;
}

void CWJPeerStatus::RecvRequest(ENTRY_S& e, const uint8_t* data, uint32_t extra, uint32_t len) {
  char name[128];
  if (m_env.Self().IsNone() || !wjPeerParseStatusReq(data, len, name, sizeof name)) return;
  uint32_t object = m_env.Node().ObjGetID(name);
  uint32_t peer = e.object.Raw();
  // Allocated before the name is known to have an object, because both the direct reply and the
  // request to the owner need a unit to answer on.
  uint32_t unit = m_env.Node().MCastAlloc(m_env.Self().Raw(), WJ_PEER_STATUS_REPLY, 0, &peer, 1, 0, 3, extra);
  if (!unit) {
    wjLogOut(3, "Node: ClassPeer, StatusReq: Alloc MCast failed, User=%s, Stamp=%u", name, wjPeerNowMs());
    return;
  }
  if (!object) {
    uint8_t out[WJ_PEER_TEXT_MAX];
    uint32_t n = wjPeerBuildNameRecord(m_env.Markup(), name, out, sizeof out);
    // Once the request is accepted the unit belongs to it and must not be freed here: the answer
    // is sent on it later, in OwnerAnswer. It is freed only when the request could not be made.
    if (!n || !m_env.Node().ObjExtRequest(m_env.Self().Raw(), 34, out, n, unit, e.object.Raw(), m_env.Markup()))
      m_env.Node().MCastFree(unit);
    return;
  }
  uint8_t out[256];
  uint32_t n = 0;
  uint16_t param = 0;
  ENTRY_S* target = m_table.EntryOf(WjPeerId::FromRaw(object));
  // Anything but a logged-in peer (including objects that are no peers) is offline.
  if (!target || target->status != 3 || !ReplyFor(e, *target, &n, out, sizeof out)) {
    n = wjPeerBuildErrorForm(out, sizeof out, WJ_NODE_ERR_LOGOUT);
    // The low bit of param marks an error form; ApplyReply on the other side tests it and takes
    // the peer as offline.
    param = 1;
  }
  if (m_env.Node().MCastSend(unit, param, out, n, 0, 0) != 0)
    wjLogOut(3, "Node: ClassPeer, StatusReq: Send reply failed, User=%s, Stamp=%u", name, wjPeerNowMs());
  m_env.Node().MCastFree(unit);
}

// Returns 2 when the owner's data cannot be read or built into a reply, otherwise 1, even when the
// asker has gone and there is no one left to answer.
uint32_t CWJPeerStatus::OwnerAnswer(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  uint32_t peer = 0, count = 1;
  if (!m_env.Node().MCastGetPeer(unit, &peer, &count) || count == 0) return 1;
  ENTRY_S* asker = m_table.EntryOf(WjPeerId::FromRaw(peer));
  if (!asker) return 1;
  uint8_t out[256];
  uint32_t n = 0;
  uint16_t param = 0;
  if (error) {
    n = wjPeerBuildErrorForm(out, sizeof out, error);
    param = 1;
  } else {
    WJ_PEER_OWNER_STATUS_S st;
    if (wjPeerReadOwnerStatus(m_env.Markup(), data, size, &st) != 0) return 2;
    WJ_PEER_STATUS_REPLY_S r{};
    r.type = st.type;
    r.addr = st.addr;
    std::memcpy(r.proxy, st.proxy, sizeof r.proxy);
    r.userCountSealed = SealedCount(*asker);
    n = wjPeerBuildStatusReply(out, sizeof out, &r);
    if (!n) return 2;
  }
  // The unit is freed by the caller either way; a lost reply is repeated by the asker's waiter.
  m_env.Node().MCastSend(unit, param, out, n, 0, 0);
  return 1;
}

void CWJPeerStatus::PeerOffline(ENTRY_S& e) {
  // Below 2 the entry was not taken as online, so there is no peer ID to reset and nobody to
  // notify.
  if (e.status < 2) return;
  m_env.Node().ObjSetPeerID(e.object.Raw(), 0, e.object.Raw());
  m_env.Node().ObjNotify(e.object.Raw(), CWJPeerTable::NOTIFY_SYNC_REQ, e.object.Raw(), 0);
  m_table.SetStatus(e, 1);
}

void CWJPeerStatus::RecvReply(const uint8_t* data, uint32_t param, uint32_t extra, uint32_t len) {
  // The reply must answer a status request: another kind of waiter is left alone.
  uint32_t object = 0, kind = 0;
  if (!m_env.Node().WaiterGet(extra, &object, &kind, nullptr) || kind != CWJPeerTable::WAIT_STATUS) return;
  m_env.Node().WaiterFinish(extra, nullptr, nullptr);
  ENTRY_S* tp = m_table.EntryOf(WjPeerId::FromRaw(object));
  if (!tp) return;
  // The reply is applied before LookupDone, so that a held GetInfo request is judged by the new
  // status and session. The other way round it would be answered at once from the old state.
  ApplyReply(*tp, data, param, len);
  // Applying the reply can notify and sync, so the entry is checked to hold the same object still
  // before its look-up is closed.
  if (tp->object.Raw() == object) LookupDone(*tp);
}

void CWJPeerStatus::ApplyReply(ENTRY_S& t, const uint8_t* data, uint32_t param, uint32_t len) {
  WJ_PEER_STATUS_REPLY_S r;
  if ((param & 1) || len <= 36 || !wjPeerParseStatusReply(data, len, &r) || wjPeerAddrIsNone(r.addr)) {
    PeerOffline(t);
    return;
  }
  WJ_ADDR_S relay{};
  bool haveRelay = false;
  if (r.proxy[0]) {
    int32_t found = m_resolve.Lookup(r.proxy, &relay);
    // Only a relay text that names no address puts the peer offline. A name still being looked up
    // gives -1, and the peer is moved without a relay being set this time.
    if (found == 0) {
      PeerOffline(t);
      return;
    }
    haveRelay = found > 0 && wjAddrIPVer(&relay) != WJ_IPVER_NONE;
  }
  char name[128];
  m_table.PeerName(t, name, sizeof name);
  if (!name[0]) return;
  // When the session table has no room the status stays as it was, so the entry is not shown as
  // found without a session.
  if (!m_sessions.MoveTo(t, r.addr, name)) return;
  if (haveRelay && t.session != kWjNoSession) m_env.Socket().SetPeerProxy(t.session.Raw(), &relay);
  t.type = r.type;
  // A peer already in step stays so: the answer may come after the peer's own sync (a second
  // question, a loaded machine), and a peer taken back to 2 has its objects' offers answered
  // with 0 until it syncs again, which tells the other side its sessions are withdrawn.
  if (t.status != 3) m_table.SetStatus(t, 2);
  // MoveTo may have bound a pending session that is already connected, and no further connect
  // report would start the sync. An unconnected session syncs from ConnectAtClient, which needs
  // the status set above.
  if (t.connected) {
    m_table.ClearWork(t, CWJPeerTable::WORK_SELF_SYNC);
    m_sync.SelfSync(t);
  }
}

void CWJPeerStatus::TimedOut(ENTRY_S& e) {
  // Unanswered within its time: what the peer class knows now is the answer.
  LookupDone(e);
  // This must follow LookupDone, which zeroes e.lookup: in the other order the waiter number of
  // the new request would be wiped.
  AskOrQueue(e);
  m_table.ErrorToOwner(e, 32, WJ_NODE_ERR_LOGIN);
}
