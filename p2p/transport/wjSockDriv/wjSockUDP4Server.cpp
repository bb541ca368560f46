// Server mode of the UDP/IPv4 driver: the init proxy of many clients. It tells
// each its public address, keeps them per public IPv4 address with their subnets
// and ports, stores each subnet's NAT information, hands out external proxies
// (clients reachable from anywhere) and starts the full-cone test. Everything
// here runs on the socket thread.
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

namespace {

template <typename T>
void Append(T*& head, T* e) {
  e->prev = e->next = nullptr;
  if (!head) {
    head = e;
    return;
  }
  T* t = head;
  while (t->next) t = t->next;
  t->next = e;
  e->prev = t;
}

template <typename T>
void Unlink(T*& head, T* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    head = e->next;
  if (e->next) e->next->prev = e->prev;
  e->prev = e->next = nullptr;
}

uint32_t CltHash(uint32_t ip) { return (ip ^ (ip >> 12) ^ (ip >> 24)) % CWJSocketUDP4::kCltBuckets; }

}  // namespace

uint32_t CWJSocketUDP4::Subnet(uint32_t ip) {
  uint8_t b[4];
  std::memcpy(b, &ip, 4);
  b[3] = 0;
  std::memcpy(&ip, b, 4);
  return ip;
}

bool CWJSocketUDP4::ServerInit(uint32_t size) {
  m_pCltHash = new (std::nothrow) CLT_IP_S*[kCltBuckets]();
  if (!m_pCltHash) return false;
  ExtPxyInit(size < 2048 ? 32 : size / 64);
  return m_pPxy != nullptr;
}

void CWJSocketUDP4::ServerClean() {
  delete[] m_pLoopSrc;
  m_pLoopSrc = nullptr;
  m_uLoopSrcN = 0;
  ExtPxyClean();
  while (m_pCltHead) CltIPDelete(m_pCltHead);
  delete[] m_pCltHash;
  m_pCltHash = nullptr;
  m_pCltCursor = nullptr;
}

// ---- client entries ----

CWJSocketUDP4::CLT_IP_S* CWJSocketUDP4::CltIPFind(uint32_t ip) {
  if (!m_pCltHash) return nullptr;
  for (CLT_IP_S* c = m_pCltHash[CltHash(ip)]; c; c = c->hashNext)
    if (c->ip == ip) return c;
  return nullptr;
}

