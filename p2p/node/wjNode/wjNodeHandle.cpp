// The handle queue to the owner and the results of its answers.
#include "p2p/node/wjNode/wjNodeHandle.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"

// Carries requests and replies from classes to the owner, and the owner's answers back. An object
// with its own callbacks is served at once in ExtRequest or Reply; for the others the data is
// copied into a unit, queued under m_mutex and handed over by RunQueue. Answers to requests become
// results in a second queue, guarded by the node lock, which RunResults passes to each class's
// OnExtReply. Start sets how many units are kept; the two clears release what is left at the end.
CWJNodeHandles::CWJNodeHandles(CWJNodeObjects& objects, CWJNodeDisp& disp, const std::atomic<uint32_t>& running)
    : m_objects(objects), m_disp(disp), m_running(running) {
  pthread_mutex_init(&m_mutex, nullptr);
  for (tagWJ_NODE_LIST_S* l : {&m_queue, &m_free, &m_resultQueue, &m_resultFree}) wjListInit(*l);
}

CWJNodeHandles::~CWJNodeHandles() {
  // Both clears come before the mutex is destroyed, since ClearQueue still locks it.
  ClearResults();
  ClearQueue();
  pthread_mutex_destroy(&m_mutex);
}

void CWJNodeHandles::Start(uint32_t bound) {
  pthread_mutex_lock(&m_mutex);
  m_bound = bound;
  // Counting from zero is right only while both unit lists are empty, as ClearQueue leaves them.
  m_alloc = 0;
  pthread_mutex_unlock(&m_mutex);
}

void CWJNodeHandles::ClearResults() {
  // No lock is taken here, so nothing else may be using the result lists.
  for (tagWJ_NODE_LIST_S* l : {&m_resultQueue, &m_resultFree})
    while (tagWJ_NODE_S* n = wjListTakeFirst(*l)) delete wjListOwner<RESULT_S>(n, offsetof(RESULT_S, link));
}

void CWJNodeHandles::ClearQueue() {
  pthread_mutex_lock(&m_mutex);
  for (tagWJ_NODE_LIST_S* l : {&m_queue, &m_free}) {
    // A unit that RunQueue has in hand is on neither list and would be missed here, so the node
    // thread must have ended first.
    while (tagWJ_NODE_S* n = wjListTakeFirst(*l)) {
      HANDLE_S* h = wjListOwner<HANDLE_S>(n, offsetof(HANDLE_S, link));
      delete[] h->buffer;
      delete h;
    }
  }
  m_alloc = 0;
  m_bound = 0;
  pthread_mutex_unlock(&m_mutex);
}

uint32_t CWJNodeHandles::Units() {
  pthread_mutex_lock(&m_mutex);
  uint32_t n = m_alloc;
  pthread_mutex_unlock(&m_mutex);
  return n;
}

// --- results of the owner's answers

void CWJNodeHandles::ResultAdd(const WjNodeLocked&, uint32_t object, uint32_t handle, uint32_t result) {
  RESULT_S* r = nullptr;
  // Spent records are reused first. A new one is zeroed by its parentheses, which wjListAppend
  // relies on: it reads link.list before linking.
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_resultFree)) r = wjListOwner<RESULT_S>(n, offsetof(RESULT_S, link));
  else r = new (std::nothrow) RESULT_S();
  if (!r) return;
  r->object = object;
  r->handle = handle;
  r->result = result;
  wjListAppend(m_resultQueue, &r->link);
}

