// The object table, the name hash, links into peer and group entries, and peer lists.
#include "p2p/node/wjNode/wjNodeObjects.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/node/wjNode/wjNodeDisp.h"
#include "p2p/node/wjNode/wjNodeMCast.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

// Keeps the node's objects in one fixed table and finds them by handle, by name or by walking the
// used list. Slots are built in table order as they are first taken, then reused through the free
// list with a new cookie, which is what makes old handles fail. Each object also carries a peer
// list that maps peers to ids and can grow from pairs to a full array. Create must come before
// use, and Link before objects are deleted, regrouped or have their sync changed, since those
// paths call the multicast and dispatch tables. Add and Delete tie the table, the classes and the
// links together.
CWJNodeObjects::CWJNodeObjects(CWJNodeClasses& classes, IWJClassPeer* peer, IWJClassGroup* group)
    : m_classes(classes), m_pPeer(peer), m_pGroup(group) {
  wjListInit(m_free);
  wjListInit(m_used);
}

// Each step multiplies by 16 and adds 13 times the character: "ab" gives 97 * 13 = 1261, then 1261
// * 16 + 98 * 13 = 21450. Characters count as signed on every platform, so a byte of 0x80 or more
// can wrap the sum past the limit and reset it to 0. Null or empty gives 0.
uint32_t CWJNodeObjects::NameHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; p && *p; ++p) {
    int32_t c = static_cast<signed char>(*p);
    h = h * 16u + static_cast<uint32_t>(c * 13);
    if (h >= 0x10000000u) h = 0;
  }
  return h;
}

// The object table is raw memory, and Take constructs each unit later, so m_made must start at 0.
// If the hash table cannot be had, the object table stays allocated until Destroy.
const char* CWJNodeObjects::Create(uint32_t count, uint32_t peerEntries) {
  m_peerEntries = peerEntries;
  m_count = count;
  m_made = 0;
  m_objs = static_cast<OBJ_S*>(::operator new[](sizeof(OBJ_S) * m_count, std::nothrow));
  if (!m_objs) {
    m_count = 0;
    return "Node: Initialize: Alloc object list failed!";
  }
  m_hash = new (std::nothrow) tagWJ_NODE_LIST_S[m_count]();
  if (!m_hash) return "Node: Initialize: Alloc object hash table failed!";
  return nullptr;
}

// Only the first m_made units were ever constructed, so only those are destructed; the rest is raw
// memory. The memory came from operator new[] directly and must go back the same way. Running it
// twice does no harm, as pointers and counts are reset.
void CWJNodeObjects::Destroy() {
  for (uint32_t i = 0; i < m_made; ++i) {
    OBJ_S& u = m_objs[i];
    delete[] u.pairs;
    delete[] u.ids;
    u.~OBJ_S();
  }
  wjListInit(m_free);
  wjListInit(m_used);
  ::operator delete[](m_objs);
  m_objs = nullptr;
  m_count = m_made = 0;
  delete[] m_hash;
  m_hash = nullptr;
}

// Untouched slots are used up before any freed one. The value-initialised unit starts with null
// pairs and ids, which Destroy relies on, and class 0xFFFF keeps Unit from finding it until Add
// sets the real class.
CWJNodeObjects::OBJ_S* CWJNodeObjects::Take(const WjNodeLocked&) {
  if (m_objs && m_made < m_count) {
    OBJ_S* u = new (&m_objs[m_made++]) OBJ_S();
    u->classId = 0xFFFF;
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    u->peerMode = 3;
    u->instance = 0xFFFFFFFFu;
    return u;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_free);
  return head ? wjListOwner<OBJ_S>(head, offsetof(OBJ_S, link)) : nullptr;
}

void CWJNodeObjects::GiveBack(const WjNodeLocked&, OBJ_S* u) { wjListAppend(m_free, &u->link); }

// The peer list must be released beforehand, since its pointers are not touched here. The new
// cookie turns remaining handles stale, and instance 0xFFFFFFFF stops the slot from counting as a
// peer entry.
void CWJNodeObjects::Free(const WjNodeLocked&, OBJ_S* u) {
  u->proc = nullptr;
  u->name.assign("");
  u->classId = 0xFFFF;
  u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
  u->group = 0;
  u->dispMask = 0;
  u->option0 = 0;
  u->option1 = 0;
  u->instance = 0xFFFFFFFFu;
  wjListAppend(m_free, &u->link);
}

