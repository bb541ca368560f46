// Multicast units: their peer lists and results, sends, time-outs, and the
// acknowledgements and discards of the session layer.
#include "p2p/node/wjNode/wjNodeMCast.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

using OBJ_S = CWJNodeObjects::OBJ_S;

// Sends one message to many peers and tracks what becomes of it. Alloc takes a unit from a fixed
// array, fills its peer list from the caller or the object's group and links it to the object;
// Send then offers the data to each peer and notes each result. Acked, RunTimeouts and Discarded
// report back through the class's OnSend with code 0, 1 or 2, and a nonzero return can free the
// unit. Callers hold handles, not pointers, and Unit checks each one. Create must come before
// Alloc, and methods that take the token run under the node lock.
CWJNodeMCast::CWJNodeMCast(CWJNodeObjects& objects, IWJClassPeer* peer, IWJClassGroup* group, CWJNodeClock& clock)
    : m_objects(objects), m_pPeer(peer), m_pGroup(group), m_clock(clock) {
  wjListInit(m_free);
  wjListInit(m_used);
  wjListInit(m_timeout);
}

bool CWJNodeMCast::Create(uint32_t count) {
  m_count = count;
  // m_made counts the array entries handed out so far. Entries beyond it have not been set up by
  // Take, so neither Unit nor Destroy looks at them.
  m_made = m_front = 0;
  m_units = new (std::nothrow) MCAST_S[m_count];
  // A count of 0 makes Take find nothing after a failed allocation.
  if (!m_units) m_count = 0;
  return m_units != nullptr;
}

void CWJNodeMCast::Destroy() {
  for (uint32_t i = 0; i < m_made; ++i) {
    delete[] m_units[i].peers;
    delete[] m_units[i].res;
  }
  // The lists are simply reset because their links lie in the array about to be deleted. The
  // objects' own mcast lists are not touched and must not be walked afterwards.
  wjListInit(m_free);
  wjListInit(m_used);
  wjListInit(m_timeout);
  delete[] m_units;
  m_units = nullptr;
  m_count = m_made = m_front = 0;
}

CWJNodeMCast::MCAST_S* CWJNodeMCast::Unit(WjMcastHandle mcast) {
  // The upper half of a handle is the array index, the lower half the cookie: 0x00031234 is unit 3
  // with cookie 0x1234. FreeUnit and Alloc both renew the cookie, so an old handle stops matching,
  // and the list check refuses units not in use.
  uint32_t index = mcast.Raw() >> 16;
  if (!m_units || index >= m_made) return nullptr;
  MCAST_S* m = &m_units[index];
  if (m->cookie != (mcast.Raw() & 0xFFFFu) || m->link.list != &m_used) return nullptr;
  return m;
}

bool CWJNodeMCast::Reserve(MCAST_S* m, uint32_t needed) {
  if (needed <= m->capacity) return true;
  // Grows in steps of 16, so 17 peers get room for 32. The limit 0xFFF0 is the largest multiple of
  // 16 that the 16-bit capacity can hold.
  uint32_t cap = (needed + 15u) & ~15u;
  if (cap > 0xFFF0u) return false;
  uint32_t* p = new (std::nothrow) uint32_t[cap];
  if (!p) return false;
  // Only the first m->count entries survive the move, so callers set count beforehand to say what
  // to keep. On failure the old array stays in place.
  if (m->peers) std::memcpy(p, m->peers, sizeof(uint32_t) * m->count);
  delete[] m->peers;
  m->peers = p;
  m->capacity = static_cast<uint16_t>(cap);
  return true;
}

