// Login, logout and keep-alive, in the client and the server role.
#include "p2p/node/wjPeer/wjPeerLogin.h"

#include <cstddef>
#include <cstring>

#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/node/wjPeer/wjPeerSync.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

namespace {
const uint32_t NO_ENTRY = CWJPeerTable::NO_ENTRY;

uint32_t Max(uint32_t a, uint32_t b) { return a > b ? a : b; }
}  // namespace

// --- client: login request and reply

uint32_t CWJPeerLogin::ReqLogin(ENTRY_S& e, const void* data, uint32_t size, uint32_t param) {
  // The checks run before anything is changed, and they include that e is the one entry that
  // ServerIndex names. The user's text must also parse and give a non-empty user.
  if (!data) return WJ_NODE_ERR_PARAM;
  if (m_env.ServerIndex() == NO_ENTRY) return WJ_NODE_ERR_NOTAVAIL;
  if (m_table.IndexOf(&e) != m_env.ServerIndex()) return WJ_NODE_ERR_OBJECT;
  WJ_PEER_LOGIN_S login;
  if (wjPeerReadLogin(m_env.Markup(), data, size, &login) != 0 || !login.user[0]) return WJ_NODE_ERR_PARAM;
  // One login at a time: while a login is pending a second one is refused here, before the stored
  // user, password and param are overwritten.
  if (m_loginPending) return WJ_NODE_ERR_REFUSED;
  m_user = login.user;
  m_password = login.password;
  m_param = login.param;
  std::memset(&login, 0, sizeof login);
  m_loggedIn = 0;
  if (m_loginWaiter) m_env.Node().WaiterFinish(m_loginWaiter, nullptr, nullptr);
  m_loginWaiter = 0;
  // The waiter's id is the key of this login. SendLogin passes it with the request, the server
  // hands it on with its reply, and RecvReply compares it with its extra argument.
  uint32_t waiter = m_env.Node().WaiterAlloc(e.object.Raw(), 20, CWJPeerTable::WAIT_LOGIN, param);
  if (!waiter) return WJ_NODE_ERR_FAILED;
  // The id is copied because the object calls below can change the table. From here on e is not
  // used again, and the entry is looked up afresh by this id.
  const WjPeerId server = e.object;
  // A self object that already bears the user's name is kept. With self "alice" and user "bob" it
  // is deleted, and the block below adds a new one.
  if (!m_env.Self().IsNone()) {
    char name[128];
    if (!m_env.Node().ObjGetName(m_env.Self().Raw(), name, sizeof name) || m_user != name)
      m_env.Node().ObjDelete(m_env.Self().Raw());
  }
  // Self is read again, since the deletion above may have emptied it. Another object that holds
  // the user's name has to go before ObjAdd can give that name to self.
  if (m_env.Self().IsNone()) {
    if (uint32_t other = m_env.Node().ObjGetID(m_user.c_str())) {
      // The user may not take the name of the server peer it logs in to.
      if (other == server.Raw()) {
        m_env.Node().WaiterFinish(waiter, nullptr, nullptr);
        return WJ_NODE_ERR_PARAM;
      }
      m_env.Node().ObjDelete(other);
    }
    // A non-zero result is not enough: the new object must also have become m_env's self, because
    // SendLogin puts that id into the request.
    if (!m_env.Node().ObjAdd(m_user.c_str(), 0, 0, 0x10001, nullptr) || m_env.Self().IsNone()) {
      m_env.Node().WaiterFinish(waiter, nullptr, nullptr);
      return WJ_NODE_ERR_FAILED;
    }
  }
  ENTRY_S* srv = m_table.EntryOf(server);
  if (!srv) {
    m_env.Node().WaiterFinish(waiter, nullptr, nullptr);
    return WJ_NODE_ERR_FAILED;
  }
  // The pending state is set only after the last step that can fail. Each failing return above has
  // finished the waiter, so it leaves no half-started login behind.
  m_loginPending = 1;
  m_loginSendPending = 1;
  m_loginWaiter = waiter;
  // The login itself is not sent here. The self object is synchronised with the server first, and
  // m_loginSendPending keeps the request waiting for SendLogin.
  m_table.ClearWork(*srv, CWJPeerTable::WORK_SELF_SYNC);
  m_sync.SelfSync(*srv);
  // This value means the answer is still to come. It reaches the application through ObjReply,
  // from RecvReply, from TimedOut or from SendLogin when sending fails.
  return static_cast<uint32_t>(-1);
}

