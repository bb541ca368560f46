/*
 * Remembers by address who sent a packet moments ago, so that Take can hand out what Store saved.
 * A record is either pending, on the time-ordered list and in one hash bucket, or spare on the
 * free list. Store and Take expire old records first; when the last pending one leaves, index and
 * spares are freed, and the next Store builds the index anew.
 */
#include "p2p/transport/wjSockProc/wjProcBackCnnt.h"

#include <new>

#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjUtil.h"

#define BACK_LINK BACK_CNNT_S, &BACK_CNNT_S::link
#define BACK_HASH BACK_CNNT_S, &BACK_CNNT_S::hash

CWJProcBackCnnt::CWJProcBackCnnt() : m_Pending(), m_Free(), m_pHash(nullptr), m_uBuckets(0), m_uSeed(0) {}

CWJProcBackCnnt::~CWJProcBackCnnt() { Drop(); }

uint32_t CWJProcBackCnnt::Bucket(const WJ_ADDR_S& a) const {
  // Keyed by a seed of our own: a sender cannot choose sources that share a bucket.
  uint32_t h = m_uSeed;
  for (uint32_t w : a.address) h = (h ^ w) * 0x9E3779B1u;
  h = (h ^ a.port) * 0x85EBCA77u;
  // The bucket count is a power of two, 64 doubled up to 4096, so the modulo keeps only low bits;
  // the shift folds higher ones into them.
  return (h ^ (h >> 15)) % m_uBuckets;
}

bool CWJProcBackCnnt::Grow() {
  uint32_t n = m_pHash ? 2 * m_uBuckets : kBackCnntFirstBuckets;
  // At 4096 buckets n would be 8192: the present index stays and still counts as usable.
  if (n > kBackCnntBuckets) return m_pHash != nullptr;
  WJ_PROC_LIST_S* hash = new (std::nothrow) WJ_PROC_LIST_S[n]();
  if (!hash) return m_pHash != nullptr;
  if (!m_pHash) m_uSeed = wjGetCookieLong();
  delete[] m_pHash;
  m_pHash = hash;
  m_uBuckets = n;
  for (BACK_CNNT_S* b = CWJProcList::Head<BACK_CNNT_S>(m_Pending); b; b = CWJProcList::Next<BACK_LINK>(b)) {
    // The old bucket heads are gone, so the stale links are cleared before the append. The walk
    // follows link, which this leaves alone.
    b->hash = WJ_PROC_LINK_S{nullptr, nullptr, nullptr};
    CWJProcList::Append<BACK_HASH>(m_pHash[Bucket(b->addr)], b);
  }
  return true;
}

CWJProcBackCnnt::BACK_CNNT_S* CWJProcBackCnnt::Find(const WJ_ADDR_S& addr) {
  if (!m_pHash) return nullptr;
  for (BACK_CNNT_S* b = CWJProcList::Head<BACK_CNNT_S>(m_pHash[Bucket(addr)]); b; b = CWJProcList::Next<BACK_HASH>(b))
    if (wjAddrSame(b->addr, addr)) return b;
  return nullptr;
}

void CWJProcBackCnnt::Release(BACK_CNNT_S* b) {
  if (m_pHash) CWJProcList::Remove<BACK_HASH>(m_pHash[Bucket(b->addr)], b);
  CWJProcList::Remove<BACK_LINK>(m_Pending, b);
  CWJProcList::Append<BACK_LINK>(m_Free, b);
  // The last record gone, so go the index and the spare records a flood left.
  if (m_Pending.count == 0) DropIndex();
}

void CWJProcBackCnnt::DropIndex() {
  while (BACK_CNNT_S* f = CWJProcList::Head<BACK_CNNT_S>(m_Free)) {
    CWJProcList::Remove<BACK_LINK>(m_Free, f);
    delete f;
  }
  delete[] m_pHash;
  m_pHash = nullptr;
  m_uBuckets = 0;
}

void CWJProcBackCnnt::Expire(uint32_t now) {
  // The pending list is kept oldest first, so only its head can have expired.
  while (BACK_CNNT_S* b = CWJProcList::Head<BACK_CNNT_S>(m_Pending)) {
    // The unsigned difference holds across a wrap of now: a record stored at 10 stays at 13 and
    // goes at 14.
    if (now - b->second < kBackCnntExpiry) break;
    Release(b);
  }
}

void CWJProcBackCnnt::Store(const CWJProcLocked& held, uint32_t now, uint32_t type, const WJ_ADDR_S& addr,
                            const WJ_ADDR_S& via) {
  Expire(now);
  if (!m_pHash && !Grow()) return;
  BACK_CNNT_S* b = Find(addr);
  if (b) {
    b->type = type;
    b->via = via;
    b->second = now;
    CWJProcList::Remove<BACK_LINK>(m_Pending, b);
    CWJProcList::Append<BACK_LINK>(m_Pending, b);
    return;
  }
  // From 4096 this leaves 4095 pending, so Release does not drop the index, and the free list has
  // a record to reuse.
  if (m_Pending.count >= kBackCnntMax) Release(CWJProcList::Head<BACK_CNNT_S>(m_Pending));
  b = CWJProcList::Head<BACK_CNNT_S>(m_Free);
  if (b)
    CWJProcList::Remove<BACK_LINK>(m_Free, b);
  else
    b = new (std::nothrow) BACK_CNNT_S();
  if (!b) return;
  b->second = now;
  b->type = type;
  b->addr = addr;
  b->via = via;
  CWJProcList::Append<BACK_LINK>(m_Pending, b);
  CWJProcList::Append<BACK_HASH>(m_pHash[Bucket(addr)], b);
  // The 65th record takes 64 buckets to 128. If the allocation fails, the old index serves on with
  // longer chains.
  if (m_Pending.count > m_uBuckets) Grow();
}

bool CWJProcBackCnnt::Take(const CWJProcLocked& held, uint32_t now, const WJ_ADDR_S& addr, uint32_t* type,
                           WJ_ADDR_S* via) {
  Expire(now);
  BACK_CNNT_S* b = Find(addr);
  if (!b) return false;
  *type = b->type;
  *via = b->via;
  // Type and via are copied out before this, since releasing the last pending record also deletes
  // it through DropIndex.
  Release(b);
  return true;
}

void CWJProcBackCnnt::Drop() {
  while (BACK_CNNT_S* b = CWJProcList::Head<BACK_CNNT_S>(m_Pending)) Release(b);
  DropIndex();
}