// Appends the members of the group object at m->peers[offset...]; the number
// appended, or 0xFFFFFFFF when there is no room.
uint32_t CWJNodeMCast::GroupMembers(const WjNodeLocked& locked, WjObjHandle group, MCAST_S* m, uint32_t offset) {
  OBJ_S* g = m_objects.Unit(locked, group);
  if (!g) return 0;
  uint32_t n = 0;
  // This call passes no list and only fetches the number, so that room can be made before the
  // second call copies the members.
  m_pGroup->GetPeer(g->instance, nullptr, &n);
  if (!n) return 0;
  uint16_t keep = m->count;
  // Reserve keeps count entries, so count stands at offset for the call and is put back whether or
  // not it succeeds.
  m->count = static_cast<uint16_t>(offset);
  bool ok = Reserve(m, offset + n);
  m->count = keep;
  if (!ok) return 0xFFFFFFFFu;
  m_pGroup->GetPeer(g->instance, m->peers + offset, &n);
  return n;
}

uint32_t CWJNodeMCast::AttachObj(const WjNodeLocked& locked, MCAST_S* m, WjObjHandle object, const uint32_t* peers,
                                 uint32_t count, uint32_t* mode) {
  // Without an object, as from SetPeer, the unit's present one is used and its links stay as they
  // are.
  WjObjHandle objH = !object.IsNone() ? object : WjObjHandle::FromRaw(m->object);
  OBJ_S* o = m_objects.Unit(locked, objH);
  if (!o) return 0;
  WjObjHandle group = WjObjHandle::FromRaw(o->group);
  // kind is the class of the object's group, or -1 when it has none that can be found.
  int32_t kind = -1;
  if (OBJ_S* g = m_objects.Unit(locked, group)) kind = g->classId;
  // A list given from this unit's own array must survive its reallocation.
  uint32_t* alias = nullptr;
  if (peers && m->peers && peers >= m->peers && peers < m->peers + m->capacity) {
    // The copy is needed even when the array does not move, because GroupMembers overwrites it
    // before the given peers are compared.
    alias = new (std::nothrow) uint32_t[count];
    if (!alias) return 0;
    std::memcpy(alias, peers, sizeof(uint32_t) * count);
    peers = alias;
  }
  uint32_t n = 0;
  bool ok = true;
  if (peers && count > 0) {
    if (kind == 1 && (*mode == 1 || *mode == 2)) {
      uint32_t members = GroupMembers(locked, group, m, 0);
      if (members == 0xFFFFFFFFu) {
        ok = false;
      } else {
        // Mode 2: the members less the given peers; mode 1: the members among them.
        bool wanted = *mode == 1;
        // Example: members 5, 7, 9 with 7 given leave 7 in mode 1 and 5, 9 in mode 2. Filtering in
        // place works because n never passes i.
        for (uint32_t i = 0; i < members; ++i) {
          bool given = false;
          for (uint32_t j = 0; j < count && !given; ++j) given = peers[j] == m->peers[i];
          if (given == wanted) m->peers[n++] = m->peers[i];
        }
      }
    } else {
      // The old list is being replaced, so Reserve need not copy any of it.
      m->count = 0;
      ok = Reserve(m, count);
      if (ok) {
        std::memcpy(m->peers, peers, sizeof(uint32_t) * count);
        n = count;
      }
      // Without a class 1 group there are no members to filter, so the list was taken as given and
      // the mode says so.
      if (kind != 1) *mode = 0;
    }
  } else {
    // No list was given, so the targets come from the object: a single entry for class 0, the
    // members for class 1, the attached group going before the object itself. Anything else has no
    // target and fails. An empty group succeeds with no peers.
    if (kind == 0 || (kind < 0 && o->classId == 0)) {
      m->count = 0;
      ok = Reserve(m, 1);
      if (ok) m->peers[n++] = kind == 0 ? group.Raw() : objH.Raw();
    } else if (kind == 1 || o->classId == 1) {
      uint32_t members = GroupMembers(locked, kind == 1 ? group : objH, m, 0);
      if (members == 0xFFFFFFFFu) ok = false; else n = members;
    } else {
      ok = false;
    }
    *mode = 255;
  }
  delete[] alias;
  if (!ok) return 0;
  m->count = static_cast<uint16_t>(n);
  if (!object.IsNone() && !m->objLink.list) wjListAppend(o->mcast, &m->objLink);
  if (!object.IsNone()) m->object = objH.Raw();
  return 1;
}

