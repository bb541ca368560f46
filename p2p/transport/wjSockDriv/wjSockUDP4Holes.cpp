/*
 * Tracks peers by main address in a list ordered by age and in hash buckets, both made of links
 * inside the hole itself. Init supplies the buckets, without which Alloc and Find return null.
 * Alloc adds a hole and sends the first requests towards the peer, and Sweep later frees holes
 * that have gone quiet. The list serves for eviction, counting and the search by hole address, the
 * hash for the search by main address.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP4Holes.h"

#include <new>

#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"

CWJUdp4Holes::CWJUdp4Holes(CWJUdp4Sock& sock)
    : m_Sock(sock), m_pHoleHead(nullptr), m_pHoleTail(nullptr), m_uHoleCount(0), m_pHoleHash(nullptr),
      m_uHoleBuckets(0) {}

CWJUdp4Holes::~CWJUdp4Holes() {
  CWJUdp4Lock lock(m_Sock.Mutex());
  Clean(lock);
}

// Call it while the table holds no hole: each hole keeps a pointer into the bucket array that is
// replaced here.
bool CWJUdp4Holes::Init(uint32_t buckets) {
  if (buckets == 0) buckets = 1;
  delete[] m_pHoleHash;
  m_pHoleHash = new (std::nothrow) HOLE_S*[buckets]();
  m_uHoleBuckets = m_pHoleHash ? buckets : 0;
  return m_pHoleHash != nullptr;
}

// The holes go before the buckets, because Free writes through the hole's bucket pointer.
void CWJUdp4Holes::Clean(const CWJUdp4Lock& lock) {
  while (m_pHoleHead) Free(lock, m_pHoleHead);
  delete[] m_pHoleHash;
  m_pHoleHash = nullptr;
  m_uHoleBuckets = 0;
}

CWJUdp4Holes::HOLE_S* CWJUdp4Holes::Find(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& main) {
  if (!m_pHoleHash || m_uHoleBuckets == 0) return nullptr;
  uint32_t b = (main.ip + main.port) % m_uHoleBuckets;
  for (HOLE_S* h = m_pHoleHash[b]; h; h = h->hashNext)
    if (CWJUdp4Sock::SameAddr(h->addrMain, main)) return h;
  return nullptr;
}

CWJUdp4Holes::HOLE_S* CWJUdp4Holes::FindByHoleAddr(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& addr) {
  // The hole address is not hashed, so this walks the whole list. An ip of 0 means that no hole
  // address is known yet.
  for (HOLE_S* h = m_pHoleHead; h; h = h->next)
    if (h->addrHole.ip != 0 && CWJUdp4Sock::SameAddr(h->addrHole, addr)) return h;
  return nullptr;
}

CWJUdp4Holes::HOLE_S* CWJUdp4Holes::AllocIntroduced(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& main) {
  uint32_t same = 0;
  // Counts by IP whatever the port. With 7 such holes the new one is allowed, with 8 it is
  // refused; holes marked own do not count.
  for (HOLE_S* h = m_pHoleHead; h; h = h->next)
    if (h->addrMain.ip == main.ip && !h->own && ++same >= kHolesPerSource) return nullptr;
  return Alloc(lock, main);
}

CWJUdp4Holes::HOLE_S* CWJUdp4Holes::Alloc(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& main) {
  if (!m_pHoleHash || m_uHoleBuckets == 0) return nullptr;
  if (m_uHoleCount >= kHoleMax) {
    // The first pass spares our own holes, the second takes them too. A hole with a known address
    // is not evicted, so a table full of those makes Alloc return null. Hole pointers kept from
    // before the call may be dangling after it.
    HOLE_S* victim = nullptr;
    for (HOLE_S* h = m_pHoleHead; h && !victim; h = h->next)
      if (h->addrHole.ip == 0 && !h->own) victim = h;
    for (HOLE_S* h = m_pHoleHead; h && !victim; h = h->next)
      if (h->addrHole.ip == 0) victim = h;
    if (!victim) return nullptr;
    Free(lock, victim);
  }
  // The parentheses zero every field, so own is 0 until the caller sets it.
  HOLE_S* h = new (std::nothrow) HOLE_S();
  if (!h) return nullptr;
  h->lastSendTick = h->lastActTick = m_Sock.Tick();
  h->addrMain = main;
  h->addrMain.second = 0;
  uint32_t b = (main.ip + main.port) % m_uHoleBuckets;
  h->bucket = &m_pHoleHash[b];
  h->hashNext = m_pHoleHash[b];
  if (h->hashNext) h->hashNext->hashPrev = h;
  m_pHoleHash[b] = h;
  h->prev = m_pHoleTail;
  h->list = this;
  if (m_pHoleTail)
    m_pHoleTail->next = h;
  else
    m_pHoleHead = h;
  m_pHoleTail = h;
  ++m_uHoleCount;
  // A request through a NAT opens a mapping there even if it expires further on, hence the small
  // TTL. Peers that share our public IP get none.
  if (main.ip != m_Sock.Self(lock).pub.ip)
    for (int i = 0; i < 3; ++i) SendExtHoleRequest(lock, main, main, kHoleTTL);
  return h;
}

void CWJUdp4Holes::Free(const CWJUdp4Lock& lock, HOLE_S* h) {
  // No hashPrev means first in its chain, so the bucket itself has to be updated.
  if (h->hashPrev)
    h->hashPrev->hashNext = h->hashNext;
  else
    *static_cast<HOLE_S**>(h->bucket) = h->hashNext;
  if (h->hashNext) h->hashNext->hashPrev = h->hashPrev;
  if (h->prev)
    h->prev->next = h->next;
  else
    m_pHoleHead = h->next;
  if (h->next)
    h->next->prev = h->prev;
  else
    m_pHoleTail = h->prev;
  --m_uHoleCount;
  delete h;
}

void CWJUdp4Holes::SendExtHoleRequest(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& to,
                                      const tagWJ_ADDR_IPv4_S& target, uint32_t ttl) {
  uint8_t msg[WJ_UDP4_HOLE_SIZE] = {0, WJ_UDP4_EXT_HOLE_REQUEST, 0, 0};
  wjUdp4WireAddrPut(msg + 4, m_Sock.Self(lock).pub);
  wjUdp4WireAddrPut(msg + 12, target);
  m_Sock.Send(msg, sizeof msg, to, ttl);
}

void CWJUdp4Holes::Sweep(const CWJUdp4Lock& lock) {
  uint32_t tick = m_Sock.Tick();
  for (HOLE_S* h = m_pHoleHead; h;) {
    HOLE_S* next = h->next;
    // Signed on purpose: a last send at 100 and activity at 105 give -5 and the hole stays, where
    // an unsigned difference would be huge. A send at 115 gives 10 and frees it.
    int32_t unanswered = static_cast<int32_t>(h->lastSendTick - h->lastActTick);
    if (tick - h->lastActTick >= 60 || unanswered >= 10) Free(lock, h);
    h = next;
  }
}

