/*
 * Walks the main record and then each waiting peer through the address types in search of a path
 * to the proxy or the peer. CnntTry picks a type and enables its driver or sends the connect
 * messages; CnntTimer, run once a second by Tick, repeats them and moves on when the try time is
 * over. Events enter through AddrUpdate, Connect and MainReply. A client's peers depend on the
 * main record: losing the main path resets them, and their attempts go out only once it is up.
 * Relay slots are shared, so Release disables one only when no record uses it.
 */
#include "p2p/transport/wjSockProc/wjProcPath.h"

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjSocketProcMsg.h"

namespace {

// Type 6 (none) would count as IPv6 here, so callers rule it out first.
bool FamilyV4(uint32_t t) { return t <= WJ_ADDR_TYPE_TUNNEL4_V6; }

}  // namespace

CWJProcPath::CWJProcPath(CWJProcEnv& env, CWJProcDrivers& drivers, CWJProcPeers& peers, CWJProcServers& servers,
                         CWJProcMsgPort& port)
    : m_Env(env), m_Drivers(drivers), m_Peers(peers), m_Servers(servers), m_Port(port), m_AddrLocal4(),
      m_AddrLocal6(), m_AddrMain(), m_uMainType(WJ_ADDR_TYPE_NONE), m_uMainTrying(WJ_ADDR_TYPE_NONE),
      m_uMainTrySecond(0) {}

uint32_t CWJProcPath::InFamily(uint32_t t, uint32_t ipVersion) {
  if (t >= 6) return t;
  bool v4 = ipVersion == WJ_IPVER_4;
  if (FamilyV4(t) == v4) return t;
  if (t == WJ_ADDR_TYPE_TUNNEL6_V4) return WJ_ADDR_TYPE_TUNNEL4;
  if (t == WJ_ADDR_TYPE_TUNNEL4_V6) return WJ_ADDR_TYPE_TUNNEL6;
  // A type with no counterpart gives 6, from which NextType starts the family at its first type.
  return WJ_ADDR_TYPE_NONE;
}

void CWJProcPath::SetLocal(const CWJProcLocked& held, const WJ_ADDR_S& local) {
  uint32_t ver = wjAddrIPVer(&local);
  if (ver != WJ_IPVER_4) m_AddrLocal6 = local;
  if (ver != WJ_IPVER_6) m_AddrLocal4 = local;
}

void CWJProcPath::ForgetMain(const CWJProcLocked& held) {
  m_AddrMain = WJ_ADDR_S();
  m_uMainTrying = WJ_ADDR_TYPE_NONE;
  m_uMainTrySecond = 0;
}

uint32_t CWJProcPath::NextType(uint32_t t, uint32_t ipVersion) {
  const uint32_t none = WJ_ADDR_TYPE_NONE;
  if (ipVersion == WJ_IPVER_4) return t == 0 ? 1u : t == 1 ? 2u : t == 2 ? none : 0u;
  return t == 3 ? 4u : t == 4 ? 5u : t == 5 ? none : 3u;
}

uint32_t CWJProcPath::AdjustType(uint32_t t, uint32_t mainType) {
  // With main type 1, type 0 becomes 1, while type 3 stays 3 because it belongs to the other
  // family. Type 6 passes through unchanged, so the end of a walk is kept.
  if (t < 6 && mainType < 6 && FamilyV4(t) == FamilyV4(mainType) && t < mainType) return mainType;
  return t;
}

void CWJProcPath::DisableAll(const CWJProcLocked& held) {
  m_Drivers.DisableAll(held);
  m_uMainType = m_uMainTrying = WJ_ADDR_TYPE_NONE;
}