uint32_t CWJNodeMCast::AllocRes(MCAST_S* m, uint32_t previous) {
  // Results run parallel to the peer array, one per slot of capacity, so they are rebuilt when it
  // changed size. That is why callers read the capacity before AttachObj.
  if (m->capacity != previous) {
    delete[] m->res;
    m->res = nullptr;
  }
  // A unit that never had peers, as with an empty group, needs no results and still succeeds.
  if (!m->capacity) return 1;
  if (!m->res) m->res = new (std::nothrow) WJ_MCAST_RES_S[m->capacity];
  if (!m->res) return 0;
  std::memset(m->res, 0, sizeof(WJ_MCAST_RES_S) * m->capacity);
  return 1;
}

CWJNodeMCast::MCAST_S* CWJNodeMCast::Take() {
  // Units handed back by a failed Alloc wait at the head of the free list and go first, m_front
  // counting them. Next come unused array entries, and only then freed units, the longest free
  // first.
  if (m_front > 0) {
    m_front -= 1;
  } else if (m_units && m_made < m_count) {
    MCAST_S* m = &m_units[m_made++];
    *m = MCAST_S{};
    m->priority = 4;
    m->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    return m;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_free);
  return head ? wjListOwner<MCAST_S>(head, offsetof(MCAST_S, link)) : nullptr;
}

void CWJNodeMCast::GiveBack(MCAST_S* m) {
  wjListPrepend(m_free, &m->link);
  // Once the whole array has been used, Take goes to the free list anyway and needs no count.
  if (m_made < m_count) m_front += 1;
}

WjMcastHandle CWJNodeMCast::Alloc(const WjNodeLocked& locked, WjObjHandle object, uint32_t method, uint32_t priority,
                                  uint32_t* peers, uint32_t count, uint32_t mode, uint32_t timeout, uint32_t param) {
  MCAST_S* m = Take();
  if (!m) {
    wjLogOut(0, "Node: Alloc mcast: No free mcast unit!");
    return WjMcastHandle();
  }
  uint32_t previous = m->capacity;
  uint32_t md = mode;
  if (!AttachObj(locked, m, object, peers, count, &md)) {
    GiveBack(m);
    wjLogOut(0, "Node: Alloc mcast: Attach object failed!");
    return WjMcastHandle();
  }
  if (!AllocRes(m, previous)) {
    // AttachObj has already linked the unit to its object, so that is undone before the unit goes
    // back.
    wjListRemove(&m->objLink);
    m->object = 0;
    GiveBack(m);
    wjLogOut(0, "Node: Alloc mcast: Attach result list failed!");
    return WjMcastHandle();
  }
  m->cookie = static_cast<uint16_t>(wjGetCookieShort(m->cookie));
  m->method = static_cast<uint16_t>(method);
  m->priority = static_cast<uint8_t>(priority);
  m->mode = static_cast<uint8_t>(md);
  m->param = param;
  m->elapsed = 0;
  m->done = 0;
  // One unit of time-out is ten RunTimeouts passes: 3 becomes 30. From 429496729 up the value
  // becomes 0xFFFFFFFF, which means no time-out.
  m->timeout = timeout < 429496729u ? timeout * 10u : 0xFFFFFFFFu;
  // The unit goes on m_used last, because only from here on does Unit accept its handle.
  wjListAppend(m_used, &m->link);
  return Handle(m);
}

// The peer array and its capacity stay with the unit for its next use; only the results are
// released. Removing toLink also works while RunTimeouts has it on its local list, since each link
// knows its list.
void CWJNodeMCast::FreeUnit(MCAST_S* m) {
  delete[] m->res;
  m->res = nullptr;
  wjListRemove(&m->objLink);
  m->object = 0;
  m->cookie = static_cast<uint16_t>(wjGetCookieShort(m->cookie));
  wjListRemove(&m->toLink);
  wjListAppend(m_free, &m->link);
}

