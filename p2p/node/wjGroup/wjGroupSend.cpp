/*
 * Packs a group's messages into the shared out buffer and hands them to the node's multicast
 * calls. A single message goes out in a unit of its own; messages for many receivers share one
 * unit and are sent receiver by receiver. In ring mode the near windows and the member flags pick
 * who is told. What the node does not take now is reported as 0 or recorded with m_work, and Retry
 * later builds it again from the group's present state.
 */
#include "p2p/node/wjGroup/wjGroupSend.h"

#include <cstddef>
#include <vector>

#include "p2p/node/wjGroup/wjGroupMsg.h"

using T = CWJGroupTable;

// Opens a unit on one peer. One then sends with receiver 0, whereas a batch names each receiver in
// its own MCastSend.
WjMcastHandle CWJGroupSend::Unit(GROUP_S& g, uint32_t code, WjPeerId peer) {
  uint32_t first = peer.Raw();
  return WjMcastHandle::FromRaw(m_table.Proc()->MCastAlloc(g.object.Raw(), code, 0, &first, 1, 0, 3, 0));
}

void CWJGroupSend::Free(WjMcastHandle unit) {
  if (!unit.IsNone()) m_table.Proc()->MCastFree(unit.Raw());
}

// Returns 0 to ask for a retry: the peer is not known, nothing was packed, no unit was given, or
// the send returned a positive result. A negative result is final and counts as 1, like success.
uint32_t CWJGroupSend::One(GROUP_S& g, uint32_t code, WjPeerId peer, const uint8_t* data, uint32_t size) {
  // A member whose peer the node does not know yet waits for it.
  if (peer.IsNone() || !size) return 0;
  WjMcastHandle unit = Unit(g, code, peer);
  if (unit.IsNone()) return 0;
  int32_t r = m_table.Proc()->MCastSend(unit.Raw(), 0, data, size, 0, 0);
  if (r == 0) return 1;  // the node frees the unit once the peer acknowledged or after 3 s
  Free(unit);
  return r < 0 ? 1 : 0;
}

uint32_t CWJGroupSend::RefRequest(GROUP_S& g, uint32_t action) {
  if (g.host.IsNone()) return 1;
  m_table.Debug(g, "CWJClassGroup::SendRefRequest, uPrivID=%u", m_table.IndexOf(g));
  uint32_t n = wjGroupPackRefRequest(m_buffers.Out(), CWJGroupBuffers::SIZE, action);
  return One(g, WJ_GROUP_REF_REQUEST, g.host, m_buffers.Out(), n);
}

// What m is sent: outside ring mode, or for a MEMBER_ALL member, everyone not hidden; otherwise
// its near window, announced members and itself.
uint32_t CWJGroupSend::RefReply(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  if (!(g.flags & T::FLAG_HOST)) return 1;
  m_table.Debug(g, "CWJClassGroup::SendRefReply, uPrivID=%u", m_table.IndexOf(g));
  if (m->flags & T::MEMBER_MUTE) return 1;
  std::vector<WJ_GROUP_MEMBER_S*> listed;
  if (!(g.flags & T::FLAG_RING) || (m->flags & T::MEMBER_ALL)) {
    for (const auto& x : g.ring.Members())
      if (!(x->flags & T::MEMBER_HIDDEN)) listed.push_back(x.get());
  } else {
    WJ_GROUP_MEMBER_S* slots[CWJGroupRing::MAX_WINDOW];
    uint32_t n = WindowWidth(g);
    // The mask keeps announced members out of the window because the next loop adds them; without
    // it they would be listed twice.
    g.ring.Window(m, n, T::MEMBER_ANNOUNCED | T::MEMBER_HIDDEN, slots);
    for (uint32_t i = 0; i < n; ++i)
      if (slots[i]) listed.push_back(slots[i]);
    for (const auto& x : g.ring.Members()) {
      // The limit applies before m is added: 16 window members leave room for 16 announced ones,
      // and m makes 33.
      if (listed.size() >= 32) break;
      if (x.get() != m && (x->flags & T::MEMBER_ANNOUNCED) && !(x->flags & T::MEMBER_HIDDEN))
        listed.push_back(x.get());
    }
    listed.push_back(m);
  }
  uint8_t* out = m_buffers.Out();
  uint32_t len = wjGroupReplyBegin(out, CWJGroupBuffers::SIZE);
  for (WJ_GROUP_MEMBER_S* x : listed) {
    uint32_t next = wjGroupReplyAdd(out, CWJGroupBuffers::SIZE, len, x->flags, x->name);
    if (!next) break;  // the list ends with the last entry that fits
    len = next;
  }
  return One(g, WJ_GROUP_REF_REPLY, WjPeerId::FromRaw(m->peer), out, len);
}

