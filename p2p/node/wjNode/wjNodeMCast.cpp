// Object peer lists (the id each peer uses for an object), multicast units and
// waiters.
#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/node/wjNode/wjNode.h"
#include "p2p/transport/wjUtil.h"

// --- multicast units

CWJNode::MCAST_S* CWJNode::MCastUnit(uint32_t handle) {
  uint32_t index = handle >> 16;
  if (!m_mcasts || index >= m_mcastMade) return nullptr;
  MCAST_S* m = &m_mcasts[index];
  if (m->cookie != (handle & 0xFFFFu) || m->link.list != &m_mcastUsed) return nullptr;
  return m;
}

bool CWJNode::MCastReserve(MCAST_S* m, uint32_t needed) {
  if (needed <= m->capacity) return true;
  uint32_t cap = (needed + 15u) & ~15u;
  if (cap > 0xFFF0u) return false;
  uint32_t* p = new (std::nothrow) uint32_t[cap];
  if (!p) return false;
  if (m->peers) std::memcpy(p, m->peers, sizeof(uint32_t) * m->count);
  delete[] m->peers;
  m->peers = p;
  m->capacity = static_cast<uint16_t>(cap);
  return true;
}

// Appends the members of group object `groupHandle` at m->peers[offset...];
// the number appended, or 0xFFFFFFFF when there is no room.
uint32_t CWJNode::MCastGroupMembers(uint32_t groupHandle, MCAST_S* m, uint32_t offset) {
  OBJ_S* g = ObjUnit(groupHandle);
  if (!g) return 0;
  uint32_t n = 0;
  m_pGroup->GetPeer(g->instance, nullptr, &n);
  if (!n) return 0;
  uint16_t keep = m->count;
  m->count = static_cast<uint16_t>(offset);
  bool ok = MCastReserve(m, offset + n);
  m->count = keep;
  if (!ok) return 0xFFFFFFFFu;
  m_pGroup->GetPeer(g->instance, m->peers + offset, &n);
  return n;
}

uint32_t CWJNode::MCastAttachObj(MCAST_S* m, uint32_t object, const uint32_t* peers, uint32_t count,
                                 uint32_t* mode) {
  uint32_t objH = object ? object : m->object;
  OBJ_S* o = ObjUnit(objH);
  if (!o) return 0;
  int32_t kind = -1;
  if (OBJ_S* g = ObjUnit(o->group)) kind = g->classId;
  // A list given from this unit's own array must survive its reallocation.
  uint32_t* alias = nullptr;
  if (peers && m->peers && peers >= m->peers && peers < m->peers + m->capacity) {
    alias = new (std::nothrow) uint32_t[count];
    if (!alias) return 0;
    std::memcpy(alias, peers, sizeof(uint32_t) * count);
    peers = alias;
  }
  uint32_t n = 0;
  bool ok = true;
  if (peers && count > 0) {
    if (kind == 1 && (*mode == 1 || *mode == 2)) {
      uint32_t members = MCastGroupMembers(o->group, m, 0);
      if (members == 0xFFFFFFFFu) {
        ok = false;
      } else {
        // Mode 2: the members less the given peers; mode 1: the members among them.
        bool wanted = *mode == 1;
        for (uint32_t i = 0; i < members; ++i) {
          bool given = false;
          for (uint32_t j = 0; j < count && !given; ++j) given = peers[j] == m->peers[i];
          if (given == wanted) m->peers[n++] = m->peers[i];
        }
      }
    } else {
      m->count = 0;
      ok = MCastReserve(m, count);
      if (ok) {
        std::memcpy(m->peers, peers, sizeof(uint32_t) * count);
        n = count;
      }
      if (kind != 1) *mode = 0;
    }
  } else {
    if (kind == 0 || (kind < 0 && o->classId == 0)) {
      m->count = 0;
      ok = MCastReserve(m, 1);
      if (ok) m->peers[n++] = kind == 0 ? o->group : objH;
    } else if (kind == 1 || o->classId == 1) {
      uint32_t members = MCastGroupMembers(kind == 1 ? o->group : objH, m, 0);
      if (members == 0xFFFFFFFFu) ok = false; else n = members;
    } else {
      ok = false;
    }
    *mode = 255;
  }
  delete[] alias;
  if (!ok) return 0;
  m->count = static_cast<uint16_t>(n);
  if (object && !m->objLink.list) wjListAppend(o->mcast, &m->objLink);
  if (object) m->object = objH;
  return 1;
}

