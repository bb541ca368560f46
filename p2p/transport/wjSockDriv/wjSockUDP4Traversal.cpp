// Introductions and hole punching of the UDP/IPv4 driver (see wjSockUDP4Traversal.h).
#include "p2p/transport/wjSockDriv/wjSockUDP4Traversal.h"

#include <cstring>

#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Detect.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Server.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"

namespace {

// The address-list messages carry eight-byte addresses from offset 4 on, so entry i of the list a
// sender fills is read back at 4 + 8 * i: entry 0 at 4, entry 3 at 28.
tagWJ_ADDR_IPv4_S At(const uint8_t* p, uint32_t offset) {
  tagWJ_ADDR_IPv4_S a;
  wjUdp4WireAddrGet(p + offset, &a);
  return a;
}

void PutAt(uint8_t* p, uint32_t offset, const tagWJ_ADDR_IPv4_S& a) { wjUdp4WireAddrPut(p + offset, a); }

tagWJ_ADDR_IPv4_S Bare(const tagWJ_ADDR_IPv4_S& a) { return CWJUdp4Sock::Bare(a); }

}  // namespace

CWJUdp4Traversal::CWJUdp4Traversal(CWJUdp4Sock& sock, CWJUdp4Holes& holes, CWJUdp4NatDetect& detect,
                                   CWJUdp4Server& server)
    : m_Sock(sock), m_Holes(holes), m_Detect(detect), m_Server(server) {}

// ---- sending towards a peer ----

uint32_t CWJUdp4Traversal::SendStatusPub(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& peer,
                                         const tagWJ_ADDR_IPv4_S* via, uint32_t pathFlag, tagWJ_ADDR_IPv4_S* dest) {
  // A caller may name the peer by its main address or by the address its datagrams really come
  // from; the second search maps the latter to the same hole instead of opening another one.
  HOLE_S* h = m_Holes.Find(lock, peer);
  if (!h) h = m_Holes.FindByHoleAddr(lock, peer);
  uint32_t tick = m_Sock.Tick();
  if (!h) {
    h = m_Holes.Alloc(lock, peer);
    if (!h) return 0;  // the table is full: no new path now
    h->own = 1;
    // addrVia records whom we asked, because IsIntroducer later accepts replies for this hole from
    // that node or the init proxy and from nobody else.
    if (via) {
      SendExtProxy(lock, h, *via, nullptr, 0);
      h->addrVia = Bare(*via);
    }
    h->lastSendTick = tick;
    *dest = peer;
    // 5 is bit 0 (send) plus bit 2 (short time-to-live). The datagram goes to the main address
    // although no answer has confirmed a path yet.
    return pathFlag ? 5 : 1;
  }
  uint32_t result;
  // A zero addrHole means that no message from the peer has fixed a path. Once it is set, the
  // short time-to-live and the introduction are both dropped, and the result is 1, or 3 with the
  // tunnel header.
  if (h->addrHole.ip != 0) {
    *dest = h->addrHole;
    result = 1 | ((h->flags & CWJUdp4Holes::HOLE_TUNNEL) ? 2 : 0);
  } else {
    *dest = h->addrMain;
    // HOLE_NATINFO is set by the two external proxy handlers, so the short time-to-live lasts
    // until the introduction has got through, even if the hole address is still open.
    result = (pathFlag && !(h->flags & CWJUdp4Holes::HOLE_NATINFO)) ? 5 : 1;
    if (via) {
      SendExtProxy(lock, h, *via, nullptr, 0);
      h->addrVia = Bare(*via);
    }
  }
  h->lastSendTick = tick;
  return result;
}

