/*
 * Keeps a fixed array of group records and moves each between a free and an active list; a
 * record's place in the array is its instance number. Init must come first, then Take and Give
 * hand records out and back, and Clean frees the array. Debug formats a line and passes it to the
 * node for the group object.
 */
#include "p2p/node/wjGroup/wjGroupTable.h"

#include <cstdarg>
#include <cstdio>
#include <new>

#include "p2p/node/wjGroup/wjGroupIf.h"

bool CWJGroupTable::Init(IWJClassProc* proc, uint32_t size, uint32_t markup) {
  m_proc = proc;
  m_markup = markup;
  if (size) m_entries = new (std::nothrow) GROUP_S[size];
  if (!proc || (size && !m_entries)) return false;
  m_count = size;
  for (uint32_t i = 0; i < size; ++i) {
    GROUP_S& g = m_entries[i];
    wjLinkInit(g.link);
    wjLinkInit(g.pendLink);
    wjListInit(g.objects);
    Reset(g);
    wjListAppend(m_free, &g.link);
  }
  return true;
}

void CWJGroupTable::Clean() {
  delete[] m_entries;
  m_entries = nullptr;
  m_count = 0;
  wjListInit(m_free);
  wjListInit(m_active);
}

void CWJGroupTable::Reset(GROUP_S& g) {
  g.state = g.pending = g.flags = 0;
  g.object = WjObjHandle();
  g.host = g.master = WjPeerId();
  g.masterName.assign("");
  g.nearCount = DEFAULT_NEAR;
}

CWJGroupTable::GROUP_S* CWJGroupTable::Entry(uint32_t instance) {
  if (instance >= m_count || !(m_entries[instance].state & STATE_ACTIVE)) return nullptr;
  return &m_entries[instance];
}

const CWJGroupTable::GROUP_S* CWJGroupTable::Entry(uint32_t instance) const {
  if (instance >= m_count || !(m_entries[instance].state & STATE_ACTIVE)) return nullptr;
  return &m_entries[instance];
}

CWJGroupTable::GROUP_S* CWJGroupTable::Take(WjObjHandle object, WjPeerId host, uint32_t flag) {
  tagWJ_NODE_S* head = m_free.head;
  if (!head) return nullptr;
  GROUP_S& g = *wjListOwner<GROUP_S>(head, offsetof(GROUP_S, link));
  m_self = WjPeerId::FromRaw(m_proc->PeerGetSelf());
  if (flag & FLAG_INDEX) {
    try {
      // The record is still on the free list here, so a failed allocation loses nothing.
      g.index.assign(NAME_BUCKETS, std::vector<WJ_GROUP_MEMBER_S*>());
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  Reset(g);
  g.state = STATE_ACTIVE;
  g.object = object;
  g.host = host;
  g.flags = flag;
  wjListAppend(m_active, &g.link);
  return &g;
}

void CWJGroupTable::Give(GROUP_S& g) {
  Reset(g);
  // Swapping with an empty vector releases the buckets' memory, which clear() would keep.
  std::vector<std::vector<WJ_GROUP_MEMBER_S*>>().swap(g.index);
  wjListRemove(&g.pendLink);
  // Put at the head, so the record given back last is taken first.
  wjListPrepend(m_free, &g.link);
}

void CWJGroupTable::Debug(GROUP_S& g, const char* format, ...) {
  char line[8192];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the full length even when it cut the line. CR, LF and the zero need 3 bytes,
  // so 8189 characters fit and 8190 are dropped.
  if (n < 0 || static_cast<size_t>(n) + 3 > sizeof line) return;
  line[n] = '\r';
  line[n + 1] = '\n';
  line[n + 2] = 0;
  m_proc->ObjExtRequest(g.object.Raw(), WJ_GROUP_EXT_DEBUG, line, static_cast<uint32_t>(n) + 3, 0, 0, m_markup);
}