uint32_t CWJGroupSend::Master(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  uint32_t n = wjGroupPackMaster(m_buffers.Out(), CWJGroupBuffers::SIZE, g.masterName.c_str());
  return One(g, WJ_GROUP_MASTER, WjPeerId::FromRaw(m->peer), m_buffers.Out(), n);
}

void CWJGroupSend::MasterToAll(GROUP_S& g) {
  for (const auto& m : g.ring.Members())
    if (m.get() != g.ring.Self() && !Master(g, m.get())) m_work.Owe(g, m.get(), T::PEND_MASTER);
}

void CWJGroupSend::MasterAll(GROUP_S& g, WjPeerId except) {
  uint32_t first = except.Raw();
  // The unit needs some peer to open on: the last known one other than `except`, or `except`
  // itself when there is none.
  for (const auto& m : g.ring.Members())
    if (m->peer && m->peer != except.Raw()) first = m->peer;
  WjMcastHandle unit = Unit(g, WJ_GROUP_MASTER, WjPeerId::FromRaw(first));
  uint8_t* out = m_buffers.Out();
  uint32_t n = wjGroupPackMaster(out, CWJGroupBuffers::SIZE, g.masterName.c_str());
  for (const auto& m : g.ring.Members()) {
    // The test for a peer of 0 keeps an unknown member from being taken for an empty `except`; it
    // goes on and is owed the master.
    if (m.get() == g.ring.Self() || (m->peer && m->peer == except.Raw())) continue;
    int32_t r = !unit.IsNone() && m->peer ? m_table.Proc()->MCastSend(unit.Raw(), 0, out, n, m->peer, 0) : 1;
    if (r != 0 && r != -1) m_work.Owe(g, m.get(), T::PEND_MASTER);
  }
  Free(unit);
}

// Retry sends owed updates through here too, so a pair that no longer qualifies returns 1 and its
// entry can be settled.
uint32_t CWJGroupSend::Update(GROUP_S& g, WJ_GROUP_MEMBER_S* to, WJ_GROUP_MEMBER_S* about, uint32_t action) {
  if (!(g.flags & (T::FLAG_HOST | T::FLAG_MODIFY)) || (to->flags & T::MEMBER_MUTE) ||
      (about->flags & T::MEMBER_HIDDEN))
    return 1;
  // The window tests apply between ordinary members only: a member told about
  // everyone, or one announced to everyone, was sent this update past the window.
  if ((g.flags & T::FLAG_RING) && !(to->flags & T::MEMBER_ALL) && !(about->flags & T::MEMBER_ANNOUNCED)) {
    // Both windows must agree, each with its own mask. With nearCount 4 in a large ring, a member
    // three places on takes neither of the two successor slots, and the update is dropped.
    if (!g.ring.IsNear(to, about, g.nearCount, T::MEMBER_ANNOUNCED | T::MEMBER_HIDDEN)) return 1;
    if (!g.ring.IsNear(about, to, g.nearCount, T::MEMBER_ALL | T::MEMBER_MUTE)) return 1;
  }
  uint32_t n = wjGroupPackRefUpdate(m_buffers.Out(), CWJGroupBuffers::SIZE, action, about->flags, about->name);
  return One(g, WJ_GROUP_REF_UPDATE, WjPeerId::FromRaw(to->peer), m_buffers.Out(), n);
}