uint32_t CWJNode::MCastAllocRes(MCAST_S* m, uint32_t previous) {
  if (m->capacity != previous) {
    delete[] m->res;
    m->res = nullptr;
  }
  if (!m->capacity) return 1;
  if (!m->res) m->res = new (std::nothrow) WJ_MCAST_RES_S[m->capacity];
  if (!m->res) return 0;
  std::memset(m->res, 0, sizeof(WJ_MCAST_RES_S) * m->capacity);
  return 1;
}

CWJNode::MCAST_S* CWJNode::MCastTake() {
  if (m_mcastFront > 0) {
    m_mcastFront -= 1;
  } else if (m_mcasts && m_mcastMade < m_mcastCount) {
    MCAST_S* m = &m_mcasts[m_mcastMade++];
    *m = MCAST_S{};
    m->priority = 4;
    m->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    return m;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_mcastFree);
  return head ? wjListOwner<MCAST_S>(head, offsetof(MCAST_S, link)) : nullptr;
}

void CWJNode::MCastGiveBack(MCAST_S* m) {
  wjListPrepend(m_mcastFree, &m->link);
  if (m_mcastMade < m_mcastCount) m_mcastFront += 1;
}

uint32_t CWJNode::MCastAlloc(uint32_t object, uint32_t method, uint32_t priority, uint32_t* peers, uint32_t count,
                             uint32_t mode, uint32_t timeout, uint32_t param) {
  MCAST_S* m = MCastTake();
  if (!m) {
    wjLogOut(0, "Node: Alloc mcast: No free mcast unit!");
    return 0;
  }
  uint32_t previous = m->capacity;
  uint32_t md = mode;
  if (!MCastAttachObj(m, object, peers, count, &md)) {
    MCastGiveBack(m);
    wjLogOut(0, "Node: Alloc mcast: Attach object failed!");
    return 0;
  }
  if (!MCastAllocRes(m, previous)) {
    wjListRemove(&m->objLink);
    m->object = 0;
    MCastGiveBack(m);
    wjLogOut(0, "Node: Alloc mcast: Attach result list failed!");
    return 0;
  }
  m->cookie = static_cast<uint16_t>(wjGetCookieShort(m->cookie));
  m->method = static_cast<uint16_t>(method);
  m->priority = static_cast<uint8_t>(priority);
  m->mode = static_cast<uint8_t>(md);
  m->param = param;
  m->elapsed = 0;
  m->done = 0;
  m->timeout = timeout < 429496729u ? timeout * 10u : 0xFFFFFFFFu;
  wjListAppend(m_mcastUsed, &m->link);
  return MCastHandle(m);
}

void CWJNode::MCastFreeUnit(MCAST_S* m) {
  delete[] m->res;
  m->res = nullptr;
  wjListRemove(&m->objLink);
  m->object = 0;
  m->cookie = static_cast<uint16_t>(wjGetCookieShort(m->cookie));
  wjListRemove(&m->toLink);
  wjListAppend(m_mcastFree, &m->link);
}

void CWJNode::MCastFree(uint32_t handle) {
  if (MCAST_S* m = MCastUnit(handle)) MCastFreeUnit(m);
}

void CWJNode::ObjCleanMCast(OBJ_S* u) {
  while (u->mcast.head) MCastFreeUnit(wjListOwner<MCAST_S>(u->mcast.head, offsetof(MCAST_S, objLink)));
}