void CWJNodeHandles::RunResults(const WjNodeLocked& locked) {
  // Working from a local list ends the pass: a result that a class causes from inside OnExtReply
  // lands in m_resultQueue and waits for the next pass.
  tagWJ_NODE_LIST_S pass;
  wjListInit(pass);
  wjListSplice(pass, m_resultQueue);
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    RESULT_S* r = wjListOwner<RESULT_S>(n, offsetof(RESULT_S, link));
    // The object is looked up again by handle because it may have gone since the answer; the
    // record is then recycled without a call.
    CWJNodeObjects::OBJ_S* u = m_objects.Unit(locked, WjObjHandle::FromRaw(r->object));
    if (IWJClass* cls = u ? m_objects.ClassOf(u) : nullptr)
      cls->OnExtReply(u->instance, r->result, nullptr, 0, r->handle);
    wjListAppend(m_resultFree, n);
  }
}

// --- the handle queue to the owner

CWJNodeHandles::HANDLE_S* CWJNodeHandles::Alloc() {
  HANDLE_S* h = nullptr;
  // Log values are collected under the mutex and written after it is released, so logging does not
  // hold up the other side.
  uint32_t logFull = 0, logRoom = 0;
  pthread_mutex_lock(&m_mutex);
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_free)) {
    h = wjListOwner<HANDLE_S>(n, offsetof(HANDLE_S, link));
  } else if (m_alloc >= UNITS_MAX) {
    // Units wait for the owner's thread; while it is held up, what peers keep
    // sending is dropped here instead of growing the queue without end.
    if (m_dropped++ == 0) logFull = m_alloc;
  } else {
    h = new (std::nothrow) HANDLE_S();
    if (h) ++m_alloc;
  }
  if (h && m_dropped) {
    logRoom = m_dropped;
    m_dropped = 0;
  }
  pthread_mutex_unlock(&m_mutex);
  if (logFull) wjLogOut(0, "Node: Handle queue full with %u units, dropping", logFull);
  if (logRoom) wjLogOut(0, "Node: Handle queue has room again, %u dropped", logRoom);
  return h;
}

uint32_t CWJNodeHandles::Dropping() {
  pthread_mutex_lock(&m_mutex);
  uint32_t d = m_dropped;
  pthread_mutex_unlock(&m_mutex);
  return d;
}

void CWJNodeHandles::Free(HANDLE_S* h) {
  pthread_mutex_lock(&m_mutex);
  // Example: with a bound of 100 and 101 units alive, this one is deleted and the count falls to
  // 100; the next to come back is kept.
  if (m_alloc <= m_bound) {
    // Kept units hold at most one 256-byte block, so a burst of large requests does not pin
    // memory. Capacity 0 makes Queue allocate afresh.
    if (h->capacity > 256) {
      delete[] h->buffer;
      h->buffer = nullptr;
      h->capacity = 0;
    }
    wjListPrepend(m_free, &h->link);
  } else {
    --m_alloc;
    delete[] h->buffer;
    delete h;
  }
  pthread_mutex_unlock(&m_mutex);
}

