// Server mode of the UDP/IPv4 driver (see wjSockUDP4Server.h).
#include "p2p/transport/wjSockDriv/wjSockUDP4Server.h"

#include <cstring>
#include <new>

#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4List.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"

namespace {

// The two shifts fold bits 12 to 23 and 24 to 31 into the low 12 bits that the modulo by 4096
// keeps, so the whole address decides the bucket.
uint32_t CltHash(uint32_t ip) { return (ip ^ (ip >> 12) ^ (ip >> 24)) % CWJUdp4Server::kCltBuckets; }

}  // namespace

CWJUdp4Server::CWJUdp4Server(CWJUdp4Sock& sock)
    : m_Sock(sock), m_pCltHash(nullptr), m_pCltHead(nullptr), m_pCltTail(nullptr), m_uCltCount(0),
      m_pCltCursor(nullptr), m_Pxy(sock), m_Budget(), m_pDetect(nullptr), m_uDetectCount(0) {}

CWJUdp4Server::~CWJUdp4Server() { Clean(); }

uint32_t CWJUdp4Server::Subnet(uint32_t ip) {
  uint8_t b[4];
  std::memcpy(b, &ip, 4);
  b[3] = 0;
  std::memcpy(&ip, b, 4);
  return ip;
}

bool CWJUdp4Server::Init(uint32_t size) {
  Clean();
  m_pCltHash = new (std::nothrow) CLT_IP_S*[kCltBuckets]();
  if (!m_pCltHash) return false;
  m_Pxy.Init(size < 2048 ? 32 : size / 64);
  return m_Pxy.Ready() && m_Budget.Init(size);
}

// The clients go before the bucket array, because CltIPDelete unchains each one from its bucket.
// The mutex is taken for the probe list alone.
void CWJUdp4Server::Clean() {
  m_Budget.Clean();
  m_Pxy.Clean();
  while (m_pCltHead) CltIPDelete(m_pCltHead);
  delete[] m_pCltHash;
  m_pCltHash = nullptr;
  m_pCltCursor = nullptr;
  CWJUdp4Lock lock(m_Sock.Mutex());
  delete[] m_pDetect;
  m_pDetect = nullptr;
  m_uDetectCount = 0;
}

// ---- client entries ----

CWJUdp4Server::CLT_IP_S* CWJUdp4Server::CltIPFind(uint32_t ip) {
  if (!m_pCltHash) return nullptr;
  for (CLT_IP_S* c = m_pCltHash[CltHash(ip)]; c; c = c->hashNext)
    if (c->ip == ip) return c;
  return nullptr;
}

// Returns null without a table or memory. A new client goes to the front of its bucket chain and
// to the tail of the list that Tick sweeps, so the list stays in order of arrival.
CWJUdp4Server::CLT_IP_S* CWJUdp4Server::CltIPAdd(uint32_t ip) {
  if (!m_pCltHash) return nullptr;
  CLT_IP_S* c = new (std::nothrow) CLT_IP_S();
  if (!c) return nullptr;
  c->ip = ip;
  c->lastActive = m_Sock.Tick();
  for (CWJUdp4ExtPxy::PXY_REF_S& s : c->slot) s.index = CWJUdp4ExtPxy::kPxyNone;
  CltIPSelectExtPxy(c);
  uint32_t b = CltHash(ip);
  c->hashNext = m_pCltHash[b];
  m_pCltHash[b] = c;
  c->prev = m_pCltTail;
  c->next = nullptr;
  if (m_pCltTail)
    m_pCltTail->next = c;
  else
    m_pCltHead = c;
  m_pCltTail = c;
  ++m_uCltCount;
  wjLogOut(3, "SocketUDP4::CltIPAdd, IP=%u.%u.%u.%u", WJ_IPN(ip));
  return c;
}