// Picks the best path known so far: the confirmed LAN address, then the public one, then a LAN
// address that was announced but has not answered. A result of 0 means that dest is not set and
// the caller has nowhere to send yet.
uint32_t CWJUdp4Traversal::SendStatusPriv(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& peer,
                                          const tagWJ_ADDR_IPv4_S* via, tagWJ_ADDR_IPv4_S* dest) {
  HOLE_S* h = m_Holes.Find(lock, peer);
  uint32_t tick = m_Sock.Tick();
  if (!h) {
    h = m_Holes.Alloc(lock, peer);
    if (!h) return 0;
    h->own = 1;
    if (via) {
      SendProxyRequest(lock, *via, peer);
      h->addrVia = Bare(*via);
    }
    h->lastSendTick = tick;
    return 0;
  }
  // HOLE_PRIVATE goes first because CnntSource may set both flags on one hole, and addrHole then
  // holds the LAN address. With HOLE_PUBLIC_IP alone, a hole address that is not of the public
  // class gives way to the main address.
  if (h->flags & CWJUdp4Holes::HOLE_PRIVATE) {
    *dest = h->addrHole;
  } else if (h->flags & CWJUdp4Holes::HOLE_PUBLIC_IP) {
    *dest = CWJUdp4Sock::AddrClass(h->addrHole.ip) != CWJUdp4Sock::CLASS_PUBLIC ? h->addrMain : h->addrHole;
  } else if (h->addrPrivate.ip != 0) {
    // The main address gets a copy too when the last send is three or more ticks past the last
    // answer: sent at 12 and answered at 9 gives 3. The signed cast keeps an answer newer than the
    // send, such as 9 against 10, at -1 instead of a huge number.
    SendCnnt(lock, h, static_cast<int32_t>(h->lastSendTick - h->lastActTick) >= 3);
    *dest = h->addrPrivate;
  } else {
    if (via) {
      SendProxyRequest(lock, *via, peer);
      h->addrVia = Bare(*via);
    }
    // lastSendTick stays untouched here, since nothing went to the peer itself.
    return 0;
  }
  h->lastSendTick = tick;
  return 1 | ((h->flags & CWJUdp4Holes::HOLE_TUNNEL) ? 2 : 0);
}

void CWJUdp4Traversal::SendProxyRequest(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& via,
                                        const tagWJ_ADDR_IPv4_S& target) {
  // Entry 2 is left empty for the relay, which writes our address as it sees it at offset 20, and
  // entry 4 for the target, which adds its LAN address at offset 36.
  tagWJ_ADDR_IPv4_S a[5] = {m_Sock.Self(lock).pub, m_Sock.Self(lock).local, {}, Bare(target), {}};
  uint8_t msg[WJ_UDP4_PROXY_SIZE];
  wjUdp4AddrListPut(msg, WJ_UDP4_PROXY_REQUEST, 0, a, 5);
  m_Sock.Send(msg, sizeof msg, via, 0);
}

// With n of 0 this is the first request and names the main address as the one we will connect to.
// With n above 0 it repeats the request with the connect addresses the target sent back.
void CWJUdp4Traversal::SendExtProxy(const CWJUdp4Lock& lock, HOLE_S* h, const tagWJ_ADDR_IPv4_S& to,
                                    const tagWJ_ADDR_IPv4_S* addrs, uint32_t n) {
  WJ_UDP4_EXT_PXY_S m{};
  m.code = WJ_UDP4_EXT_PXY_REQUEST;
  m.reqPub = Bare(m_Sock.Self(lock).pub);
  m.target = h->addrMain;
  m_Detect.FillCnntLocal(lock, n ? addrs[0] : h->addrMain, m.reqCnnt, 3);
  if (n) {
    // tgtCnnt has three entries, so further addresses are ignored.
    for (uint32_t i = 0; i < n && i < 3; ++i) m.tgtCnnt[i] = addrs[i];
  } else {
    m.tgtCnnt[0] = h->addrMain;
  }
  m.reqNatType = static_cast<uint16_t>(m_Detect.Nat(lock).natType);
  m.reqRoute = static_cast<uint8_t>(m_Detect.Nat(lock).symRoute);
  uint8_t msg[WJ_UDP4_EXT_PXY_SIZE];
  wjUdp4ExtPxyPut(msg, m);
  m_Sock.Send(msg, sizeof msg, to, 0);
}

void CWJUdp4Traversal::ResendExtProxy(const CWJUdp4Lock& lock) {
  // Holes behind our own public address are left out, as they are introduced by SendProxyRequest,
  // and holes without addrVia have no node to ask.
  for (HOLE_S* h = m_Holes.First(lock); h; h = h->next)
    if (h->addrHole.ip == 0 && h->addrMain.ip != m_Sock.Self(lock).pub.ip && h->addrVia.ip != 0)
      SendExtProxy(lock, h, h->addrVia, nullptr, 0);
}

