// Node objects and handles: the object table, the name hash, groups, and the
// owner's object operations.
#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjUtil.h"

uint32_t CWJNode::NameHash(const char* name) {
  uint32_t h = 0;
  for (const char* p = name; p && *p; ++p) {
    int32_t c = static_cast<signed char>(*p);
    h = h * 16u + static_cast<uint32_t>(c * 13);
    if (h >= 0x10000000u) h = 0;
  }
  return h;
}

CWJNode::OBJ_S* CWJNode::ObjTake() {
  if (m_objs && m_objMade < m_objCount) {
    OBJ_S* u = new (&m_objs[m_objMade++]) OBJ_S();
    u->classId = 0xFFFF;
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    u->peerMode = 3;
    u->instance = 0xFFFFFFFFu;
    return u;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_objFree);
  return head ? wjListOwner<OBJ_S>(head, offsetof(OBJ_S, link)) : nullptr;
}

// A handle names a unit in use whose cookie it carries.
CWJNode::OBJ_S* CWJNode::ObjUnit(uint32_t handle) {
  uint32_t index = handle >> 16;
  if (!m_objs || index >= m_objMade) return nullptr;
  OBJ_S* u = &m_objs[index];
  if (u->cookie != (handle & 0xFFFFu) || u->classId >= 16) return nullptr;
  return u;
}

IWJClass* CWJNode::ObjClass(const OBJ_S* u) const { return m_classes.Of(u->classId); }

uint32_t CWJNode::PeerEntry(uint32_t peer) {
  OBJ_S* p = ObjUnit(peer);
  return p && IsPeerEntry(p->instance) ? p->instance : 0xFFFFFFFFu;
}

CWJNode::OBJ_S* CWJNode::ObjFromLink(const tagWJ_NODE_S* link) {
  if (!link || !m_objs) return nullptr;
  const char* p = reinterpret_cast<const char*>(link);
  const char* base = reinterpret_cast<const char*>(m_objs);
  if (p < base || p >= base + sizeof(OBJ_S) * m_objMade) return nullptr;
  return &m_objs[static_cast<size_t>(p - base) / sizeof(OBJ_S)];
}

uint32_t CWJNode::ObjSearch(const char* name) {
  if (!name || !*name || !m_hash) return 0;
  for (tagWJ_NODE_S* n = Bucket(name).head; n; n = n->next) {
    OBJ_S* u = wjListOwner<OBJ_S>(n, offsetof(OBJ_S, hash));
    if (std::strcmp(u->name.c_str(), name) == 0) return ObjHandle(u);
  }
  return 0;
}

// Attaches the unit to the peer or group entry that `group` names (index and
// cookie checked); 1 when attached, 0 when the group names neither kind or the
// class refused.
uint32_t CWJNode::ObjAttachTo(OBJ_S* u, uint32_t group) {
  OBJ_S* g = ObjUnit(group);
  if (!g) return 0;
  if (g->classId == 1) return m_pGroup->AttachObj(g->instance, &u->node);
  if (g->classId == 0) return m_pPeer->AttachObj(g->instance, &u->node);
  return 0;
}

// Detaches the unit from its peer or group entry. The cookie is checked, so a
// stale group handle never detaches the object from whatever holds that index now.
void CWJNode::ObjDetachFrom(OBJ_S* u, uint32_t group, bool checkCookie) {
  uint32_t index = group >> 16;
  if (!group || index >= m_objMade) return;
  OBJ_S* g = &m_objs[index];
  if (checkCookie && g->cookie != (group & 0xFFFFu)) return;
  if (g->classId == 1) m_pGroup->DetachObj(g->instance, &u->node);
  else if (g->classId == 0) m_pPeer->DetachObj(g->instance, &u->node);
}

