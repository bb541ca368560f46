#include "p2p/transport/wjSockProc/wjProcCnntMsg.h"

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"

void CWJProcCnntMsg::Dispatch(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, uint8_t* msg, uint32_t length) {
  WJ_CNNT_MSG m;
  if (t >= 6 || !wjCnntMsgGet(msg, length, &m)) return;
  if (m_Env.Server()) {
    Server(held, t, from, m);
    return;
  }
  uint32_t f = (m.flags & WJ_CNNT_F_MAINTYPE) ? 1 : 0;
  switch (m.code) {
    case WJ_CNNT_TRYING:
      // Anybody can send these in a peer's name: a few fast connects a second for it at most.
      if (PEER_S* y = m_Peers.Find(held, m.slot[2])) {
        if (m.flags & WJ_CNNT_F_ANSWER) y->pathFlag = 1;
        if (y->type == WJ_ADDR_TYPE_NONE) m_Admit.SendFastAsked(held, y, t, from, y->pathFlag);
      }
      return;
    case WJ_CNNT_REQUEST: {
      m.code = WJ_CNNT_REPLY;
      m.flags |= WJ_CNNT_F_SLOT1 | WJ_CNNT_F_SLOT3 | WJ_CNNT_F_ANSWER;
      m.slot[1] = from;
      m.slot[3] = m_Drivers.Slot(held, t).addrOwn;
      SendMsg(held, t, from, m, f);
      if (PEER_S* x = m_Peers.Find(held, m.slot[0])) {
        // Anybody may name a peer in slot 0. From off the path of a connected peer the
        // request changes nothing of it (no path reset, no refresh that would hide a
        // dead path); where the peer is proven to be (MayMove) it is asked back, so
        // that its answer moves the path and this side does not go on sending into the
        // one it has left.
        if (x->type < 6 && (x->type != t || !wjAddrSame(from, x->addrSeen))) {
          x->addrAsked = from;
          x->askedType = t;
          x->askedSecond = m_Env.Second();
          m_Admit.MoveAsk(held, x);
          return;
        }
        x->lastRecv = m_Env.Second();
        x->pathFlag = f;
        if (x->type == WJ_ADDR_TYPE_NONE) m_Admit.SendFastAsked(held, x, t, from, f);
      }
      return;
    }
    case WJ_CNNT_REPLY:
      Reply(held, t, from, m);
      return;
    case WJ_CNNT_REQUEST_DOWN:
      // Answered (a ConnectTrying where the request says, drivers enabled) only when our
      // own server vouches for the requester by forwarding it, or for a peer this node
      // asked for through a server or relay its peers use.
      if (m_Servers.IsProxy(held, from) || (m_Peers.Find(held, m.slot[0]) && m_Admit.IsTrustedRelay(held, t, from)))
        RequestDown(held, t, from, m);
      return;
    case WJ_CNNT_REPLY_DOWN:
      if (!m_Admit.IsTrustedRelay(held, t, from)) return;
      if (PEER_S* y = m_Peers.Find(held, m.slot[2])) {
        if (m.flags & WJ_CNNT_F_ANSWER) y->pathFlag = 1;
        if (y->type < 6) return;
        y->remoteType = m.type;
        if (y->trying < 6)
          m_Admit.SendFast(held, y->trying, y->addrPeer, (m.flags & WJ_CNNT_F_SLOT3) ? m.slot[3] : y->addrPeer, y->pathFlag);
      }
      return;
    case WJ_CNNT_MAIN_REPLY:
      if (wjAddrSame(from, m_Servers.Proxy(held))) m_Path.MainReply(held, t);
      return;
    default:
      return;
  }
}

