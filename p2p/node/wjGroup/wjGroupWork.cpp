/*
 * Books each debt at three levels: a bit in a worklist entry, the same bit in the member's pending
 * word, and again in the group's, whose link puts the group on m_pending. OweUpdate and OweSync
 * fill the worklist first and then let List raise the upper two levels. Settle and Drop lower only
 * the entry and the member, so the group's word stays as it was until Recompute derives it again
 * from the listed members.
 */
#include "p2p/node/wjGroup/wjGroupWork.h"

#include <new>

using T = CWJGroupTable;

void CWJGroupWork::SetPending(GROUP_S& g, uint32_t bits) {
  g.pending |= bits;
  if (!g.pendLink.list) wjListAppend(m_pending, &g.pendLink);
}

bool CWJGroupWork::Add(WJ_GROUP_WORKLIST_S& l, uint32_t key, uint32_t bit, uint32_t low) {
  // Key 0 marks a free slot, so it can never be stored as a key.
  if (!key) return false;
  uint32_t which = bit == low ? 0 : 1;
  WJ_GROUP_WORK_S* free = nullptr;
  for (auto& e : l.items) {
    if (e.key == key) {
      // count holds the number of entries carrying each bit; a bit owed twice must not be counted
      // twice, or Settle would never bring the count to zero.
      if (!(e.bits & bit)) {
        e.bits |= bit;
        ++l.count[which];
      }
      return true;
    }
    if (!e.key && !free) free = &e;
  }
  if (!free) {
    try {
      l.items.resize(l.items.size() + 32, WJ_GROUP_WORK_S{0, 0});
    } catch (const std::bad_alloc&) {
      return false;
    }
    // The first of the 32 new slots: growing from 32 to 64 entries gives index 32.
    free = &l.items[l.items.size() - 32];
  }
  free->key = key;
  free->bits = bit;
  ++l.used;
  ++l.count[which];
  return true;
}

bool CWJGroupWork::Settle(WJ_GROUP_MEMBER_S* m, WJ_GROUP_WORKLIST_S& l, size_t k, uint32_t bits, uint32_t low) {
  WJ_GROUP_WORK_S& e = l.items[k];
  for (uint32_t which = 0; which < 2; ++which) {
    uint32_t bit = low << which;
    if (!(bits & bit) || !(e.bits & bit)) continue;
    e.bits &= ~bit;
    if (!--l.count[which]) m->pending &= ~bit;
  }
  if (e.key && !e.bits) {
    e.key = 0;
    --l.used;
  }
  if (l.used) return true;
  // Swapping with an empty vector gives the storage back, which clear() need not do. The reference
  // e and the index k are void from here, so a caller walking the list must stop on false.
  std::vector<WJ_GROUP_WORK_S>().swap(l.items);
  l.count[0] = l.count[1] = 0;
  m->pending &= ~(low | (low << 1));
  return false;
}

void CWJGroupWork::Drop(WJ_GROUP_MEMBER_S* m, WJ_GROUP_WORKLIST_S& l, uint32_t key, uint32_t low) {
  for (size_t k = 0; key && k < l.items.size(); ++k) {
    if (l.items[k].key != key) continue;
    Settle(m, l, k, low | (low << 1), low);
    return;
  }
}

void CWJGroupWork::OweUpdate(GROUP_S& g, WJ_GROUP_MEMBER_S* to, uint32_t bit, WjPeerId about) {
  if (Add(to->updates, about.Raw(), bit, T::PEND_ADD)) List(g, to, bit);
}

void CWJGroupWork::OweSync(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t bit, WjObjHandle object) {
  if (Add(m->syncs, object.Raw(), bit, T::PEND_SYNC_ON)) List(g, m, bit);
}

void CWJGroupWork::Owe(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t bit) { List(g, m, bit); }

void CWJGroupWork::List(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t bit) {
  m->pending |= bit;
  bool listed = false;
  for (WJ_GROUP_MEMBER_S* x : g.pendingMembers) listed |= x == m;
  if (!listed) {
    try {
      g.pendingMembers.push_back(m);
    } catch (const std::bad_alloc&) {
      m->pending &= ~bit;
      return;
    }
  }
  SetPending(g, bit);
}

void CWJGroupWork::Recompute(GROUP_S& g) {
  // The join request is the group's own debt and is kept; the other bits come from the members.
  uint32_t bits = g.pending & T::PEND_JOIN;
  for (WJ_GROUP_MEMBER_S* m : g.pendingMembers) bits |= m->pending;
  g.pending = bits;
  if (!bits) wjListRemove(&g.pendLink);
  else SetPending(g, 0);
}

void CWJGroupWork::Forget(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  uint32_t peer = m->peer;
  for (size_t i = 0; i < g.pendingMembers.size(); ++i) {
    if (g.pendingMembers[i] != m) continue;
    Unlist(g, i);
    break;
  }
  if (peer) {
    for (WJ_GROUP_MEMBER_S* x : g.pendingMembers) Drop(x, x->updates, peer, T::PEND_ADD);
    // Backwards, because Unlist erases and moves the later members down.
    for (size_t i = g.pendingMembers.size(); i-- > 0;)
      if (!g.pendingMembers[i]->pending) Unlist(g, i);
  }
  Recompute(g);
}

void CWJGroupWork::DropSyncs(GROUP_S& g, WjObjHandle object) {
  for (size_t i = g.pendingMembers.size(); i-- > 0;) {
    WJ_GROUP_MEMBER_S* m = g.pendingMembers[i];
    Drop(m, m->syncs, object.Raw(), T::PEND_SYNC_ON);
    if (!m->pending) Unlist(g, i);
  }
  Recompute(g);
}

void CWJGroupWork::Clear(GROUP_S& g) {
  g.pendingMembers.clear();
  g.pending = 0;
  wjListRemove(&g.pendLink);
}