// Fires connect messages at the addresses where the peer's NAT may let them in. A known hole
// address that differs from the main one gets the only copy; otherwise the main address, a run of
// ports from addrs[0] and the remaining addresses are tried in turn.
void CWJUdp4Traversal::SendExtCnnt(const CWJUdp4Lock& lock, HOLE_S* h, const tagWJ_ADDR_IPv4_S* addrs, uint32_t n) {
  h->lastSendTick = m_Sock.Tick();
  tagWJ_ADDR_IPv4_S main = h->addrMain;
  if (!addrs || n == 0) {
    addrs = &main;
    n = 1;
  }
  // Entry 0 is rewritten for each copy with the address aimed at, so that the receiver can compare
  // it with its own public address. Entry 2 names the peer as we know it; the answer returns it
  // and ActExtCnntReply finds the hole by it.
  tagWJ_ADDR_IPv4_S a[4] = {{}, Bare(m_Sock.Self(lock).pub), h->addrMain, Bare(m_Sock.Self(lock).local)};
  uint8_t msg[WJ_UDP4_EXT_CNNT_SIZE];
  auto copy = [&](const tagWJ_ADDR_IPv4_S& to) {
    a[0] = Bare(to);
    wjUdp4AddrListPut(msg, WJ_UDP4_EXT_CNNT_REQUEST, 0, a, 4);
    m_Sock.Send(msg, sizeof msg, a[0], 0);
  };
  if (h->addrHole.ip != 0 && !CWJUdp4Sock::SameAddr(h->addrHole, h->addrMain)) {
    copy(h->addrHole);
    wjLogOut(3, "SocketUDP4::HoleSendExtCnnt, hole addr. AddrHole=%u.%u.%u.%u:%u", WJ_IP4P(h->addrHole));
    return;
  }
  // When the sweep starts at the main address, its first copy already covers it.
  if (!CWJUdp4Sock::SameAddr(h->addrMain, addrs[0])) {
    copy(h->addrMain);
    wjLogOut(3, "SocketUDP4::HoleSendExtCnnt, main addr. AddrPub=%u.%u.%u.%u:%u", WJ_IP4P(h->addrMain));
  }
  // The peer chooses the range; every port costs a datagram, so it is capped.
  uint32_t r = addrs[0].second ? addrs[0].second : 1;
  if (r > kSweepMax) r = kSweepMax;
  // The second field of addrs[0] is the number of ports: port 4000 with 3 gives 4000, 4001 and
  // 4002, a value of 0 gives one copy and 40 is cut to 32.
  for (uint32_t i = 0; i < r; ++i) {
    tagWJ_ADDR_IPv4_S to{addrs[0].ip, static_cast<uint16_t>(addrs[0].port + i), 0};
    copy(to);
  }
  wjLogOut(3, "SocketUDP4::HoleSendExtCnnt, first. AddrCnnt=%u.%u.%u.%u:%u, PortRange=%u", WJ_IP4P(addrs[0]), r);
  for (uint32_t i = 1; i < n; ++i) {
    // Unused entries of the connect list are zero and must not cost a datagram.
    if (addrs[i].ip == 0) continue;
    copy(addrs[i]);
    wjLogOut(3, "SocketUDP4::HoleSendExtCnnt, Extend. AddrCnnt=%u.%u.%u.%u:%u", WJ_IP4P(addrs[i]));
  }
}

// Sends the same message to whichever of the hole and LAN addresses are known, and to the main
// address if asked. With neither known and toMain false nothing leaves, yet lastSendTick has
// moved.
void CWJUdp4Traversal::SendCnnt(const CWJUdp4Lock& lock, HOLE_S* h, bool toMain) {
  h->lastSendTick = m_Sock.Tick();
  tagWJ_ADDR_IPv4_S a[5] = {Bare(m_Sock.Self(lock).pub), Bare(m_Sock.Self(lock).local), {}, h->addrMain, {}};
  uint8_t msg[WJ_UDP4_PROXY_SIZE];
  auto copy = [&](const tagWJ_ADDR_IPv4_S& to) {
    // The receiver keeps this entry in addrSeenLocal, so it has to name the address of the very
    // copy that arrived.
    a[2] = Bare(to);
    wjUdp4AddrListPut(msg, WJ_UDP4_CNNT_REQUEST, 1, a, 5);
    m_Sock.Send(msg, sizeof msg, a[2], 0);
  };
  if (h->addrHole.ip != 0) copy(h->addrHole);
  if (h->addrPrivate.ip != 0) copy(h->addrPrivate);
  if (toMain) copy(h->addrMain);
}