CWJSocketUDP4::CLT_IP_S* CWJSocketUDP4::CltIPAdd(uint32_t ip) {
  if (!m_pCltHash) return nullptr;
  CLT_IP_S* c = new (std::nothrow) CLT_IP_S();
  if (!c) return nullptr;
  c->ip = ip;
  c->lastActive = m_uTick;
  for (PXY_REF_S& s : c->slot) s.index = kPxyNone;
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

void CWJSocketUDP4::CltIPReleaseSlots(CLT_IP_S* c) {
  for (PXY_REF_S& s : c->slot) {
    if (s.index < m_uPxyN) {
      EXT_PXY_S& e = m_pPxy[s.index];
      Unlink(e.refHead, &s);
    }
    s.prev = s.next = nullptr;
    s.index = kPxyNone;
  }
}

void CWJSocketUDP4::CltIPSelectExtPxy(CLT_IP_S* c) {
  wjLogOut(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u", WJ_IPN(c->ip));
  CltIPReleaseSlots(c);
  if (!m_pPxy) return;
  uint32_t step = m_uPxyCount > 2 ? m_uPxyCount / 3 : 1;
  m_uRand = m_uRand * 1103515245u + 12345u;
  uint32_t r = (m_uRand >> 16) % step;
  uint32_t pos = 0, k = 0;
  for (uint32_t i = m_uPxySortHead; i != kIdx && k < 3; i = m_pPxy[i].sNext) {
    EXT_PXY_S& e = m_pPxy[i];
    if (pos != k * step + r) {
      ++pos;
      continue;
    }
    if (e.addr.ip == c->ip) continue;  // never the client itself; the next one takes this place
    PXY_REF_S& s = c->slot[k];
    s.index = i;
    Append(e.refHead, &s);
    wjLogOut(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u", WJ_IPN(c->ip), k,
             WJ_IP4P(e.addr));
    ++k;
    ++pos;
  }
}

void CWJSocketUDP4::CltIPDelete(CLT_IP_S* c) {
  wjLogOut(3, "SocketUDP4::CltIPDelete, IP=%u.%u.%u.%u", WJ_IPN(c->ip));
  if (m_pCltCursor == c) m_pCltCursor = c->next;
  CltIPReleaseSlots(c);
  if (m_pPxy)
    for (uint32_t i = m_uPxyUsedHead; i != kIdx;) {
      uint32_t next = m_pPxy[i].next;
      if (m_pPxy[i].addr.ip == c->ip) ExtPxyDelete(i);
      i = next;
    }
  while (c->natHead) {
    CLT_NAT_S* n = c->natHead;
    Unlink(c->natHead, n);
    delete n;
  }
  while (c->portHead) {
    CLT_PORT_S* p = c->portHead;
    Unlink(c->portHead, p);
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

uint32_t* CWJSocketUDP4::LoopSlot(uint32_t ip, bool add) {
  if (!m_pLoopSrc || m_uLoopSrcN == 0) return nullptr;
  // Keyed by a seed of our own: a sender cannot choose addresses that collide.
  uint32_t h = (ip ^ m_uLoopSeed) * 0x9E3779B1u;
  for (uint32_t i = 0, k = (h ^ (h >> 15)) % m_uLoopSrcN; i < m_uLoopSrcN; ++i, k = (k + 1) % m_uLoopSrcN) {
    LOOP_SRC_S& e = m_pLoopSrc[k];
    if (e.count != 0 && e.ip == ip) return &e.count;
    if (e.count == 0) {
      if (!add) return nullptr;
      e.ip = ip;
      return &e.count;
    }
  }
  return nullptr;
}

bool CWJSocketUDP4::LoopLeft(uint32_t ip) {
  if (m_uLoopCount >= m_uLoopBudget) return false;
  uint32_t* n = LoopSlot(ip, false);
  return !n || *n < m_uLoopShare;
}

bool CWJSocketUDP4::LoopSpend(uint32_t ip) {
  if (!LoopLeft(ip)) return false;
  uint32_t* n = LoopSlot(ip, true);
  if (!n) return false;
  ++*n;
  ++m_uLoopCount;
  return true;
}

void CWJSocketUDP4::CltIPTestFullCone(CLT_IP_S* t) {
  uint8_t msg[WJ_UDP4_HOLE_SIZE];
  tagWJ_ADDR_IPv4_S a[2] = {{}, {t->ip, static_cast<uint16_t>(t->lastPort), 0}};
  wjUdp4AddrListPut(msg, WJ_UDP4_EXT_FULLCONE_FORWARD, 0, a, 2);
  CLT_IP_S* start = m_pCltCursor ? m_pCltCursor : m_pCltHead;
  uint32_t sent = 0;
  bool spent = false;
  // Each forward is the tested client's to pay for, out of its own share.
  auto ask = [&](CLT_IP_S* e) {
    if (e->ip == t->ip) return;
    if (!LoopSpend(t->ip)) {
      spent = true;
      return;
    }
    SockSend(msg, sizeof msg, tagWJ_ADDR_IPv4_S{e->ip, static_cast<uint16_t>(e->lastPort), 0}, 0);
    ++sent;
  };
  for (CLT_IP_S* e = start; e && sent < 3 && !spent; e = e->next) ask(e);
  for (CLT_IP_S* e = start ? start->prev : nullptr; e && sent < 3 && !spent; e = e->prev) ask(e);
}

// ---- subnet and port entries ----

CWJSocketUDP4::CLT_NAT_S* CWJSocketUDP4::CltNatAdd(CLT_IP_S* c, const tagWJ_ADDR_IPv4_S& local,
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
  n->lastActive = n->infoTick = m_uTick;
  Append(c->natHead, n);
  wjLogOut(3, "SocketUDP4::CltNatAdd, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", WJ_IP4(local), WJ_IPN(n->subnet));
  return n;
}

void CWJSocketUDP4::CltNatDelete(CLT_IP_S* c, CLT_NAT_S* n) {
  wjLogOut(3, "SocketUDP4::CltNatDelete, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u", WJ_IPN(c->ip), WJ_IPN(n->subnet));
  Unlink(c->natHead, n);
  delete n;
}

CWJSocketUDP4::CLT_NAT_S* CWJSocketUDP4::CltNatWalk(CLT_IP_S* c, uint32_t subnet) {
  uint32_t tick = m_uTick;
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

CWJSocketUDP4::CLT_PORT_S* CWJSocketUDP4::CltPortAdd(CLT_IP_S* c, uint32_t port, const tagWJ_ADDR_IPv4_S& local) {
  CLT_PORT_S* e = new (std::nothrow) CLT_PORT_S();
  if (!e) return nullptr;
  e->port = port;
  e->lastActive = m_uTick;
  e->local = local;
  e->local.second = 0;
  Append(c->portHead, e);
  wjLogOut(3, "SocketUDP4::CltPortAdd, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u", WJ_IPN(c->ip), port,
           WJ_IP4P(local));
  return e;
}

void CWJSocketUDP4::CltPortDelete(CLT_IP_S* c, CLT_PORT_S* e) {
  wjLogOut(3, "SocketUDP4::CltPortDelete, IP=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u", WJ_IPN(c->ip), e->port,
           WJ_IP4P(e->local));
  uint32_t i = ExtPxyFind(tagWJ_ADDR_IPv4_S{c->ip, static_cast<uint16_t>(e->port), 0});
  if (i != kIdx) ExtPxyDelete(i);
  Unlink(c->portHead, e);
  delete e;
}

CWJSocketUDP4::CLT_PORT_S* CWJSocketUDP4::CltPortWalk(CLT_IP_S* c, uint32_t port) {
  uint32_t tick = m_uTick;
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

void CWJSocketUDP4::CltNatNotify(CLT_IP_S* c, CLT_NAT_S* n, uint32_t port) {
  // Only to ports that have answered us from there: anybody can leave port entries in a
  // victim's name with LoopRequests, and each notice is one datagram more to it.
  for (CLT_PORT_S* e = c->portHead; e; e = e->next) {
    if (Subnet(e->local.ip) != n->subnet || e->port == port || !e->answered) continue;
    if (!SendLoopReply(tagWJ_ADDR_IPv4_S{c->ip, static_cast<uint16_t>(e->port), 0}, 0, c, n)) return;
    wjLogOut(3, "SocketUDP4::CltNatNotify, IP=%u.%u.%u.%u, Subnet=%u.%u.%u.%u, Port=%u, AddrLcl=%u.%u.%u.%u:%u",
             WJ_IPN(c->ip), WJ_IPN(n->subnet), e->port, WJ_IP4P(e->local));
  }
}

// ---- external proxies ----

void CWJSocketUDP4::ExtPxyInit(uint32_t n) {
  m_pPxy = new (std::nothrow) EXT_PXY_S[n]();
  m_pPxyHash = new (std::nothrow) uint32_t[n];
  if (!m_pPxy || !m_pPxyHash || n == 0) {
    delete[] m_pPxy;
    delete[] m_pPxyHash;
    m_pPxy = nullptr;
    m_pPxyHash = nullptr;
    return;
  }
  m_uPxyN = n;
  m_uPxyCount = 0;
  m_uPxyUsedHead = m_uPxyUsedTail = m_uPxySortHead = kIdx;
  for (uint32_t i = 0; i < n; ++i) {
    m_pPxyHash[i] = kIdx;
    EXT_PXY_S& e = m_pPxy[i];
    e.prev = i ? i - 1 : kIdx;
    e.next = i + 1 < n ? i + 1 : kIdx;
    e.sPrev = e.sNext = e.hashNext = kIdx;
    e.lastActive = m_uTick;
  }
  m_uPxyFreeHead = 0;
  m_uPxyFreeTail = n - 1;
}

void CWJSocketUDP4::ExtPxyClean() {
  if (!m_pPxy) return;
  while (m_uPxyUsedHead != kIdx) ExtPxyDelete(m_uPxyUsedHead);
  delete[] m_pPxy;
  delete[] m_pPxyHash;
  m_pPxy = nullptr;
  m_pPxyHash = nullptr;
  m_uPxyN = m_uPxyCount = 0;
}

namespace {

uint32_t PxyHash(const tagWJ_ADDR_IPv4_S& a, uint32_t n) { return (a.ip + a.port * 2654435761u) % n; }

// Numeric order of an address in network order, most significant byte first.
uint32_t Order(uint32_t ip) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

uint32_t CWJSocketUDP4::ExtPxyFind(const tagWJ_ADDR_IPv4_S& a) {
  if (!m_pPxy) return kIdx;
  for (uint32_t i = m_pPxyHash[PxyHash(a, m_uPxyN)]; i != kIdx; i = m_pPxy[i].hashNext)
    if (SameAddr(m_pPxy[i].addr, a)) return i;
  return kIdx;
}

uint32_t CWJSocketUDP4::ExtPxyAdd(const tagWJ_ADDR_IPv4_S& addr) {
  if (!m_pPxy) return kPxyNone;
  if (m_uPxyFreeHead == kIdx) ExtPxyDelete(m_uPxyUsedHead);  // the least recently active makes room
  uint32_t i = m_uPxyFreeHead;
  if (i == kIdx) return kPxyNone;
  EXT_PXY_S& e = m_pPxy[i];
  m_uPxyFreeHead = e.next;
  if (m_uPxyFreeHead != kIdx)
    m_pPxy[m_uPxyFreeHead].prev = kIdx;
  else
    m_uPxyFreeTail = kIdx;
  e.used = 1;
  e.addr = addr;
  e.addr.second = 0;
  e.lastActive = m_uTick;
  e.refHead = nullptr;
  // Sorted list: before the first entry whose address is not below this one.
  uint32_t prev = kIdx, at = m_uPxySortHead;
  while (at != kIdx && Order(m_pPxy[at].addr.ip) < Order(addr.ip)) {
    prev = at;
    at = m_pPxy[at].sNext;
  }
  e.sPrev = prev;
  e.sNext = at;
  if (prev != kIdx)
    m_pPxy[prev].sNext = i;
  else
    m_uPxySortHead = i;
  if (at != kIdx) m_pPxy[at].sPrev = i;
  uint32_t b = PxyHash(e.addr, m_uPxyN);
  e.hashNext = m_pPxyHash[b];
  m_pPxyHash[b] = i;
  e.prev = m_uPxyUsedTail;
  e.next = kIdx;
  if (m_uPxyUsedTail != kIdx)
    m_pPxy[m_uPxyUsedTail].next = i;
  else
    m_uPxyUsedHead = i;
  m_uPxyUsedTail = i;
  ++m_uPxyCount;
  wjLogOut(3, "SocketUDP4::ExtPxyAdd, Addr=%u.%u.%u.%u:%u, Count=%u", WJ_IP4P(e.addr), m_uPxyCount);
  return i;
}

void CWJSocketUDP4::ExtPxyUpdate(uint32_t i) {
  if (!m_pPxy || i >= m_uPxyN || !m_pPxy[i].used) return;
  EXT_PXY_S& e = m_pPxy[i];
  e.lastActive = m_uTick;
  if (m_uPxyUsedTail == i) return;
  if (e.prev != kIdx)
    m_pPxy[e.prev].next = e.next;
  else
    m_uPxyUsedHead = e.next;
  m_pPxy[e.next].prev = e.prev;
  e.prev = m_uPxyUsedTail;
  e.next = kIdx;
  m_pPxy[m_uPxyUsedTail].next = i;
  m_uPxyUsedTail = i;
}

void CWJSocketUDP4::ExtPxyDelete(uint32_t i) {
  if (!m_pPxy || i >= m_uPxyN || !m_pPxy[i].used) return;
  EXT_PXY_S& e = m_pPxy[i];
  if (m_uPxyCount) --m_uPxyCount;
  wjLogOut(3, "SocketUDP4::ExtPxyDelete, Addr=%u.%u.%u.%u:%u, Count=%u", WJ_IP4P(e.addr), m_uPxyCount);
  while (e.refHead) {
    PXY_REF_S* s = e.refHead;
    Unlink(e.refHead, s);
    s->index = kPxyRemoved;
  }
  uint32_t* pp = &m_pPxyHash[PxyHash(e.addr, m_uPxyN)];
  while (*pp != kIdx && *pp != i) pp = &m_pPxy[*pp].hashNext;
  if (*pp == i) *pp = e.hashNext;
  e.hashNext = kIdx;
  e.addr = tagWJ_ADDR_IPv4_S();
  if (e.sPrev != kIdx)
    m_pPxy[e.sPrev].sNext = e.sNext;
  else
    m_uPxySortHead = e.sNext;
  if (e.sNext != kIdx) m_pPxy[e.sNext].sPrev = e.sPrev;
  e.sPrev = e.sNext = kIdx;
  if (e.prev != kIdx)
    m_pPxy[e.prev].next = e.next;
  else
    m_uPxyUsedHead = e.next;
  if (e.next != kIdx)
    m_pPxy[e.next].prev = e.prev;
  else
    m_uPxyUsedTail = e.prev;
  e.used = 0;
  e.prev = m_uPxyFreeTail;
  e.next = kIdx;
  if (m_uPxyFreeTail != kIdx)
    m_pPxy[m_uPxyFreeTail].next = i;
  else
    m_uPxyFreeHead = i;
  m_uPxyFreeTail = i;
}

bool CWJSocketUDP4::ExtPxyEligible(const CLT_NAT_S* n, const tagWJ_ADDR_IPv4_S& s, const tagWJ_ADDR_IPv4_S& l) {
  uint32_t type = n->natType & 0xFF;
  // No NAT only when the client's own address is the one we saw; full cone only
  // when the address its views agreed on is the one we saw.
  if (type == 1) return l.ip == s.ip && l.port == s.port;
  if (type == 2 && (n->natType & WJ_UDP4_NAT_FULLCONE)) return n->sameIP == s.ip;
  return false;
}

// ---- loop requests ----

bool CWJSocketUDP4::SendLoopReply(const tagWJ_ADDR_IPv4_S& to, uint8_t flags, CLT_IP_S* c, CLT_NAT_S* n) {
  if (!LoopSpend(to.ip)) return false;
  uint8_t msg[WJ_UDP4_LOOP_SIZE] = {};
  msg[1] = WJ_UDP4_LOOP_REPLY;
  msg[2] = flags;
  tagWJ_ADDR_IPv4_S seen{to.ip, to.port, 0};
  wjUdp4WireAddrPut(msg + 4, seen);
  if (!c) c = CltIPFind(to.ip);
  if (c) {
    for (uint32_t k = 0; k < 3; ++k)
      if (c->slot[k].index < m_uPxyN) wjUdp4WireAddrPut(msg + 20 + 8 * k, m_pPxy[c->slot[k].index].addr);
    if (!n) {
      CLT_PORT_S* e = CltPortWalk(c, to.port);
      if (e) n = CltNatWalk(c, Subnet(e->local.ip));
    }
    if (n && m_uTick - n->infoTick < kNatInfoAge) {
      WJ_UDP4_NAT_S info{n->natType, n->natKeep, n->symRoute, n->sameIP, n->portStart, n->portRange};
      wjUdp4NatPut(msg + 44, info);
    }
  }
  SockSend(msg, sizeof msg, to, 0);
  return true;
}

void CWJSocketUDP4::ActLoopRequest(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf) {
  // A source whose share of the second is spent is not served at all: its requests
  // change none of the tables either.
  if (!LoopLeft(from.ip)) return;
  const uint8_t* p = buf.data + buf.offset;
  tagWJ_ADDR_IPv4_S s{from.ip, from.port, 0};
  if (buf.length < WJ_UDP4_LOOP_SIZE) {
    SendLoopReply(s, 0, nullptr, nullptr);
    return;
  }
  tagWJ_ADDR_IPv4_S l;
  wjUdp4WireAddrGet(p + 12, &l);
  l.second = 0;
  uint32_t tick = m_uTick;
  CLT_IP_S* c = CltIPFind(s.ip);
  if (c) {
    if (tick - c->lastActive > kCltIdle) {
      while (c->natHead) CltNatDelete(c, c->natHead);
      while (c->portHead) CltPortDelete(c, c->portHead);
      CltIPSelectExtPxy(c);
    } else {
      bool again = c->slot[0].index == kPxyNone && c->slot[1].index == kPxyNone && c->slot[2].index == kPxyNone;
      for (uint32_t k = 0; k < 3; ++k) {
        if (p[20 + 8 * k + 7] & 1) again = true;  // the client got no answer from it
        if (c->slot[k].index != kPxyNone && c->slot[k].index > 65535) again = true;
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
    if (AddrClass(l.ip) == CLASS_PUBLIC && l.ip == s.ip) {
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
      uint32_t i = ExtPxyFind(s);
      if (i != kIdx)
        ExtPxyUpdate(i);
      else
        ExtPxyAdd(s);
    }
    SendLoopReply(s, p[2], c, n);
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

void CWJSocketUDP4::ServerRefresh(const tagWJ_ADDR_IPv4_S& from) {
  CLT_IP_S* c = CltIPFind(from.ip);
  if (!c) return;
  uint32_t tick = m_uTick;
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
  if (type == 1 || (type == 2 && (n->natType & WJ_UDP4_NAT_FULLCONE))) ExtPxyUpdate(ExtPxyFind(from));
}

void CWJSocketUDP4::ServerDelete(uint32_t ip, uint32_t port) {
  CLT_IP_S* c = CltIPFind(ip);
  if (!c) return;
  if (CLT_PORT_S* e = CltPortWalk(c, port)) CltPortDelete(c, e);
}

void CWJSocketUDP4::ServerTick() {
  uint32_t tick = m_uTick;
  CLT_IP_S* c = m_pCltCursor ? m_pCltCursor : m_pCltHead;
  for (uint32_t i = 0; c && i < kSweepBatch; ++i) {
    CLT_IP_S* next = c->next;
    m_pCltCursor = next;
    if (tick - c->lastActive >= kCltExpiry) CltIPDelete(c);
    c = next;
  }
  m_pCltCursor = c;
  m_uLoopCount = 0;
  if (m_pLoopSrc) std::memset(m_pLoopSrc, 0, sizeof *m_pLoopSrc * m_uLoopSrcN);
  DetectServerStep(m_uNowMs);
}
