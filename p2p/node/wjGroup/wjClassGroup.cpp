#include "p2p/node/wjGroup/wjClassGroup.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjBytes.h"

CWJClassGroup::~CWJClassGroup() { OnClean(); }

void CWJClassGroup::Delete() { delete this; }

// ---------------------------------------------------------------- lifecycle

uint32_t CWJClassGroup::OnInitialize(void*, IWJClassProc* proc, uint32_t size, uint32_t flag) {
  OnClean();
  if (!m_table.Init(proc, size, flag) || !m_req.Init()) {
    OnClean();
    return 0;
  }
  proc->ClassSetTimer(1, 1);
  return 1;
}

void CWJClassGroup::OnClean() {
  m_members.CleanAll();
  m_table.Clean();
  m_work.Reset();
  m_buffers.Free();
  m_recv.Clean();
  m_req.Clean();
}

const CWJGroupRing* CWJClassGroup::Ring(uint32_t instance) const {
  const GROUP_S* g = m_table.Entry(instance);
  return g ? &g->ring : nullptr;
}

uint32_t CWJClassGroup::NearCount(uint32_t instance) const {
  const GROUP_S* g = m_table.Entry(instance);
  return g ? g->nearCount : 0;
}

uint32_t CWJClassGroup::Pending(uint32_t instance) const {
  const GROUP_S* g = m_table.Entry(instance);
  return g ? g->pending : 0;
}

uint32_t CWJClassGroup::OnAdd(uint32_t object, uint32_t group, uint32_t flag, uint32_t* instance) {
  if (!m_table.HasFree() || !instance || !m_buffers.Make()) return 0;
  GROUP_S* g = m_table.Take(WjObjHandle::FromRaw(object), WjPeerId::FromRaw(group), flag);
  if (!g) return 0;
  *instance = m_table.IndexOf(*g);
  return 1;
}

void CWJClassGroup::OnDelete(uint32_t instance) {
  GROUP_S* g = m_table.Slot(instance);
  if (!g) return;
  m_objects.DetachAll(*g);
  m_members.Clean(*g);
  m_table.Give(*g);
}

// ---------------------------------------------------------------- requests

uint32_t CWJClassGroup::OnRequest(uint32_t instance, uint32_t method, const void* data, uint32_t size, uint32_t) {
  return m_req.Request(instance, method, data, size);
}

uint32_t CWJClassGroup::OnExtReply(uint32_t instance, uint32_t error, const void*, uint32_t, uint32_t handle) {
  return m_req.ExtReply(instance, error, handle);
}

// ---------------------------------------------------------------- node services

uint32_t CWJClassGroup::AttachObj(uint32_t instance, tagWJ_NODE_S* link) {
  return m_objects.AttachObj(instance, link);
}

uint32_t CWJClassGroup::DetachObj(uint32_t instance, tagWJ_NODE_S* link) {
  return m_objects.DetachObj(instance, link);
}

uint32_t CWJClassGroup::GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) {
  return m_members.GetPeer(instance, peers, count);
}

uint32_t CWJClassGroup::GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) {
  return m_members.GetNear(instance, peers, count);
}

uint32_t CWJClassGroup::IsNear(uint32_t instance, uint32_t peer, uint32_t count) {
  return m_members.IsNear(instance, WjPeerId::FromRaw(peer), count);
}

uint32_t CWJClassGroup::GetMaster(uint32_t instance) {
  return m_members.GetMaster(instance).Raw();
}

uint32_t CWJClassGroup::HelperPeerStatus(uint32_t peer, uint32_t online, uint32_t deleted) {
  char name[128];
  if (!Proc() || !Proc()->ObjGetName(peer, name, sizeof name)) return 0;
  m_table.EachActive([&](GROUP_S& g) {
    WJ_GROUP_MEMBER_S* m = m_members.Search(g, name);
    if (!m) return;
    m->peer = peer;
    CHANGE_S t{WjPeerId::FromRaw(peer), m->flags, m->name};
    if (online && !deleted) {
      MemberAdjustPos(g, m);
      m_objects.SyncAll(g, &t, 1, 1, true);
      return;
    }
    bool remove = deleted || (g.flags & FLAG_OFFLINE);
    bool goes = m->status == STATUS_JOINED || (g.flags & FLAG_OFFLINE);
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

// ---------------------------------------------------------------- members

uint32_t CWJClassGroup::MemberAdjustPos(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  if (m_table.Self().Raw() && m->peer == m_table.Self().Raw()) g.ring.MarkSelf(m);
  WJ_ADDR_S addr = m->addr;
  Proc()->PeerGetAddr(m->peer, &addr);
  if (!g.ring.NeedsMove(m, addr)) {
    m->addr = addr;
    return 0;
  }
  // In ring mode its old neighbours are told it went and its new ones that it came.
  if (g.flags & FLAG_RING) m_send.UpdateAll(g, m, 0);
  g.ring.AdjustPos(m, addr);
  if (g.flags & FLAG_RING) m_send.UpdateAll(g, m, 1);
  return 1;
}

// ---------------------------------------------------------------- pending work

void CWJClassGroup::OnTimer(uint32_t) { m_send.RetryAll(); }

uint32_t CWJClassGroup::OnSend(uint32_t instance, uint32_t kind, const WJ_MCAST_RES_S*, uint32_t,
                               uint32_t peer) {
  return m_send.Acked(instance, kind, WjPeerId::FromRaw(peer));
}

// ---------------------------------------------------------------- senders

// ---------------------------------------------------------------- receivers

uint32_t CWJClassGroup::OnReceive(uint32_t instance, uint32_t priority, uint32_t, uint32_t, uint32_t peer) {
  return m_recv.Receive(instance, priority, WjPeerId::FromRaw(peer));
}

// ---------------------------------------------------------------- objects and reports

// ---------------------------------------------------------------- node thread

uint32_t CWJClassGroup::OnDisp(uint32_t instance, uint32_t mask) {
  return m_objects.Disp(instance, mask);
}

void CWJClassGroup::OnNotify(uint32_t instance, uint32_t code, uint32_t p0, uint32_t p1) {
  GROUP_S* g = m_table.Entry(instance);
  if (!g) return;
  if (code == WJ_NOTIFY_DELETE) {
    if (g->host.Raw()) m_send.RefRequest(*g, 0);
    return;
  }
  if (code != WJ_NOTIFY_SYNC || !p1) return;
  // The group object came into step with peer p0.
  if (!(g->flags & FLAG_HOST) && g->host.Raw() && g->host.Raw() == p0 && !m_send.RefRequest(*g, 1)) m_work.SetPending(*g, PEND_JOIN);
  if ((g->flags & FLAG_MODIFY)) {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(*g, WjPeerId::FromRaw(p0));
    if (m && (m->status & STATUS_MODIFY)) m_send.ModifyAll(*g, m, 1);
  }
  if (!(g->flags & FLAG_HOST) && (g->state & STATE_MASTER_HERE) && g->master.Raw() && (!g->host.Raw() || p0 == g->host.Raw())) {
    WJ_GROUP_MEMBER_S* m = m_members.ByPeer(*g, WjPeerId::FromRaw(p0));
    if (m && !m_send.Master(*g, m)) m_work.Owe(*g, m, PEND_MASTER);
  }
}
