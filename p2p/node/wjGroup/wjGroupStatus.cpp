/*
 * Turns peer changes and notices about the group object into ring moves, messages and object
 * synchronisations. A peer that comes into step is placed before its objects are synchronised. For
 * one that leaves, the messages go out while it still stands in the ring, and it is deleted last.
 * Refused joins and masters are left as pending work.
 */
#include "p2p/node/wjGroup/wjGroupStatus.h"

#include "p2p/node/wjNode/wjNode.h"

using T = CWJGroupTable;

uint32_t CWJGroupStatus::PeerStatus(WjPeerId peer, uint32_t online, uint32_t deleted) {
  char name[128];
  IWJClassProc* proc = m_table.Proc();
  if (!proc || !proc->ObjGetName(peer.Raw(), name, sizeof name)) return 0;
  m_table.EachActive([&](GROUP_S& g) {
    WJ_GROUP_MEMBER_S* m = m_members.Search(g, name);
    if (!m) return;
    m->peer = peer.Raw();
    // The name is borrowed from m, so t must not be used after Delete.
    CHANGE_S t{peer, m->flags, m->name};
    if (online && !deleted) {
      AdjustPos(g, m);
      m_objects.SyncAll(g, &t, 1, 1, true);
      return;
    }
    bool remove = deleted || (g.flags & T::FLAG_OFFLINE);
    // A member holding more than the joined status, say 1 | 4 = 5, stays listed without
    // FLAG_OFFLINE and just loses its peer handle.
    bool goes = m->status == T::STATUS_JOINED || (g.flags & T::FLAG_OFFLINE);
    if (remove && goes) {
      m_send.UpdateAll(g, m, 0);
      m_send.ModifyAll(g, m, 0);
    }
    // Only forgotten here: the peer is gone or out of step, a message would not reach it.
    m_objects.SyncOne(g, g.object, &t, 1, 0, 0);
    for (WjObjHandle object : m_objects.Attached(g)) m_objects.SyncOne(g, object, &t, 1, 0, 0);
    if (remove) {
      if (goes) m_members.Delete(g, m);
      else m->peer = 0;
    }
  });
  return 1;
}

uint32_t CWJGroupStatus::AdjustPos(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  WjPeerId self = m_table.Self();
  if (!self.IsNone() && m->peer == self.Raw()) g.ring.MarkSelf(m);
  WJ_ADDR_S addr = m->addr;
  m_table.Proc()->PeerGetAddr(m->peer, &addr);
  if (!g.ring.NeedsMove(m, addr)) {
    m->addr = addr;
    return 0;
  }
  // In ring mode its old neighbours are told it went and its new ones that it came.
  if (g.flags & T::FLAG_RING) m_send.UpdateAll(g, m, 0);
  // Must stand between the two calls, since UpdateAll reads the neighbours from the ring as it is.
  g.ring.AdjustPos(m, addr);
  if (g.flags & T::FLAG_RING) m_send.UpdateAll(g, m, 1);
  return 1;
}

void CWJGroupStatus::Notify(uint32_t instance, uint32_t code, WjPeerId peer, uint32_t param1) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return;
  if (code == WJ_NOTIFY_DELETE) {
    if (!g->host.IsNone()) m_send.RefRequest(*g, 0);
    return;
  }
  if (code != WJ_NOTIFY_SYNC || !param1) return;
  // The group object came into step with that peer.
  const bool host = g->flags & T::FLAG_HOST;
  if (!host && !g->host.IsNone() && g->host == peer && !m_send.RefRequest(*g, 1)) m_work.SetPending(*g, T::PEND_JOIN);
  if (g->flags & T::FLAG_MODIFY) {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(*g, peer);
    if (m && (m->status & T::STATUS_MODIFY)) m_send.ModifyAll(*g, m, 1);
  }
  // Without a host, the master goes to whichever member's peer came into step.
  if (!host && (g->state & T::STATE_MASTER_HERE) && !g->master.IsNone() && (g->host.IsNone() || peer == g->host)) {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(*g, peer);
    if (m && !m_send.Master(*g, m)) m_work.Owe(*g, m, T::PEND_MASTER);
  }
}