uint32_t CWJNodeMCast::Free(const WjNodeLocked&, WjMcastHandle mcast) {
  MCAST_S* m = Unit(mcast);
  if (!m) return 0;
  FreeUnit(m);
  return 1;
}

// Ends because FreeUnit takes each unit off the object's list. The class gets no OnSend for these
// units.
void CWJNodeMCast::CleanObject(const WjNodeLocked&, OBJ_S* object) {
  while (object->mcast.head) FreeUnit(wjListOwner<MCAST_S>(object->mcast.head, offsetof(MCAST_S, objLink)));
}

WjMcastHandle CWJNodeMCast::First(const WjNodeLocked&, const OBJ_S* object) const {
  tagWJ_NODE_S* h = object->mcast.head;
  return h ? Handle(wjListOwner<MCAST_S>(h, offsetof(MCAST_S, objLink))) : WjMcastHandle();
}

// Returns -1 when no peer could be tried, otherwise how many tried peers did not accept the data;
// 0 means all did.
int32_t CWJNodeMCast::Send(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t param, const void* data,
                           uint32_t size, WjObjHandle peer, uint32_t flags) {
  MCAST_S* m = Unit(mcast);
  if (!m) return -1;
  // Each send starts the time-out afresh.
  m->elapsed = 0;
  const OBJ_S* o = m_objects.Slot(locked, WjObjHandle::FromRaw(m->object));
  if (!o) return -1;
  // The object's options can add to the caller's flags but not clear them.
  if (o->option0 & (1u << 18)) flags |= 1;
  if (o->option0 & (1u << 19)) flags |= 8;
  uint32_t one = peer.Raw();
  const uint32_t* list = !peer.IsNone() ? &one : m->peers;
  uint32_t n = !peer.IsNone() ? 1 : m->count;
  uint32_t tried = 0, sent = 0;
  for (uint32_t i = 0; i < n; ++i) {
    WjObjHandle to = WjObjHandle::FromRaw(list[i]);
    const OBJ_S* p = m_objects.Slot(locked, to);
    // Targets that no longer resolve to a peer entry are skipped and do not count as tried.
    if (!p || !m_objects.IsPeerEntry(p->instance)) continue;
    tagWJ_SK_BUF_S b{};
    b.hSend = mcast.Raw();
    b.uObjectId = m_objects.GetId(locked, o, to);
    b.uCode = m->method;
    b.uParam = static_cast<uint16_t>(param);
    b.uPriority = m->priority;
    b.uExtra = m->param;
    b.uLength = size;
    b.pData = const_cast<void*>(data);
    int32_t r = m_pPeer->Send(p->instance, b, flags);
    if (m->res && i < m->capacity) {
      m->res[i].result = r;
      m->res[i].free = r > 0 ? b.uFree : 0;
      if (r > 0) m->res[i].queued += static_cast<uint32_t>(r);
    }
    ++tried;
    if (r > 0) ++sent;
  }
  if (!tried) return -1;
  // Peers that will not acknowledge are counted as done in advance. Example: of 5 peers one is
  // gone and 3 of the other 4 accept; done starts at 2, three calls of Acked bring it to 5, and
  // this call returns 1.
  m->done = static_cast<uint16_t>(m->count > sent ? m->count - sent : 0);
  if (sent && m->toLink.list != &m_timeout) {
    wjListAppend(m_timeout, &m->toLink);
    // Units without a time-out join the list too, but do not need the clock.
    if (m->timeout != 0xFFFFFFFFu) m_clock.Soon();
  }
  return static_cast<int32_t>(tried - sent);
}