// Address and port must both match. With a null hole the init proxy alone qualifies, and a zero
// proxy or addrVia matches nobody, so an unset field cannot let a message through.
bool CWJUdp4Traversal::IsIntroducer(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& from, const HOLE_S* h) {
  if (m_Sock.Self(lock).proxy.ip != 0 && CWJUdp4Sock::SameAddr(from, m_Sock.Self(lock).proxy)) return true;
  return h && h->addrVia.ip != 0 && CWJUdp4Sock::SameAddr(from, h->addrVia);
}

// ---- relaying ----

bool CWJUdp4Traversal::RelayTargetKnown(const tagWJ_ADDR_IPv4_S& to) {
  // A server asks its client table, another node its own holes. The second way takes the mutex, so
  // callers must not hold it.
  if (m_Sock.Server()) return m_Server.HasPort(to);
  CWJUdp4Lock lock(m_Sock.Mutex());
  return lock.ok() && m_Holes.Find(lock, Bare(to)) != nullptr;
}

// Rewrites the message in the receive buffer and passes it on. The relay keeps no state about the
// exchange: what the reply needs to get home travels inside the message.
void CWJUdp4Traversal::RelayProxy(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S to;
  if (p[1] == WJ_UDP4_PROXY_REQUEST) {
    to = At(p, 28);
    p[1] = WJ_UDP4_PROXY_REQUEST_DOWN;
    // The target leaves this entry as it is, and the reply branch below reads the destination from
    // the same offset 20.
    PutAt(p, 20, from);
  } else {
    to = At(p, 20);
    p[1] = WJ_UDP4_PROXY_REPLY_DOWN;
  }
  // Introductions go only to clients this server has seen at that address.
  if (!RelayTargetKnown(to)) return;
  m_Sock.Send(p, WJ_UDP4_PROXY_SIZE, Bare(to), 0);
}

// Works like RelayProxy with other offsets: the request goes to the target at 20 and is stamped at
// 4 with the source seen here, and the reply is sent to the address at 4.
void CWJUdp4Traversal::RelayExtPxy(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S to;
  if (p[1] == WJ_UDP4_EXT_PXY_REQUEST) {
    to = At(p, 20);
    PutAt(p, 4, from);
    p[1] = WJ_UDP4_EXT_PXY_REQUEST_DOWN;
  } else {
    to = At(p, 4);
    p[1] = WJ_UDP4_EXT_PXY_REPLY_DOWN;
  }
  if (!RelayTargetKnown(to)) return;
  m_Sock.Send(p, WJ_UDP4_EXT_PXY_SIZE, Bare(to), 0);
}

// ---- peers behind the same NAT ----

void CWJUdp4Traversal::ActProxyRequestDown(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S req = Bare(At(p, 4)), reqPriv = Bare(At(p, 12)), target = At(p, 28);
  CWJUdp4Lock lock(m_Sock.Mutex());
  // The proxy exchange is for peers that share our public address; a request for any other target
  // is dropped without an answer.
  if (!lock.ok() || target.ip != m_Sock.Self(lock).pub.ip) return;
  HOLE_S* h = m_Holes.Find(lock, req);
  if (!IsIntroducer(lock, from, h)) return;
  // The reply is the request with a new code and our LAN address added, so the relay's stamp at
  // offset 20 and the target at 28 go back unchanged.
  p[1] = WJ_UDP4_PROXY_REPLY;
  PutAt(p, 36, Bare(m_Sock.Self(lock).local));
  m_Sock.Send(p, WJ_UDP4_PROXY_SIZE, from, 0);
  // The hole comes after the introducer check, so strangers cannot fill the table, and after the
  // reply, so a full table still lets the requester learn our LAN address.
  if (!h) h = m_Holes.AllocIntroduced(lock, req);
  if (!h) return;
  h->addrPrivate = reqPriv;
  SendCnnt(lock, h, false);
  wjLogOut(3, "SocketUDP4::ActProxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, AddrSrcPriv=%u.%u.%u.%u:%u", WJ_IP4P(req),
           WJ_IP4P(reqPriv));
}

