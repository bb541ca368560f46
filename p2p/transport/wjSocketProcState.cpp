// The connection manager's connect procedure: the try and the one-second timer
// of each connect record, the drivers' address updates and connect results, the
// stale-path check and the path-upgrade probe, and the connect messages.
//
// In server mode every peer is reached directly on the main type and the try and
// the timer are done at once; the server only forwards connect messages between
// the clients it knows and answers MainRequests. A client tries the address types
// of its proxy's family in turn, each for its try time, with the connect messages
// through the proxy.
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjSocketProcMsg.h"

namespace {

bool FamilyV4(uint32_t t) { return t <= WJ_ADDR_TYPE_TUNNEL4_V6; }

// The member of the family that an alias stands for (5 for 1 in the IPv4 family,
// 2 for 4 in the IPv6 one), so that the walk through a family never leaves it.
uint32_t InFamily(uint32_t t, uint32_t ipVersion) {
  if (t >= 6) return t;
  bool v4 = ipVersion == WJ_IPVER_4;
  if (FamilyV4(t) == v4) return t;
  if (t == WJ_ADDR_TYPE_TUNNEL6_V4) return WJ_ADDR_TYPE_TUNNEL4;
  if (t == WJ_ADDR_TYPE_TUNNEL4_V6) return WJ_ADDR_TYPE_TUNNEL6;
  return WJ_ADDR_TYPE_NONE;
}

}  // namespace

uint32_t CWJSocketProc::NextType(uint32_t t, uint32_t ipVersion) {
  const uint32_t none = WJ_ADDR_TYPE_NONE;
  if (ipVersion == WJ_IPVER_4) return t == 0 ? 1u : t == 1 ? 2u : t == 2 ? none : 0u;
  return t == 3 ? 4u : t == 4 ? 5u : t == 5 ? none : 3u;
}

uint32_t CWJSocketProc::AdjustType(uint32_t t, uint32_t mainType) {
  if (t < 6 && mainType < 6 && FamilyV4(t) == FamilyV4(mainType) && t < mainType) return mainType;
  return t;
}

CWJSocketProc::CNNT_REC_S CWJSocketProc::CnntRecord(SOCK_PEER_S* peer) {
  if (!peer || m_uMainType == WJ_ADDR_TYPE_NONE)
    return CNNT_REC_S{nullptr, &m_uMainType, &m_uMainTrying, &m_uMainTrySecond, &m_Servers.Proxy(Held())};
  return CNNT_REC_S{peer, &peer->type, &peer->trying, &peer->trySecond, &peer->addrProxy};
}

bool CWJSocketProc::CnntIsProxy(CNNT_REC_S& r) {
  if (!r.peer || !wjAddrSame(r.peer->addrPeer, m_Servers.Proxy(Held()))) return false;
  r.peer->type = m_uMainType;
  r.peer->trying = WJ_ADDR_TYPE_NONE;
  r.peer->addrProxy = m_Servers.Proxy(Held());
  return true;
}