CWJNodeHandles::HANDLE_S* CWJNodeHandles::Queue(uint32_t kind, uint32_t object, uint32_t a, const void* data,
                                                uint32_t size, uint32_t b, uint32_t param, uint32_t textFlag) {
  HANDLE_S* h = Alloc();
  if (!h) return nullptr;
  if (h->capacity < size + 1) {
    // Rounds up to whole 256-byte blocks with the NUL included: size 255 gives 256, size 256 gives
    // 512. The callers' DATA_MAX check keeps size + 1 from wrapping.
    uint32_t cap = ((size + 1 + 255u) / 256u) * 256u;
    char* buf = new (std::nothrow) char[cap];
    if (!buf) {
      // The unit still has its old buffer and capacity, so it can go back as it is.
      Free(h);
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
  // Text is queued with length 0, leaving the NUL to mark its end.
  h->length = static_cast<uint16_t>(textFlag ? 0 : size);
  pthread_mutex_lock(&m_mutex);
  wjListAppend(m_queue, &h->link);
  pthread_mutex_unlock(&m_mutex);
  // Posted after the append, so the pass it asks for finds the unit. From the append on, the node
  // thread may free the unit, so callers may only test the returned pointer for null.
  m_disp.Post(CWJNodeDisp::HANDLE);
  return h;
}

uint32_t CWJNodeHandles::ExtRequest(const WjNodeLocked& locked, WjObjHandle object, uint32_t method,
                                    const void* data, uint32_t size, uint32_t handle, uint32_t param,
                                    uint32_t textFlag) {
  if (!data && size) return 0;
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(locked, object);
  if (!u) return 0;
  if (u->proc) {
    int32_t r = u->proc->OnExtRequest(object.Raw(), method, data, textFlag ? 0 : size, handle, param);
    if (r < 0) return 1;
    // The answer reaches the class on the next pass, which this bit asks for.
    ResultAdd(locked, object.Raw(), handle, static_cast<uint32_t>(r));
    m_disp.Post(CWJNodeDisp::RESULT);
    return r == 0 ? 1 : 0;
  }
  // Lengths travel in 16 bits: a longer request would arrive cut.
  if (size > DATA_MAX) {
    wjLogOut(0, "Node::ObjExtRequest: Data of %u bytes is too long!", size);
    return 0;
  }
  if (!Queue(0, object.Raw(), method, data, size, handle, param, textFlag)) {
    // A refusal for the bound was already logged by Alloc; this line is for the other failures.
    if (!Dropping()) wjLogOut(0, "Node::ObjExtRequest: No free handle unit!");
    return 0;
  }
  return 1;
}

uint32_t CWJNodeHandles::Reply(const WjNodeLocked& locked, WjObjHandle object, uint32_t error, const void* data,
                               uint32_t size, uint32_t param, uint32_t textFlag) {
  if (!data && size) return 0;
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(locked, object);
  if (!u) return 0;
  if (u->proc) {
    u->proc->OnReply(object.Raw(), error, data, textFlag ? 0 : size, param);
    return 1;
  }
  if (size > DATA_MAX) {
    wjLogOut(0, "Node: Object reply: Data of %u bytes is too long!", size);
    return 0;
  }
  if (!Queue(1, object.Raw(), error, data, size, param, 0, textFlag)) {
    if (!Dropping()) wjLogOut(0, "Node: Object reply: No free handle unit!");
    return 0;
  }
  return 1;
}

// The caller must not hold the node lock, which is taken here for the results. Units still queued
// when m_running drops to 0 stay for ClearQueue.
void CWJNodeHandles::RunQueue(IWJNodeProc* owner, CWJNodeLock& lock) {
  while (m_running.load(std::memory_order_acquire) != 0) {
    pthread_mutex_lock(&m_mutex);
    tagWJ_NODE_S* n = wjListTakeFirst(m_queue);
    pthread_mutex_unlock(&m_mutex);
    if (!n) break;
    HANDLE_S* h = wjListOwner<HANDLE_S>(n, offsetof(HANDLE_S, link));
    if (h->kind == 1) {
      owner->OnReply(h->object, h->method, h->buffer, h->length, h->handle);
    } else {
      int32_t r = owner->OnExtRequest(h->object, h->method, h->buffer, h->length, h->handle, h->param);
      // A negative answer comes later through another call, and without a handle there is nothing
      // to match a result to.
      if (r >= 0 && h->handle) {
        CWJNodeLock::Guard g(lock);
        if (g) ResultAdd(g.Token(), h->object, h->handle, static_cast<uint32_t>(r));
      }
      if (r > 0) wjLogOut(0, "Node::DispHandle, Call OnExtRequest failed, iErr=%d", r);
    }
    // The data passed to the owner lives in the unit, so it is valid only until the callback
    // returns.
    Free(h);
  }
  bool waiting = false;
  {
    CWJNodeLock::Guard g(lock);
    // One post after the loop covers all the results gathered in it.
    waiting = g && !wjListEmpty(m_resultQueue);
  }
  if (waiting) m_disp.Post(CWJNodeDisp::RESULT);
}
