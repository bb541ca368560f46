/*
 * Links each peer record into a hash bucket for lookup by main address, into the full peer list
 * for walks and, while it waits to connect, into the connect list. Open must have succeeded before
 * Insert, which uses the hash unchecked; Find on a closed table returns null. Inserted records
 * belong to the table until Free deletes them.
 */
#include "p2p/transport/wjSockProc/wjProcPeers.h"

#include <new>

#include "p2p/transport/wjSockProc/wjProcAddr.h"

#define PEER_LIST PEER_S, &PEER_S::linkList
#define PEER_HASH PEER_S, &PEER_S::linkHash
#define PEER_CNNT PEER_S, &PEER_S::linkCnnt

// The port is part of the sum, so peers sharing a host spread over buckets: address words 1, 0, 0,
// 0 with port 300 give 301 % 256 = 45.
uint32_t CWJProcPeers::HashOf(const WJ_ADDR_S& a) {
  uint32_t sum = a.address[0] + a.address[1] + a.address[2] + a.address[3] + a.port;
  return sum % kHashBuckets;
}

bool CWJProcPeers::Open(const CWJProcLocked& held) {
  delete[] m_pHash;
  m_pHash = new (std::nothrow) WJ_PROC_LIST_S[kHashBuckets]();
  return m_pHash != nullptr;
}

void CWJProcPeers::Close(const CWJProcLocked& held) {
  while (PEER_S* p = First(held)) Free(held, p);
  delete[] m_pHash;
  m_pHash = nullptr;
}

CWJProcPeers::PEER_S* CWJProcPeers::Find(const CWJProcLocked& held, const WJ_ADDR_S& addr) {
  if (!m_pHash) return nullptr;
  for (PEER_S* p = CWJProcList::Head<PEER_S>(m_pHash[HashOf(addr)]); p; p = CWJProcList::Next<PEER_HASH>(p))
    if (wjAddrSame(p->addrPeer, addr)) return p;
  return nullptr;
}

// The hash is keyed by addrPeer, so a search by addrSeen has to walk the list.
CWJProcPeers::PEER_S* CWJProcPeers::FindSeen(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& seen) {
  for (PEER_S* p = First(held); p; p = Next(p))
    if (p->type == type && type < 6 && wjAddrSame(p->addrSeen, seen) && !wjAddrSame(p->addrSeen, p->addrPeer)) return p;
  return nullptr;
}

void CWJProcPeers::Insert(const CWJProcLocked& held, PEER_S* p) {
  CWJProcList::Append<PEER_HASH>(m_pHash[HashOf(p->addrPeer)], p);
  CWJProcList::Append<PEER_LIST>(m_List, p);
  ++m_uCount;
}

void CWJProcPeers::Free(const CWJProcLocked& held, PEER_S* p) {
  // The bucket is worked out again from addrPeer, which therefore must not change while the record
  // is in the table.
  if (m_pHash) CWJProcList::Remove<PEER_HASH>(m_pHash[HashOf(p->addrPeer)], p);
  CnntRemove(held, p);
  CWJProcList::Remove<PEER_LIST>(m_List, p);
  --m_uCount;
  delete p;
}

void CWJProcPeers::CnntAdd(const CWJProcLocked& held, PEER_S* p) {
  // Linking a record twice would break the list, hence the check.
  if (!CWJProcList::On<PEER_CNNT>(m_Cnnt, p)) CWJProcList::Append<PEER_CNNT>(m_Cnnt, p);
}

void CWJProcPeers::CnntRemove(const CWJProcLocked& held, PEER_S* p) { CWJProcList::Remove<PEER_CNNT>(m_Cnnt, p); }