// Sends the pending login at most once for each time m_loginSendPending is set. The flag is
// cleared at the end whether or not the send worked, so repeated calls do nothing until
// ServerConnected sets it again.
void CWJPeerLogin::SendLogin() {
  if (m_env.ServerIndex() == NO_ENTRY || !m_loginPending || !m_loginSendPending) return;
  ENTRY_S& srv = *m_table.Server();
  uint32_t peer = srv.object.Raw();
  bool sent = false;
  uint32_t unit = m_env.Node().MCastAlloc(srv.object.Raw(), WJ_PEER_LOGIN_REQ, 0, &peer, 1, 0, 3, m_loginWaiter);
  if (unit) {
    WJ_PEER_LOGIN_REQ_S req{};
    req.selfHandle = m_env.Self().Raw();
    req.serverHandle = srv.object.Raw();
    req.relogin = static_cast<uint16_t>(m_loggedIn & 0xFFFFu);
    // Strict comparisons leave room for the NUL, as the copies below take size() + 1 bytes.
    // wjPeerBuildLoginReq applies tighter limits on the padded text and may still return 0, which
    // also counts as not sent.
    bool ok =
        m_user.size() < sizeof req.user && m_param.size() < sizeof req.param && m_clientInfo.size() < sizeof req.client;
    if (ok) {
      std::memcpy(req.user, m_user.c_str(), m_user.size() + 1);
      std::memcpy(req.param, m_param.c_str(), m_param.size() + 1);
      std::memcpy(req.client, m_clientInfo.c_str(), m_clientInfo.size() + 1);
      // With FLAG_DIGEST the password field carries the text form of a digest in place of the
      // password. The server's owner gets whatever stands in this field.
      if (srv.flags & CWJPeerTable::FLAG_DIGEST) {
        uint8_t digest[32];
        uint32_t n = sizeof digest;
        ok = m_table.Digest(srv, 1, m_password.data(), static_cast<uint32_t>(m_password.size()), digest, &n) &&
             wjHashToStr(digest, n, req.password, sizeof req.password);
      } else {
        ok = m_password.size() < sizeof req.password;
        if (ok) std::memcpy(req.password, m_password.c_str(), m_password.size() + 1);
      }
    }
    uint8_t out[WJ_PEER_LOGIN_REQ_MAX];
    uint32_t n = ok ? wjPeerBuildLoginReq(out, sizeof out, &req) : 0;
    // Both req and out hold the password or its digest, so each is cleared as soon as it has been
    // used.
    std::memset(&req, 0, sizeof req);
    sent = n && m_env.Node().MCastSend(unit, 0, out, n, 0, 0) == 0;
    std::memset(out, 0, sizeof out);
    if (!sent) m_env.Node().MCastFree(unit);
  }
  // A failed send is reported at once instead of leaving the application to wait for the time-out.
  // WaiterFinish gives back the param that ReqLogin stored, and ObjReply needs it to answer the
  // right request.
  if (!sent) {
    uint32_t kind = 0, param = 0;
    m_env.Node().WaiterFinish(m_loginWaiter, &kind, &param);
    m_env.Node().ObjReply(srv.object.Raw(), WJ_NODE_ERR_LOGIN, nullptr, 0, param, m_env.Markup());
    m_loginPending = 0;
    m_loginWaiter = 0;
  }
  m_loginSendPending = 0;
}

// Returns true only if the send was accepted. Callers clear m_activeCounter only then, so after a
// failure the counter stays at or above the period and the next Tick tries again.
bool CWJPeerLogin::SendActive() {
  if (m_env.ServerIndex() == NO_ENTRY) return false;
  uint32_t object = m_table.Server()->object.Raw();
  uint32_t unit = m_env.Node().MCastAlloc(object, WJ_PEER_ACTIVE, 0, nullptr, 0, 0, 3, 0);
  uint8_t zero[16] = {};
  if (unit && m_env.Node().MCastSend(unit, 0, zero, sizeof zero, 0, 0) == 0) return true;
  if (unit) m_env.Node().MCastFree(unit);
  wjLogOut(3, "CWJClassPeer::OnTimer, Send active failed");
  return false;
}