void CWJSocketProc::CnntSend(SOCK_PEER_S* peer, uint32_t t) {
  IWJSocketDriv* d = m_Drivers.Driver(t);
  if (!d) return;
  WJ_CNNT_MSG m{};
  uint8_t block[64 + WJ_CNNT_MSG_LEN];
  WJ_BUF_S out{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  if (!peer) {
    m.code = WJ_CNNT_MAIN_REQUEST;
    m.flags = WJ_CNNT_F_01 | WJ_CNNT_F_04;
    m.slot[0] = m_Drivers.Slot(Held(), t).addrOwn;
    m.slot[2] = m_Servers.Proxy(Held());
    wjCnntMsgPut(block + 64, m);
    d->Send(&m_Servers.Proxy(Held()), &out, nullptr, 0);
    return;
  }
  bool onMain = t == m_uMainType;
  m.flags = onMain ? (WJ_CNNT_F_01 | WJ_CNNT_F_04 | WJ_CNNT_F_MAINTYPE) : WJ_CNNT_F_SLOT1;
  m.type = static_cast<uint8_t>(peer->remoteType);
  m.slot[0] = m_AddrMain;
  if (!onMain) m.slot[1] = m_Drivers.Slot(Held(), t).addrOwn;
  m.slot[2] = peer->addrPeer;
  m.code = WJ_CNNT_REQUEST_UP;
  wjCnntMsgPut(block + 64, m);
  d->Send(&peer->addrProxy, &out, &peer->addrProxy, peer->pathFlag);
  m.code = WJ_CNNT_REQUEST;
  wjCnntMsgPut(block + 64, m);
  out = WJ_BUF_S{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  d->Send(&peer->addrPeer, &out, &peer->addrProxy, peer->pathFlag);
}

uint32_t CWJSocketProc::CnntTry(SOCK_PEER_S* peer) {
  if (m_Env.Server()) return CNNT_DONE;
  CNNT_REC_S r = CnntRecord(peer);
  uint32_t ver = wjAddrIPVer(r.proxy);
  if (*r.type < 6 || ver == WJ_IPVER_NONE) return CNNT_DONE;
  if (CnntIsProxy(r)) return CNNT_DONE;
  uint32_t t = *r.trying;
  if (t == WJ_ADDR_TYPE_NONE) t = NextType(t, ver);
  // Each pass moves t on within the family: four passes reach 6 at the latest.
  for (int pass = 0; pass < 8; ++pass) {
    if (r.peer) t = AdjustType(t, m_uMainType);
    *r.trying = t;
    if (t == WJ_ADDR_TYPE_NONE) return CNNT_PENDING;
    uint32_t a = m_Drivers.Slot(Held(), t).alias, u = t;
    if (a < 6 && m_Drivers.Slot(Held(), a).state != SLOT_OFF) *r.trying = u = a;
    SLOT_S& s = m_Drivers.Slot(Held(), u);
    if (s.tryTime >= kTryTimeOff) {
      t = NextType(t, ver);
      continue;
    }
    if (s.state == SLOT_READY) {
      CnntSend(r.peer, u);
      *r.trySecond = m_Env.Second();
      return CNNT_PENDING;
    }
    if (s.state == SLOT_ENABLING) return CNNT_PENDING;
    if (s.driver && s.driver->Enable(u, 1)) {
      s.state = SLOT_ENABLING;
      *r.trySecond = m_Env.Second();
      return CNNT_PENDING;
    }
    wjLogOut(0, "SocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", u);
    t = NextType(t, ver);
  }
  *r.trying = WJ_ADDR_TYPE_NONE;
  return CNNT_PENDING;
}

uint32_t CWJSocketProc::CnntTimer(SOCK_PEER_S* peer) {
  if (m_Env.Server()) return CNNT_DONE;
  CNNT_REC_S r = CnntRecord(peer);
  uint32_t ver = wjAddrIPVer(r.proxy);
  if (*r.type < 6 || ver == WJ_IPVER_NONE) return CNNT_DONE;
  if (CnntIsProxy(r)) return CNNT_DONE;
  uint32_t t = *r.trying;
  if (t == WJ_ADDR_TYPE_NONE) return CNNT_DONE;
  uint32_t now = m_Env.Second();
  if (now - *r.trySecond <= m_Drivers.Slot(Held(), t).tryTime) {
    if (m_Drivers.Slot(Held(), t).state == SLOT_READY) CnntSend(r.peer, t);
    return CNNT_PENDING;
  }
  *r.trying = WJ_ADDR_TYPE_NONE;
  Release(t);
  uint32_t n = NextType(InFamily(t, ver), ver);
  if (r.peer && m_uMainType < 6) n = AdjustType(n, m_uMainType);
  *r.trying = n;
  if (r.peer && n == WJ_ADDR_TYPE_NONE) {
    uint32_t c = r.peer->remoteType;
    if (c == WJ_ADDR_TYPE_TUNNEL4_V6 || c == WJ_ADDR_TYPE_TUNNEL6_V4) {
      r.peer->remoteType = WJ_ADDR_TYPE_NONE;
      return CNNT_DONE;
    }
    c = NextType(c, ver);
    if (m_uMainType < 6) c = AdjustType(c, m_uMainType);
    r.peer->remoteType = c;
    if (c == WJ_ADDR_TYPE_NONE) return CNNT_DONE;
  }
  if (CnntTry(r.peer) == CNNT_DONE) *r.trySecond = now;
  return CNNT_PENDING;
}

bool CWJSocketProc::SendCnntMsg(uint32_t t, const WJ_ADDR_S& to, WJ_CNNT_MSG& m, uint32_t pathFlag) {
  if (t >= 6 || !m_Drivers.Driver(t)) return false;
  uint8_t block[64 + WJ_CNNT_MSG_LEN];
  WJ_BUF_S out{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  wjCnntMsgPut(block + 64, m);
  return m_Drivers.Driver(t)->Send(&to, &out, nullptr, pathFlag) > 0;
}

void CWJSocketProc::SockCnntServer(uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m) {
  switch (m.code) {
    case WJ_CNNT_MAIN_REQUEST:
      if (++m_uMainRequests > kMainRequestBudget) return;
      m.code = WJ_CNNT_MAIN_REPLY;
      m.flags |= WJ_CNNT_F_SLOT1;
      m.slot[1] = from;
      SendCnntMsg(t, from, m, 0);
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
      if (!own || !m_Peers.Find(Held(), sender) || !m_Peers.Find(Held(), to)) {
        char a[64], b[64];
        wjAddrToReadable(&from, a, sizeof a);
        wjAddrToReadable(&to, b, sizeof b);
        wjLogOut(2, "SocketProc: connect message between unknown peers dropped, From=%s, To=%s", a, b);
        return;
      }
      m.code = m.code == WJ_CNNT_REQUEST_UP ? WJ_CNNT_REQUEST_DOWN : WJ_CNNT_REPLY_DOWN;
      SendCnntMsg(t, to, m, 0);
      return;
    }
    default:
      return;
  }
}

void CWJSocketProc::SockRequestDown(uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m) {
  uint32_t f = (m.flags & WJ_CNNT_F_MAINTYPE) ? 1 : 0;
  uint32_t c = WJ_ADDR_TYPE_NONE, ver = wjAddrIPVer(&m_AddrMain);
  bool ready = false;
  for (uint32_t r = m.type, pass = 0; r < 6 && pass < 8; ++pass) {
    SLOT_S& s = m_Drivers.Slot(Held(), r);
    if (s.state == SLOT_ENABLING || s.state == SLOT_READY) {
      c = r;
      ready = s.state == SLOT_READY;
      break;
    }
    if (s.driver && s.driver->Enable(r, 1)) {
      c = r;
      break;
    }
    r = NextType(InFamily(r, ver), ver);
    if (m_uMainType < 6) r = AdjustType(r, m_uMainType);
  }
  if (SOCK_PEER_S* x = m_Peers.Find(Held(), m.slot[0])) {
    // The introduction names where the peer now asks from.
    if (x->type < 6) {
      x->addrIntro = (m.flags & WJ_CNNT_F_SLOT1) ? m.slot[1] : m.slot[0];
      x->introSecond = m_Env.Second();
      MoveAsk(x);
    }
  }
  if (c == WJ_ADDR_TYPE_NONE) {
    if (SOCK_PEER_S* x = m_Peers.Find(Held(), m.slot[0])) {
      if (x->type < 6 && m_Env.Second() - x->trySecond >= 60) {
        PeerReset(x);
        m_Port.PeerConnect(x->session);
      }
      x->pathFlag = f;
    }
    c = m_uMainType;
  }
  if (c < 6 && m_Drivers.Slot(Held(), c).state == SLOT_READY) {
    WJ_CNNT_MSG a{};
    a.code = WJ_CNNT_TRYING;
    a.flags = WJ_CNNT_F_01 | WJ_CNNT_F_04 | WJ_CNNT_F_ANSWER;
    a.type = static_cast<uint8_t>(c);
    a.slot[0] = m.slot[0];
    a.slot[2] = m.slot[2];
    SendCnntMsg(c, (m.flags & WJ_CNNT_F_SLOT1) ? m.slot[1] : m.slot[0], a, f);
  }
  m.code = WJ_CNNT_REPLY_UP;
  m.type = static_cast<uint8_t>(c);
  if (ready) {
    m.flags |= WJ_CNNT_F_SLOT3;
    m.slot[3] = m_Drivers.Slot(Held(), c).addrOwn;
  }
  m.flags |= WJ_CNNT_F_ANSWER;
  SendCnntMsg(t, from, m, f);
}

void CWJSocketProc::SockCnntReply(uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m) {
  char text[4][64], src[64];
  for (int i = 0; i < 4; ++i) wjAddrToReadable(&m.slot[i], text[i], sizeof text[i]);
  wjAddrToReadable(&from, src, sizeof src);
  wjLogOut(3, "SocketProc: SockCnntReply. AddrType=%u, AddrSrcMain=%s, AddrSrcTunnel=%s, AddrDstMain=%s, AddrDstTunnel=%s",
           t, text[0], text[1], text[2], text[3]);
  SOCK_PEER_S* y = m_Peers.Find(Held(), m.slot[2]);
  if (!y) return;
  // The reply moves the path to where it came from: it must answer this node's own
  // request, and a path that is up moves only where the peer is proven to be.
  if (!wjAddrSame(m.slot[0], m_AddrMain) || !MayMove(y, t, from)) {
    wjLogOut(2, "SocketProc: SockCnntReply refused, AddrType=%u, From=%s", t, src);
    return;
  }
  uint32_t oldType = y->type;
  y->addrOwn = m.slot[1];
  if (!wjAddrSame(y->addrOwn, m_AddrMain) && m_Drivers.Driver(t)) m_Drivers.Driver(t)->Tunnel(&y->addrPeer, &from, &y->addrOwn);
  y->addrSeen = from;
  uint32_t now = m_Env.Second();
  uint32_t oldTrying = y->trying;
  y->type = t;
  y->trying = WJ_ADDR_TYPE_NONE;
  if (oldTrying != t) Release(oldTrying);
  if (oldType != t) Release(oldType);
  y->introSecond = y->askedSecond = now - kMoveWindow - 1;
  y->trySecond = y->lastSend = y->lastRecv = now;
  y->remoteType = WJ_ADDR_TYPE_NONE;
  m_Peers.CnntRemove(Held(), y);
  if (m.flags & WJ_CNNT_F_ANSWER) y->pathFlag = 1;
  m_Port.PathUp(MSG_PATH_UP, y->session);
}

void CWJSocketProc::SockMainReply(uint32_t t) {
  // Requests go out only from a ready slot; a reply while the slot has no address answers one
  // sent before a reset and would make the main address zero, which no peer can reach.
  if (t != m_uMainTrying || m_Drivers.Slot(Held(), t).state != SLOT_READY) return;
  m_AddrMain = m_Drivers.Slot(Held(), t).addrOwn;
  m_uMainType = t;
  m_uMainTrying = WJ_ADDR_TYPE_NONE;
  if (SOCK_PEER_S* p = m_Peers.Find(Held(), m_Servers.Proxy(Held()))) {
    p->type = t;
    p->trying = WJ_ADDR_TYPE_NONE;
    p->addrProxy = m_Servers.Proxy(Held());
    p->addrOwn = m_AddrMain;
    m_Peers.CnntRemove(Held(), p);
    m_Port.PathUp(MSG_MAIN_UP, p->session);
  }
  char text[64];
  wjAddrToReadable(&m_AddrMain, text, sizeof text);
  wjLogOut(3, "SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", t, text);
  CnntRetryAll();
}

void CWJSocketProc::SockCnnt(uint32_t t, const WJ_ADDR_S& from, uint8_t* msg, uint32_t length) {
  WJ_CNNT_MSG m;
  if (t >= 6 || !wjCnntMsgGet(msg, length, &m)) return;
  if (m_Env.Server()) {
    SockCnntServer(t, from, m);
    return;
  }
  uint32_t f = (m.flags & WJ_CNNT_F_MAINTYPE) ? 1 : 0;
  switch (m.code) {
    case WJ_CNNT_TRYING:
      // Anybody can send these in a peer's name: a few fast connects a second for it at most.
      if (SOCK_PEER_S* y = m_Peers.Find(Held(), m.slot[2])) {
        if (m.flags & WJ_CNNT_F_ANSWER) y->pathFlag = 1;
        if (y->type == WJ_ADDR_TYPE_NONE) SendFastAsked(y, t, from, y->pathFlag);
      }
      return;
    case WJ_CNNT_REQUEST: {
      m.code = WJ_CNNT_REPLY;
      m.flags |= WJ_CNNT_F_SLOT1 | WJ_CNNT_F_SLOT3 | WJ_CNNT_F_ANSWER;
      m.slot[1] = from;
      m.slot[3] = m_Drivers.Slot(Held(), t).addrOwn;
      SendCnntMsg(t, from, m, f);
      if (SOCK_PEER_S* x = m_Peers.Find(Held(), m.slot[0])) {
        // Anybody may name a peer in slot 0. From off the path of a connected peer the
        // request changes nothing of it (no path reset, no refresh that would hide a
        // dead path); where the peer is proven to be (MayMove) it is asked back, so
        // that its answer moves the path and this side does not go on sending into the
        // one it has left.
        if (x->type < 6 && (x->type != t || !wjAddrSame(from, x->addrSeen))) {
          x->addrAsked = from;
          x->askedType = t;
          x->askedSecond = m_Env.Second();
          MoveAsk(x);
          return;
        }
        x->lastRecv = m_Env.Second();
        x->pathFlag = f;
        if (x->type == WJ_ADDR_TYPE_NONE) SendFastAsked(x, t, from, f);
      }
      return;
    }
    case WJ_CNNT_REPLY:
      SockCnntReply(t, from, m);
      return;
    case WJ_CNNT_REQUEST_DOWN:
      // Answered (a ConnectTrying where the request says, drivers enabled) only when our
      // own server vouches for the requester by forwarding it, or for a peer this node
      // asked for through a server or relay its peers use.
      if (m_Servers.IsProxy(Held(), from) || (m_Peers.Find(Held(), m.slot[0]) && IsTrustedRelay(t, from)))
        SockRequestDown(t, from, m);
      return;
    case WJ_CNNT_REPLY_DOWN:
      if (!IsTrustedRelay(t, from)) return;
      if (SOCK_PEER_S* y = m_Peers.Find(Held(), m.slot[2])) {
        if (m.flags & WJ_CNNT_F_ANSWER) y->pathFlag = 1;
        if (y->type < 6) return;
        y->remoteType = m.type;
        if (y->trying < 6)
          SendFast(y->trying, y->addrPeer, (m.flags & WJ_CNNT_F_SLOT3) ? m.slot[3] : y->addrPeer, y->pathFlag);
      }
      return;
    case WJ_CNNT_MAIN_REPLY:
      if (wjAddrSame(from, m_Servers.Proxy(Held()))) SockMainReply(t);
      return;
    default:
      return;
  }
}

bool CWJSocketProc::IsRelayPath(uint32_t type, const WJ_ADDR_S& from) {
  if (type < 6 && type != WJ_ADDR_TYPE_UDP4 && type != WJ_ADDR_TYPE_UDP6) return true;
  return m_Servers.IsRelayHost(Held(), from);
}

bool CWJSocketProc::MayMove(SOCK_PEER_S* x, uint32_t t, const WJ_ADDR_S& from) {
  if (x->type >= 6) return true;
  if (x->type == t && wjAddrSame(from, x->addrSeen)) return true;
  // Only the peer receives at its own main address.
  if (wjAddrSame(from, x->addrPeer)) return true;
  // Elsewhere only a relay that our proxy introduced for the peer: the proxy forwards
  // only for its known clients. The relay is its host: the port it forwards a client
  // from need not be the one that client last heard of as its own (a reopened tunnel
  // gets a new one).
  return m_Env.Second() - x->introSecond <= kMoveWindow && IsRelayPath(t, from) &&
         std::memcmp(from.address, x->addrIntro.address, sizeof from.address) == 0;
}

void CWJSocketProc::MoveAsk(SOCK_PEER_S* x) {
  if (x->type >= 6 || m_Env.Second() - x->askedSecond > kMoveWindow) return;
  if (!MayMove(x, x->askedType, x->addrAsked)) return;
  SendFast(x->askedType, x->addrPeer, x->addrAsked, x->pathFlag);
}

void CWJSocketProc::CnntRetryAll() {
  if (CnntTry(nullptr) != CNNT_DONE) return;
  for (SOCK_PEER_S* p = m_Peers.CnntFirst(Held()); p;) {
    SOCK_PEER_S* next = CWJProcPeers::CnntNext(p);
    if (CnntTry(p) == CNNT_DONE) m_Peers.CnntRemove(Held(), p);
    p = next;
  }
}

void CWJSocketProc::Drop(uint32_t x) {
  for (SOCK_PEER_S* p = m_Peers.First(Held()); p;) {
    SOCK_PEER_S* next = CWJProcPeers::Next(p);
    if (x == WJ_ADDR_TYPE_NONE || p->type == x) PeerReset(p);
    p = next;
  }
  if (x == WJ_ADDR_TYPE_NONE) {
    uint32_t main = m_uMainType, trying = m_uMainTrying;
    m_uMainType = m_uMainTrying = WJ_ADDR_TYPE_NONE;
    Release(main);
    Release(trying);
    return;
  }
  if (m_uMainTrying == x) {
    m_uMainTrying = WJ_ADDR_TYPE_NONE;
    Release(x);
  }
  if (m_uMainType == x) {
    m_uMainType = WJ_ADDR_TYPE_NONE;
    Release(x);
  }
}

void CWJSocketProc::AddrUpdate(uint32_t t, const WJ_ADDR_S* address, uint32_t* report) {
  *report = 0;
  if (!address) {
    Drop(t == m_uMainType ? WJ_ADDR_TYPE_NONE : t);
    return;
  }
  SLOT_S& slot = m_Drivers.Slot(Held(), t);
  if (m_Env.Server()) {
    slot.addrOwn = *address;
    slot.state = SLOT_READY;
    return;
  }
  bool direct = t == WJ_ADDR_TYPE_UDP4 || t == WJ_ADDR_TYPE_UDP6;
  if (slot.state == SLOT_READY) {
    bool same = slot.addrOwn.port == address->port &&
                std::memcmp(slot.addrOwn.address, address->address, sizeof address->address) == 0;
    if (same) {
      if (direct && m_uMainType < 6 && m_uMainType != t) {
        Drop(WJ_ADDR_TYPE_NONE);
        *report = 2;
      }
    } else if (t == m_uMainType) {
      Drop(WJ_ADDR_TYPE_NONE);
      *report = 2;
    } else {
      Drop(t);
    }
    slot.addrOwn = *address;
  } else {
    slot.addrOwn = *address;
    slot.state = SLOT_READY;
    if (direct && m_uMainTrying < 6 && m_uMainTrying != t) Drop(WJ_ADDR_TYPE_NONE);
    *report = 1;
  }
  CnntRetryAll();
}

void CWJSocketProc::OnAddrUpdate(uint32_t type, const WJ_ADDR_S* address) {
  if (type >= 6 || !m_Env.Init() || !Lock()) return;
  uint32_t report = 0;
  AddrUpdate(type, address, &report);
  Unlock();
  if (report == 2 && m_Env.Sink()) m_Env.Sink()->ReportPush(0xFFFFFF, 2);
}

void CWJSocketProc::OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) {
  if (type >= 6 || !peer || !m_Env.Init() || !Lock()) return;
  SOCK_PEER_S* p = m_Peers.Find(Held(), *peer);
  if (p) {
    wjLogOut(3, "CWJSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action, type, p->trying);
    if (action == 0) {
      if (p->trying == type) {
        p->trying = WJ_ADDR_TYPE_NONE;
        Release(type);
        // Within the family of the peer's proxy, and never below the main type there.
        p->trying = AdjustType(NextType(type, wjAddrIPVer(&p->addrProxy)), m_uMainType);
        if (CnntTry(p) == CNNT_PENDING) m_Peers.CnntAdd(Held(), p);
      }
    } else if (!(p->type == type && (p->trying == type || p->trying == WJ_ADDR_TYPE_NONE))) {
      PeerReset(p);
      m_Port.PeerConnect(p->session);
    }
  }
  Unlock();
}

uint32_t CWJSocketProc::Ctrl(SOCK_PEER_S* peer, uint32_t action) {
  if (action != 0) return 0;
  if (!peer || !m_Env.Init() || !Lock()) return 1;
  // A path that stopped answering: sent to for a while after the last packet came.
  const bool direct = peer->type == WJ_ADDR_TYPE_UDP4 || peer->type == WJ_ADDR_TYPE_UDP6;
  const int32_t stale = direct ? kStaleDirect : kStaleTunnel;
  if (!m_Env.Server() && peer->type < 6 && static_cast<int32_t>(peer->lastSend - peer->lastRecv) > stale) {
    PeerReset(peer);
    m_Port.PeerConnect(peer->session);
  }
  Unlock();
  return 1;
}

void CWJSocketProc::CnntProbe() {
  if (m_Drivers.Slot(Held(), WJ_ADDR_TYPE_UDP4).state != SLOT_READY || m_Drivers.Slot(Held(), WJ_ADDR_TYPE_UDP4).tryTime >= kTryTimeOff) return;
  IWJSocketDriv* d = m_Drivers.Driver(WJ_ADDR_TYPE_UDP4);
  if (!d) return;
  uint32_t now = m_Env.Second();
  for (SOCK_PEER_S* p = m_Peers.First(Held()); p; p = CWJProcPeers::Next(p)) {
    if (p->type != WJ_ADDR_TYPE_TUNNEL4 || now - p->probeSecond < 60 * (p->probeCount + 1)) continue;
    uint8_t block[64 + 4] = {};
    WJ_BUF_S out{block, 64, sizeof block, 4, 0};
    d->Send(&p->addrPeer, &out, &p->addrProxy, p->pathFlag);
    p->probeSecond = now;
    ++p->probeCount;
  }
}