// The index is checked against m_made, not m_count, because slots beyond it are unconstructed
// memory. The class check rejects units that are free or still being added, even when the cookie
// matches.
CWJNodeObjects::OBJ_S* CWJNodeObjects::Unit(const WjNodeLocked&, WjObjHandle object) {
  uint32_t index = object.Raw() >> 16;
  if (!m_objs || index >= m_made) return nullptr;
  OBJ_S* u = &m_objs[index];
  if (u->cookie != (object.Raw() & 0xFFFFu) || u->classId >= CWJNodeClasses::SLOTS) return nullptr;
  return u;
}

CWJNodeObjects::OBJ_S* CWJNodeObjects::Slot(const WjNodeLocked&, WjObjHandle object) {
  uint32_t index = object.Raw() >> 16;
  return m_objs && index < m_made ? &m_objs[index] : nullptr;
}

// Works for any link embedded in a unit, not just the first: the byte distance from the table's
// start, divided by the unit size, rounds down to the index. With units of 200 bytes, a link at
// byte 450 belongs to unit 2.
CWJNodeObjects::OBJ_S* CWJNodeObjects::FromLink(const WjNodeLocked&, const tagWJ_NODE_S* link) {
  if (!link || !m_objs) return nullptr;
  const char* p = reinterpret_cast<const char*>(link);
  const char* base = reinterpret_cast<const char*>(m_objs);
  if (p < base || p >= base + sizeof(OBJ_S) * m_made) return nullptr;
  return &m_objs[static_cast<size_t>(p - base) / sizeof(OBJ_S)];
}

uint32_t CWJNodeObjects::PeerEntry(const WjNodeLocked& locked, WjObjHandle peer) {
  OBJ_S* p = Unit(locked, peer);
  return p && IsPeerEntry(p->instance) ? p->instance : 0xFFFFFFFFu;
}

// The cookie is not compared, so a stale handle gives the entry of whatever unit holds the index
// now; PeerEntry is the checked form. Freed units give none because their instance is 0xFFFFFFFF.
uint32_t CWJNodeObjects::PeerInstanceAt(uint32_t peer) const {
  uint32_t pi = peer >> 16;
  if (!peer || pi >= m_made) return 0xFFFFFFFFu;
  uint32_t inst = m_objs[pi].instance;
  return IsPeerEntry(inst) ? inst : 0xFFFFFFFFu;
}

WjObjHandle CWJNodeObjects::Enum(const WjNodeLocked& locked, WjObjHandle after, uint32_t classId) {
  OBJ_S* a = Unit(locked, after);
  for (tagWJ_NODE_S* n = a ? a->link.next : m_used.head; n; n = n->next) {
    OBJ_S* u = wjListOwner<OBJ_S>(n, offsetof(OBJ_S, link));
    if (u->classId == classId) return Handle(u);
  }
  return WjObjHandle();
}

// Different names can share a bucket, so the full text decides.
WjObjHandle CWJNodeObjects::Search(const WjNodeLocked&, const char* name) {
  if (!name || !*name || !m_hash) return WjObjHandle();
  for (tagWJ_NODE_S* n = Bucket(name).head; n; n = n->next) {
    OBJ_S* u = wjListOwner<OBJ_S>(n, offsetof(OBJ_S, hash));
    if (std::strcmp(u->name.c_str(), name) == 0) return Handle(u);
  }
  return WjObjHandle();
}

// The size must include the terminating zero: a name of five characters needs 6 bytes. A refused
// name leaves an empty string in the buffer, while an unknown object leaves the buffer untouched.
uint32_t CWJNodeObjects::GetName(const WjNodeLocked& locked, WjObjHandle object, char* buffer, uint32_t size) {
  OBJ_S* u = Unit(locked, object);
  if (!u || !buffer || size == 0) return 0;
  // A name that does not fit is refused whole, never cut.
  if (u->name.size() >= size) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, u->name.c_str(), u->name.size() + 1);
  return 1;
}