void CWJPeerLogin::RecvReply(ENTRY_S& e, const uint8_t* data, uint32_t param, uint32_t extra, uint32_t len) {
  // Only the answer to the login now pending counts.
  if (!m_loginWaiter || extra != m_loginWaiter) return;
  uint32_t error = 0;
  WJ_PEER_LOGIN_REPLY_S reply{};
  // Bit 0 of param selects the payload form. OwnerAnswer sends 1 with an error form, and 0 or 2
  // with a full login reply.
  if (param & 1) {
    if (!wjPeerParseErrorForm(data, len, &error)) return;
  } else if (!wjPeerParseLoginReply(data, len, &reply)) {
    // Malformed: the waiter stays, so the application still hears of a time-out.
    return;
  }
  uint32_t kind = 0, waiterParam = 0;
  m_env.Node().WaiterFinish(m_loginWaiter, &kind, &waiterParam);
  // The login state is cleared before ObjReply is called, so a new ReqLogin made while that reply
  // is handled would not be refused as pending.
  m_loginPending = m_loginSendPending = 0;
  m_loginWaiter = 0;
  uint8_t out[WJ_PEER_TEXT_MAX];
  uint32_t n = 0;
  if (error) {
    // The self object bears the name of the user who was just refused, so it does not outlive the
    // failed login.
    if (m_env.Self().Raw()) m_env.Node().ObjDelete(m_env.Self().Raw());
  } else {
    // The keep-alive period has a floor of 30: an expire of 10 gives 30, one of 120 gives 120. The
    // server waits three periods and three seconds, 363 for 120, so single lost keep-alives do not
    // end the login.
    m_activePeriod = Max(reply.expire, 30);
    m_activeCounter = 0;
    ++m_loggedIn;
    WJ_PEER_ANSWER_S result{};
    result.expire = reply.expire;
    result.type = reply.type;
    std::memcpy(result.session, reply.session, sizeof result.session);
    std::memcpy(result.param, reply.param, sizeof result.param);
    n = wjPeerBuildLoginResult(m_env.Markup(), &result, out, sizeof out);
  }
  if (waiterParam) m_env.Node().ObjReply(e.object.Raw(), error, n ? out : nullptr, n, waiterParam, m_env.Markup());
  if (!error) m_env.Node().ObjDisp(e.object.Raw(), 8);
  wjLogOut(3, "Node: ClassPeer, Login: reply success");
}

// Drops the local login whatever becomes of the message: the result of the send is not looked at,
// and the call returns 0 even if no unit could be allocated.
uint32_t CWJPeerLogin::ReqLogout(ENTRY_S& e) {
  if (m_env.ServerIndex() == NO_ENTRY) return WJ_NODE_ERR_NOTAVAIL;
  if (m_table.IndexOf(&e) != m_env.ServerIndex()) return WJ_NODE_ERR_PARAM;
  // Reset ends a login in progress but leaves m_loggedIn alone, so the test below still sees
  // whether the server has to be told.
  Reset();
  if (m_loggedIn) {
    uint32_t unit = m_env.Node().MCastAlloc(e.object.Raw(), WJ_PEER_LOGOUT, 0, nullptr, 0, 0, 3, 0);
    uint8_t zero[4] = {};
    if (unit) {
      m_env.Node().MCastSend(unit, 0, zero, sizeof zero, 0, 0);
      m_env.Node().MCastFree(unit);
    }
    m_loggedIn = 0;
  }
  return 0;
}

void CWJPeerLogin::NotLoggedIn() {
  if (!m_loggedIn || m_env.ServerIndex() == NO_ENTRY) return;
  ENTRY_S& srv = *m_table.Server();
  uint8_t text[128];
  uint32_t n = wjPeerBuildErrorText(m_env.Markup(), 32, WJ_NODE_ERR_LOGOUT, text, sizeof text);
  // The login is forgotten only once the owner's request was accepted. Otherwise m_loggedIn stays
  // set, and a later notice from the server can tell the owner again.
  if (n && m_env.Node().ObjExtRequest(srv.object.Raw(), 1, text, n, 0, srv.object.Raw(), m_env.Markup())) {
    Reset();
    m_loggedIn = 0;
  }
}

// --- server: login request, the owner's answer, logout and expiry