void CWJUdp4Traversal::ActProxyReplyDown(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S dst = Bare(At(p, 28)), dstPriv = Bare(At(p, 36));
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return;
  HOLE_S* h = m_Holes.Find(lock, dst);
  // A reply never opens a hole: the entry must exist from our own send, or there is nothing the
  // reply could belong to.
  if (!h || !IsIntroducer(lock, from, h)) return;
  h->addrPrivate = dstPriv;
  // Both sides now fire at each other's LAN address, this one on the reply and the peer on the
  // request.
  SendCnnt(lock, h, false);
  wjLogOut(3, "SocketUDP4::ActProxyReplyDown, AddrDst=%u.%u.%u.%u:%u, AddrDstPriv=%u.%u.%u.%u:%u", WJ_IP4P(dst),
           WJ_IP4P(dstPriv));
}

namespace {

// Where a connect message from the peer of the hole came from. Returns false
// when the source may not move the hole: a LAN source counts only once the
// introduction named it as the peer's LAN address.
bool CnntSource(CWJUdp4Traversal::HOLE_S* h, const tagWJ_ADDR_IPv4_S& from, const tagWJ_ADDR_IPv4_S& seenLocal) {
  // Ports are not compared, because the NAT may map the peer to another port than the one it is
  // known by.
  if (from.ip == h->addrMain.ip) {
    h->flags |= CWJUdp4Holes::HOLE_PUBLIC_IP;
    // A confirmed LAN path is kept: a later message through the public address adds its flag but
    // does not move the hole back.
    if (!(h->flags & CWJUdp4Holes::HOLE_PRIVATE)) {
      h->addrHole = from;
      h->addrSeenLocal = seenLocal;
    }
    return true;
  }
  if (CWJUdp4Sock::AddrClass(from.ip) != CWJUdp4Sock::CLASS_PUBLIC && from.ip != 0 &&
      h->addrPrivate.ip == from.ip && h->addrPrivate.port == from.port) {
    h->flags |= CWJUdp4Holes::HOLE_PRIVATE;
    h->addrHole = from;
    h->addrSeenLocal = seenLocal;
    return true;
  }
  return false;
}

}  // namespace

// Updates the hole if the source fits and answers in either case, within the limit per source.
// lastActTick is left alone, since a request does not show that our own datagrams arrive;
// ActCnntReply sets it.
void CWJUdp4Traversal::ActCnntRequest(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  // Both fields are copied out before the reply is written over the same buffer.
  tagWJ_ADDR_IPv4_S sender = Bare(At(p, 4)), seenLocal = Bare(At(p, 20));
  // Anybody can send one naming any sender: it moves a hole that our own send or an
  // introduction opened, makes none, and its answers are few per source and second.
  if (!m_Sock.AnswerAllowed(from.ip)) return;
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return;
  HOLE_S* h = m_Holes.Find(lock, sender);
  if (h && CnntSource(h, from, seenLocal)) {
    if (p[2] & 1) h->flags |= CWJUdp4Holes::HOLE_TUNNEL;
    wjLogOut(3, "SocketUDP4::ActCnntRequest. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, LocalNat=%u",
             WJ_IP4P(sender), WJ_IP4P(from), (h->flags & CWJUdp4Holes::HOLE_PRIVATE) ? 1u : 0u,
             (h->flags & CWJUdp4Holes::HOLE_PUBLIC_IP) ? 1u : 0u);
  }
  p[1] = WJ_UDP4_CNNT_REPLY;
  // Requests announce the tunnel header with bit 0 and replies with bit 1, which is the bit
  // ActCnntReply tests.
  p[2] = 2;
  // The requester learns here under which address we see it, and from offset 28 our public
  // address, by which it looks up its hole.
  PutAt(p, 20, from);
  PutAt(p, 28, Bare(m_Sock.Self(lock).pub));
  PutAt(p, 36, Bare(m_Sock.Self(lock).local));
  m_Sock.Send(p, WJ_UDP4_PROXY_SIZE, from, 0);
}

