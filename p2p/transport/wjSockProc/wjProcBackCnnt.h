// Back-connect records: a session packet from an unknown address, kept a few
// seconds so that a peer added just after is answered at once. Anybody can send
// from any source, so the records are indexed and bounded (the oldest give way),
// and the index is keyed by a seed of our own. Every method needs the manager's
// mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockProc/wjProcList.h"
#include "p2p/transport/wjSockProc/wjProcLock.h"

class CWJProcBackCnnt {
 public:
  enum : uint32_t {
    kBackCnntExpiry = 4,
    kBackCnntMax = 4096,
    kBackCnntBuckets = 4096,
    // The index starts this small and doubles while the records outnumber its
    // buckets: most instances see a few records now and then, a flood gets
    // the full index.
    kBackCnntFirstBuckets = 64,
  };

  struct BACK_CNNT_S {
    WJ_PROC_LINK_S link;  // pending list (oldest first) or free list
    WJ_PROC_LINK_S hash;  // its bucket of the index while pending
    uint32_t second;
    uint32_t type;
    WJ_ADDR_S addr;
    WJ_ADDR_S via;
  };

  CWJProcBackCnnt();
  ~CWJProcBackCnnt();
  CWJProcBackCnnt(const CWJProcBackCnnt&) = delete;
  CWJProcBackCnnt& operator=(const CWJProcBackCnnt&) = delete;

  // A session packet of type from addr (through via) at second now.
  void Store(const CWJProcLocked& held, uint32_t now, uint32_t type, const WJ_ADDR_S& addr, const WJ_ADDR_S& via);
  // The record of addr goes; true, with its type and via, where one was pending.
  bool Take(const CWJProcLocked& held, uint32_t now, const WJ_ADDR_S& addr, uint32_t* type, WJ_ADDR_S* via);
  void FreeAll(const CWJProcLocked& held) { Drop(); }
  uint32_t Pending(const CWJProcLocked& held) const { return m_Pending.count; }
  // Buckets of the index, 0 while there is none.
  uint32_t Buckets(const CWJProcLocked& held) const { return m_pHash ? m_uBuckets : 0; }

 private:
  void Drop();
  void DropIndex();
  BACK_CNNT_S* Find(const WJ_ADDR_S& addr);
  void Release(BACK_CNNT_S* b);
  // Moves the expired records at the head of the pending list to the free list.
  void Expire(uint32_t now);
  uint32_t Bucket(const WJ_ADDR_S& addr) const;
  // Makes the index, or doubles it; false when there is none to use.
  bool Grow();

  WJ_PROC_LIST_S m_Pending;
  WJ_PROC_LIST_S m_Free;
  WJ_PROC_LIST_S* m_pHash;
  uint32_t m_uBuckets;
  uint32_t m_uSeed;
};
