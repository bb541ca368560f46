// The work a group still owes: its join request, and per member the updates, the
// object synchronisations, the master announcement and the member list that found
// a queue full. This part keeps the books and the list of groups with work waiting;
// the senders (wjGroupSend) pay the debts off. Every call runs under the node lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/transport/wjHandle.h"

class CWJGroupWork {
 public:
  using GROUP_S = CWJGroupTable::GROUP_S;

  CWJGroupWork() = default;
  CWJGroupWork(const CWJGroupWork&) = delete;
  CWJGroupWork& operator=(const CWJGroupWork&) = delete;

  // The list goes with the table's entries.
  void Reset() { wjListInit(m_pending); }
  // Marks bits of the group's own and lists it as having work.
  void SetPending(GROUP_S& g, uint32_t bits);
  // Owed to member `to`: an update (PEND_ADD or PEND_REMOVE) about the member of peer `about`.
  void OweUpdate(GROUP_S& g, WJ_GROUP_MEMBER_S* to, uint32_t bit, WjPeerId about);
  // Owed to member m: a synchronisation (PEND_SYNC_ON or PEND_SYNC_OFF) of `object`.
  void OweSync(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t bit, WjObjHandle object);
  // Owed to member m: the master (PEND_MASTER) or the member list (PEND_REPLY).
  void Owe(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t bit);
  // The group's bits anew from its members'; off the list when none is left.
  void Recompute(GROUP_S& g);
  // Member m goes: nothing is owed to it, and updates owed to others about its peer are void.
  void Forget(GROUP_S& g, WJ_GROUP_MEMBER_S* m);
  // Synchronisations still owed for an object would be retried for ever once it is gone.
  void DropSyncs(GROUP_S& g, WjObjHandle object);
  // Nothing is owed any more; the group is off the list.
  void Clear(GROUP_S& g);
  bool Listed(const GROUP_S& g) const { return g.pendLink.list != nullptr; }
  // Calls f on every group with work waiting; f may take its group off the list.
  template <typename F>
  void EachPending(F f) {
    for (tagWJ_NODE_S* n = m_pending.head; n;) {
      tagWJ_NODE_S* next = n->next;
      f(*wjListOwner<GROUP_S>(n, offsetof(GROUP_S, pendLink)));
      n = next;
    }
  }

  // Clears bits of entry k of a member's list (low: the list's lower bit); false when
  // that emptied the list, which is then freed.
  static bool Settle(WJ_GROUP_MEMBER_S* m, WJ_GROUP_WORKLIST_S& l, size_t k, uint32_t bits, uint32_t low);

 private:
  static bool Add(WJ_GROUP_WORKLIST_S& l, uint32_t key, uint32_t bit, uint32_t low);
  // Drops the entry of a key with both its bits.
  static void Drop(WJ_GROUP_MEMBER_S* m, WJ_GROUP_WORKLIST_S& l, uint32_t key, uint32_t low);
  void List(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t bit);
  void Unlist(GROUP_S& g, size_t i) {
    g.pendingMembers.erase(g.pendingMembers.begin() + static_cast<std::ptrdiff_t>(i));
  }

  tagWJ_NODE_LIST_S m_pending{nullptr, nullptr};
};