void CWJUdp4Traversal::ActCnntReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S replier = Bare(At(p, 28)), seenLocal = Bare(At(p, 20));
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return;
  HOLE_S* h = m_Holes.Find(lock, replier);
  if (!h || !CnntSource(h, from, seenLocal)) return;
  // The answer proves the path in both directions, which holds back the extra copies to the main
  // address in SendStatusPriv.
  h->lastActTick = m_Sock.Tick();
  if (p[2] & 2) h->flags |= CWJUdp4Holes::HOLE_TUNNEL;
  wjLogOut(3, "SocketUDP4::ActCnntReply. AddrPub=%u.%u.%u.%u:%u, Addr=%u.%u.%u.%u:%u, Private=%u, LocalNat=%u",
           WJ_IP4P(replier), WJ_IP4P(from), (h->flags & CWJUdp4Holes::HOLE_PRIVATE) ? 1u : 0u,
           (h->flags & CWJUdp4Holes::HOLE_PUBLIC_IP) ? 1u : 0u);
}

// ---- peers behind other public addresses ----

void CWJUdp4Traversal::ActExtPxyRequestDown(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  WJ_UDP4_EXT_PXY_S m;
  if (!wjUdp4ExtPxyGet(p, buf.length, &m)) return;
  tagWJ_ADDR_IPv4_S req = Bare(m.reqPub);
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return;
  HOLE_S* h = m_Holes.Find(lock, req);
  // Only an introducer may make us fire connect messages at an address.
  if (!IsIntroducer(lock, from, h)) return;
  // The upper end is exclusive: a start of 5000 and a range of 4 match ports 5000 to 5003. A miss
  // means that the requester aims at ports we do not expect to use, which the plan weighs together
  // with both NAT types.
  bool inRange = m.tgtCnnt[0].ip == m_Detect.Nat(lock).sameIP && m.tgtCnnt[0].port >= m_Detect.Nat(lock).portStart &&
                 m.tgtCnnt[0].port < m_Detect.Nat(lock).portStart + m_Detect.Nat(lock).portRange;
  WJ_UDP4_CNNT_PLAN_S plan =
      wjUdp4PlanRequestDown(m.reqNatType, m.reqRoute, m_Detect.Nat(lock).natType, m_Detect.Nat(lock).symRoute, inRange);
  if (plan.resend)
    wjLogOut(3, "SocketUDP4::ActExtPxyRequestDown, Dest connect port not match, need to resend proxy request.");
  wjLogOut(3,
           "SocketUDP4::ActExtPxyRequestDown, AddrSrc=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, uSymmetRuteSrc=%u, "
           "AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
           WJ_IP4P(req), m.reqNatType & 0xFFu, m.reqNatType & 0xFF00u, unsigned(m.reqRoute), WJ_IP4P(m.reqCnnt[0]),
           WJ_IP4P(m.reqCnnt[1]), WJ_IP4P(m.reqCnnt[2]), plan.count);
  if (!h) h = m_Holes.AllocIntroduced(lock, req);
  if (h) {
    // plan.count is how many of the requester's addresses to fire at, and 0 fires none. A full
    // table skips this part, but the reply below is still sent.
    if (plan.count) SendExtCnnt(lock, h, m.reqCnnt, plan.count);
    h->peerNatType = m.reqNatType;
    h->flags |= CWJUdp4Holes::HOLE_NATINFO;
  }
  // The requester's list was used above and stays in the message; ours replaces the target list,
  // so that the requester knows where to aim.
  m_Detect.FillCnntLocal(lock, m.reqCnnt[0], m.tgtCnnt, 3);
  m.tgtNatType = static_cast<uint16_t>(m_Detect.Nat(lock).natType);
  m.tgtRoute = static_cast<uint8_t>(m_Detect.Nat(lock).symRoute);
  m.code = WJ_UDP4_EXT_PXY_REPLY;
  // A set flag asks for another round: the requester's plan can then repeat the request with the
  // addresses filled in above, and the range test is made again on those.
  m.flag = plan.resend ? 1 : 0;
  wjUdp4ExtPxyPut(p, m);
  m_Sock.Send(p, WJ_UDP4_EXT_PXY_SIZE, from, 0);
}

