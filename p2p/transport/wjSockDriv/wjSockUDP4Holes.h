// The hole table of the UDP/IPv4 driver: one entry per peer this node has a
// direct path to, or is opening one to, by the peer's main address, with the
// addresses the introductions and connect messages taught us. Bounded in size and
// per peer address. Every method needs the socket's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

class CWJUdp4Sock;

class CWJUdp4Holes {
 public:
  enum : uint32_t {
    kHoleTTL = 4,
    // Every hole sends datagrams of its own; a bounded table bounds them.
    kHoleMax = 1024,
    // Holes that others make us open (introductions) per public IPv4 address of the
    // peer: one host cannot fill the table.
    kHolesPerSource = 8,
  };
  // Hole flags.
  enum : uint32_t { HOLE_PRIVATE = 1, HOLE_PUBLIC_IP = 2, HOLE_TUNNEL = 4, HOLE_NATINFO = 8 };

  struct HOLE_S {
    HOLE_S* prev;
    HOLE_S* next;
    void* list;
    HOLE_S* hashPrev;
    HOLE_S* hashNext;
    void* bucket;
    uint32_t flags;
    uint32_t own;  // 1: opened for a send of our own, not at another's asking
    uint32_t peerNatType;
    uint32_t lastSendTick;
    uint32_t lastActTick;
    tagWJ_ADDR_IPv4_S addrMain;
    tagWJ_ADDR_IPv4_S addrVia;
    tagWJ_ADDR_IPv4_S addrPrivate;
    tagWJ_ADDR_IPv4_S addrSeenLocal;
    tagWJ_ADDR_IPv4_S addrHole;
  };

  explicit CWJUdp4Holes(CWJUdp4Sock& sock);
  ~CWJUdp4Holes();
  CWJUdp4Holes(const CWJUdp4Holes&) = delete;
  CWJUdp4Holes& operator=(const CWJUdp4Holes&) = delete;

  // A table of that many buckets, before the socket opens.
  bool Init(uint32_t buckets);
  // Every hole and the buckets go.
  void Clean(const CWJUdp4Lock& lock);
  uint32_t Count() const { return m_uHoleCount; }

  // A full table gives way with its oldest hole that has no hole address yet
  // (one that others asked for before one of our own sends).
  HOLE_S* Alloc(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& main);
  // A hole an introduction asks for: within the limit per peer address.
  HOLE_S* AllocIntroduced(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& main);
  void Free(const CWJUdp4Lock& lock, HOLE_S* hole);
  HOLE_S* Find(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& main);
  HOLE_S* FindByHoleAddr(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& addr);
  // The first hole of the table, oldest first, for a walk along next.
  HOLE_S* First(const CWJUdp4Lock& lock) { return m_pHoleHead; }
  // Idle and unanswered holes go.
  void Sweep(const CWJUdp4Lock& lock);
  // To to, naming target (the peer as this node knows it).
  void SendExtHoleRequest(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& to, const tagWJ_ADDR_IPv4_S& target,
                          uint32_t ttl);

 private:
  CWJUdp4Sock& m_Sock;
  HOLE_S* m_pHoleHead;
  HOLE_S* m_pHoleTail;
  uint32_t m_uHoleCount;
  HOLE_S** m_pHoleHash;
  uint32_t m_uHoleBuckets;
};