uint32_t CWJProcPath::EnableDriversAtStart(const CWJProcLocked& held) {
  m_uMainType = WJ_ADDR_TYPE_NONE;
  m_AddrMain = WJ_ADDR_S();
  IWJSocketDriv* d4 = m_Drivers.Driver(WJ_ADDR_TYPE_UDP4);
  IWJSocketDriv* d6 = m_Drivers.Driver(WJ_ADDR_TYPE_UDP6);
  // A local IPv4 address takes precedence over an IPv6 one, and if its driver cannot be enabled
  // the other family is not tried. Only with neither address set are both drivers asked, and then
  // one is enough.
  if (wjAddrIPVer(&m_AddrLocal4) == WJ_IPVER_4) {
    m_AddrMain = m_AddrLocal4;
    if (d4 && d4->Enable(WJ_ADDR_TYPE_UDP4, 1)) {
      m_uMainType = WJ_ADDR_TYPE_UDP4;
      return 1;
    }
  } else if (wjAddrIPVer(&m_AddrLocal6) == WJ_IPVER_6) {
    m_AddrMain = m_AddrLocal6;
    if (d6 && d6->Enable(WJ_ADDR_TYPE_UDP6, 1)) {
      m_uMainType = WJ_ADDR_TYPE_UDP6;
      return 1;
    }
  } else {
    bool up4 = d4 && d4->Enable(WJ_ADDR_TYPE_UDP4, 1);
    bool up6 = d6 && d6->Enable(WJ_ADDR_TYPE_UDP6, 1);
    if (up4 || up6) return 1;
    if (d4) d4->Enable(WJ_ADDR_TYPE_UDP4, 0);
    if (d6) d6->Enable(WJ_ADDR_TYPE_UDP6, 0);
  }
  m_AddrMain = WJ_ADDR_S();
  return 0;
}

void CWJProcPath::Release(const CWJProcLocked& held, uint32_t type) {
  if (type >= 6 || m_Drivers.Slot(held, type).state == CWJProcDrivers::SLOT_OFF) return;
  if (type == WJ_ADDR_TYPE_UDP4 || type == WJ_ADDR_TYPE_UDP6) return;
  // The caller must clear its own type or trying field before it calls Release; otherwise its
  // record still counts as a user here and the slot stays on.
  if (m_uMainType == type || m_uMainTrying == type) return;
  for (PEER_S* p = m_Peers.First(held); p; p = CWJProcPeers::Next(p))
    if (p->type == type || p->trying == type) return;
  m_Drivers.Slot(held, type).state = CWJProcDrivers::SLOT_OFF;
  m_Drivers.Slot(held, type).addrOwn = WJ_ADDR_S();
  if (m_Drivers.Driver(type)) m_Drivers.Driver(type)->Enable(type, 0);
}

void CWJProcPath::PeerReset(const CWJProcLocked& held, PEER_S* peer) {
  if (m_Env.Server()) return;
  m_Peers.CnntRemove(held, peer);
  uint32_t now = m_Env.Second();
  // Equal send and receive seconds give CheckStale a difference of 0, so the reset peer is not
  // found stale again at once.
  peer->lastSend = peer->lastRecv = peer->lastRefresh = peer->probeSecond = now;
  peer->probeCount = 0;
  if (peer->type < 6) {
    uint32_t t = peer->type;
    peer->type = WJ_ADDR_TYPE_NONE;
    Release(held, t);
  }
  if (peer->trying < 6) {
    uint32_t t = peer->trying;
    peer->trying = WJ_ADDR_TYPE_NONE;
    Release(held, t);
  }
  peer->remoteType = WJ_ADDR_TYPE_NONE;
  peer->pathFlag = 1;
  peer->addrOwn = m_AddrMain;
  peer->addrSeen = peer->addrPeer;
  // Puts both seconds 11 back, just outside the 10-second move window. The unsigned subtraction
  // may wrap early in a run, but the difference from now is still 11.
  peer->introSecond = peer->askedSecond = now - kMoveWindow - 1;
}

CWJProcPath::CNNT_REC_S CWJProcPath::CnntRecord(const CWJProcLocked& held, PEER_S* peer) {
  // Without a main type a peer's attempt turns into the main record's, since its messages need the
  // proxy. CnntTry on a peer then pushes the main attempt and returns pending, which lets the
  // caller keep the peer on the connect list.
  if (!peer || m_uMainType == WJ_ADDR_TYPE_NONE)
    return CNNT_REC_S{nullptr, &m_uMainType, &m_uMainTrying, &m_uMainTrySecond, &m_Servers.Proxy(held)};
  return CNNT_REC_S{peer, &peer->type, &peer->trying, &peer->trySecond, &peer->addrProxy};
}

