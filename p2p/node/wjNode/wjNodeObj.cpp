// The node's object operations across its tables and classes: adding, deleting
// and regrouping objects, their sync with peers, and the owner's object calls.
#include <cstddef>
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjUtil.h"

// Adds, deletes, regroups and syncs node objects by driving the object table, the object's own
// class, and the peer and group classes that hold its link. The Obj methods do the work, the
// larger ones with a token from ClassCall; the Object methods wrap them, or the table directly, in
// WhileRunning. A call into a class may end in the deletion of the very object being worked on, so
// deletion and sync check the unit again after such calls. Failed adds undo their steps in reverse
// and log the reason.
uint32_t CWJNode::NameHash(const char* name) { return CWJNodeObjects::NameHash(name); }

// A name already in the table returns the existing handle when the class matches, with its group,
// flag and proc left as they were; under another class the result is 0. A new object passes
// through OnAdd, peer list, name, table, attachment and create notice, in that order.
uint32_t CWJNode::ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc) {
  const WjNodeLocked& l = m_lock.ClassCall();
  if (!name || !*name || !m_objects.Ready()) return 0;
  if (WjObjHandle existing = m_objects.Search(l, name); !existing.IsNone()) {
    if (m_objects.Slot(l, existing)->classId == classId) return existing.Raw();
    wjLogOut(0, "Node: Add object: Object exist, but error class!");
    return 0;
  }
  OBJ_S* u = m_objects.Take(l);
  if (!u) {
    wjLogOut(0, "Node: Add object: No free object unit!");
    return 0;
  }
  uint32_t index = m_objects.Index(u);
  IWJClass* cls = m_classes.Of(classId);
  if (!cls) {
    m_objects.GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Invalid class!");
    return 0;
  }
  // groupKind stays -1 when the group handle names no unit: the object is then added without an
  // attachment, though the handle is still stored. Only units of class 0 or 1 can hold other
  // objects, so class 2 and above is refused before the class hears of the new object.
  int32_t groupKind = -1;
  if (OBJ_S* g = ObjUnit(group)) {
    if (g->classId >= 2) {
      m_objects.GiveBack(l, u);
      wjLogOut(0, "Node: Add object: Invalid group id!");
      return 0;
    }
    groupKind = g->classId;
  }
  // A fresh cookie makes handles from an earlier use of this slot stale. The index fills the high
  // half: index 3 with cookie 0x0102 gives 0x00030102.
  u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
  uint32_t handle = (index << 16) | u->cookie;
  uint32_t instance = 65535;
  if (!cls->OnAdd(handle, group, flag, &instance)) {
    m_objects.GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Call class OnAdd failed!");
    return 0;
  }
  // From here on the class holds a record for the object: a failure must hand
  // it back through OnDelete, or the class keeps it (a peer entry) for ever.
  uint32_t mode = classId == 0 ? ((flag & 1) ? 2u : 0u) : 1u;
  // Class 0 gets one id per peer entry when bit 0 of flag is set and a single id otherwise; other
  // classes start with pairs. For class 0, flag 3 gives mode 2 and flag 2 gives mode 0.
  if (!m_objects.ListAlloc(l, u, mode)) {
    cls->OnDelete(instance);
    // The class has seen this handle, so the cookie moves on and a copy it kept no longer matches
    // the unit.
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
    m_objects.GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Alloc object list failed!");
    return 0;
  }
  u->name.assign(name);
  // Comparing the stored text with the argument is how a copy that did not come out whole is
  // noticed.
  if (std::strcmp(u->name.c_str(), name) != 0) {
    cls->OnDelete(instance);
    m_objects.ListRelease(l, u);
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
    m_objects.GiveBack(l, u);
    wjLogOut(0, "Node: Add object: Assign object name failed!");
    return 0;
  }
  u->proc = proc;
  u->classId = static_cast<uint16_t>(classId);
  u->group = group;
  u->dispMask = 0;
  u->option0 = flag;
  u->option1 = 0;
  u->instance = instance;
  m_objects.Use(l, u, name);
  // The object is in the table by now, so a refused attachment is undone with the full ObjDelete
  // instead of GiveBack. The class then gets a delete notice without a create notice before it.
  if (groupKind >= 0 && !m_objects.AttachTo(l, u, WjObjHandle::FromRaw(group))) {
    ObjDelete(handle);
    wjLogOut(0, groupKind == 1 ? "Node: Add object: Attach group object failed!"
                               : "Node: Add object: Attach peer object failed!");
    return 0;
  }
  cls->OnNotify(instance, WJ_NOTIFY_CREATE, 0, 0);
  return handle;
}