// The copy is made and compared before the hash link moves, so a failed copy leaves the object
// under its old name and in its old bucket.
uint32_t CWJNodeObjects::SetName(const WjNodeLocked& locked, WjObjHandle object, const char* name) {
  OBJ_S* u = Unit(locked, object);
  if (!u || !name) return 0;
  WJ_STRING copy(name);
  if (std::strcmp(copy.c_str(), name) != 0) return 0;
  wjListRemove(&u->hash);
  wjListAppend(Bucket(name), &u->hash);
  u->name = copy;
  return 1;
}

uint32_t CWJNodeObjects::AttachTo(const WjNodeLocked& locked, OBJ_S* u, WjObjHandle group) {
  OBJ_S* g = Unit(locked, group);
  if (!g) return 0;
  if (g->classId == 1) return m_pGroup->AttachObj(g->instance, &u->node);
  if (g->classId == 0) return m_pPeer->AttachObj(g->instance, &u->node);
  return 0;
}

// The group is found by index alone, hence the separate cookie check. A freed slot has class
// 0xFFFF and matches neither branch.
void CWJNodeObjects::DetachFrom(const WjNodeLocked& locked, OBJ_S* u, WjObjHandle group, bool checkCookie) {
  OBJ_S* g = group.IsNone() ? nullptr : Slot(locked, group);
  if (!g) return;
  if (checkCookie && g->cookie != (group.Raw() & 0xFFFFu)) return;
  if (g->classId == 1) m_pGroup->DetachObj(g->instance, &u->node);
  else if (g->classId == 0) m_pPeer->DetachObj(g->instance, &u->node);
}

// --- peer lists

uint32_t CWJNodeObjects::ListAlloc(const WjNodeLocked&, OBJ_S* u, uint32_t mode) {
  switch (mode) {
    case 0:
      u->peerId = 0;
      break;
    case 1: {
      // Pairs are capped at 32: with 10 peer entries the list gets 10 pairs, with 200 it gets 32
      // and SetId swaps in an array once they run out.
      uint32_t cap = m_peerEntries < 32 ? m_peerEntries : 32;
      PAIR_S* p = new (std::nothrow) PAIR_S[cap]();
      if (!p) return 0;
      u->pairs = p;
      u->pairCap = static_cast<uint16_t>(cap);
      break;
    }
    case 2: {
      uint32_t* a = new (std::nothrow) uint32_t[m_peerEntries]();
      if (!a) return 0;
      u->ids = a;
      break;
    }
    default:
      return 0;
  }
  u->peerMode = static_cast<uint16_t>(mode);
  return 1;
}

// Deleting a null pointer does nothing, so this serves every mode. Mode 3 makes SetId and GetId
// answer 0 until a new list is allocated.
void CWJNodeObjects::ListRelease(const WjNodeLocked&, OBJ_S* u) {
  delete[] u->pairs;
  delete[] u->ids;
  u->pairs = nullptr;
  u->ids = nullptr;
  u->pairCap = 0;
  u->peerId = 0;
  u->peerMode = 3;
}