int32_t CWJNode::MCastSend(uint32_t handle, uint32_t param, const void* data, uint32_t size, uint32_t peer,
                           uint32_t flags) {
  MCAST_S* m = MCastUnit(handle);
  if (!m) return -1;
  m->elapsed = 0;
  const WjNodeLocked& l = m_lock.ClassCall();
  const OBJ_S* o = m_objects.Slot(l, WjObjHandle::FromRaw(m->object));
  if (!o) return -1;
  if (o->option0 & (1u << 18)) flags |= 1;
  if (o->option0 & (1u << 19)) flags |= 8;
  const uint32_t* list = peer ? &peer : m->peers;
  uint32_t n = peer ? 1 : m->count;
  uint32_t tried = 0, sent = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const OBJ_S* p = m_objects.Slot(l, WjObjHandle::FromRaw(list[i]));
    if (!p || !m_objects.IsPeerEntry(p->instance)) continue;
    tagWJ_SK_BUF_S b{};
    b.hSend = handle;
    b.uObjectId = m_objects.GetId(l, o, WjObjHandle::FromRaw(list[i]));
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
  m->done = static_cast<uint16_t>(m->count > sent ? m->count - sent : 0);
  if (sent && m->toLink.list != &m_mcastTimeout) {
    wjListAppend(m_mcastTimeout, &m->toLink);
    if (m->timeout != 0xFFFFFFFFu) m_clock.Soon();
  }
  return static_cast<int32_t>(tried - sent);
}

void CWJNode::DispMCast() {
  tagWJ_NODE_LIST_S pass;
  wjListInit(pass);
  wjListSplice(pass, m_mcastTimeout);
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    MCAST_S* m = wjListOwner<MCAST_S>(n, offsetof(MCAST_S, toLink));
    if (m->timeout == 0xFFFFFFFFu || ++m->elapsed < m->timeout) {
      wjListAppend(m_mcastTimeout, n);
      continue;
    }
    m->elapsed = 0;
    uint32_t handle = MCastHandle(m);
    OBJ_S* o = ObjUnit(m->object);
    IWJClass* cls = o ? m_objects.ClassOf(o) : nullptr;
    if (cls && cls->OnSend(o->instance, 1, nullptr, handle, 0)) MCastFree(handle);
  }
}

// --- waiters

uint32_t CWJNode::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) {
  if (!object) return 0;
  WAITER_S* w = WaiterTake();
  if (!w) return 0;
  w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
  w->object = object;
  w->timeout = seconds * 10u;
  w->elapsed = 0;
  w->param0 = param0;
  w->param1 = param1;
  wjListAppend(m_waiterUsed, &w->link);
  m_clock.Soon();
  return (static_cast<uint32_t>(w - m_waiters) << 16) | w->cookie;
}

CWJNode::WAITER_S* CWJNode::WaiterTake() {
  if (m_waiters && m_waiterMade < m_waiterCount) {
    WAITER_S* w = &m_waiters[m_waiterMade++];
    *w = WAITER_S{};
    w->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    return w;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_waiterFree);
  return head ? wjListOwner<WAITER_S>(head, offsetof(WAITER_S, link)) : nullptr;
}

CWJNode::WAITER_S* CWJNode::WaiterUnit(uint32_t waiter) {
  uint32_t index = waiter >> 16;
  if (!m_waiters || index >= m_waiterMade) return nullptr;
  WAITER_S* w = &m_waiters[index];
  return w->cookie == (waiter & 0xFFFFu) && w->link.list == &m_waiterUsed ? w : nullptr;
}

uint32_t CWJNode::WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  WAITER_S* w = WaiterUnit(waiter);
  if (!w) return 0;
  if (param0) *param0 = w->param0;
  if (param1) *param1 = w->param1;
  uint32_t object = w->object;
  w->object = w->timeout = w->elapsed = w->param0 = w->param1 = 0;
  w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
  wjListAppend(m_waiterFree, &w->link);
  return object;
}

void CWJNode::DispWaiter() {
  for (tagWJ_NODE_S* n = m_waiterUsed.head; n;) {
    tagWJ_NODE_S* next = n->next;
    WAITER_S* w = wjListOwner<WAITER_S>(n, offsetof(WAITER_S, link));
    if (++w->elapsed >= w->timeout) {
      ObjNotify(w->object, WJ_NOTIFY_WAITER, w->param0, w->param1);
      w->object = w->timeout = w->elapsed = w->param0 = w->param1 = 0;
      w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
      wjListAppend(m_waiterFree, n);
    }
    n = next;
  }
}