void CWJGroupSend::Batch(GROUP_S& g, WjMcastHandle unit, WJ_GROUP_MEMBER_S* to, WJ_GROUP_MEMBER_S* about,
                         uint32_t action) {
  uint8_t* out = m_buffers.Out();
  uint32_t n = wjGroupPackRefUpdate(out, CWJGroupBuffers::SIZE, action, about->flags, about->name);
  if (!n) return;
  // Without a unit, or towards a peer not known yet, the update waits like one that found the queue full.
  int32_t r = !unit.IsNone() && to->peer ? m_table.Proc()->MCastSend(unit.Raw(), 0, out, n, to->peer, 0) : 1;
  // Owed under the subject's peer handle, not its pointer, so the subject may have left the ring
  // by the time of the retry.
  if (r != 0 && r != -1) m_work.OweUpdate(g, to, action ? T::PEND_ADD : T::PEND_REMOVE, WjPeerId::FromRaw(about->peer));
}

void CWJGroupSend::UpdateAll(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t action) {
  if (!(g.flags & (T::FLAG_HOST | T::FLAG_MODIFY)) || (m->flags & T::MEMBER_HIDDEN)) return;
  WjMcastHandle unit = Unit(g, WJ_GROUP_REF_UPDATE, WjPeerId::FromRaw(m->peer));
  if (!(g.flags & T::FLAG_RING) || (m->flags & T::MEMBER_ANNOUNCED)) {
    for (const auto& x : g.ring.Members())
      if (x.get() != m && !(x->flags & T::MEMBER_MUTE)) Batch(g, unit, x.get(), m, action);
  } else {
    const uint32_t n = WindowWidth(g), half = n / 2;
    WJ_GROUP_MEMBER_S* slots[CWJGroupRing::MAX_WINDOW];
    g.ring.Window(m, n, T::MEMBER_ALL | T::MEMBER_ANNOUNCED | T::MEMBER_MUTE | T::MEMBER_HIDDEN, slots);
    // With n = 4 and the ring a b m c d the slots are a b c d, and a pairs with c, b with d.
    // Without m, a's successors are b and c; with m they are b and m, so c drops out.
    for (uint32_t i = 0; i < n; ++i) {
      WJ_GROUP_MEMBER_S* x = slots[i];
      if (!x) continue;
      // The member across m from x: it slides into or out of x's window as m comes or goes.
      WJ_GROUP_MEMBER_S* y = i < half ? (i + half < n ? slots[i + half] : nullptr) : slots[i - half];
      // Tested with m in the ring, so UpdateAll must run after m is inserted and before it is
      // removed. In a small ring y can still be near x from the other side, and then x keeps it.
      bool yOutside = y && !g.ring.IsNear(x, y, n, 0);
      if (action) {
        // In both cases the removal goes out before the addition, so x, taking them in order, does
        // not hold more neighbours than its window in between.
        if (yOutside) Batch(g, unit, x, y, 0);
        Batch(g, unit, x, m, 1);
      } else {
        Batch(g, unit, x, m, 0);
        if (yOutside) Batch(g, unit, x, y, 1);
      }
    }
    for (const auto& x : g.ring.Members())
      if (x.get() != m && (x->flags & T::MEMBER_ALL)) Batch(g, unit, x.get(), m, action);
  }
  Free(unit);
}

