// The node thread's loop, results of the owner's answers, and the handle queue to the owner.
#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/node/wjNode/wjNode.h"

uint32_t CWJNodeThread::Proc() { return m_pNode->ThreadProc(); }

uint32_t CWJNode::ThreadProc() {
  // Named so that a process can tell its node threads from its others.
  pthread_setname_np(pthread_self(), "wjNode");
  wjContextNotify(m_context, 0, 0);
  const char* why = nullptr;
  for (;;) {
    if (!Running()) break;
    if (!m_disp.Wait()) {
      why = "DispProc: m_EventDisp.Wait fail";
      break;
    }
    if (!Running()) {
      why = "DispProc: Disable, exist";
      break;
    }
    {
      CWJNodeLock::Guard g(m_lock);
      if (!g) {
        why = "DispProc: m_SectDisp.Wait fail";
        break;
      }
      DispPass(g.Token());
    }
    if (TakeBit(DISP_EXTDRV)) DispExtDrv();
    if (TakeBit(DISP_HANDLE)) DispHandle();
  }
  if (why) wjLogOut(0, "%s", why);
  wjContextNotify(m_context, 1, 0);
  return 0;
}

// One pass of the node thread's work under the lock.
void CWJNode::DispPass(const WjNodeLocked& locked) {
  if (TakeBit(DISP_RESULT)) DispResult();
  if (TakeBit(DISP_EXTEVENT)) DispExtEvent();
  if (TakeBit(DISP_OBJECT) && m_disp.RunObjects(locked)) SetBits(DISP_OBJECT);
  if (TakeBit(DISP_TICK)) {
    m_classes.RunTimers(locked);
    m_mcast.RunTimeouts(locked);
    m_waiters.Run(locked);
    TickPlan(locked);
    m_clock.CountRun();
  }
  if (TakeBit(DISP_NOTIFY)) m_disp.RunNotify(locked);
  if (m_disp.Pending()) Wake();
}

void CWJNode::SocketTimer(uint32_t stamp) {
  if (!Running()) return;
  if (m_clock.Timer(stamp)) {
    SetBits(DISP_TICK);
    Wake();
  }
}

// --- results of the owner's answers

void CWJNode::HndResultAdd(uint32_t object, uint32_t handle, uint32_t result) {
  RESULT_S* r = nullptr;
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_resultFree)) r = wjListOwner<RESULT_S>(n, offsetof(RESULT_S, link));
  else r = new (std::nothrow) RESULT_S();
  if (!r) return;
  r->object = object;
  r->handle = handle;
  r->result = result;
  wjListAppend(m_resultQueue, &r->link);
}

void CWJNode::DispResult() {
  tagWJ_NODE_LIST_S pass;
  wjListInit(pass);
  wjListSplice(pass, m_resultQueue);
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    RESULT_S* r = wjListOwner<RESULT_S>(n, offsetof(RESULT_S, link));
    OBJ_S* u = ObjUnit(r->object);
    if (IWJClass* cls = u ? ObjClass(u) : nullptr) cls->OnExtReply(u->instance, r->result, nullptr, 0, r->handle);
    wjListAppend(m_resultFree, n);
  }
}

// --- the handle queue to the owner

CWJNode::HANDLE_S* CWJNode::HndAlloc() {
  HANDLE_S* h = nullptr;
  uint32_t logFull = 0, logRoom = 0;
  pthread_mutex_lock(&m_hndMutex);
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_hndFree)) {
    h = wjListOwner<HANDLE_S>(n, offsetof(HANDLE_S, link));
  } else if (m_hndAlloc >= HANDLE_UNITS_MAX) {
    // Units wait for the owner's thread; while it is held up, what peers keep
    // sending is dropped here instead of growing the queue without end.
    if (m_hndDropped++ == 0) logFull = m_hndAlloc;
  } else {
    h = new (std::nothrow) HANDLE_S();
    if (h) ++m_hndAlloc;
  }
  if (h && m_hndDropped) {
    logRoom = m_hndDropped;
    m_hndDropped = 0;
  }
  pthread_mutex_unlock(&m_hndMutex);
  if (logFull) wjLogOut(0, "Node: Handle queue full with %u units, dropping", logFull);
  if (logRoom) wjLogOut(0, "Node: Handle queue has room again, %u dropped", logRoom);
  return h;
}

uint32_t CWJNode::HndDropping() {
  pthread_mutex_lock(&m_hndMutex);
  uint32_t d = m_hndDropped;
  pthread_mutex_unlock(&m_hndMutex);
  return d;
}