uint32_t CWJNode::ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc) {
  if (!name || !*name || !m_objs) return 0;
  if (uint32_t existing = ObjSearch(name)) {
    if (m_objs[existing >> 16].classId == classId) return existing;
    wjLogOut(0, "Node: Add object: Object exist, but error class!");
    return 0;
  }
  OBJ_S* u = ObjTake();
  if (!u) {
    wjLogOut(0, "Node: Add object: No free object unit!");
    return 0;
  }
  uint32_t index = static_cast<uint32_t>(u - m_objs);
  if (index >= m_objCount) {
    wjListAppend(m_objFree, &u->link);
    wjLogOut(0, "Node: Add object: No free object unit! Object index invalid.");
    return 0;
  }
  IWJClass* cls = m_classes.Of(classId);
  if (!cls) {
    wjListAppend(m_objFree, &u->link);
    wjLogOut(0, "Node: Add object: Invalid class!");
    return 0;
  }
  int32_t groupKind = -1;
  if (OBJ_S* g = ObjUnit(group)) {
    if (g->classId >= 2) {
      wjListAppend(m_objFree, &u->link);
      wjLogOut(0, "Node: Add object: Invalid group id!");
      return 0;
    }
    groupKind = g->classId;
  }
  u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
  uint32_t handle = (index << 16) | u->cookie;
  uint32_t instance = 65535;
  if (!cls->OnAdd(handle, group, flag, &instance)) {
    wjListAppend(m_objFree, &u->link);
    wjLogOut(0, "Node: Add object: Call class OnAdd failed!");
    return 0;
  }
  // From here on the class holds a record for the object: a failure must hand
  // it back through OnDelete, or the class keeps it (a peer entry) for ever.
  uint32_t mode = classId == 0 ? ((flag & 1) ? 2u : 0u) : 1u;
  if (!ObjPeerListAlloc(index, mode)) {
    cls->OnDelete(instance);
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
    wjListAppend(m_objFree, &u->link);
    wjLogOut(0, "Node: Add object: Alloc object list failed!");
    return 0;
  }
  u->name.assign(name);
  if (std::strcmp(u->name.c_str(), name) != 0) {
    cls->OnDelete(instance);
    ObjPeerListRelease(u);
    u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
    wjListAppend(m_objFree, &u->link);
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
  wjListAppend(m_objUsed, &u->link);
  wjListAppend(Bucket(name), &u->hash);
  if (groupKind >= 0 && !ObjAttachTo(u, group)) {
    ObjDelete(handle);
    wjLogOut(0, groupKind == 1 ? "Node: Add object: Attach group object failed!"
                               : "Node: Add object: Attach peer object failed!");
    return 0;
  }
  cls->OnNotify(instance, WJ_NOTIFY_CREATE, 0, 0);
  return handle;
}

void CWJNode::ObjDelete(uint32_t object) {
  OBJ_S* u = ObjUnit(object);
  if (!u) return;
  IWJClass* cls = ObjClass(u);
  if (!cls) return;
  cls->OnNotify(u->instance, WJ_NOTIFY_DELETE, 0, 0);
  cls->OnDelete(u->instance);
  if (u->classId != 0) {
    ObjDetachFrom(u, u->group, true);
  } else {
    m_pPeer->SendSyncReport(object, 0, 0);
    if (IsPeerEntry(u->instance)) {
      for (tagWJ_NODE_S* n = m_objUsed.head; n; n = n->next)
        ObjPeerListSetObjID(static_cast<uint32_t>(wjListOwner<OBJ_S>(n, offsetof(OBJ_S, link)) - m_objs), object, 0);
      m_pGroup->HelperPeerStatus(object, 0, 1);
    }
  }
  // The calls above may have deleted this object already.
  if (u->cookie != (object & 0xFFFFu) || u->classId >= 16) return;
  wjListRemove(&u->disp);
  wjListRemove(&u->hash);
  ObjCleanMCast(u);
  ObjPeerListRelease(u);
  ObjFreeUnit(u);
}

void CWJNode::ObjFreeUnit(OBJ_S* u) {
  u->proc = nullptr;
  u->name.assign("");
  u->classId = 0xFFFF;
  u->cookie = static_cast<uint16_t>(wjGetCookieShort(u->cookie));
  u->group = 0;
  u->dispMask = 0;
  u->option0 = 0;
  u->option1 = 0;
  u->instance = 0xFFFFFFFFu;
  wjListAppend(m_objFree, &u->link);
}

uint32_t CWJNode::ObjSetName(uint32_t object, const char* name) {
  OBJ_S* u = ObjUnit(object);
  if (!u || !name) return 0;
  WJ_STRING copy(name);
  if (std::strcmp(copy.c_str(), name) != 0) return 0;
  wjListRemove(&u->hash);
  wjListAppend(Bucket(name), &u->hash);
  u->name = copy;
  return 1;
}

uint32_t CWJNode::ObjSetGroup(uint32_t object, uint32_t group) {
  OBJ_S* u = ObjUnit(object);
  if (!u) return 0;
  if (u->group == group) return 1;
  if (group && !ObjUnit(group)) return 0;
  uint32_t previous = u->group;
  ObjDetachFrom(u, previous, true);
  ObjCleanMCast(u);
  u->group = group;
  if (!group) return 1;
  if (!ObjAttachTo(u, group)) {
    u->group = previous;
    return 0;
  }
  return 1;
}

uint32_t CWJNode::ObjGetName(uint32_t object, char* buffer, uint32_t size) {
  OBJ_S* u = ObjUnit(object);
  if (!u || !buffer || size == 0) return 0;
  // A name that does not fit is refused whole, never cut.
  if (u->name.size() >= size) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, u->name.c_str(), u->name.size() + 1);
  return 1;
}