void CWJUdp4Server::CltIPSelectExtPxy(CLT_IP_S* c) {
  wjLogOut(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", WJ_IPN(c->ip));
  m_Pxy.Select(c->ip, c->slot);
}

void CWJUdp4Server::CltIPDelete(CLT_IP_S* c) {
  wjLogOut(3, "SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", WJ_IPN(c->ip));
  // Tick and CltIPTestFullCone start from the cursor in later calls, so it must step off the entry
  // about to be freed. If it becomes null, both start at the head.
  if (m_pCltCursor == c) m_pCltCursor = c->next;
  m_Pxy.Release(c->slot);
  m_Pxy.DeleteIP(c->ip);
  while (c->natHead) {
    CLT_NAT_S* n = c->natHead;
    wjUdp4Unlink(c->natHead, n);
    delete n;
  }
  while (c->portHead) {
    CLT_PORT_S* p = c->portHead;
    wjUdp4Unlink(c->portHead, p);
    delete p;
  }
  if (m_pCltHash) {
    CLT_IP_S** pp = &m_pCltHash[CltHash(c->ip)];
    while (*pp && *pp != c) pp = &(*pp)->hashNext;
    if (*pp) *pp = c->hashNext;
  }
  if (c->prev)
    c->prev->next = c->next;
  else
    m_pCltHead = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    m_pCltTail = c->prev;
  --m_uCltCount;
  delete c;
}

// Sends t's address to up to three other clients. The search runs from the sweep cursor to the
// tail, then from before the cursor back to the head, so the choice shifts as the sweep moves on.
// With clients A to E, the cursor at D and E under test, D is asked, E is skipped, then C and B
// follow.
void CWJUdp4Server::CltIPTestFullCone(CLT_IP_S* t) {
  uint8_t msg[WJ_UDP4_HOLE_SIZE];
  tagWJ_ADDR_IPv4_S a[2] = {{}, {t->ip, static_cast<uint16_t>(t->lastPort), 0}};
  wjUdp4AddrListPut(msg, WJ_UDP4_EXT_FULLCONE_FORWARD, 0, a, 2);
  CLT_IP_S* start = m_pCltCursor ? m_pCltCursor : m_pCltHead;
  uint32_t sent = 0;
  bool spent = false;
  // Each forward is the tested client's to pay for, out of its own share.
  auto ask = [&](CLT_IP_S* e) {
    if (e->ip == t->ip) return;
    if (!m_Budget.Spend(t->ip)) {
      spent = true;
      return;
    }
    m_Sock.Send(msg, sizeof msg, tagWJ_ADDR_IPv4_S{e->ip, static_cast<uint16_t>(e->lastPort), 0}, 0);
    ++sent;
  };
  for (CLT_IP_S* e = start; e && sent < 3 && !spent; e = e->next) ask(e);
  for (CLT_IP_S* e = start ? start->prev : nullptr; e && sent < 3 && !spent; e = e->prev) ask(e);
}

// ---- subnet and port entries ----

CWJUdp4Server::CLT_NAT_S* CWJUdp4Server::CltNatAdd(CLT_IP_S* c, const tagWJ_ADDR_IPv4_S& local,
                                                   const WJ_UDP4_NAT_S& info) {
  CLT_NAT_S* n = new (std::nothrow) CLT_NAT_S();
  if (!n) return nullptr;
  n->natKeep = info.natKeep;
  n->natType = info.natType;
  n->symRoute = info.symRoute;
  n->sameIP = info.sameIP;
  n->portStart = info.portStart;
  n->portRange = info.portRange;
  n->subnet = Subnet(local.ip);
  n->lastActive = n->infoTick = m_Sock.Tick();
  wjUdp4Append(c->natHead, n);
  wjLogOut(3, "SocketUDP4::CltNatAdd, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", WJ_IP4(local), WJ_IPN(n->subnet));
  return n;
}

void CWJUdp4Server::CltNatDelete(CLT_IP_S* c, CLT_NAT_S* n) {
  wjLogOut(3, "SocketUDP4::CltNatDelete, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", WJ_IPN(c->ip), WJ_IPN(n->subnet));
  wjUdp4Unlink(c->natHead, n);
  delete n;
}

// The match is returned even when it is idle itself, so callers that count this as activity set
// lastActive themselves. Idle others are freed on the way: do not keep a pointer to another
// subnet's entry across this call. The unsigned difference stays right when the tick counter
// wraps.
CWJUdp4Server::CLT_NAT_S* CWJUdp4Server::CltNatWalk(CLT_IP_S* c, uint32_t subnet) {
  uint32_t tick = m_Sock.Tick();
  CLT_NAT_S* found = nullptr;
  for (CLT_NAT_S* n = c->natHead; n;) {
    CLT_NAT_S* next = n->next;
    if (n->subnet == subnet && !found)
      found = n;
    else if (tick - n->lastActive >= kCltIdle)
      CltNatDelete(c, n);
    n = next;
  }
  return found;
}

CWJUdp4Server::CLT_PORT_S* CWJUdp4Server::CltPortAdd(CLT_IP_S* c, uint32_t port, const tagWJ_ADDR_IPv4_S& local) {
  CLT_PORT_S* e = new (std::nothrow) CLT_PORT_S();
  if (!e) return nullptr;
  e->port = port;
  e->lastActive = m_Sock.Tick();
  e->local = local;
  e->local.second = 0;
  wjUdp4Append(c->portHead, e);
  wjLogOut(3, "SocketUDP4::CltPortAdd, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u", WJ_IPN(c->ip), port,
           WJ_IP4P(local));
  return e;
}

void CWJUdp4Server::CltPortDelete(CLT_IP_S* c, CLT_PORT_S* e) {
  wjLogOut(3, "SocketUDP4::CltPortDelete, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u", WJ_IPN(c->ip), e->port,
           WJ_IP4P(e->local));
  uint32_t i = m_Pxy.Find(tagWJ_ADDR_IPv4_S{c->ip, static_cast<uint16_t>(e->port), 0});
  if (i != CWJUdp4ExtPxy::kIdx) m_Pxy.Delete(i);
  wjUdp4Unlink(c->portHead, e);
  delete e;
}

CWJUdp4Server::CLT_PORT_S* CWJUdp4Server::CltPortWalk(CLT_IP_S* c, uint32_t port) {
  uint32_t tick = m_Sock.Tick();
  CLT_PORT_S* found = nullptr;
  for (CLT_PORT_S* e = c->portHead; e;) {
    CLT_PORT_S* next = e->next;
    if (e->port == port && !found)
      found = e;
    else if (tick - e->lastActive >= kCltIdle)
      CltPortDelete(c, e);
    e = next;
  }
  return found;
}

void CWJUdp4Server::CltNatNotify(CLT_IP_S* c, CLT_NAT_S* n, uint32_t port) {
  // Only to ports that have answered us from there: anybody can leave port entries in a
  // victim's name with LoopRequests, and each notice is one datagram more to it.
  for (CLT_PORT_S* e = c->portHead; e; e = e->next) {
    if (Subnet(e->local.ip) != n->subnet || e->port == port || !e->answered) continue;
    // Passing both c and n keeps SendLoopReply from running CltPortWalk, which could free e or its
    // successor in the middle of this loop. After a refusal the loop ends, as the remaining ports
    // draw on the same address's share.
    if (!SendLoopReply(tagWJ_ADDR_IPv4_S{c->ip, static_cast<uint16_t>(e->port), 0}, 0, c, n)) return;
    wjLogOut(3, "SocketUDP4::CltNatNotify, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
             WJ_IPN(c->ip), WJ_IPN(n->subnet), e->port, WJ_IP4P(e->local));
  }
}

// The type may be the client's own claim, so it is held against the source address the server saw.
// A natType of 0x102 passes when sameIP equals s.ip; 0x002 fails.
bool CWJUdp4Server::ExtPxyEligible(const CLT_NAT_S* n, const tagWJ_ADDR_IPv4_S& s, const tagWJ_ADDR_IPv4_S& l) {
  uint32_t type = n->natType & 0xFF;
  // No NAT only when the client's own address is the one we saw; full cone only
  // when the address its views agreed on is the one we saw.
  if (type == 1) return l.ip == s.ip && l.port == s.port;
  if (type == 2 && (n->natType & WJ_UDP4_NAT_FULLCONE)) return n->sameIP == s.ip;
  return false;
}

// ---- loop requests ----

bool CWJUdp4Server::SendLoopReply(const tagWJ_ADDR_IPv4_S& to, uint8_t flags, CLT_IP_S* c, CLT_NAT_S* n) {
  if (!m_Budget.Spend(to.ip)) return false;
  uint8_t msg[WJ_UDP4_LOOP_SIZE] = {};
  msg[1] = WJ_UDP4_LOOP_REPLY;
  msg[2] = flags;
  tagWJ_ADDR_IPv4_S seen{to.ip, to.port, 0};
  wjUdp4WireAddrPut(msg + 4, seen);
  if (!c) c = CltIPFind(to.ip);
  if (c) {
    for (uint32_t k = 0; k < 3; ++k)
      if (const tagWJ_ADDR_IPv4_S* a = m_Pxy.AddrOf(c->slot[k].index)) wjUdp4WireAddrPut(msg + 20 + 8 * k, *a);
    if (!n) {
      CLT_PORT_S* e = CltPortWalk(c, to.port);
      if (e) n = CltNatWalk(c, Subnet(e->local.ip));
    }
    // Information that no served LoopRequest has confirmed for an hour is left out, and its bytes
    // stay zero.
    if (n && m_Sock.Tick() - n->infoTick < kNatInfoAge) {
      WJ_UDP4_NAT_S info{n->natType, n->natKeep, n->symRoute, n->sameIP, n->portStart, n->portRange};
      wjUdp4NatPut(msg + 44, info);
    }
  }
  m_Sock.Send(msg, sizeof msg, to, 0);
  return true;
}

// Brings the client, subnet and proxy entries up to date before replying, so the reply shows the
// new state. The port entry comes last; the reply does not need it, because n is passed along.
void CWJUdp4Server::ActLoopRequest(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  // A source whose share of the second is spent is not served at all: its requests
  // change none of the tables either.
  if (!m_Budget.Left(from.ip)) return;
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S s{from.ip, from.port, 0};
  // A request too short for the NAT block is answered but creates no entries; its flags and local
  // address are not read.
  if (buf.length < WJ_UDP4_LOOP_SIZE) {
    SendLoopReply(s, 0, nullptr, nullptr);
    return;
  }
  tagWJ_ADDR_IPv4_S l;
  wjUdp4WireAddrGet(p + 12, &l);
  l.second = 0;
  uint32_t tick = m_Sock.Tick();
  CLT_IP_S* c = CltIPFind(s.ip);
  if (c) {
    // The sweep takes a batch per tick, so a client past its time may still be listed. After 120
    // ticks of silence it goes on as known; after 121 its subnets and ports are dropped and its
    // proxies chosen again.
    if (tick - c->lastActive > kCltIdle) {
      while (c->natHead) CltNatDelete(c, c->natHead);
      while (c->portHead) CltPortDelete(c, c->portHead);
      CltIPSelectExtPxy(c);
    } else {
      bool again = c->slot[0].index == CWJUdp4ExtPxy::kPxyNone && c->slot[1].index == CWJUdp4ExtPxy::kPxyNone &&
                   c->slot[2].index == CWJUdp4ExtPxy::kPxyNone;
      for (uint32_t k = 0; k < 3; ++k) {
        if (p[20 + 8 * k + 7] & 1) again = true;  // the client got no answer from it
        if (c->slot[k].index != CWJUdp4ExtPxy::kPxyNone && c->slot[k].index > 65535) again = true;
      }
      if (again) CltIPSelectExtPxy(c);
    }
    c->lastActive = tick;
  } else {
    c = CltIPAdd(s.ip);
    if (!c) {
      SendLoopReply(s, 0, nullptr, nullptr);
      wjLogOut(0, "SocketUDP4::ActLoopRequest, Add client ip failed");
      return;
    }
  }
  CLT_NAT_S* n = CltNatWalk(c, Subnet(l.ip));
  if (n) {
    n->lastActive = tick;
  } else {
    WJ_UDP4_NAT_S none{};
    // A public local address equal to the source means that nothing translated it, so type 1 can
    // be set without waiting for a report. The class is checked too, because two private addresses
    // may also match on a local network.
    if (CWJUdp4Sock::AddrClass(l.ip) == CWJUdp4Sock::CLASS_PUBLIC && l.ip == s.ip) {
      none.natType = 1;
      wjLogOut(3, "SocketUDP4::ActLoopRequest, NatType=TypePub, Addr=%u.%u.%u.%u:%u", WJ_IP4P(l));
    }
    n = CltNatAdd(c, l, none);
  }
  bool changed = false;
  if (p[2] & 1) {
    WJ_UDP4_NAT_S r;
    wjUdp4NatGet(p + 44, &r);
    if (!n) {
      n = CltNatAdd(c, l, r);
    } else {
      n->infoTick = tick;
      if (n->natKeep != r.natKeep || n->natType != r.natType || n->symRoute != r.symRoute || n->sameIP != r.sameIP) {
        n->natKeep = r.natKeep;
        n->natType = r.natType;
        n->symRoute = r.symRoute;
        n->sameIP = r.sameIP;
        changed = true;
      }
      // Start and range are compared for route 2 alone, since the message carries them just then;
      // for other routes the stored pair stays as it was.
      if (r.symRoute == 2 && (n->portStart != r.portStart || n->portRange != r.portRange)) {
        n->portStart = r.portStart;
        n->portRange = r.portRange;
        changed = true;
      }
      if (changed) wjLogOut(3, "SocketUDP4::CltNatUpdate, Subnet=%u.%u.%u.%u", WJ_IPN(n->subnet));
    }
    wjLogOut(3,
             "SocketUDP4::ActLoopRequest, NatType=%u, NatFlag=%u, NatKeep=%u, SymmetRute=%u, SameIP=%u.%u.%u.%u, "
             "uPortStart=%u, uPortRange=%u",
             r.natType & 0xFFu, r.natType & 0xFF00u, r.natKeep, r.symRoute, WJ_IPN(r.sameIP), r.portStart,
             r.portRange);
  }
  if (!n) {
    SendLoopReply(s, p[2], c, nullptr);
  } else {
    if (ExtPxyEligible(n, s, l)) {
      uint32_t i = m_Pxy.Find(s);
      if (i != CWJUdp4ExtPxy::kIdx)
        m_Pxy.Update(i);
      else
        m_Pxy.Add(s);
    }
    SendLoopReply(s, p[2], c, n);
    // The mask keeps the type and the full cone flag: 0x002 and 0x402 both give 2 and are tested,
    // while 0x102 is already known as full cone and is not.
    if ((p[2] & 1) && (n->natType & 0x1FF) == 2) CltIPTestFullCone(c);
    if (changed) CltNatNotify(c, n, s.port);
  }
  c->lastPort = s.port;
  CLT_PORT_S* e = CltPortWalk(c, s.port);
  if (e)
    e->lastActive = tick;
  else
    CltPortAdd(c, s.port, l);
}

// ---- refresh, expiry and deletion ----

void CWJUdp4Server::Refresh(const tagWJ_ADDR_IPv4_S& from) {
  CLT_IP_S* c = CltIPFind(from.ip);
  if (!c) return;
  uint32_t tick = m_Sock.Tick();
  c->lastActive = tick;
  c->lastPort = from.port;
  CLT_PORT_S* e = CltPortWalk(c, from.port);
  if (!e) return;
  e->lastActive = tick;
  e->answered = 1;
  CLT_NAT_S* n = CltNatWalk(c, Subnet(e->local.ip));
  if (!n) return;
  n->lastActive = tick;
  uint32_t type = n->natType & 0xFF;
  if (type == 1 || (type == 2 && (n->natType & WJ_UDP4_NAT_FULLCONE))) m_Pxy.Update(m_Pxy.Find(from));
}

void CWJUdp4Server::DeletePort(uint32_t ip, uint32_t port) {
  CLT_IP_S* c = CltIPFind(ip);
  if (!c) return;
  if (CLT_PORT_S* e = CltPortWalk(c, port)) CltPortDelete(c, e);
}

// Looks at no more than 128 clients per call and resumes at the cursor: 300 clients take batches
// of 128, 128 and 44, then the sweep starts at the head again. The cursor moves on before the
// delete, so it does not name the entry being freed.
void CWJUdp4Server::Tick() {
  uint32_t tick = m_Sock.Tick();
  CLT_IP_S* c = m_pCltCursor ? m_pCltCursor : m_pCltHead;
  for (uint32_t i = 0; c && i < kSweepBatch; ++i) {
    CLT_IP_S* next = c->next;
    m_pCltCursor = next;
    if (tick - c->lastActive >= kCltExpiry) CltIPDelete(c);
    c = next;
  }
  m_pCltCursor = c;
  m_Budget.Reset();
  DetectStep(m_Sock.NowMs());
}

// Unlike CltPortWalk this frees nothing, and an entry that has gone idle but is still listed
// counts.
bool CWJUdp4Server::HasPort(const tagWJ_ADDR_IPv4_S& to) {
  CLT_IP_S* c = CltIPFind(to.ip);
  if (!c) return false;
  for (CLT_PORT_S* e = c->portHead; e; e = e->next)
    if (e->port == to.port) return true;
  return false;
}

bool CWJUdp4Server::SendLoopReply(const tagWJ_ADDR_IPv4_S& to, uint8_t flags) {
  return SendLoopReply(to, flags, nullptr, nullptr);
}

// ---- NatKeep probes ----

void CWJUdp4Server::DetectUp(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs) {
  const uint8_t* p = buf.data + buf.offset;
  // Each probe costs an echo now and an answer later: a few per source and
  // second, a bounded list, and a delay no longer than a probe ever asks for.
  if (!m_Sock.AnswerAllowed(from.ip)) return;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    if (!m_pDetect) {
      m_pDetect = new (std::nothrow) DETECT_S[kDetectPending];
      if (!m_pDetect) return;
      m_uDetectCount = 0;
    }
    if (m_uDetectCount >= kDetectPending) {
      wjLogOut(1, "SocketUDP4::DetectUp, too many pending answers, request dropped");
      return;
    }
    // Multiplied in 64 bits, since 4294968 seconds would wrap to 704 ms in 32 bits and slip under
    // the limit. Anything above 120 s becomes 120000 ms.
    uint64_t delay = uint64_t(wjGet32(p + 8)) * 1000u;
    if (delay > uint64_t(kDetectMaxDelay) * 1000u) delay = uint64_t(kDetectMaxDelay) * 1000u;
    m_pDetect[m_uDetectCount++] = DETECT_S{from, wjGet32(p + 4), static_cast<uint32_t>(delay), nowMs};
  }
  m_Sock.Send(p, WJ_UDP4_DETECT_SIZE, from, 0);
}

