// The members of a group object in ring order (by their peers' addresses) and
// the near window around a member: the part of the group class that decides who
// is told about whom, kept apart from the node so that it is tested on its own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "p2p/transport/wjAddr.h"

// Work still owed to a member, one entry per key (a peer about which an update
// is owed, or an object whose synchronisation is owed); an entry of key 0 is free.
struct WJ_GROUP_WORK_S {
  uint32_t key;
  uint32_t bits;
};

struct WJ_GROUP_WORKLIST_S {
  std::vector<WJ_GROUP_WORK_S> items;
  uint32_t used = 0;
  uint32_t count[2] = {0, 0};  // entries holding the list's lower and its upper bit
};

struct WJ_GROUP_MEMBER_S {
  char name[128];
  uint32_t peer;    // peer object handle; 0 while the name is not known to the node
  uint32_t flags;   // low byte the application's; 0x100 0x200 0x400 0x800 local
  WJ_ADDR_S addr;   // ring key
  uint32_t status;  // 1 joined by request, 2 learned from the host, 4 added by Modify
  uint32_t pending;              // work bits owed to this member
  WJ_GROUP_WORKLIST_S updates;   // member updates: add 0x04, remove 0x08
  WJ_GROUP_WORKLIST_S syncs;     // object synchronisations: on 0x10, off 0x20
};

class CWJGroupRing {
 public:
  enum : uint32_t { MAX_MEMBERS = 256, MAX_WINDOW = 16 };

  // Adds a member, or updates the one of that name (status ORed, flags replaced,
  // peer set when given). Null when the group already counts 256 members other
  // than the own peer, or for a name of 128 characters or more. `self` marks the
  // own peer's member, which is never counted.
  WJ_GROUP_MEMBER_S* Add(const char* name, uint32_t peer, uint32_t flags, const WJ_ADDR_S& addr, uint32_t status,
                         bool self);
  bool Remove(const char* name);
  WJ_GROUP_MEMBER_S* Find(const char* name) const;
  WJ_GROUP_MEMBER_S* FindPeer(uint32_t peer) const;
  // After a member's peer came into step: its address is read anew and it moves
  // to its place. Returns 1 when it moved.
  uint32_t AdjustPos(WJ_GROUP_MEMBER_S* m, const WJ_ADDR_S& addr);
  // 1 when AdjustPos with this address would move the member.
  uint32_t NeedsMove(const WJ_GROUP_MEMBER_S* m, const WJ_ADDR_S& addr) const;
  // Makes a member found later to be the own peer's the self member.
  void MarkSelf(WJ_GROUP_MEMBER_S* m);

  // Fills n slots (at most 16) around m: the predecessors in slots 0 to n/2 - 1
  // (the nearest last), the successors from slot n/2 (the nearest first), the ring
  // wrapping at either end; members whose flags share a bit with mask take no
  // slot, and slots left over are null.
  void Window(const WJ_GROUP_MEMBER_S* m, uint32_t n, uint32_t mask, WJ_GROUP_MEMBER_S** slots) const;
  // 1 when `who` takes a slot of m's window of width n; this test walks as wide
  // as it is asked, beyond the 16 slots of a filled window.
  uint32_t IsNear(const WJ_GROUP_MEMBER_S* m, const WJ_GROUP_MEMBER_S* who, uint32_t n, uint32_t mask) const;
  // The near peers of the own member, nearest first, alternating sides:
  // *count in, the number written out; 0 when there is no own member or *count < 2.
  uint32_t GetNear(uint32_t* peers, uint32_t* count) const;

  WJ_GROUP_MEMBER_S* Self() const { return m_self; }
  uint32_t Count() const { return m_count; }  // members other than the own peer
  const std::vector<std::unique_ptr<WJ_GROUP_MEMBER_S>>& Members() const { return m_ring; }
  void Clear();

 private:
  size_t IndexOf(const WJ_GROUP_MEMBER_S* m) const;
  void Fill(const WJ_GROUP_MEMBER_S* m, uint32_t n, uint32_t mask, WJ_GROUP_MEMBER_S** slots) const;
  void Insert(std::unique_ptr<WJ_GROUP_MEMBER_S> m);

  std::vector<std::unique_ptr<WJ_GROUP_MEMBER_S>> m_ring;
  WJ_GROUP_MEMBER_S* m_self = nullptr;
  uint32_t m_count = 0;
};