uint32_t CWJNodeMCast::SetPeer(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t* peers, uint32_t count,
                               uint32_t zero) {
  MCAST_S* m = Unit(mcast);
  if (zero || !m) return 0;
  // The handle stays valid while the peers change. AllocRes clears the results, whose positions
  // belonged to the old list.
  uint32_t previous = m->capacity;
  uint32_t mode = 0;
  if (!AttachObj(locked, m, WjObjHandle(), peers, count, &mode)) return 0;
  m->mode = static_cast<uint8_t>(mode);
  return AllocRes(m, previous);
}

uint32_t CWJNodeMCast::Reset(const WjNodeLocked&, WjMcastHandle mcast, uint32_t zero) {
  MCAST_S* m = Unit(mcast);
  if (zero || !m) return 0;
  if (m->res) std::memset(m->res, 0, sizeof(WJ_MCAST_RES_S) * m->capacity);
  // Stops the time-out until the next Send; peers and handle are kept.
  wjListRemove(&m->toLink);
  return 1;
}

// Nonzero direction goes backwards. Ask for the next handle before freeing this unit, as a freed
// one gives an empty handle.
WjMcastHandle CWJNodeMCast::Next(const WjNodeLocked&, WjMcastHandle mcast, uint32_t direction) {
  MCAST_S* m = Unit(mcast);
  if (!m) return WjMcastHandle();
  tagWJ_NODE_S* n = direction ? m->objLink.prev : m->objLink.next;
  return n ? Handle(wjListOwner<MCAST_S>(n, offsetof(MCAST_S, objLink))) : WjMcastHandle();
}

uint32_t CWJNodeMCast::GetPeer(const WjNodeLocked&, WjMcastHandle mcast, uint32_t* peers, uint32_t* count) {
  MCAST_S* m = Unit(mcast);
  if (!m || !count) return 0;
  // count brings in the room and takes out the number copied; a longer list is cut to fit.
  uint32_t n = m->peers ? (m->count < *count ? m->count : *count) : 0;
  if (n && !peers) return 0;
  if (n) std::memcpy(peers, m->peers, sizeof(uint32_t) * n);
  *count = n;
  return 1;
}

uint32_t CWJNodeMCast::GetRes(const WjNodeLocked&, WjMcastHandle mcast, uint32_t* peers, WJ_MCAST_RES_S* results,
                              uint32_t* count, uint32_t mode) {
  MCAST_S* m = Unit(mcast);
  if (!m || !peers || !count || mode > 1 || (mode == 0 && !results)) return 0;
  if (!m->res) {
    *count = 0;
    return 1;
  }
  // Mode 1 lists the peers whose last send was not accepted, including those not yet tried, whose
  // result is 0. Example: results 40, 0, -1 give the second and third peer.
  if (mode == 1) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < m->count && n < *count; ++i) {
      if (m->res[i].result > 0) continue;
      peers[n] = m->peers[i];
      if (results) results[n] = m->res[i];
      ++n;
    }
    *count = n;
    return 1;
  }
  // In mode 0 the caller names the peers and gets results in the same order, zeros for a peer not
  // on the list.
  for (uint32_t j = 0; j < *count; ++j) {
    results[j] = WJ_MCAST_RES_S{};
    for (uint32_t i = 0; i < m->count; ++i) {
      if (m->peers[i] == peers[j]) {
        results[j] = m->res[i];
        break;
      }
    }
  }
  return 1;
}

uint32_t CWJNodeMCast::GetInfo(const WjNodeLocked& locked, WjMcastHandle mcast, uint32_t* object, uint32_t* method,
                               uint32_t* instance, uint32_t* param) {
  MCAST_S* m = Unit(mcast);
  if (!m) return 0;
  if (object) *object = m->object;
  if (method) *method = m->method;
  if (instance) {
    // The unit may outlast its object; all ones then stand for no instance.
    OBJ_S* o = m_objects.Unit(locked, WjObjHandle::FromRaw(m->object));
    *instance = o ? o->instance : 0xFFFFFFFFu;
  }
  if (param) *param = m->param;
  return 1;
}