void CWJPeerLogin::RecvRequest(ENTRY_S& e, const uint8_t* data, uint32_t extra, uint32_t len) {
  WJ_PEER_LOGIN_REQ_S req;
  // With no self object, a malformed request or a full server the request is dropped, and no reply
  // is sent from here.
  if (m_env.Self().IsNone() || !wjPeerParseLoginReq(data, len, &req) || m_users >= m_maxUsers) return;
  char self[128];
  if (m_env.Node().ObjGetName(m_env.Self().Raw(), self, sizeof self) && std::strcmp(self, req.user) == 0) {
    wjLogOut(3, "Node: ClassPeer, LoginReq: Peer name is same with the server!");
    return;
  }
  char addr[128];
  if (!wjAddrToStr(&e.addr, addr, sizeof addr)) addr[0] = 0;
  // The name the client announced on its session is the name it will be known
  // by: it must be the user the owner admits, or one user's password would
  // sign in another name.
  char announced[128];
  if (e.session == kWjNoSession || !m_env.Socket().GetPeerName(e.session.Raw(), announced, sizeof announced) ||
      std::strcmp(announced, req.user) != 0) {
    wjLogOut(1, "ClassPeer::RecvLoginRequest, announced name is not the user. User=%s, Addr=%s", req.user, addr);
    std::memset(&req, 0, sizeof req);
    return;
  }
  // Ties the handles of both sides together. selfHandle is the client's id for itself and goes
  // with its entry here; serverHandle is the client's id for this server and goes with our self
  // object for that peer.
  m_env.Node().ObjSetPeerID(e.object.Raw(), req.selfHandle, e.object.Raw());
  m_env.Node().ObjSetPeerID(m_env.Self().Raw(), req.serverHandle, e.object.Raw());
  e.relogin = req.relogin;
  // While this is set, CheckExpire grants the entry 30 idle seconds instead of 6, which gives the
  // owner time to answer.
  e.loginInProgress = 1;
  WJ_PEER_LOGIN_S login{};
  std::memcpy(login.user, req.user, sizeof login.user);
  std::memcpy(login.password, req.password, sizeof login.password);
  std::memcpy(login.param, req.param, sizeof login.param);
  uint8_t out[WJ_PEER_TEXT_MAX];
  uint32_t n = wjPeerBuildOwnerLogin(m_env.Markup(), &e.addr, &login, req.client, out, sizeof out);
  std::memset(&login, 0, sizeof login);
  std::memset(req.password, 0, sizeof req.password);
  uint32_t peer = e.object.Raw();
  // The reply unit is allocated before the owner is asked. It remembers the client and the
  // client's extra value, travels with the owner's request and comes back to OwnerAnswer as its
  // unit argument.
  uint32_t unit =
      n ? m_env.Node().MCastAlloc(m_env.Self().Raw(), WJ_PEER_LOGIN_REPLY, 0, &peer, 1, 0, 3, extra) : 0;
  bool asked =
      unit && m_env.Node().ObjExtRequest(m_env.Self().Raw(), 32, out, n, unit, e.object.Raw(), m_env.Markup());
  std::memset(out, 0, sizeof out);
  if (!asked) {
    // The unit is freed here only if the owner was never asked. After a successful request
    // OwnerAnswer still needs it to find the client and to send the reply.
    if (unit) m_env.Node().MCastFree(unit);
    wjLogOut(0, "ClassPeer::RecvLoginRequest, ObjExtRequest failed. User=%s, Addr=%s", req.user, addr);
    return;
  }
  wjLogOut(1, "ClassPeer::RecvLoginRequest: User=%s, Addr=%s, Stamp=%u", req.user, addr, wjPeerNowMs());
}