bool CWJProcPath::CnntIsProxy(const CWJProcLocked& held, CNNT_REC_S& r) {
  // The peer that is the proxy needs no attempt of its own: it takes over the main type, and the
  // caller reports it done.
  if (!r.peer || !wjAddrSame(r.peer->addrPeer, m_Servers.Proxy(held))) return false;
  r.peer->type = m_uMainType;
  r.peer->trying = WJ_ADDR_TYPE_NONE;
  r.peer->addrProxy = m_Servers.Proxy(held);
  return true;
}

void CWJProcPath::CnntSend(const CWJProcLocked& held, PEER_S* peer, uint32_t t) {
  IWJSocketDriv* d = m_Drivers.Driver(t);
  if (!d) return;
  WJ_CNNT_MSG m{};
  uint8_t block[64 + WJ_CNNT_MSG_LEN];
  WJ_BUF_S out{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  if (!peer) {
    m.code = WJ_CNNT_MAIN_REQUEST;
    m.flags = WJ_CNNT_F_01 | WJ_CNNT_F_04;
    m.slot[0] = m_Drivers.Slot(held, t).addrOwn;
    m.slot[2] = m_Servers.Proxy(held);
    wjCnntMsgPut(block + 64, m);
    d->Send(&m_Servers.Proxy(held), &out, nullptr, 0);
    return;
  }
  // On the main type the main address in slot 0 is enough. On another type slot 0 still carries
  // the main address and slot 1 adds the node's own address on t.
  bool onMain = t == m_uMainType;
  m.flags = onMain ? (WJ_CNNT_F_01 | WJ_CNNT_F_04 | WJ_CNNT_F_MAINTYPE) : WJ_CNNT_F_SLOT1;
  m.type = static_cast<uint8_t>(peer->remoteType);
  m.slot[0] = m_AddrMain;
  if (!onMain) m.slot[1] = m_Drivers.Slot(held, t).addrOwn;
  m.slot[2] = peer->addrPeer;
  m.code = WJ_CNNT_REQUEST_UP;
  wjCnntMsgPut(block + 64, m);
  // The request goes out twice, first to the proxy and then to the peer's address, with only the
  // code changed. The buffer descriptor is built anew between the two, so the second send does not
  // depend on what the first left in it.
  d->Send(&peer->addrProxy, &out, &peer->addrProxy, peer->pathFlag);
  m.code = WJ_CNNT_REQUEST;
  wjCnntMsgPut(block + 64, m);
  out = WJ_BUF_S{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  d->Send(&peer->addrPeer, &out, &peer->addrProxy, peer->pathFlag);
}

uint32_t CWJProcPath::CnntTry(const CWJProcLocked& held, PEER_S* peer) {
  if (m_Env.Server()) return CNNT_DONE;
  CNNT_REC_S r = CnntRecord(held, peer);
  uint32_t ver = wjAddrIPVer(r.proxy);
  // Done covers a record that already has a path as well as one whose proxy is not known; callers
  // take a peer off the connect list in either case.
  if (*r.type < 6 || ver == WJ_IPVER_NONE) return CNNT_DONE;
  if (CnntIsProxy(held, r)) return CNNT_DONE;
  uint32_t t = *r.trying;
  if (t == WJ_ADDR_TYPE_NONE) t = NextType(t, ver);
  // Each pass moves t on within the family: four passes reach 6 at the latest.
  for (int pass = 0; pass < 8; ++pass) {
    if (r.peer) t = AdjustType(t, m_uMainType);
    *r.trying = t;
    // No type is left, yet the result is pending; the next CnntTimer finds trying at 6 and ends
    // the attempt.
    if (t == WJ_ADDR_TYPE_NONE) return CNNT_PENDING;
    uint32_t a = m_Drivers.Slot(held, t).alias, u = t;
    // Uses the alias when its slot is already on, and records it in trying so that the timer
    // watches the slot really used. The walk itself goes on from t: if 1 is served by 5 and 5 is
    // switched off by its try time, the next type is 2.
    if (a < 6 && m_Drivers.Slot(held, a).state != CWJProcDrivers::SLOT_OFF) *r.trying = u = a;
    CWJProcDrivers::SLOT_S& s = m_Drivers.Slot(held, u);
    if (s.tryTime >= CWJProcDrivers::kTryTimeOff) {
      t = NextType(t, ver);
      continue;
    }
    if (s.state == CWJProcDrivers::SLOT_READY) {
      CnntSend(held, r.peer, u);
      *r.trySecond = m_Env.Second();
      return CNNT_PENDING;
    }
    // Nothing can be sent before the driver reports its address; AddrUpdate then marks the slot
    // ready and runs the waiting attempts again.
    if (s.state == CWJProcDrivers::SLOT_ENABLING) return CNNT_PENDING;
    if (s.driver && s.driver->Enable(u, 1)) {
      s.state = CWJProcDrivers::SLOT_ENABLING;
      *r.trySecond = m_Env.Second();
      return CNNT_PENDING;
    }
    wjLogOut(0, "SocketProc::SockConnectTry, Enable driver failed, AddrTrying=%u", u);
    t = NextType(t, ver);
  }
  *r.trying = WJ_ADDR_TYPE_NONE;
  return CNNT_PENDING;
}

uint32_t CWJProcPath::CnntTimer(const CWJProcLocked& held, PEER_S* peer) {
  if (m_Env.Server()) return CNNT_DONE;
  CNNT_REC_S r = CnntRecord(held, peer);
  uint32_t ver = wjAddrIPVer(r.proxy);
  if (*r.type < 6 || ver == WJ_IPVER_NONE) return CNNT_DONE;
  if (CnntIsProxy(held, r)) return CNNT_DONE;
  uint32_t t = *r.trying;
  if (t == WJ_ADDR_TYPE_NONE) return CNNT_DONE;
  uint32_t now = m_Env.Second();
  // With a try time of 5 and a start at second 100, requests are repeated up to second 105 and the
  // type is given up at 106. These repeats leave trySecond alone, or the time would never run out.
  if (now - *r.trySecond <= m_Drivers.Slot(held, t).tryTime) {
    if (m_Drivers.Slot(held, t).state == CWJProcDrivers::SLOT_READY) CnntSend(held, r.peer, t);
    return CNNT_PENDING;
  }
  *r.trying = WJ_ADDR_TYPE_NONE;
  Release(held, t);
  // An alias is mapped back first: in the IPv4 family 5 counts as 1, so 2 follows. Without this
  // NextType would see a type outside the family and start again at 0.
  uint32_t n = NextType(InFamily(t, ver), ver);
  if (r.peer && m_uMainType < 6) n = AdjustType(n, m_uMainType);
  *r.trying = n;
  // Once its own types run out, a peer starts another round of them with the next remoteType. With
  // main type 0 in the IPv4 family the rounds carry 6, 0, 1 and 2, and after the last the peer
  // gives up. The main record skips this block, and CnntTry starts it over at the first type.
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
  if (CnntTry(held, r.peer) == CNNT_DONE) *r.trySecond = now;
  return CNNT_PENDING;
}

void CWJProcPath::CnntRetryAll(const CWJProcLocked& held) {
  // Peers wait until the main record is done, as their attempts would only repeat the main one.
  if (CnntTry(held, nullptr) != CNNT_DONE) return;
  for (PEER_S* p = m_Peers.CnntFirst(held); p;) {
    // The successor is read first because CnntRemove may take p off the list being walked.
    PEER_S* next = CWJProcPeers::CnntNext(p);
    if (CnntTry(held, p) == CNNT_DONE) m_Peers.CnntRemove(held, p);
    p = next;
  }
}

void CWJProcPath::MainReply(const CWJProcLocked& held, uint32_t t) {
  // Requests go out only from a ready slot; a reply while the slot has no address answers one
  // sent before a reset and would make the main address zero, which no peer can reach.
  if (t != m_uMainTrying || m_Drivers.Slot(held, t).state != CWJProcDrivers::SLOT_READY) return;
  m_AddrMain = m_Drivers.Slot(held, t).addrOwn;
  m_uMainType = t;
  // Clearing trying also makes a second reply to the same request fail the check above.
  m_uMainTrying = WJ_ADDR_TYPE_NONE;
  // If the proxy is itself a peer, its record gets the main path right here, and the session layer
  // is told through the port, from the socket thread.
  if (PEER_S* p = m_Peers.Find(held, m_Servers.Proxy(held))) {
    p->type = t;
    p->trying = WJ_ADDR_TYPE_NONE;
    p->addrProxy = m_Servers.Proxy(held);
    p->addrOwn = m_AddrMain;
    m_Peers.CnntRemove(held, p);
    m_Port.PathUp(CWJProcMsgPort::MSG_MAIN_UP, CWJProcPeers::SessionOf(p));
  }
  char text[64];
  wjAddrToReadable(&m_AddrMain, text, sizeof text);
  wjLogOut(3, "SocketProc: SockMainReply. AddrType=%u, AddrMain=%s", t, text);
  CnntRetryAll(held);
}

void CWJProcPath::Drop(const CWJProcLocked& held, uint32_t x) {
  for (PEER_S* p = m_Peers.First(held); p;) {
    PEER_S* next = CWJProcPeers::Next(p);
    if (x == WJ_ADDR_TYPE_NONE || p->type == x) PeerReset(held, p);
    p = next;
  }
  if (x == WJ_ADDR_TYPE_NONE) {
    uint32_t main = m_uMainType, trying = m_uMainTrying;
    // Both fields are cleared before the releases, since Release keeps any slot the main record
    // still names.
    m_uMainType = m_uMainTrying = WJ_ADDR_TYPE_NONE;
    Release(held, main);
    Release(held, trying);
    return;
  }
  if (m_uMainTrying == x) {
    m_uMainTrying = WJ_ADDR_TYPE_NONE;
    Release(held, x);
  }
  if (m_uMainType == x) {
    m_uMainType = WJ_ADDR_TYPE_NONE;
    Release(held, x);
  }
}

void CWJProcPath::AddrUpdate(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S* address, uint32_t* report) {
  *report = 0;
  if (!address) {
    // Losing the main type's address takes down every path, because the peers' connect messages go
    // through the proxy; losing another type's address affects only what uses that type.
    Drop(held, t == m_uMainType ? WJ_ADDR_TYPE_NONE : t);
    return;
  }
  CWJProcDrivers::SLOT_S& slot = m_Drivers.Slot(held, t);
  if (m_Env.Server()) {
    slot.addrOwn = *address;
    slot.state = CWJProcDrivers::SLOT_READY;
    return;
  }
  bool direct = t == WJ_ADDR_TYPE_UDP4 || t == WJ_ADDR_TYPE_UDP6;
  if (slot.state == CWJProcDrivers::SLOT_READY) {
    bool same = slot.addrOwn.port == address->port &&
                std::memcmp(slot.addrOwn.address, address->address, sizeof address->address) == 0;
    if (same) {
      // A direct address reported again while the main path runs on another type drops everything,
      // so that the main attempt starts over from the first type of the proxy's family.
      if (direct && m_uMainType < 6 && m_uMainType != t) {
        Drop(held, WJ_ADDR_TYPE_NONE);
        *report = 2;
      }
    } else if (t == m_uMainType) {
      Drop(held, WJ_ADDR_TYPE_NONE);
      *report = 2;
    } else {
      Drop(held, t);
    }
    slot.addrOwn = *address;
  } else {
    slot.addrOwn = *address;
    // The slot must be ready before CnntRetryAll runs, because CnntTry sends only from a ready
    // slot.
    slot.state = CWJProcDrivers::SLOT_READY;
    if (direct && m_uMainTrying < 6 && m_uMainTrying != t) Drop(held, WJ_ADDR_TYPE_NONE);
    *report = 1;
  }
  CnntRetryAll(held);
}

void CWJProcPath::CnntProbe(const CWJProcLocked& held) {
  if (m_Drivers.Slot(held, WJ_ADDR_TYPE_UDP4).state != CWJProcDrivers::SLOT_READY || m_Drivers.Slot(held, WJ_ADDR_TYPE_UDP4).tryTime >= CWJProcDrivers::kTryTimeOff) return;
  IWJSocketDriv* d = m_Drivers.Driver(WJ_ADDR_TYPE_UDP4);
  if (!d) return;
  uint32_t now = m_Env.Second();
  for (PEER_S* p = m_Peers.First(held); p; p = CWJProcPeers::Next(p)) {
    // The wait grows by a minute with each probe: 60 seconds before the first, 120 before the
    // second, 180 before the third. As Tick calls this every ten seconds, a probe due at second 65
    // goes out at 70.
    if (p->type != WJ_ADDR_TYPE_TUNNEL4 || now - p->probeSecond < 60 * (p->probeCount + 1)) continue;
    uint8_t block[64 + 4] = {};
    WJ_BUF_S out{block, 64, sizeof block, 4, 0};
    d->Send(&p->addrPeer, &out, &p->addrProxy, p->pathFlag);
    p->probeSecond = now;
    ++p->probeCount;
  }
}

void CWJProcPath::Tick(const CWJProcLocked& held) {
  // While the main attempt is pending, the peers' timers and the probe stand still.
  if (CnntTimer(held, nullptr) != CNNT_DONE) return;
  for (PEER_S* p = m_Peers.CnntFirst(held); p;) {
    PEER_S* next = CWJProcPeers::CnntNext(p);
    if (CnntTimer(held, p) == CNNT_DONE) m_Peers.CnntRemove(held, p);
    p = next;
  }
  if (m_Env.Second() % 10 == 0) CnntProbe(held);
}

void CWJProcPath::PeerConnect(const CWJProcLocked& held, WjSessionHandle session) {
  for (PEER_S* p = m_Peers.First(held); p; p = CWJProcPeers::Next(p)) {
    // Peers without a session are passed over, so a request for no session matches none of them.
    // The request was queued, and if its peer has gone by now nothing happens.
    if (CWJProcPeers::SessionOf(p).IsNone() || CWJProcPeers::SessionOf(p) != session) continue;
    if (CnntTry(held, p) == CNNT_PENDING) m_Peers.CnntAdd(held, p);
    break;
  }
}

void CWJProcPath::Connect(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& peer, uint32_t action) {
  PEER_S* p = m_Peers.Find(held, peer);
  if (!p) return;
  wjLogOut(3, "CWJSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action, type, p->trying);
  if (action == 0) {
    // A failure counts only for the type being tried; a late one for an earlier type changes
    // nothing.
    if (p->trying == type) {
      p->trying = WJ_ADDR_TYPE_NONE;
      Release(held, type);
      // Within the family of the peer's proxy, and never below the main type there.
      p->trying = AdjustType(NextType(type, wjAddrIPVer(&p->addrProxy)), m_uMainType);
      if (CnntTry(held, p) == CNNT_PENDING) m_Peers.CnntAdd(held, p);
    }
  } else if (!(p->type == type && (p->trying == type || p->trying == WJ_ADDR_TYPE_NONE))) {
    PeerReset(held, p);
    m_Port.PeerConnect(CWJProcPeers::SessionOf(p));
  }
}

void CWJProcPath::CheckStale(const CWJProcLocked& held, PEER_S* peer) {
  // A path that stopped answering: sent to for a while after the last packet came.
  const bool direct = peer->type == WJ_ADDR_TYPE_UDP4 || peer->type == WJ_ADDR_TYPE_UDP6;
  const int32_t stale = direct ? kStaleDirect : kStaleTunnel;
  // The signed difference keeps a path whose last packet came after the last send from looking
  // stale, and an idle path does not age. With a last receive at second 10, a direct path is stale
  // once something is sent at 12, a tunnel at 16.
  if (!m_Env.Server() && peer->type < 6 && static_cast<int32_t>(peer->lastSend - peer->lastRecv) > stale) {
    PeerReset(held, peer);
    m_Port.PeerConnect(CWJProcPeers::SessionOf(peer));
  }
}