// The class hears of the deletion first, while its record and the unit's links still stand, then
// drops the record in OnDelete; the unit is freed last. A handle that names no unit, or one whose
// class is not attached, changes nothing.
void CWJNode::ObjDelete(uint32_t object) {
  const WjNodeLocked& l = m_lock.ClassCall();
  OBJ_S* u = ObjUnit(object);
  if (!u) return;
  IWJClass* cls = m_objects.ClassOf(u);
  if (!cls) return;
  cls->OnNotify(u->instance, WJ_NOTIFY_DELETE, 0, 0);
  cls->OnDelete(u->instance);
  if (u->classId != 0) {
    m_objects.DetachFrom(l, u, WjObjHandle::FromRaw(u->group), true);
  } else {
    m_pPeer->SendSyncReport(object, 0, 0);
    if (m_objects.IsPeerEntry(u->instance)) {
      m_objects.ClearPeerEverywhere(l, WjObjHandle::FromRaw(object));
      m_pGroup->HelperPeerStatus(object, 0, 1);
    }
  }
  // The calls above may have deleted this object already.
  if (u->cookie != (object & 0xFFFFu) || u->classId >= 16) return;
  // Reached only while the unit still carries this handle's cookie; after a nested delete, going
  // on would tear down whatever object holds the slot now.
  wjListRemove(&u->disp);
  wjListRemove(&u->hash);
  m_mcast.CleanObject(l, u);
  m_objects.ListRelease(l, u);
  m_objects.Free(l, u);
}

// An unknown nonzero group is refused before anything changes, and group 0 just takes the object
// out of its group. The old link goes first because the unit has a single node link, which sits in
// one entry at a time.
uint32_t CWJNode::ObjSetGroup(uint32_t object, uint32_t group) {
  const WjNodeLocked& l = m_lock.ClassCall();
  OBJ_S* u = ObjUnit(object);
  if (!u) return 0;
  if (u->group == group) return 1;
  if (group && !ObjUnit(group)) return 0;
  uint32_t previous = u->group;
  m_objects.DetachFrom(l, u, WjObjHandle::FromRaw(previous), true);
  m_mcast.CleanObject(l, u);
  u->group = group;
  if (!group) return 1;
  if (!m_objects.AttachTo(l, u, WjObjHandle::FromRaw(group))) {
    u->group = previous;
    return 0;
  }
  return 1;
}

// Switching off sends the report first: if the peer class returns 0, the id is kept and the object
// gets no notice.
uint32_t CWJNode::ObjSync(uint32_t object, uint32_t peer, uint32_t on) {
  const WjNodeLocked& l = m_lock.ClassCall();
  OBJ_S* u = ObjUnit(object);
  if (!u) return 0;
  if (on) {
    // A peer object starts its sync from scratch. Objects of other classes keep
    // the id they have until the peer answers, so their sends go on meanwhile.
    if (u->classId == 0) {
      // A peer object is its own peer in its list, so its handle is passed as the peer and the
      // peer argument goes unused here.
      m_objects.SetId(l, u, WjObjHandle::FromRaw(object), 0);
      return m_pPeer->ForceSync(u->instance);
    }
    return m_pPeer->SendSyncReport(object, peer, on);
  }
  uint32_t r = m_pPeer->SendSyncReport(object, peer, 0);
  if (!r) return 0;
  if (OBJ_S* again = ObjUnit(object)) {
    m_objects.SetId(l, again, WjObjHandle::FromRaw(peer), 0);
    ObjNotify(object, WJ_NOTIFY_SYNC, peer, 0);
  }
  return r;
}