// An id of 0 means the peer has none. The peer must sit at an index that holds a peer entry, or
// nothing is stored. Mode 0 takes only the object's own handle, mode 1 matches the whole peer
// handle, and mode 2 goes by entry number.
uint32_t CWJNodeObjects::SetId(const WjNodeLocked&, OBJ_S* u, WjObjHandle peerHandle, uint32_t id, bool* stored) {
  if (stored) *stored = false;
  uint32_t peer = peerHandle.Raw();
  uint32_t inst = PeerInstanceAt(peer);
  if (inst == 0xFFFFFFFFu) return 0;
  uint32_t* slot = nullptr;
  switch (u->peerMode) {
    case 0:
      if (peerHandle != Handle(u)) return 0;
      slot = &u->peerId;
      break;
    case 2:
      slot = &u->ids[inst];
      break;
    case 1: {
      // The first gap is only remembered, and the scan goes on: the peer's own pair may lie behind
      // it, and filling the gap at once would leave two pairs for one peer.
      PAIR_S* empty = nullptr;
      for (uint32_t i = 0; i < u->pairCap; ++i) {
        if (u->pairs[i].peer == peer) {
          if (stored) *stored = true;
          uint32_t changed = u->pairs[i].id != id;
          u->pairs[i].id = id;
          // A cleared id frees its pair for another peer; look-ups still give 0.
          if (!id) u->pairs[i].peer = 0;
          return changed;
        }
        if (!empty && !u->pairs[i].peer) empty = &u->pairs[i];
      }
      if (stored) *stored = true;  // a cleared id: the list gives 0 for this peer already
      if (!id) return 0;
      if (empty) {
        empty->peer = peer;
        empty->id = id;
        return 1;
      }
      // Reset to false so that running out of memory below reports the id as not taken; the pairs
      // then stay as they were.
      if (stored) *stored = false;
      // Every pair is taken: the list becomes one id per peer entry.
      uint32_t* a = new (std::nothrow) uint32_t[m_peerEntries]();
      if (!a) return 0;
      // Each pair moves to its peer's entry number: a pair with id 9 whose peer has instance 2
      // becomes a[2] = 9. Pairs whose peer is no longer an entry are dropped. The list stays an
      // array until it is released.
      for (uint32_t i = 0; i < u->pairCap; ++i) {
        uint32_t q = PeerInstanceAt(u->pairs[i].peer);
        if (q != 0xFFFFFFFFu) a[q] = u->pairs[i].id;
      }
      delete[] u->pairs;
      u->pairs = nullptr;
      u->pairCap = 0;
      u->ids = a;
      u->peerMode = 2;
      slot = &a[inst];
      break;
    }
    default:
      return 0;
  }
  uint32_t changed = *slot != id;
  *slot = id;
  if (stored) *stored = true;
  return changed;
}

// A result of 0 covers both an unknown peer and one without an id. In mode 0, peers other than the
// object itself give 0.
uint32_t CWJNodeObjects::GetId(const WjNodeLocked&, const OBJ_S* u, WjObjHandle peerHandle) {
  uint32_t peer = peerHandle.Raw();
  if (!peer || (peer >> 16) >= m_made) return 0;
  switch (u->peerMode) {
    case 0:
      return peerHandle == Handle(u) ? u->peerId : 0;
    case 1:
      for (uint32_t i = 0; i < u->pairCap; ++i)
        if (u->pairs[i].peer == peer) return u->pairs[i].id;
      return 0;
    case 2: {
      uint32_t inst = PeerInstanceAt(peer);
      return inst != 0xFFFFFFFFu ? u->ids[inst] : 0;
    }
    default:
      return 0;
  }
}

// Mode and capacity stay. Zeroing the pairs clears their peers too, so all of them are free to be
// taken again.
void CWJNodeObjects::ClearIds(const WjNodeLocked&, OBJ_S* u) {
  if (u->peerMode == 2 && u->ids) std::memset(u->ids, 0, sizeof(uint32_t) * m_peerEntries);
  else if (u->peerMode == 1 && u->pairs) std::memset(u->pairs, 0, sizeof(PAIR_S) * u->pairCap);
  else if (u->peerMode == 0) u->peerId = 0;
}

// The return value says whether an answer could be given; the answer itself is in *synced. A peer
// object is judged by its own id, others by the id the given peer has for them. When the unit
// judged is not a peer entry, the object counts as in sync.
uint32_t CWJNodeObjects::GetSync(const WjNodeLocked& locked, WjObjHandle object, WjObjHandle peer, uint32_t* synced) {
  OBJ_S* u = Unit(locked, object);
  if (!u) return 0;
  WjObjHandle concern = u->classId == 0 ? object : peer;
  OBJ_S* c = Unit(locked, concern);
  if (!c) return 0;
  uint32_t s = 1;
  if (IsPeerEntry(c->instance)) s = !peer.IsNone() && GetId(locked, u, concern) ? 1 : 0;
  if (synced) *synced = s;
  return 1;
}

// Returns 0 only when the peer is unknown; finding no object with that id still gives 1.
uint32_t CWJNodeObjects::CleanPeerId(const WjNodeLocked& locked, WjObjHandle peer, uint32_t id) {
  OBJ_S* p = Unit(locked, peer);
  if (!p) return 0;
  if (!IsPeerEntry(p->instance)) return 1;
  for (tagWJ_NODE_S* n = m_used.head; n; n = n->next) {
    OBJ_S* u = wjListOwner<OBJ_S>(n, offsetof(OBJ_S, link));
    if (GetId(locked, u, peer) == id) {
      SetId(locked, u, peer, 0);
      m_pPeer->SendSyncReport(Handle(u).Raw(), peer.Raw(), 1);
      // Stops at the first match, which also means the list is not walked further after a call
      // into the peer class that may have changed it.
      break;
    }
  }
  return 1;
}