bool CWJProcCnntMsg::SendMsg(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& to, WJ_CNNT_MSG& m, uint32_t pathFlag) {
  if (t >= 6 || !m_Drivers.Driver(t)) return false;
  uint8_t block[64 + WJ_CNNT_MSG_LEN];
  WJ_BUF_S out{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  wjCnntMsgPut(block + 64, m);
  return m_Drivers.Driver(t)->Send(&to, &out, nullptr, pathFlag) > 0;
}

void CWJProcCnntMsg::Server(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m) {
  switch (m.code) {
    case WJ_CNNT_MAIN_REQUEST:
      if (++m_uMainRequests > kMainRequestBudget) return;
      m.code = WJ_CNNT_MAIN_REPLY;
      m.flags |= WJ_CNNT_F_SLOT1;
      m.slot[1] = from;
      SendMsg(held, t, from, m, 0);
      return;
    case WJ_CNNT_REQUEST_UP:
    case WJ_CNNT_REPLY_UP: {
      // Only between clients this server serves, and only what the named sender sent
      // itself: from its main address, or from the host of its address on the type it
      // asks on, where the answer then goes (a relay passes a client's packets on from
      // ports of its own host). Anybody can write a known client's name, and the message
      // makes its target answer where the message says: the server is nobody's
      // reflector, and a forwarded request vouches for its sender.
      const bool up = m.code == WJ_CNNT_REQUEST_UP;
      const WJ_ADDR_S& to = up ? m.slot[2] : m.slot[0];
      const WJ_ADDR_S& sender = up ? m.slot[0] : m.slot[2];
      const WJ_ADDR_S& other = up ? m.slot[1] : m.slot[3];
      const uint8_t otherFlag = up ? WJ_CNNT_F_SLOT1 : WJ_CNNT_F_SLOT3;
      bool own = wjAddrSame(from, sender) ||
                 ((m.flags & otherFlag) && std::memcmp(from.address, other.address, sizeof from.address) == 0);
      if (!own || !m_Peers.Find(held, sender) || !m_Peers.Find(held, to)) {
        char a[64], b[64];
        wjAddrToReadable(&from, a, sizeof a);
        wjAddrToReadable(&to, b, sizeof b);
        wjLogOut(2, "SocketProc: connect message between unknown peers dropped, From=%s, To=%s", a, b);
        return;
      }
      m.code = m.code == WJ_CNNT_REQUEST_UP ? WJ_CNNT_REQUEST_DOWN : WJ_CNNT_REPLY_DOWN;
      SendMsg(held, t, to, m, 0);
      return;
    }
    default:
      return;
  }
}

void CWJProcCnntMsg::RequestDown(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m) {
  uint32_t f = (m.flags & WJ_CNNT_F_MAINTYPE) ? 1 : 0;
  uint32_t c = WJ_ADDR_TYPE_NONE, ver = wjAddrIPVer(&m_Path.AddrMain(held));
  bool ready = false;
  for (uint32_t r = m.type, pass = 0; r < 6 && pass < 8; ++pass) {
    CWJProcDrivers::SLOT_S& s = m_Drivers.Slot(held, r);
    if (s.state == CWJProcDrivers::SLOT_ENABLING || s.state == CWJProcDrivers::SLOT_READY) {
      c = r;
      ready = s.state == CWJProcDrivers::SLOT_READY;
      break;
    }
    if (s.driver && s.driver->Enable(r, 1)) {
      c = r;
      break;
    }
    r = CWJProcPath::NextType(CWJProcPath::InFamily(r, ver), ver);
    if (m_Path.MainType(held) < 6) r = CWJProcPath::AdjustType(r, m_Path.MainType(held));
  }
  if (PEER_S* x = m_Peers.Find(held, m.slot[0])) {
    // The introduction names where the peer now asks from.
    if (x->type < 6) {
      x->addrIntro = (m.flags & WJ_CNNT_F_SLOT1) ? m.slot[1] : m.slot[0];
      x->introSecond = m_Env.Second();
      m_Admit.MoveAsk(held, x);
    }
  }
  if (c == WJ_ADDR_TYPE_NONE) {
    if (PEER_S* x = m_Peers.Find(held, m.slot[0])) {
      if (x->type < 6 && m_Env.Second() - x->trySecond >= 60) {
        m_Path.PeerReset(held, x);
        m_Port.PeerConnect(CWJProcPeers::SessionOf(x));
      }
      x->pathFlag = f;
    }
    c = m_Path.MainType(held);
  }
  if (c < 6 && m_Drivers.Slot(held, c).state == CWJProcDrivers::SLOT_READY) {
    WJ_CNNT_MSG a{};
    a.code = WJ_CNNT_TRYING;
    a.flags = WJ_CNNT_F_01 | WJ_CNNT_F_04 | WJ_CNNT_F_ANSWER;
    a.type = static_cast<uint8_t>(c);
    a.slot[0] = m.slot[0];
    a.slot[2] = m.slot[2];
    SendMsg(held, c, (m.flags & WJ_CNNT_F_SLOT1) ? m.slot[1] : m.slot[0], a, f);
  }
  m.code = WJ_CNNT_REPLY_UP;
  m.type = static_cast<uint8_t>(c);
  if (ready) {
    m.flags |= WJ_CNNT_F_SLOT3;
    m.slot[3] = m_Drivers.Slot(held, c).addrOwn;
  }
  m.flags |= WJ_CNNT_F_ANSWER;
  SendMsg(held, t, from, m, f);
}

void CWJProcCnntMsg::Reply(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m) {
  char text[4][64], src[64];
  for (int i = 0; i < 4; ++i) wjAddrToReadable(&m.slot[i], text[i], sizeof text[i]);
  wjAddrToReadable(&from, src, sizeof src);
  wjLogOut(3, "SocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, AddrDstMain=%s, AddrDstTunnel=%s",
           t, text[0], text[1], text[2], text[3]);
  PEER_S* y = m_Peers.Find(held, m.slot[2]);
  if (!y) return;
  // The reply moves the path to where it came from: it must answer this node's own
  // request, and a path that is up moves only where the peer is proven to be.
  if (!wjAddrSame(m.slot[0], m_Path.AddrMain(held)) || !m_Admit.MayMove(held, y, t, from)) {
    wjLogOut(2, "SocketProc: SockCnntReply refused, AddrType=%u, From=%s", t, src);
    return;
  }
  uint32_t oldType = y->type;
  y->addrOwn = m.slot[1];
  if (!wjAddrSame(y->addrOwn, m_Path.AddrMain(held)) && m_Drivers.Driver(t)) m_Drivers.Driver(t)->Tunnel(&y->addrPeer, &from, &y->addrOwn);
  y->addrSeen = from;
  uint32_t now = m_Env.Second();
  uint32_t oldTrying = y->trying;
  y->type = t;
  y->trying = WJ_ADDR_TYPE_NONE;
  if (oldTrying != t) m_Path.Release(held, oldTrying);
  if (oldType != t) m_Path.Release(held, oldType);
  y->introSecond = y->askedSecond = now - kMoveWindow - 1;
  y->trySecond = y->lastSend = y->lastRecv = now;
  y->remoteType = WJ_ADDR_TYPE_NONE;
  m_Peers.CnntRemove(held, y);
  if (m.flags & WJ_CNNT_F_ANSWER) y->pathFlag = 1;
  m_Port.PathUp(CWJProcMsgPort::MSG_PATH_UP, CWJProcPeers::SessionOf(y));
}