// Finds the client through the unit, applies the owner's decision to its entry and sends the
// reply. Returns 0 only when the reply was sent.
uint32_t CWJPeerLogin::OwnerAnswer(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  uint32_t peer = 0, count = 1;
  if (!m_env.Node().MCastGetPeer(unit, &peer, &count) || count == 0) {
    wjLogOut(1, "ClassPeer::ExtRepLogin. MCastGetPeer failed");
    return 1;
  }
  ENTRY_S* ep = m_table.EntryOf(WjPeerId::FromRaw(peer));
  if (!ep) {
    wjLogOut(1, "ClassPeer::ExtRepLogin. ObjGetInfo failed");
    return 1;
  }
  ENTRY_S& e = *ep;
  // The limit was tested when the request arrived, but other clients may have been admitted while
  // the owner decided. A full server therefore overrides the owner's consent.
  if (m_users >= m_maxUsers) {
    wjLogOut(1, "ClassPeer::ExtRepLogin. Max user limit");
    error = WJ_NODE_ERR_REFUSED;
  }
  // A name that another kind of object holds would be taken twice.
  char announced[128] = "";
  if (e.session == kWjNoSession || !m_env.Socket().GetPeerName(e.session.Raw(), announced, sizeof announced) ||
      !announced[0])
    return 2;
  // A holder that is itself a peer entry is no obstacle, because its older login is pushed out
  // further down. Only a name held by an object outside the table turns consent into a denial.
  if (uint32_t holder = m_env.Node().ObjGetID(announced)) {
    if (!error && holder != e.object.Raw() && !m_table.EntryOf(WjPeerId::FromRaw(holder))) error = WJ_NODE_ERR_DENIED;
  }
  uint8_t out[WJ_PEER_TEXT_MAX];
  uint32_t len = 0;
  uint16_t param = 0;
  char name[128];
  if (error == 0) {
    if (!data) return 2;
    WJ_PEER_ANSWER_S answer;
    if (wjPeerReadLoginAnswer(m_env.Markup(), data, size, &answer) != 0) return 2;
    WJ_PEER_LOGIN_REPLY_S reply{};
    reply.expire = static_cast<uint16_t>(answer.expire);
    reply.userCount = static_cast<uint16_t>(m_users);
    reply.type = answer.type;
    std::memcpy(reply.session, answer.session, sizeof reply.session);
    std::memcpy(reply.param, answer.param, sizeof reply.param);
    // The reply is built before the entry is touched, so a reply that does not fit leaves the
    // entry and the user count as they were.
    len = wjPeerBuildLoginReply(out, sizeof out, &reply);
    if (!len) return 2;
    param = m_env.Markup() ? 2 : 0;
    // An older entry with this name must be reset first: ResetStatus renames it to its address
    // name, which frees the name for ObjSetName below. A non-zero relogin keeps the older entry's
    // groups from being removed.
    uint32_t older = m_env.Node().ObjGetID(announced);
    if (older && older != e.object.Raw()) {
      if (ENTRY_S* o = m_table.EntryOf(WjPeerId::FromRaw(older))) {
        ResetStatus(*o, e.relogin == 0);
        if (m_users) --m_users;
      }
    }
    // The allowed silence is three periods plus three, held between 90 and 65535 to fit 16 bits.
    // An expire of 0 gives 90, 60 gives 183, and 30000 gives 90003, which is cut to 65535.
    uint32_t keep = 3u * reply.expire + 3u;
    e.keepAlive = static_cast<uint16_t>(Max(keep, 90) > 0xFFFF ? 0xFFFF : Max(keep, 90));
    m_env.Node().ObjSetName(e.object.Raw(), announced);
    e.lastActive = m_env.Second();
    e.type = answer.type;
    e.loginInProgress = 0;
    m_table.SetStatus(e, 3);
    m_table.ClearWork(e, CWJPeerTable::WORK_SELF_SYNC);
    m_sync.SelfSync(e);
    ++m_users;
    wjLogOut(1, "ClassPeer::ExtRepLogin, success. Peer=%s, UserCountNow=%u, MaxUser=%u, Stamp=%u", announced, m_users,
             m_maxUsers, wjPeerNowMs());
    std::memcpy(name, announced, sizeof name);
  } else {
    // The name is read before ResetStatus, which may replace it with the address name; the log
    // lines below should show the user.
    m_table.PeerName(e, name, sizeof name);
    ResetStatus(e, true);
    len = wjPeerBuildErrorForm(out, sizeof out, error);
    param = 1;
    wjLogOut(1, "ClassPeer::ExtRepLogin, failed. Peer=%s, UserCountNow=%u, MaxUser=%u, iErr=%d", name, m_users,
             m_maxUsers, static_cast<int32_t>(error));
  }
  if (m_env.Node().MCastSend(unit, param, out, len, 0, 0) != 0) {
    wjLogOut(0, "ClassPeer::ExtRepLogin: Send login reply failed, szPeer=%s", name);
    return 1;
  }
  return 0;
}