// --- object operations across the tables and classes

WjObjHandle CWJNodeObjects::Add(const WjNodeLocked& l, const char* name, uint32_t classId, WjObjHandle group,
                                uint32_t flag, IWJNodeProc* proc) {
  if (!name || !*name || !m_objs) return WjObjHandle();
  if (WjObjHandle existing = Search(l, name); !existing.IsNone()) {
    if (Slot(l, existing)->classId == classId) return existing;
    wjLogOut(0, "Node: Add object: Object exist, but error class!");
    return WjObjHandle();
  }
  // From here each failure must return the unit. Before OnAdd, GiveBack is enough; after it the
  // class record goes too, and the peer list once there is one.
  OBJ_S* u = Take(l);
  if (!u) {
    wjLogOut(0, "Node: Add object: No free object unit!");
    return WjObjHandle();
  }
  IWJClass* cls = m_classes.Of(classId);
  if (!cls) {
    GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Invalid class!");
    return WjObjHandle();
  }
  int32_t groupKind = -1;
  if (OBJ_S* g = Unit(l, group)) {
    if (g->classId >= 2) {
      GiveBack(l, u);
      wjLogOut(0, "Node: Add object: Invalid group id!");
      return WjObjHandle();
    }
    groupKind = g->classId;
  }
  u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
  WjObjHandle handle = Handle(u);
  uint32_t instance = 65535;
  if (!cls->OnAdd(handle.Raw(), group.Raw(), flag, &instance)) {
    GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Call class OnAdd failed!");
    return WjObjHandle();
  }
  // From here on the class holds a record for the object: a failure must hand
  // it back through OnDelete, or the class keeps it (a peer entry) for ever.
  uint32_t mode = classId == 0 ? ((flag & 1) ? 2u : 0u) : 1u;
  if (!ListAlloc(l, u, mode)) {
    cls->OnDelete(instance);
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
    GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Alloc object list failed!");
    return WjObjHandle();
  }
  u->name.assign(name);
  if (std::strcmp(u->name.c_str(), name) != 0) {
    cls->OnDelete(instance);
    ListRelease(l, u);
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
    GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Assign object name failed!");
    return WjObjHandle();
  }
  u->proc = proc;
  // Setting the class is what makes Unit accept the handle; during OnAdd a look-up of the new
  // handle still gives null.
  u->classId = static_cast<uint16_t>(classId);
  u->group = group.Raw();
  u->dispMask = 0;
  u->option0 = flag;
  u->option1 = 0;
  u->instance = instance;
  wjListAppend(m_used, &u->link);
  wjListAppend(Bucket(name), &u->hash);
  // Attaching comes after both list insertions, so a refusal can be undone by Delete, which
  // expects a unit that is fully in the table.
  if (groupKind >= 0 && !AttachTo(l, u, group)) {
    Delete(l, handle);
    wjLogOut(0, groupKind == 1 ? "Node: Add object: Attach group object failed!"
                               : "Node: Add object: Attach peer object failed!");
    return WjObjHandle();
  }
  cls->OnNotify(instance, WJ_NOTIFY_CREATE, 0, 0);
  return handle;
}

// The unit's instance and group are still needed after OnDelete, for detaching and for clearing
// the peer's ids, so Free comes last.
void CWJNodeObjects::Delete(const WjNodeLocked& l, WjObjHandle object) {
  OBJ_S* u = Unit(l, object);
  if (!u) return;
  IWJClass* cls = ClassOf(u);
  if (!cls) return;
  cls->OnNotify(u->instance, WJ_NOTIFY_DELETE, 0, 0);
  cls->OnDelete(u->instance);
  if (u->classId != 0) {
    DetachFrom(l, u, WjObjHandle::FromRaw(u->group), true);
  } else {
    m_pPeer->SendSyncReport(object.Raw(), 0, 0);
    if (IsPeerEntry(u->instance)) {
      // Must run before Free: SetId finds the peer's entry through this unit's instance, which
      // Free wipes. Without it, the next peer given that entry would inherit the old ids in array
      // lists.
      for (tagWJ_NODE_S* n = m_used.head; n; n = n->next) SetId(l, wjListOwner<OBJ_S>(n, offsetof(OBJ_S, link)), object, 0);
      m_pGroup->HelperPeerStatus(object.Raw(), 0, 1);
    }
  }
  // The calls above may have deleted this object already.
  if (u->cookie != (object.Raw() & 0xFFFFu) || u->classId >= CWJNodeClasses::SLOTS) return;
  wjListRemove(&u->disp);
  wjListRemove(&u->hash);
  m_mcast->CleanObject(l, u);
  ListRelease(l, u);
  Free(l, u);
}