void CWJGroupSend::ModifyAll(GROUP_S& g, WJ_GROUP_MEMBER_S* m, uint32_t action) {
  if (!(g.flags & (T::FLAG_HOST | T::FLAG_MODIFY)) || (m->flags & T::MEMBER_MUTE)) return;
  WjMcastHandle unit = Unit(g, WJ_GROUP_REF_UPDATE, WjPeerId::FromRaw(m->peer));
  if ((g.flags & T::FLAG_RING) && !(m->flags & T::MEMBER_ALL)) {
    const uint32_t n = WindowWidth(g);
    WJ_GROUP_MEMBER_S* slots[CWJGroupRing::MAX_WINDOW];
    g.ring.Window(m, n, T::MEMBER_ANNOUNCED | T::MEMBER_HIDDEN, slots);
    for (uint32_t i = 0; i < n; ++i)
      if (slots[i]) Batch(g, unit, m, slots[i], action);
    for (const auto& x : g.ring.Members())
      if ((x->flags & T::MEMBER_ANNOUNCED) && !(x->flags & T::MEMBER_HIDDEN)) Batch(g, unit, m, x.get(), action);
  } else {
    for (const auto& x : g.ring.Members())
      if (!(x->flags & T::MEMBER_HIDDEN)) Batch(g, unit, m, x.get(), action);
  }
  Free(unit);
}

void CWJGroupSend::Retry(GROUP_S& g) {
  if ((g.pending & T::PEND_JOIN) && RefRequest(g, 1)) g.pending &= ~static_cast<uint32_t>(T::PEND_JOIN);
  if (g.pending & T::PEND_MEMBER_BITS) {
    // Sends here never add or remove members, so the list holds still.
    for (size_t i = 0; i < g.pendingMembers.size();) {
      WJ_GROUP_MEMBER_S* m = g.pendingMembers[i];
      for (uint32_t bit : {static_cast<uint32_t>(T::PEND_ADD), static_cast<uint32_t>(T::PEND_REMOVE)}) {
        if (!(m->pending & bit)) continue;
        for (size_t k = 0; k < m->updates.items.size(); ++k) {
          WJ_GROUP_WORK_S& e = m->updates.items[k];
          if (!e.key || !(e.bits & bit)) continue;
          // The subject is looked up anew, so the update carries its present flags and name. The
          // entry is settled when Update returns 1; a refused one keeps its bit for the next
          // round.
          WJ_GROUP_MEMBER_S* about = g.ring.FindPeer(e.key);
          if (about && Update(g, m, about, bit == T::PEND_ADD ? 1 : 0) &&
              !CWJGroupWork::Settle(m, m->updates, k, bit, T::PEND_ADD))
            break;
        }
      }
      for (uint32_t bit : {static_cast<uint32_t>(T::PEND_SYNC_ON), static_cast<uint32_t>(T::PEND_SYNC_OFF)}) {
        if (!(m->pending & bit)) continue;
        for (size_t k = 0; k < m->syncs.items.size(); ++k) {
          WJ_GROUP_WORK_S& e = m->syncs.items[k];
          if (!e.key || !(e.bits & bit)) continue;
          if (m->peer && m_table.Proc()->ObjSync(e.key, m->peer, bit == T::PEND_SYNC_ON ? 1 : 0) &&
              !CWJGroupWork::Settle(m, m->syncs, k, bit, T::PEND_SYNC_ON))
            break;
        }
      }
      if ((m->pending & T::PEND_MASTER) && Master(g, m)) m->pending &= ~static_cast<uint32_t>(T::PEND_MASTER);
      if ((m->pending & T::PEND_REPLY) && RefReply(g, m)) m->pending &= ~static_cast<uint32_t>(T::PEND_REPLY);
      // Erasing moves the next member to index i, so i advances just when m stays.
      if (!m->pending) g.pendingMembers.erase(g.pendingMembers.begin() + static_cast<std::ptrdiff_t>(i));
      else ++i;
    }
  }
  m_work.Recompute(g);
}

void CWJGroupSend::RetryAll() {
  m_work.EachPending([this](GROUP_S& g) { Retry(g); });
}

uint32_t CWJGroupSend::Acked(uint32_t instance, uint32_t kind, WjPeerId peer) {
  if (peer.IsNone()) return 1;
  if (kind != 0) return 0;
  if (GROUP_S* g = m_table.Entry(instance)) {
    // The retry covers the whole group, not just the peer that acknowledged.
    if (m_work.Listed(*g)) Retry(*g);
  }
  return 0;
}