void CWJPeerLogin::Logout(ENTRY_S& e) {
  if (!m_env.IsServerRole()) return;
  char name[128];
  // The name is fetched and put into the owner's record before ResetStatus takes it away from the
  // entry.
  m_table.PeerName(e, name, sizeof name);
  uint8_t out[WJ_PEER_TEXT_MAX];
  uint32_t n = wjPeerBuildNameRecord(m_env.Markup(), name, out, sizeof out);
  uint32_t peer = e.object.Raw();
  uint32_t unit = n && m_env.Self().Raw()
                      ? m_env.Node().MCastAlloc(m_env.Self().Raw(), 6, 0, &peer, 1, 0, 3, e.object.Raw())
                      : 0;
  if (unit && !m_env.Node().ObjExtRequest(m_env.Self().Raw(), 33, out, n, unit, e.object.Raw(), m_env.Markup()))
    m_env.Node().MCastFree(unit);
  // Counted down here only: the owner's answer finds the entry reset already.
  if (e.status == 3 && m_users) --m_users;
  ResetStatus(e, true);
}

// Nothing is sent to the client for a logout: the unit only serves to find the entry for the log
// line, and each path returns 1.
uint32_t CWJPeerLogin::OwnerLogoutDone(uint32_t unit) {
  uint32_t peer = 0, count = 1;
  if (!m_env.Node().MCastGetPeer(unit, &peer, &count) || count == 0) return 1;
  ENTRY_S* e = m_table.EntryOf(WjPeerId::FromRaw(peer));
  if (!e) return 1;
  char name[128];
  m_table.PeerName(*e, name, sizeof name);
  wjLogOut(1, "ClassPeer::ExtRepLogout. finish. Peer=%s, UserCountNow=%u, MaxUser=%u, Stamp=%u", name, m_users,
           m_maxUsers, wjPeerNowMs());
  return 1;
}

void CWJPeerLogin::ResetStatus(ENTRY_S& e, bool groupRemoval) {
  if (!m_env.IsServerRole()) return;
  char name[128];
  m_table.PeerName(e, name, sizeof name);
  // An entry that still bears its address name never got a user's name. It has no login to undo,
  // so the groups, the owner and the name are left alone.
  if (!wjPeerIsAddrName(name)) {
    if (groupRemoval) m_env.Node().GroupPeerDelete(e.object.Raw());
    for (tagWJ_NODE_S* n = e.objects.head; n; n = n->next) m_sync.TellOwner(e, m_env.Node().ObjGetByNode(n), 0);
    m_sync.SendSyncReport(e.object.Raw(), WjPeerId(), 0);
    char addrName[128];
    if (wjPeerAddrName(&e.addr, addrName, sizeof addrName)) m_env.Node().ObjSetName(e.object.Raw(), addrName);
  }
  e.type = 0;
  e.loginInProgress = 0;
  // Status 1 puts the entry under the short idle limits of CheckExpire, which deletes it unless a
  // new login raises the status again.
  m_table.SetStatus(e, 1);
}

void CWJPeerLogin::CheckExpire() {
  uint32_t counted = 0;
  for (tagWJ_NODE_S* n = m_table.Used().head; n;) {
    // The successor is taken now, because Logout or ObjDelete may remove the current entry from
    // the list.
    tagWJ_NODE_S* next = n->next;
    ENTRY_S& e = *CWJPeerTable::FromLink(n);
    // The unsigned difference stays right when the second counter wraps round.
    uint32_t idle = m_env.Second() - e.lastActive;
    char name[128];
    if (e.status == 2 || e.status == 3) {
      if (idle < e.keepAlive) {
        ++counted;
      } else {
        m_table.PeerName(e, name, sizeof name);
        wjLogOut(1, "ClassPeer, Peer active timeout, drop it. Peer=%s", name);
        Logout(e);
      }
    } else if (e.status == 1) {
      bool loginWait = e.loginInProgress != 0;
      // An entry without a login is deleted after 6 idle seconds, one whose login is with the
      // owner after 30. At 10 idle seconds the first goes and the second stays.
      if (idle >= (loginWait ? 30u : 6u)) {
        m_table.PeerName(e, name, sizeof name);
        wjLogOut(
            1, loginWait ? "ClassPeer, Delete in login status. Peer=%s" : "ClassPeer, Delete in create status. Peer=%s",
            name);
        m_env.Node().ObjDelete(e.object.Raw());
      }
    }
    // The saved successor is followed only if it is still on the used list, since the calls above
    // may have removed it too.
    n = next && next->list == &m_table.Used() ? next : nullptr;
  }
  m_users = counted;
}