// --- the owner's object operations: running check, then the node lock

uint32_t CWJNode::ObjectAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjAdd(name, classId, group, flag, nullptr); });
}

void CWJNode::ObjectDelete(uint32_t object) {
  WhileRunning(0u, [&](const WjNodeLocked&) { return ObjDelete(object), 0u; });
}

uint32_t CWJNode::ObjectEnum(uint32_t after, uint32_t classId) {
  return WhileRunning(0u, [&](const WjNodeLocked&) {
    OBJ_S* a = ObjUnit(after);
    for (tagWJ_NODE_S* n = a ? a->link.next : m_objUsed.head; n; n = n->next) {
      OBJ_S* u = wjListOwner<OBJ_S>(n, offsetof(OBJ_S, link));
      if (u->classId == classId) return ObjHandle(u);
    }
    return 0u;
  });
}

uint32_t CWJNode::ObjectGetID(const char* name) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjSearch(name); });
}

uint32_t CWJNode::ObjectGetName(uint32_t object, char* buffer, uint32_t size) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjGetName(object, buffer, size); });
}

uint32_t CWJNode::ObjectGetClass(uint32_t object, uint32_t* classId) {
  return WhileRunning(0u, [&](const WjNodeLocked&) {
    OBJ_S* u = ObjUnit(object);
    if (u && classId) *classId = u->classId;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectGetInstID(uint32_t object, uint32_t* instance) {
  return WhileRunning(0u, [&](const WjNodeLocked&) {
    OBJ_S* u = ObjUnit(object);
    if (u && instance) *instance = u->instance;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectSetGroup(uint32_t object, uint32_t group) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjSetGroup(object, group); });
}

uint32_t CWJNode::ObjectGetGroup(uint32_t object, uint32_t* group) {
  return WhileRunning(0u, [&](const WjNodeLocked&) {
    OBJ_S* u = ObjUnit(object);
    if (u && group) *group = u->group;
    return u ? 1u : 0u;
  });
}

uint32_t CWJNode::ObjectSync(uint32_t object, uint32_t peer, uint32_t on) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjSync(object, peer, on); });
}

uint32_t CWJNode::ObjRequestUnlocked(uint32_t object, uint32_t method, const void* data, uint32_t size,
                                     uint32_t param) {
  OBJ_S* u = ObjUnit(object);
  IWJClass* cls = u ? ObjClass(u) : nullptr;
  if (!cls) return WJ_NODE_ERR_OBJECT;
  return cls->OnRequest(u->instance, method, data, size, param);
}

uint32_t CWJNode::ObjExtReplyUnlocked(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                      uint32_t handle) {
  OBJ_S* u = ObjUnit(object);
  IWJClass* cls = u ? ObjClass(u) : nullptr;
  if (!cls) return WJ_NODE_ERR_OBJECT;
  return cls->OnExtReply(u->instance, error, data, size, handle);
}

uint32_t CWJNode::ObjectRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) {
  return WhileRunning(static_cast<uint32_t>(WJ_NODE_ERR_FAILED),
                      [&](const WjNodeLocked&) { return ObjRequestUnlocked(object, method, data, size, param); });
}

uint32_t CWJNode::ObjectExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size,
                                 uint32_t handle) {
  return WhileRunning(0u, [&](const WjNodeLocked&) { return ObjExtReplyUnlocked(object, error, data, size, handle); });
}