void CWJNodeMCast::RunTimeouts(const WjNodeLocked& locked) {
  tagWJ_NODE_LIST_S pass;
  wjListInit(pass);
  // Emptying m_timeout first means each unit is counted once per pass, even if put back or sent
  // again from a callback.
  wjListSplice(pass, m_timeout);
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    MCAST_S* m = wjListOwner<MCAST_S>(n, offsetof(MCAST_S, toLink));
    // Example: a time-out of 30 expires on the 30th pass after Send, and 0 on the first.
    if (m->timeout == 0xFFFFFFFFu || ++m->elapsed < m->timeout) {
      wjListAppend(m_timeout, n);
      continue;
    }
    m->elapsed = 0;
    WjMcastHandle handle = Handle(m);
    OBJ_S* o = m_objects.Unit(locked, WjObjHandle::FromRaw(m->object));
    IWJClass* cls = o ? m_objects.ClassOf(o) : nullptr;
    // An expired unit is off the list until it is sent again. Freeing by handle does nothing if
    // the class already freed the unit inside OnSend.
    if (cls && cls->OnSend(o->instance, 1, nullptr, handle.Raw(), 0)) Free(locked, handle);
  }
}

bool CWJNodeMCast::Counting(const WjNodeLocked&) const {
  // A list that is not empty proves nothing, since units without a time-out sit on it as well.
  for (tagWJ_NODE_S* n = m_timeout.head; n; n = n->next)
    if (wjListOwner<MCAST_S>(n, offsetof(MCAST_S, toLink))->timeout != 0xFFFFFFFFu) return true;
  return false;
}

uint32_t CWJNodeMCast::Acked(const WjNodeLocked& locked, WjMcastHandle mcast, WjObjHandle peer, uint32_t bytes) {
  MCAST_S* m = Unit(mcast);
  if (!m) return 0;
  // The class gets a copy, because it may free the unit, and the results with it, while reading
  // them. It stays zero for a peer not on the list.
  WJ_MCAST_RES_S copy{};
  if (m->res) {
    for (uint32_t i = 0; i < m->count; ++i) {
      if (m->peers[i] == peer.Raw()) {
        m->res[i].acked += bytes;
        copy = m->res[i];
        break;
      }
    }
  }
  ++m->done;
  OBJ_S* o = m_objects.Unit(locked, WjObjHandle::FromRaw(m->object));
  // With its object gone the unit has no class to report to, so it is released.
  if (!o) {
    FreeUnit(m);
    return 0;
  }
  IWJClass* cls = m_objects.ClassOf(o);
  if (!cls) return 1;
  // Code 0 with a peer reports that peer; once done reaches count, a second call with peer 0
  // reports the whole send, and its return value replaces the first.
  uint32_t r = cls->OnSend(o->instance, 0, &copy, mcast.Raw(), peer.Raw());
  // The class may have freed or reused the unit in its call.
  if (Unit(mcast) == m && m->done == m->count) {
    r = cls->OnSend(o->instance, 0, &copy, mcast.Raw(), 0);
    wjListRemove(&m->toLink);
  }
  if (r && Unit(mcast) == m) FreeUnit(m);
  return 1;
}

uint32_t CWJNodeMCast::Discarded(const WjNodeLocked& locked, WjMcastHandle mcast) {
  MCAST_S* m = Unit(mcast);
  if (!m) return 0;
  wjLogOut(3, "CWJNode::SockDelete: uHandle=%u", mcast.Raw());
  OBJ_S* o = m_objects.Unit(locked, WjObjHandle::FromRaw(m->object));
  if (!o) {
    FreeUnit(m);
    return 0;
  }
  IWJClass* cls = m_objects.ClassOf(o);
  if (!cls) return 1;
  // Code 2 carries neither result nor peer. The handle is checked again after the call, since the
  // class may have freed the unit itself.
  if (cls->OnSend(o->instance, 2, nullptr, mcast.Raw(), 0) && Unit(mcast) == m) FreeUnit(m);
  return 1;
}