// The requester's side of the exchange. The inner block ends the lock before the port update and
// the callback, so a callback that enters the driver again does not meet a mutex its own thread
// holds.
void CWJUdp4Traversal::ActExtPxyReplyDown(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  WJ_UDP4_EXT_PXY_S m;
  if (!wjUdp4ExtPxyGet(buf.data + buf.offset, buf.length, &m)) return;
  tagWJ_ADDR_IPv4_S target = Bare(m.target);
  WJ_UDP4_CNNT_PLAN_S plan;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!lock.ok()) return;
    HOLE_S* h = m_Holes.Find(lock, target);
    // A reply decides on giving up a path and on our port prediction: only the
    // node that introduced the hole (or our init proxy) may send it.
    if (!IsIntroducer(lock, from, h)) return;
    plan =
        wjUdp4PlanReplyDown(m.tgtNatType, m.tgtRoute, m_Detect.Nat(lock).natType, m_Detect.Nat(lock).symRoute, m.flag);
    if (h) {
      // A resend takes the place of the connect messages, since the target has still to agree on
      // the addresses. It goes back to the node this reply came from.
      if (plan.resend)
        SendExtProxy(lock, h, from, m.tgtCnnt, 3);
      else if (plan.count)
        SendExtCnnt(lock, h, m.tgtCnnt, plan.count);
      h->peerNatType = m.tgtNatType;
      h->flags |= CWJUdp4Holes::HOLE_NATINFO;
    }
    wjLogOut(3,
             "SocketUDP4::ActExtPxyReplyDown, AddrDst=%u.%u.%u.%u:%u, NatType=%u, NatFlag=%u, uSymmetRuteDst=%u, "
             "AddrCnnt0=%u.%u.%u.%u:%u, AddrCnnt1=%u.%u.%u.%u:%u, AddrCnnt2=%u.%u.%u.%u:%u, uUseCnntSize=%u",
             WJ_IP4P(target), m.tgtNatType & 0xFFu, m.tgtNatType & 0xFF00u, unsigned(m.tgtRoute),
             WJ_IP4P(m.tgtCnnt[0]), WJ_IP4P(m.tgtCnnt[1]), WJ_IP4P(m.tgtCnnt[2]), plan.count);
  }
  m_Detect.UpdateNatPort(Bare(m.relaySeen));
  // The last argument tells the outcome: 0 here for a path given up, 1 from ActExtCnntReply for
  // one that works.
  if (plan.giveUp && m_Sock.Proc()) {
    WJ_ADDR_S t = CWJUdp4Sock::ToAddr(target);
    m_Sock.Proc()->OnConnect(WJ_ADDR_TYPE_UDP4, &t, 0);
  }
}

void CWJUdp4Traversal::ActExtCnntRequest(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  // seen is our address as the peer aimed at it, copied now because the answer overwrites offset
  // 4.
  tagWJ_ADDR_IPv4_S seen = Bare(At(p, 4)), sender = Bare(At(p, 12)), priv = Bare(At(p, 28));
  bool accepted = false;
  if (!m_Sock.AnswerAllowed(from.ip)) return;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!lock.ok()) return;
    // The peer's datagrams leave from its own public IPv4 address, whatever port
    // its NAT picks; from elsewhere nobody may name the hole. The hole itself comes
    // from our own send or the introduction, never from the request.
    if (from.ip == sender.ip && sender.ip != m_Sock.Self(lock).pub.ip) {
      HOLE_S* h = m_Holes.Find(lock, sender);
      if (h) {
        // If the address aimed at is not our public address, the hole is marked for the tunnel
        // header, which SendStatusPub then reports as bit 1.
        if (!CWJUdp4Sock::SameAddr(seen, m_Sock.Self(lock).pub)) h->flags |= CWJUdp4Holes::HOLE_TUNNEL;
        h->addrSeenLocal = seen;
        h->addrHole = from;
        h->addrPrivate = priv;
        accepted = true;
        wjLogOut(3, "SocketUDP4::ActExtCnntRequest, AddrSrc=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
                    "AddrPrivRmt=%u.%u.%u.%u:%u",
                 WJ_IP4P(sender), WJ_IP4P(from), WJ_IP4P(priv));
      }
    }
    p[1] = WJ_UDP4_EXT_CNNT_REPLY;
    // Offsets 12 and 20 go back as they came; the one at 20 is our address as the peer knows it,
    // which is its key to the hole.
    PutAt(p, 4, from);
    PutAt(p, 28, Bare(m_Sock.Self(lock).local));
  }
  m_Sock.Send(p, WJ_UDP4_EXT_CNNT_SIZE, from, 0);
  // An address from a request that moved no hole is not used for the port prediction.
  if (accepted) m_Detect.UpdateNatPort(seen);
}