// The result and the notice are separate: storing id 7 twice for one peer returns 1 and then 0,
// yet the class is notified with 1 both times. Storing 0 notifies with 0.
uint32_t CWJNode::ObjSetPeerID(uint32_t object, uint32_t id, uint32_t peer) {
  const WjNodeLocked& l = m_lock.ClassCall();
  OBJ_S* u = ObjUnit(object);
  if (!u) return 0;
  bool stored = false;
  uint32_t changed = m_objects.SetId(l, u, WjObjHandle::FromRaw(peer), id, &stored);
  // Only a peer whose id the object took is told to its class: the classes act
  // on this notice (a peer comes in step, a data object follows its peer).
  if (stored) ObjNotify(object, WJ_NOTIFY_SYNC, peer, id ? 1 : 0);
  return changed;
}

// --- the owner's object operations: running check, then the node lock

uint32_t CWJNode::ObjectAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjAdd(name, classId, group, flag, nullptr); });
}

void CWJNode::ObjectDelete(uint32_t object) {
  WhileRunning(0u, [&](const WjNodeLocked&) { return ObjDelete(object), 0u; });
}

// Pass 0 to start and then the last handle returned, until 0 comes back. Each call takes the lock
// anew, and a handle that went stale in between starts the walk from the first object again.
uint32_t CWJNode::ObjectEnum(uint32_t after, uint32_t classId) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.Enum(l, WjObjHandle::FromRaw(after), classId).Raw();
  });
}

uint32_t CWJNode::ObjectGetID(const char* name) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) { return m_objects.Search(l, name).Raw(); });
}

uint32_t CWJNode::ObjectGetName(uint32_t object, char* buffer, uint32_t size) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    return m_objects.GetName(l, WjObjHandle::FromRaw(object), buffer, size);
  });
}

// The result tells whether the object exists; the output is written only then, and a null pointer
// merely tests for existence.
uint32_t CWJNode::ObjectGetClass(uint32_t object, uint32_t* classId) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    OBJ_S* u = m_objects.Unit(l, WjObjHandle::FromRaw(object));
    if (u && classId) *classId = u->classId;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectGetInstID(uint32_t object, uint32_t* instance) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    OBJ_S* u = m_objects.Unit(l, WjObjHandle::FromRaw(object));
    if (u && instance) *instance = u->instance;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectSetGroup(uint32_t object, uint32_t group) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjSetGroup(object, group); });
}

uint32_t CWJNode::ObjectGetGroup(uint32_t object, uint32_t* group) {
  return WhileRunning(0u, [&](const WjNodeLocked& l) {
    OBJ_S* u = m_objects.Unit(l, WjObjHandle::FromRaw(object));
    if (u && group) *group = u->group;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectSync(uint32_t object, uint32_t peer, uint32_t on) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjSync(object, peer, on); });
}

// Takes no lock itself: ObjectRequest calls it inside WhileRunning. The class's own result is
// passed on, while WJ_NODE_ERR_OBJECT covers both a stale handle and a class that is not attached.
uint32_t CWJNode::ObjRequestUnlocked(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                     uint32_t param) {
  OBJ_S* u = ObjUnit(object);
  IWJClass* cls = u ? m_objects.ClassOf(u) : nullptr;
  if (!cls) return WJ_NODE_ERR_OBJECT;
  return cls->OnRequest(u->instance, method, data, size, param);
}

uint32_t CWJNode::ObjExtReplyUnlocked(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                      uint32_t handle) {
  OBJ_S* u = ObjUnit(object);
  IWJClass* cls = u ? m_objects.ClassOf(u) : nullptr;
  if (!cls) return WJ_NODE_ERR_OBJECT;
  return cls->OnExtReply(u->instance, error, data, size, handle);
}

// The fallback is an error code rather than 0, so that a node that is not running can be told from
// a class that answered 0.
uint32_t CWJNode::ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  return WhileRunning(static_cast<uint32_t>(WJ_NODE_ERR_FAILED),
                      [&](const WjNodeLocked&) { return ObjRequestUnlocked(object, method, data, size, param); });
}

uint32_t CWJNode::ObjectExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                 uint32_t handle) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjExtReplyUnlocked(object, error, data, size, handle); });
}
