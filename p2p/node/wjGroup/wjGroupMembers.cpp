/*
 * Keeps a group's ring, its optional name index and its owed work in step: Add enters a member in
 * ring and index, and Delete and Clean take it out of all three. A member may be stored with peer
 * 0, so later calls look its name up again.
 */
#include "p2p/node/wjGroup/wjGroupMembers.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjAddr.h"

using T = CWJGroupTable;

uint32_t CWJGroupMembers::Bucket(const char* name) { return CWJNode::NameHash(name) % T::NAME_BUCKETS; }

WJ_GROUP_MEMBER_S* CWJGroupMembers::Search(GROUP_S& g, const char* name) {
  if (!name) return nullptr;
  if (!Indexed(g)) return g.ring.Find(name);
  for (WJ_GROUP_MEMBER_S* m : g.index[Bucket(name)])
    if (std::strcmp(m->name, name) == 0) return m;
  return nullptr;
}

WjPeerId CWJGroupMembers::PeerOf(const char* name, bool create) {
  IWJClassProc* proc = m_table.Proc();
  uint32_t peer = proc->ObjGetID(name);
  if (!peer && create) peer = proc->ObjAdd(name, 0, 0, 0x10000, nullptr);
  return WjPeerId::FromRaw(peer);
}

WJ_GROUP_MEMBER_S* CWJGroupMembers::Add(GROUP_S& g, const char* name, WjPeerId peer, uint32_t flags,
                                        uint32_t status) {
  IWJClassProc* proc = m_table.Proc();
  if (WJ_GROUP_MEMBER_S* m = Search(g, name)) {
    // The passed peer is ignored for a known name, and the lookup may store 0. Status bits
    // accumulate while flags are replaced: joined (1) then learned (2) gives 3.
    m->peer = proc->ObjGetID(name);
    m->status |= status;
    m->flags = flags;
    return m;
  }
  WjPeerId p = !peer.IsNone() ? peer : WjPeerId::FromRaw(proc->ObjGetID(name));
  WJ_ADDR_S addr{};
  if (!p.IsNone()) proc->PeerGetAddr(p.Raw(), &addr);
  WJ_GROUP_MEMBER_S* m = nullptr;
  try {
    m = g.ring.Add(name, p.Raw(), flags, addr, status, !p.IsNone() && p == m_table.Self());
    if (m && Indexed(g)) g.index[Bucket(name)].push_back(m);
  } catch (const std::bad_alloc&) {
    // The ring already holds the member when growing the bucket throws, so it is taken out again
    // to keep both in agreement.
    if (m) g.ring.Remove(name);
    return nullptr;
  }
  return m;
}

void CWJGroupMembers::Delete(GROUP_S& g, WJ_GROUP_MEMBER_S* m) {
  m_work.Forget(g, m);
  // Tests the index itself rather than FLAG_INDEX, so no pointer to the member stays behind
  // whatever the flag says.
  if (g.index.size() == T::NAME_BUCKETS) {
    auto& b = g.index[Bucket(m->name)];
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i] != m) continue;
      b.erase(b.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  g.ring.Remove(m->name);
}

void CWJGroupMembers::Clean(GROUP_S& g) {
  m_work.Clear(g);
  g.ring.Clear();
  // Buckets are emptied but not removed, so the index keeps the size Indexed requires.
  for (auto& b : g.index) b.clear();
}

void CWJGroupMembers::CleanAll() {
  for (uint32_t i = 0; i < m_table.Size(); ++i) Clean(*m_table.Slot(i));
}

WJ_GROUP_MEMBER_S* CWJGroupMembers::FindSelf(GROUP_S& g) {
  if (WJ_GROUP_MEMBER_S* s = g.ring.Self()) return s;
  WjPeerId self = m_table.Self();
  WJ_GROUP_MEMBER_S* m = !self.IsNone() ? g.ring.FindPeer(self.Raw()) : nullptr;
  // Add marks the own member only if its peer was known then; this catches up later.
  if (m) g.ring.MarkSelf(m);
  return m;
}

uint32_t CWJGroupMembers::GetPeer(uint32_t instance, uint32_t* peers, uint32_t* count) {
  if (!count) return 1;
  GROUP_S* g = m_table.Entry(instance);
  if (!g) {
    *count = 0;
    return 0;
  }
  // The size query counts the own member too: a group of five answers 5, though the filling call
  // then returns at most four.
  if (!peers) {
    *count = g->ring.Count();
    return 1;
  }
  uint32_t n = 0;
  for (const auto& m : g->ring.Members()) {
    if (n >= *count) break;
    if (m.get() == g->ring.Self()) continue;
    if (!m->peer) m->peer = m_table.Proc()->ObjGetID(m->name);
    // Also skips the own peer when its member is not yet marked as self.
    if (!m->peer || m->peer == m_table.Self().Raw()) continue;
    peers[n++] = m->peer;
  }
  *count = n;
  return 1;
}

uint32_t CWJGroupMembers::GetNear(uint32_t instance, uint32_t* peers, uint32_t* count) {
  GROUP_S* g = m_table.Entry(instance);
  if (!count) return 0;
  if (!g || !peers || !FindSelf(*g)) {
    *count = 0;
    return 0;
  }
  return g->ring.GetNear(peers, count);
}

uint32_t CWJGroupMembers::IsNear(uint32_t instance, WjPeerId peer, uint32_t count) {
  GROUP_S* g = m_table.Entry(instance);
  WJ_GROUP_MEMBER_S* self = g ? FindSelf(*g) : nullptr;
  if (!self || peer.IsNone() || peer == m_table.Self()) return 0;
  return g->ring.IsNear(self, ByPeer(*g, peer), count, 0);
}

WjPeerId CWJGroupMembers::GetMaster(uint32_t instance) {
  GROUP_S* g = m_table.Entry(instance);
  return g ? g->master : WjPeerId();
}
