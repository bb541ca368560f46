// Server mode of the UDP/IPv4 driver: the external proxies, clients reachable from
// anywhere that the server hands out to other clients for their NAT detection. A
// table by index with a free list, a list by last activity (the least recently
// active makes room), a list sorted by address and a hash; each client's three
// slots are linked into the reference list of the proxy they name, so that a
// deleted proxy marks them. Socket thread only.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

class CWJUdp4Sock;

class CWJUdp4ExtPxy {
 public:
  enum : uint32_t {
    kPxyNone = 0xFFFF,
    kPxyRemoved = 0xFFFFFF,
    kIdx = 0xFFFFFFFF,
  };
  // A client's proxy slot, linked into the reference list of the proxy it names.
  struct PXY_REF_S {
    PXY_REF_S* prev;
    PXY_REF_S* next;
    uint32_t index;  // kPxyNone, kPxyRemoved or the proxy entry's index
  };

  explicit CWJUdp4ExtPxy(CWJUdp4Sock& sock);
  ~CWJUdp4ExtPxy();
  CWJUdp4ExtPxy(const CWJUdp4ExtPxy&) = delete;
  CWJUdp4ExtPxy& operator=(const CWJUdp4ExtPxy&) = delete;

  // A table of n entries; Ready() tells whether it could be made.
  void Init(uint32_t n);
  void Clean();
  bool Ready() const { return m_pPxy != nullptr; }
  uint32_t Count() const { return m_uPxyCount; }
  uint32_t Capacity() const { return m_uPxyN; }

  uint32_t Find(const tagWJ_ADDR_IPv4_S& addr);
  uint32_t Add(const tagWJ_ADDR_IPv4_S& addr);
  // Seen active now: the last to make room.
  void Update(uint32_t index);
  void Delete(uint32_t index);
  // Every proxy at this IPv4 address.
  void DeleteIP(uint32_t ip);
  // The address of the proxy a slot names, or null.
  const tagWJ_ADDR_IPv4_S* AddrOf(uint32_t index) const;

  // Three proxies for the client at ip, spread over the sorted list, never the client itself.
  void Select(uint32_t ip, PXY_REF_S slot[3]);
  void Release(PXY_REF_S slot[3]);

 private:
  struct EXT_PXY_S {
    uint32_t used;
    uint32_t prev, next;    // free or used list, by index
    uint32_t sPrev, sNext;  // sorted list
    uint32_t hashNext;
    tagWJ_ADDR_IPv4_S addr;
    PXY_REF_S* refHead;
    uint32_t lastActive;
  };

  CWJUdp4Sock& m_Sock;
  EXT_PXY_S* m_pPxy;
  uint32_t* m_pPxyHash;
  uint32_t m_uPxyN;
  uint32_t m_uPxyCount;
  uint32_t m_uPxyFreeHead, m_uPxyFreeTail;
  uint32_t m_uPxyUsedHead, m_uPxyUsedTail;
  uint32_t m_uPxySortHead;
  uint32_t m_uRand;
};