void CWJNode::HndFree(HANDLE_S* h) {
  pthread_mutex_lock(&m_hndMutex);
  if (m_hndAlloc <= m_hndBound) {
    if (h->capacity > 256) {
      delete[] h->buffer;
      h->buffer = nullptr;
      h->capacity = 0;
    }
    wjListPrepend(m_hndFree, &h->link);
  } else {
    --m_hndAlloc;
    delete[] h->buffer;
    delete h;
  }
  pthread_mutex_unlock(&m_hndMutex);
}

// Copies the data (and a NUL after it) into a handle unit and queues it for the
// node thread; null when no unit or buffer could be had.
CWJNode::HANDLE_S* CWJNode::HndQueue(uint32_t kind, uint32_t object, uint32_t a, const void* data, uint32_t size,
                                     uint32_t b, uint32_t param, uint32_t textFlag) {
  HANDLE_S* h = HndAlloc();
  if (!h) return nullptr;
  if (h->capacity < size + 1) {
    uint32_t cap = ((size + 1 + 255u) / 256u) * 256u;
    char* buf = new (std::nothrow) char[cap];
    if (!buf) {
      HndFree(h);
      return nullptr;
    }
    delete[] h->buffer;
    h->buffer = buf;
    h->capacity = cap;
  }
  if (size) std::memcpy(h->buffer, data, size);
  h->buffer[size] = 0;
  h->kind = kind;
  h->object = object;
  h->method = a;
  h->handle = b;
  h->param = param;
  h->length = static_cast<uint16_t>(textFlag ? 0 : size);
  pthread_mutex_lock(&m_hndMutex);
  wjListAppend(m_hndQueue, &h->link);
  pthread_mutex_unlock(&m_hndMutex);
  SetBits(DISP_HANDLE);
  Wake();
  return h;
}

uint32_t CWJNode::ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                                uint32_t param, uint32_t textFlag) {
  if (!data && size) return 0;
  OBJ_S* u = ObjUnit(object);
  if (!u) return 0;
  if (u->proc) {
    int32_t r = u->proc->OnExtRequest(object, method, data, textFlag ? 0 : size, handle, param);
    if (r < 0) return 1;
    // The answer reaches the class on the next pass, which this bit asks for.
    HndResultAdd(object, handle, static_cast<uint32_t>(r));
    SetBits(DISP_RESULT);
    Wake();
    return r == 0 ? 1 : 0;
  }
  // Lengths travel in 16 bits: a longer request would arrive cut.
  if (size > HANDLE_DATA_MAX) {
    wjLogOut(0, "Node::ObjExtRequest: Data of %u bytes is too long!", size);
    return 0;
  }
  if (!HndQueue(0, object, method, data, size, handle, param, textFlag)) {
    if (!HndDropping()) wjLogOut(0, "Node::ObjExtRequest: No free handle unit!");
    return 0;
  }
  return 1;
}

uint32_t CWJNode::ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param,
                           uint32_t textFlag) {
  if (!data && size) return 0;
  OBJ_S* u = ObjUnit(object);
  if (!u) return 0;
  if (u->proc) {
    u->proc->OnReply(object, error, data, textFlag ? 0 : size, param);
    return 1;
  }
  if (size > HANDLE_DATA_MAX) {
    wjLogOut(0, "Node: Object reply: Data of %u bytes is too long!", size);
    return 0;
  }
  if (!HndQueue(1, object, error, data, size, param, 0, textFlag)) {
    if (!HndDropping()) wjLogOut(0, "Node: Object reply: No free handle unit!");
    return 0;
  }
  return 1;
}

void CWJNode::DispHandle() {
  while (Running()) {
    pthread_mutex_lock(&m_hndMutex);
    tagWJ_NODE_S* n = wjListTakeFirst(m_hndQueue);
    pthread_mutex_unlock(&m_hndMutex);
    if (!n) break;
    HANDLE_S* h = wjListOwner<HANDLE_S>(n, offsetof(HANDLE_S, link));
    if (h->kind == 1) {
      m_proc->OnReply(h->object, h->method, h->buffer, h->length, h->handle);
    } else {
      int32_t r = m_proc->OnExtRequest(h->object, h->method, h->buffer, h->length, h->handle, h->param);
      if (r >= 0 && h->handle) {
        CWJNodeLock::Guard g(m_lock);
        if (g) HndResultAdd(h->object, h->handle, static_cast<uint32_t>(r));
      }
      if (r > 0) wjLogOut(0, "Node::DispHandle, Call OnExtRequest failed, iErr=%d", r);
    }
    HndFree(h);
  }
  bool waiting = false;
  {
    CWJNodeLock::Guard g(m_lock);
    waiting = g && !wjListEmpty(m_resultQueue);
  }
  if (waiting) {
    SetBits(DISP_RESULT);
    Wake();
  }
}
