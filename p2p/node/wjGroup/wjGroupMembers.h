// A group's members as a table: found by name (through the name index with
// FLAG_INDEX) or by peer, added with the peer object the node knows for the name,
// dropped with the work owed to and about them; and what the node asks of them
// (all peers, the near peers, the master). Every call runs under the node lock.
#pragma once

#include <cstdint>

#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/transport/wjHandle.h"

class CWJGroupMembers {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;

  CWJGroupMembers(CWJGroupTable& table, CWJGroupWork& work) : m_table(table), m_work(work) {}
  CWJGroupMembers(const CWJGroupMembers&) = delete;
  CWJGroupMembers& operator=(const CWJGroupMembers&) = delete;

  WJ_GROUP_MEMBER_S* Search(GROUP_S& g, const char* name);
  WJ_GROUP_MEMBER_S* ByPeer(GROUP_S& g, WjPeerId peer) { return g.ring.FindPeer(peer.Raw()); }
  // Adds a member, or updates the one of that name with the peer the node knows for it
  // now; null when the ring is full or the name too long.
  WJ_GROUP_MEMBER_S* Add(GROUP_S& g, const char* name, WjPeerId peer, uint32_t flags, uint32_t status);
  void Delete(GROUP_S& g, WJ_GROUP_MEMBER_S* m);
  // Every member of the group, with the work owed.
  void Clean(GROUP_S& g);
  // Every member of every entry of the table.
  void CleanAll();
  // The own peer's member, marked as such once it is found by its peer.
  WJ_GROUP_MEMBER_S* FindSelf(GROUP_S& g);
  // The peer object of a name; with `create` one is made for a name the node does not know.
  WjPeerId PeerOf(const char* name, bool create);

  // The node's questions (IWJClassGroup).
  uint32_t GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count);
  uint32_t GetNear(uint32_t instance, uint32_t* peers, uint32_t* count);
  uint32_t IsNear(uint32_t instance, WjPeerId peer, uint32_t count);
  WjPeerId GetMaster(uint32_t instance);

 private:
  static uint32_t Bucket(const char* name);
  bool Indexed(const GROUP_S& g) const {
    return (g.flags & CWJGroupTable::FLAG_INDEX) && g.index.size() == CWJGroupTable::NAME_BUCKETS;
  }

  CWJGroupTable& m_table;
  CWJGroupWork& m_work;
};