// --- status requests and replies

void CWJPeerLogin::Reset() {
  m_loginPending = 0;
  m_loginSendPending = 0;
  // Node() dereferences the attached node, and Reset may run with none attached, through Clear for
  // example.
  if (m_loginWaiter && m_env.Attached()) m_env.Node().WaiterFinish(m_loginWaiter, nullptr, nullptr);
  m_loginWaiter = 0;
  m_user.clear();
  m_password.clear();
  m_param.clear();
}

void CWJPeerLogin::Clear() {
  Reset();
  m_maxUsers = CWJPeerTable::MAX_USERS;
  m_loggedIn = 0;
  m_activePeriod = 30;
  m_activeCounter = 0;
  m_expiryCounter = 0;
  m_users = 0;
}

void CWJPeerLogin::ServerConnected() {
  // Only the sending is armed again. The waiter from ReqLogin stays, so a reconnect does not start
  // a second login.
  if (m_loginPending) m_loginSendPending = 1;
}

void CWJPeerLogin::ServerInStep(ENTRY_S& server) {
  if (m_loginPending)
    m_env.Node().ObjDisp(server.object.Raw(), 4);
  else if (m_loggedIn && SendActive())
    m_activeCounter = 0;
}

void CWJPeerLogin::TimedOut(ENTRY_S& server, uint32_t param) {
  // The waiter is remembered before the state is cleared, so that the application is answered only
  // if a login was still waiting.
  uint32_t waiter = m_loginWaiter;
  m_loginPending = m_loginSendPending = 0;
  m_loginWaiter = 0;
  if (waiter) m_env.Node().ObjReply(server.object.Raw(), WJ_NODE_ERR_TIMEOUT, nullptr, 0, param, m_env.Markup());
}

void CWJPeerLogin::ServerLost(ENTRY_S& server) {
  if (!m_loggedIn) {
    // If the report cannot be sent now, the work flag keeps the synchronisation due. The pending
    // login is not given up here.
    if (m_loginPending && !m_sync.SendSyncReport(server.object.Raw(), WjPeerId(), 1))
      m_table.SetWork(server, CWJPeerTable::WORK_SELF_SYNC);
  } else {
    m_table.ErrorToOwner(server, 32, WJ_NODE_ERR_LOGIN);
  }
}

void CWJPeerLogin::Tick(uint32_t seconds) {
  if (m_env.IsServerRole()) {
    // A server without a self object does not count. With one, each third call checks for silent
    // clients.
    if (!m_env.Self().IsNone() && ++m_expiryCounter >= 3) {
      m_expiryCounter = 0;
      CheckExpire();
    }
    return;
  }
  ENTRY_S* srv = m_table.Server();
  if (!srv) return;
  if (!m_loggedIn) {
    if (m_loginPending && !m_sync.SendSyncReport(srv->object.Raw(), WjPeerId(), 1))
      m_table.SetWork(*srv, CWJPeerTable::WORK_SELF_SYNC);
    return;
  }
  if (++m_activeCounter >= m_activePeriod && SendActive()) m_activeCounter = 0;
  if (seconds % 3 != 0) return;
  // The server and fixed peers are the application's own: idle, they stay.
  for (tagWJ_NODE_S* n = m_table.Used().head; n;) {
    tagWJ_NODE_S* next = n->next;
    ENTRY_S* e = CWJPeerTable::FromLink(n);
    // Only entries in status 1 are dropped, and only when idle for more than 17 seconds: at 17 an
    // entry stays, at 18 it goes.
    if (e->status == 1 && !m_table.IsServerLike(*e) && !(e->flags & CWJPeerTable::FLAG_FIXED) &&
        seconds - e->lastActive > 17) {
      char name[128];
      m_table.PeerName(*e, name, sizeof name);
      wjLogOut(3, "ClassPeer, Delete in create status. Peer=%s", name);
      m_env.Node().ObjDelete(e->object.Raw());
      // If the deletion also took the successor off the used list, the walk ends here and the
      // remaining entries wait for a later pass.
      if (next && next->list != &m_table.Used()) break;
    }
    n = next;
  }
}
