/*
 * Holds a group's members in one vector sorted by address, and tells which of them lie nearest to
 * a given one when the two ends are joined into a circle. The walks in Fill depend on that order,
 * so a member's address must be changed through AdjustPos. Members are held by unique_ptr, so a
 * pointer handed out stays valid while others come, go or move. m_count leaves out m_self.
 */
#include "p2p/node/wjGroup/wjGroupRing.h"

#include <cstring>

size_t CWJGroupRing::IndexOf(const WJ_GROUP_MEMBER_S* m) const {
  for (size_t i = 0; i < m_ring.size(); ++i)
    if (m_ring[i].get() == m) return i;
  return m_ring.size();
}

WJ_GROUP_MEMBER_S* CWJGroupRing::Find(const char* name) const {
  for (const auto& m : m_ring)
    if (std::strcmp(m->name, name) == 0) return m.get();
  return nullptr;
}

WJ_GROUP_MEMBER_S* CWJGroupRing::FindPeer(uint32_t peer) const {
  // 0 stands for no peer, so it must not match a member that has none.
  if (!peer) return nullptr;
  for (const auto& m : m_ring)
    if (m->peer == peer) return m.get();
  return nullptr;
}

void CWJGroupRing::Insert(std::unique_ptr<WJ_GROUP_MEMBER_S> m) {
  // Before the first member whose address compares greater; equal addresses keep arrival order.
  size_t at = 0;
  while (at < m_ring.size() && wjAddrCompare(&m_ring[at]->addr, &m->addr) <= 0) ++at;
  m_ring.insert(m_ring.begin() + static_cast<std::ptrdiff_t>(at), std::move(m));
}

WJ_GROUP_MEMBER_S* CWJGroupRing::Add(const char* name, uint32_t peer, uint32_t flags, const WJ_ADDR_S& addr,
                                     uint32_t status, bool self) {
  if (!name || std::strlen(name) >= sizeof(WJ_GROUP_MEMBER_S::name)) return nullptr;
  if (WJ_GROUP_MEMBER_S* m = Find(name)) {
    // For a name already present, a peer of 0 keeps the known one, status bits add up and flags
    // are replaced; addr is not taken over, which is left to AdjustPos.
    if (peer) m->peer = peer;
    m->status |= status;
    m->flags = flags;
    return m;
  }
  // The limit counts the others only, so self gets in even when the ring is full.
  if (!self && m_count >= MAX_MEMBERS) return nullptr;
  std::unique_ptr<WJ_GROUP_MEMBER_S> m(new WJ_GROUP_MEMBER_S());
  std::memcpy(m->name, name, std::strlen(name) + 1);
  m->peer = peer;
  m->flags = flags;
  m->addr = addr;
  m->status = status;
  WJ_GROUP_MEMBER_S* raw = m.get();
  Insert(std::move(m));
  if (self) m_self = raw;
  else ++m_count;
  return raw;
}

bool CWJGroupRing::Remove(const char* name) {
  WJ_GROUP_MEMBER_S* m = Find(name);
  if (!m) return false;
  if (m == m_self) m_self = nullptr;
  else --m_count;
  m_ring.erase(m_ring.begin() + static_cast<std::ptrdiff_t>(IndexOf(m)));
  return true;
}

void CWJGroupRing::Clear() {
  m_ring.clear();
  m_self = nullptr;
  m_count = 0;
}

void CWJGroupRing::MarkSelf(WJ_GROUP_MEMBER_S* m) {
  if (!m || m == m_self || IndexOf(m) == m_ring.size()) return;
  if (m_self) ++m_count;  // the one it replaces counts as a member again
  m_self = m;
  --m_count;
}

// Looking at the two neighbours is enough in a sorted ring. An equal address counts as out of
// place: with 10, 20, 30, changing 20 to 25 gives 0 and to 30 gives 1.
uint32_t CWJGroupRing::NeedsMove(const WJ_GROUP_MEMBER_S* m, const WJ_ADDR_S& addr) const {
  size_t i = IndexOf(m);
  if (i == m_ring.size()) return 0;
  bool before = i > 0 && wjAddrCompare(&m_ring[i - 1]->addr, &addr) >= 0;
  bool after = i + 1 < m_ring.size() && wjAddrCompare(&m_ring[i + 1]->addr, &addr) <= 0;
  return before || after ? 1 : 0;
}

uint32_t CWJGroupRing::AdjustPos(WJ_GROUP_MEMBER_S* m, const WJ_ADDR_S& addr) {
  size_t i = IndexOf(m);
  if (i == m_ring.size()) return 0;
  bool moves = NeedsMove(m, addr) != 0;
  bool before = i > 0 && wjAddrCompare(&m_ring[i - 1]->addr, &addr) >= 0;
  m->addr = addr;
  if (!moves) return 0;
  std::unique_ptr<WJ_GROUP_MEMBER_S> own = std::move(m_ring[i]);
  // After the erase, index i is the old successor, and both walks start from there. When 20
  // becomes 30 in 10, 20, 30, at goes from 1 to 2 and the member lands behind its equal.
  m_ring.erase(m_ring.begin() + static_cast<std::ptrdiff_t>(i));
  size_t at;
  if (before) {
    // Right behind the first predecessor with a lower address, or to the head.
    at = i;
    while (at > 0 && wjAddrCompare(&m_ring[at - 1]->addr, &addr) >= 0) --at;
  } else {
    // Right before the first successor with a higher address, or to the tail.
    at = i;
    while (at < m_ring.size() && wjAddrCompare(&m_ring[at]->addr, &addr) <= 0) ++at;
  }
  m_ring.insert(m_ring.begin() + static_cast<std::ptrdiff_t>(at), std::move(own));
  return 1;
}