// Copies the due answers out under the mutex and sends them after its release. The others are
// packed to the front in their order; keep is at most i, so no unread entry is overwritten. Of 100
// due, 64 go now and 36 with the next tick.
void CWJUdp4Server::DetectStep(uint32_t nowMs) {
  DETECT_S due[64];
  uint32_t n = 0;
  {
    CWJUdp4Lock lock(m_Sock.Mutex());
    uint32_t keep = 0;
    for (uint32_t i = 0; i < m_uDetectCount; ++i) {
      DETECT_S& d = m_pDetect[i];
      if (nowMs - d.startMs >= d.delayMs && n < sizeof due / sizeof due[0])
        due[n++] = d;  // the rest of a burst goes with the next ticks
      else
        m_pDetect[keep++] = d;
    }
    m_uDetectCount = keep;
  }
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t msg[WJ_UDP4_DETECT_SIZE] = {0, WJ_UDP4_DETECT_REPLY, 0, 0};
    wjPut32(msg + 4, due[i].seq);
    m_Sock.Send(msg, sizeof msg, due[i].addr, 0);
  }
}

uint32_t CWJUdp4Server::LongestAnswerDelayMs() const {
  uint32_t longest = 0;
  for (uint32_t i = 0; i < m_uDetectCount; ++i)
    if (m_pDetect[i].delayMs > longest) longest = m_pDetect[i].delayMs;
  return longest;
}