void CWJUdp4Traversal::ActExtCnntReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S seen = Bare(At(p, 4)), target = Bare(At(p, 20)), priv = Bare(At(p, 28));
  bool connected = false;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!lock.ok()) return;
    HOLE_S* h = m_Holes.Find(lock, target);
    // The port may differ from the main one, and that difference is what addrHole is there to
    // hold.
    if (h && from.ip == h->addrMain.ip) {
      if (!CWJUdp4Sock::SameAddr(seen, m_Sock.Self(lock).pub)) h->flags |= CWJUdp4Holes::HOLE_TUNNEL;
      h->addrSeenLocal = seen;
      h->addrHole = from;
      h->addrPrivate = priv;
      h->lastActTick = m_Sock.Tick();
      connected = true;
      wjLogOut(3, "SocketUDP4::ActExtCnntReply, AddrDst=%u.%u.%u.%u:%u, AddrHole=%u.%u.%u.%u:%u, "
                  "AddrPrivRmt=%u.%u.%u.%u:%u",
               WJ_IP4P(target), WJ_IP4P(from), WJ_IP4P(priv));
    } else if (h) {
      return;  // a reply from elsewhere than the peer proves nothing
    }
  }
  m_Detect.UpdateNatPort(seen);
  // Runs for each accepted reply, so a sweep answered on several ports reports the connection
  // several times.
  if (connected && m_Sock.Proc()) {
    WJ_ADDR_S t = CWJUdp4Sock::ToAddr(target);
    m_Sock.Proc()->OnConnect(WJ_ADDR_TYPE_UDP4, &t, 1);
  }
}

void CWJUdp4Traversal::ActExtHoleRequest(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf) {
  uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S sender = Bare(At(p, 4));
  if (!m_Sock.AnswerAllowed(from.ip)) return;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!lock.ok()) return;
    HOLE_S* h = m_Holes.Find(lock, sender);
    // Another source address leaves the hole alone but is still answered.
    if (h && from.ip == h->addrMain.ip) h->addrHole = from;
    p[1] = WJ_UDP4_EXT_HOLE_REPLY;
    // Our public address replaces the sender's name at offset 4. Offset 12 is returned untouched,
    // and ActExtHoleReply finds its hole by it.
    PutAt(p, 4, Bare(m_Sock.Self(lock).pub));
  }
  m_Sock.Send(p, WJ_UDP4_HOLE_SIZE, from, 0);
}

void CWJUdp4Traversal::ActExtHoleReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  tagWJ_ADDR_IPv4_S target = Bare(At(buf.data + buf.offset, 12));
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return;
  HOLE_S* h = m_Holes.Find(lock, target);
  if (!h || from.ip != h->addrMain.ip) return;
  h->addrHole = from;
  // This restarts the keep-alive interval measured in Timer.
  h->lastActTick = m_Sock.Tick();
}

// ---- keeping the holes ----

void CWJUdp4Traversal::Timer() {
  uint32_t type;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (m_Sock.Self(lock).proxyClass != CWJUdp4Sock::CLASS_PUBLIC || m_Sock.Self(lock).pub.ip == 0) return;
    // The type is copied out so that the detection step below runs without the mutex. It decides
    // the rest of this call, even if that step changes it.
    type = m_Detect.Nat(lock).natType & 0xFF;
  }
  if (type == 0) m_Detect.ExtLoopStep();
  if (type > 3) return;
  CWJUdp4Lock lock(m_Sock.Mutex());
  if (!lock.ok()) return;
  m_Holes.Sweep(lock);
  // Types 0 to 2 are done after the sweep; type 3 alone needs its holes refreshed.
  if (type != 3) return;
  uint32_t tick = m_Sock.Tick();
  for (HOLE_S* h = m_Holes.First(lock); h; h = h->next) {
    if (h->addrMain.ip == m_Sock.Self(lock).pub.ip || h->addrHole.ip == 0) continue;
    // With natKeep at 20 and the last answer at tick 100, nothing is sent at 120 and the first
    // request leaves at 121. It is repeated on each call until an answer moves lastActTick.
    if (tick - h->lastActTick <= m_Detect.Nat(lock).natKeep) continue;
    h->lastSendTick = tick;
    // The peer is named as we know it, so that its answer finds this hole.
    m_Holes.SendExtHoleRequest(lock, h->addrHole, h->addrMain, 0);
  }
}
