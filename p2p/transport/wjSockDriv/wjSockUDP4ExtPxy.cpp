/*
 * Keeps a fixed table of proxy addresses and fills a client's three slots from it. An entry, known
 * by its index, is in either the free or the used list, which share prev and next; a used one is
 * also in a hash chain and in the list sorted by address. Add takes an entry off the free list,
 * and Delete undoes every link and gives it back. Select ties slots to the entries they name, so
 * that Delete can mark those slots. Init has to succeed before Add or Select has any effect on the
 * table.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP4ExtPxy.h"

#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4List.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"

namespace {

// The second field stays out of the hash, so clearing it in Add does not change the bucket. n must
// not be 0.
uint32_t PxyHash(const tagWJ_ADDR_IPv4_S& a, uint32_t n) { return (a.ip + a.port * 2654435761u) % n; }

// Numeric order of an address in network order, most significant byte first.
uint32_t Order(uint32_t ip) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

}  // namespace

CWJUdp4ExtPxy::CWJUdp4ExtPxy(CWJUdp4Sock& sock)
    : m_Sock(sock), m_pPxy(nullptr), m_pPxyHash(nullptr), m_uPxyN(0), m_uPxyCount(0), m_uPxyFreeHead(kIdx),
      m_uPxyFreeTail(kIdx), m_uPxyUsedHead(kIdx), m_uPxyUsedTail(kIdx), m_uPxySortHead(kIdx), m_uRand(0x2545F491u) {}

CWJUdp4ExtPxy::~CWJUdp4ExtPxy() { Clean(); }

void CWJUdp4ExtPxy::Init(uint32_t n) {
  m_pPxy = new (std::nothrow) EXT_PXY_S[n]();
  m_pPxyHash = new (std::nothrow) uint32_t[n];
  // A failed allocation or an n of 0 leaves m_pPxy null, the state that Ready() reports and that
  // Find, Add and Select test.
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
    e.lastActive = m_Sock.Tick();
  }
  m_uPxyFreeHead = 0;
  m_uPxyFreeTail = n - 1;
}

// Goes through Delete for each used entry, so that linked slots get kPxyRemoved before the table
// is freed. The slots must therefore still exist when this runs, from the destructor too.
void CWJUdp4ExtPxy::Clean() {
  if (!m_pPxy) return;
  while (m_uPxyUsedHead != kIdx) Delete(m_uPxyUsedHead);
  delete[] m_pPxy;
  delete[] m_pPxyHash;
  m_pPxy = nullptr;
  m_pPxyHash = nullptr;
  m_uPxyN = m_uPxyCount = 0;
}

uint32_t CWJUdp4ExtPxy::Find(const tagWJ_ADDR_IPv4_S& a) {
  if (!m_pPxy) return kIdx;
  for (uint32_t i = m_pPxyHash[PxyHash(a, m_uPxyN)]; i != kIdx; i = m_pPxy[i].hashNext)
    if (CWJUdp4Sock::SameAddr(m_pPxy[i].addr, a)) return i;
  return kIdx;
}

// Does not look for an entry with the same address; a caller that wants one entry per address
// calls Find first. The returned index stays valid until the entry is deleted, after which it can
// be reused for another proxy.
uint32_t CWJUdp4ExtPxy::Add(const tagWJ_ADDR_IPv4_S& addr) {
  if (!m_pPxy) return kPxyNone;
  // The used head is the oldest because Add and Update both put entries at the tail. Delete
  // returns it to the empty free list, where the next line finds it.
  if (m_uPxyFreeHead == kIdx) Delete(m_uPxyUsedHead);  // the least recently active makes room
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
  e.lastActive = m_Sock.Tick();
  e.refHead = nullptr;
  // Sorted list: before the first entry whose address is not below this one.
  uint32_t prev = kIdx, at = m_uPxySortHead;
  // Ports do not count here, so a second proxy at one IP goes in front of the first.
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

void CWJUdp4ExtPxy::Update(uint32_t i) {
  if (!m_pPxy || i >= m_uPxyN || !m_pPxy[i].used) return;
  EXT_PXY_S& e = m_pPxy[i];
  e.lastActive = m_Sock.Tick();
  // Past this test the entry has a successor, so e.next can be used below without a check for
  // kIdx.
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

void CWJUdp4ExtPxy::Delete(uint32_t i) {
  if (!m_pPxy || i >= m_uPxyN || !m_pPxy[i].used) return;
  EXT_PXY_S& e = m_pPxy[i];
  if (m_uPxyCount) --m_uPxyCount;
  wjLogOut(3, "SocketUDP4::ExtPxyDelete, Addr=%u.%u.%u.%u:%u, Count=%u", WJ_IP4P(e.addr), m_uPxyCount);
  // Each slot is unlinked before it is marked. Its owner then sees kPxyRemoved instead of an index
  // that a later Add may give to another proxy.
  while (e.refHead) {
    PXY_REF_S* s = e.refHead;
    wjUdp4Unlink(e.refHead, s);
    s->index = kPxyRemoved;
  }
  // Walks the links rather than the entries, so the first in a chain needs no special case. This
  // has to come before e.addr is cleared, since the bucket is computed from it.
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

void CWJUdp4ExtPxy::DeleteIP(uint32_t ip) {
  if (!m_pPxy) return;
  for (uint32_t i = m_uPxyUsedHead; i != kIdx;) {
    // Read before Delete, which moves the entry to the free tail and sets its next to kIdx; the
    // walk would end there.
    uint32_t next = m_pPxy[i].next;
    if (m_pPxy[i].addr.ip == ip) Delete(i);
    i = next;
  }
}

// Both kPxyNone and kPxyRemoved give null as long as the table has no more than 0xFFFF entries.
const tagWJ_ADDR_IPv4_S* CWJUdp4ExtPxy::AddrOf(uint32_t index) const {
  return index < m_uPxyN ? &m_pPxy[index].addr : nullptr;
}

// Slots must hold kPxyNone before their first use: a zeroed index would name entry 0, and the
// unlink would overwrite the head of its reference list.
void CWJUdp4ExtPxy::Release(PXY_REF_S slot[3]) {
  for (uint32_t k = 0; k < 3; ++k) {
    PXY_REF_S& s = slot[k];
    if (s.index < m_uPxyN) {
      EXT_PXY_S& e = m_pPxy[s.index];
      wjUdp4Unlink(e.refHead, &s);
    }
    s.prev = s.next = nullptr;
    s.index = kPxyNone;
  }
}

void CWJUdp4ExtPxy::Select(uint32_t ip, PXY_REF_S slot[3]) {
  Release(slot);
  if (!m_pPxy) return;
  // With 10 proxies step is 3 and r is 0 to 2; r = 1 aims at positions 1, 4 and 7. With 2 proxies
  // step is 1, and the third slot keeps kPxyNone.
  uint32_t step = m_uPxyCount > 2 ? m_uPxyCount / 3 : 1;
  m_uRand = m_uRand * 1103515245u + 12345u;
  // The high bits are used because the low bits of such a generator repeat after short periods.
  uint32_t r = (m_uRand >> 16) % step;
  uint32_t pos = 0, k = 0;
  for (uint32_t i = m_uPxySortHead; i != kIdx && k < 3; i = m_pPxy[i].sNext) {
    EXT_PXY_S& e = m_pPxy[i];
    if (pos != k * step + r) {
      ++pos;
      continue;
    }
    // pos stays as it is, so the following entry is tried for the same k.
    if (e.addr.ip == ip) continue;  // never the client itself; the next one takes this place
    PXY_REF_S& s = slot[k];
    s.index = i;
    // The list holds the slot's own address, so the slot must not move in memory until it is
    // released.
    wjUdp4Append(e.refHead, &s);
    wjLogOut(3, "SocketUDP4::CltIPSelectExtPxy, IP=%u.%u.%u.%u, Pxy%u=%u.%u.%u.%u:%u", WJ_IPN(ip), k,
             WJ_IP4P(e.addr));
    ++k;
    ++pos;
  }
}