uint32_t CWJNodeObjects::SetGroup(const WjNodeLocked& l, WjObjHandle object, WjObjHandle group) {
  OBJ_S* u = Unit(l, object);
  if (!u) return 0;
  if (u->group == group.Raw()) return 1;
  if (!group.IsNone() && !Unit(l, group)) return 0;
  WjObjHandle previous = WjObjHandle::FromRaw(u->group);
  // The unit's single node link has to leave the old entry before it can join another. The
  // multicast units are dropped with it, as their peers may have come from the old group.
  DetachFrom(l, u, previous, true);
  m_mcast->CleanObject(l, u);
  u->group = group.Raw();
  if (group.IsNone()) return 1;
  if (!AttachTo(l, u, group)) {
    u->group = previous.Raw();
    return 0;
  }
  return 1;
}

uint32_t CWJNodeObjects::Sync(const WjNodeLocked& l, WjObjHandle object, WjObjHandle peer, uint32_t on) {
  OBJ_S* u = Unit(l, object);
  if (!u) return 0;
  if (on) {
    // A peer object starts its sync from scratch. Objects of other classes keep
    // the id they have until the peer answers, so their sends go on meanwhile.
    if (u->classId == 0) {
      SetId(l, u, object, 0);
      return m_pPeer->ForceSync(u->instance);
    }
    return m_pPeer->SendSyncReport(object.Raw(), peer.Raw(), on);
  }
  // The report goes out before the id is cleared, and a result of 0 leaves the id in place. The
  // unit is then looked up again in case that call led to its deletion.
  uint32_t r = m_pPeer->SendSyncReport(object.Raw(), peer.Raw(), 0);
  if (!r) return 0;
  if (OBJ_S* again = Unit(l, object)) {
    SetId(l, again, peer, 0);
    m_disp->Notify(l, object, WJ_NOTIFY_SYNC, peer.Raw(), 0);
  }
  return r;
}

// Returns whether the id changed, while the notice depends on whether the list took it: repeating
// the same id gives 0 but still notifies the class.
uint32_t CWJNodeObjects::SetPeerId(const WjNodeLocked& l, WjObjHandle object, uint32_t id, WjObjHandle peer) {
  OBJ_S* u = Unit(l, object);
  if (!u) return 0;
  bool stored = false;
  uint32_t changed = SetId(l, u, peer, id, &stored);
  // Only a peer whose id the object took is told to its class: the classes act
  // on this notice (a peer comes in step, a data object follows its peer).
  if (stored) m_disp->Notify(l, object, WJ_NOTIFY_SYNC, peer.Raw(), id ? 1 : 0);
  return changed;
}

uint32_t CWJNodeObjects::Request(const WjNodeLocked& l, WjObjHandle object, uint32_t method, const void* data,
                                 uint32_t size, uint32_t param) {
  OBJ_S* u = Unit(l, object);
  IWJClass* cls = u ? ClassOf(u) : nullptr;
  if (!cls) return WJ_NODE_ERR_OBJECT;
  return cls->OnRequest(u->instance, method, data, size, param);
}

uint32_t CWJNodeObjects::ExtReply(const WjNodeLocked& l, WjObjHandle object, uint32_t error, const void* data,
                                  uint32_t size, uint32_t handle) {
  OBJ_S* u = Unit(l, object);
  IWJClass* cls = u ? ClassOf(u) : nullptr;
  if (!cls) return WJ_NODE_ERR_OBJECT;
  return cls->OnExtReply(u->instance, error, data, size, handle);
}