// --- the multicast and waiter services of IWJClassProc

uint32_t CWJNodeClassProc::MCastAlloc(uint32_t object, uint32_t method, uint32_t priority, uint32_t* peers,
                                      uint32_t count, uint32_t mode, uint32_t timeout, uint32_t param) {
  return m_pNode->MCastAlloc(object, method, priority, peers, count, mode, timeout, param);
}

uint32_t CWJNodeClassProc::MCastFree(uint32_t mcast) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (!m) return 0;
  m_pNode->MCastFreeUnit(m);
  return 1;
}

int32_t CWJNodeClassProc::MCastSend(uint32_t mcast, uint32_t param, const void* data, uint32_t size, uint32_t peer,
                                    uint32_t flags) {
  return m_pNode->MCastSend(mcast, param, data, size, peer, flags);
}

uint32_t CWJNodeClassProc::MCastSetPeer(uint32_t mcast, uint32_t* peers, uint32_t count, uint32_t zero) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (zero || !m) return 0;
  uint32_t previous = m->capacity;
  uint32_t mode = 0;
  if (!m_pNode->MCastAttachObj(m, 0, peers, count, &mode)) return 0;
  m->mode = static_cast<uint8_t>(mode);
  return m_pNode->MCastAllocRes(m, previous);
}

uint32_t CWJNodeClassProc::MCastReset(uint32_t mcast, uint32_t zero) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (zero || !m) return 0;
  if (m->res) std::memset(m->res, 0, sizeof(WJ_MCAST_RES_S) * m->capacity);
  wjListRemove(&m->toLink);
  return 1;
}

uint32_t CWJNodeClassProc::MCastGetNext(uint32_t mcast, uint32_t direction) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (!m) return 0;
  tagWJ_NODE_S* n = direction ? m->objLink.prev : m->objLink.next;
  return n ? m_pNode->MCastHandle(wjListOwner<CWJNode::MCAST_S>(n, offsetof(CWJNode::MCAST_S, objLink))) : 0;
}

uint32_t CWJNodeClassProc::MCastGetPeer(uint32_t mcast, uint32_t* peers, uint32_t* count) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (!m || !count) return 0;
  uint32_t n = m->peers ? (m->count < *count ? m->count : *count) : 0;
  if (n && !peers) return 0;
  if (n) std::memcpy(peers, m->peers, sizeof(uint32_t) * n);
  *count = n;
  return 1;
}

uint32_t CWJNodeClassProc::MCastGetRes(uint32_t mcast, uint32_t* peers, WJ_MCAST_RES_S* results, uint32_t* count,
                                       uint32_t mode) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (!m || !peers || !count || mode > 1 || (mode == 0 && !results)) return 0;
  if (!m->res) {
    *count = 0;
    return 1;
  }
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

uint32_t CWJNodeClassProc::MCastGetInfo(uint32_t mcast, uint32_t* object, uint32_t* method, uint32_t* instance,
                                        uint32_t* param) {
  CWJNode::MCAST_S* m = m_pNode->MCastUnit(mcast);
  if (!m) return 0;
  if (object) *object = m->object;
  if (method) *method = m->method;
  if (instance) {
    CWJNode::OBJ_S* o = m_pNode->ObjUnit(m->object);
    *instance = o ? o->instance : 0xFFFFFFFFu;
  }
  if (param) *param = m->param;
  return 1;
}

uint32_t CWJNodeClassProc::WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) {
  return m_pNode->WaiterAlloc(object, seconds, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  return m_pNode->WaiterFinish(waiter, param0, param1);
}

uint32_t CWJNodeClassProc::WaiterGet(uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1) {
  CWJNode::WAITER_S* w = m_pNode->WaiterUnit(waiter);
  if (!w) return 0;
  if (object) *object = w->object;
  if (param0) *param0 = w->param0;
  if (param1) *param1 = w->param1;
  return 1;
}