void CWJGroupRing::Window(const WJ_GROUP_MEMBER_S* m, uint32_t n, uint32_t mask, WJ_GROUP_MEMBER_S** slots) const {
  Fill(m, n < MAX_WINDOW ? n : MAX_WINDOW, mask, slots);
}

// Slots below n / 2 take predecessors, nearest at the top; the rest take successors, nearest
// first; members whose flags meet mask are passed over. For B in A B C D E with n 4, the back walk
// puts A in slot 1 and meets the head, the forward walk puts C and D in 2 and 3, and the wrap from
// the tail puts E in 0. Stopping at the other walk's last pick keeps a member from appearing
// twice; unused slots stay null.
void CWJGroupRing::Fill(const WJ_GROUP_MEMBER_S* m, uint32_t n, uint32_t mask, WJ_GROUP_MEMBER_S** slots) const {
  for (uint32_t k = 0; k < n; ++k) slots[k] = nullptr;
  const int64_t size = static_cast<int64_t>(m_ring.size());
  const int64_t i = static_cast<int64_t>(IndexOf(m));
  if (i == size) return;
  const int64_t half = n / 2;
  auto skip = [&](int64_t j) { return (m_ring[static_cast<size_t>(j)]->flags & mask) != 0; };
  int64_t s = half - 1, b = i - 1, lastBack = i;
  for (; s >= 0 && b >= 0; --b) {
    if (skip(b)) continue;
    slots[s--] = m_ring[static_cast<size_t>(b)].get();
    lastBack = b;
  }
  int64_t t = half, f = i + 1, lastFwd = i;
  for (; t < n && f < size; ++f) {
    if (skip(f)) continue;
    slots[t++] = m_ring[static_cast<size_t>(f)].get();
    lastFwd = f;
  }
  if (s >= 0 && f < size) {
    // The backward walk met the head: it goes on from the tail, down to the forward walk's last.
    for (int64_t w = size - 1; s >= 0 && w > lastFwd; --w) {
      if (w == i || skip(w)) continue;
      slots[s--] = m_ring[static_cast<size_t>(w)].get();
    }
  } else if (t < n && b >= 0) {
    // The forward walk met the tail: it goes on from the head, up to the backward walk's last.
    for (int64_t w = 0; t < n && w < lastBack; ++w) {
      if (w == i || skip(w)) continue;
      slots[t++] = m_ring[static_cast<size_t>(w)].get();
    }
  }
}

uint32_t CWJGroupRing::IsNear(const WJ_GROUP_MEMBER_S* m, const WJ_GROUP_MEMBER_S* who, uint32_t n,
                              uint32_t mask) const {
  if (!m || !who || m == who || !n) return 0;
  // More slots than members are never filled.
  if (n > m_ring.size() * 2 + 2) n = static_cast<uint32_t>(m_ring.size() * 2 + 2);
  // The cap still gives each side room for every other member: 12 slots, 6 a side, for a ring of
  // 5. Fill is called directly, so MAX_WINDOW does not cut n.
  std::vector<WJ_GROUP_MEMBER_S*> slots(n);
  Fill(m, n, mask, slots.data());
  for (uint32_t k = 0; k < n; ++k)
    if (slots[k] == who) return 1;
  return 0;
}

uint32_t CWJGroupRing::GetNear(uint32_t* peers, uint32_t* count) const {
  if (!m_self || !count || *count < 2) {
    if (count) *count = 0;
    return 0;
  }
  uint32_t n = *count < MAX_WINDOW ? *count : MAX_WINDOW;
  WJ_GROUP_MEMBER_S* slots[MAX_WINDOW];
  Window(m_self, n, 0, slots);
  // Slots are read from the middle outwards, lower side first: for n 4 in the order 1, 2, 0, 3.
  // The refusal of counts below 2 keeps hi from starting past n - 1, where the loop would miss its
  // end.
  uint32_t lo = (n + 1) / 2 - 1, hi = (n + 1) / 2, written = 0;
  bool loDone = false, hiDone = false;
  auto take = [&](uint32_t k) {
    // A member without a peer uses up its slot but is not written, so the count returned can be
    // lower than asked.
    if (slots[k] && slots[k]->peer) peers[written++] = slots[k]->peer;
  };
  while (!loDone || !hiDone) {
    if (!loDone) {
      take(lo);
      if (lo == 0) loDone = true;
      else --lo;
    }
    if (!hiDone) {
      take(hi);
      if (hi == n - 1) hiDone = true;
      else ++hi;
    }
  }
  *count = written;
  return 1;
}
