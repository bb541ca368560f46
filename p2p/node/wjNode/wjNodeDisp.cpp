// The dispatch word and wake-up event, objects asking for dispatch, notify events.
#include "p2p/node/wjNode/wjNodeDisp.h"

#include <cstddef>
#include <new>

#include "p2p/transport/wjLog.h"

// Lets threads hand work to the node thread through one word of bits and a wake-up event, and runs
// two kinds of that work. ObjDisp lists an object for RunObjects, which calls OnDisp; Notify
// queues an event for RunNotify, which calls OnNotify. Both fill their list before they post their
// bit. Both passes first move the list aside, so work added from a callback waits for a later
// pass.
CWJNodeDisp::CWJNodeDisp(CWJNodeObjects& objects) : m_objects(objects), m_event() {
  wjListInit(m_dispList);
  wjListInit(m_notifyQueue);
  wjListInit(m_notifyFree);
  bool cond = pthread_cond_init(&m_event.cond, nullptr) == 0;
  bool mutex = pthread_mutex_init(&m_event.mutex, nullptr) == 0;
  m_event.valid = cond && mutex;
}

CWJNodeDisp::~CWJNodeDisp() {
  Stop();
  if (m_event.valid) {
    pthread_cond_destroy(&m_event.cond);
    pthread_mutex_destroy(&m_event.mutex);
  }
}

void CWJNodeDisp::Wake() {
  if (!m_event.valid) return;
  pthread_mutex_lock(&m_event.mutex);
  // The flag remembers a wake that comes while nobody waits, so the next Wait returns at once;
  // several such wakes count as one.
  m_event.signalled = 1;
  if (m_event.waiting) pthread_cond_signal(&m_event.cond);
  pthread_mutex_unlock(&m_event.mutex);
}

bool CWJNodeDisp::Wait() {
  if (!m_event.valid) return false;
  pthread_mutex_lock(&m_event.mutex);
  // pthread_cond_wait may return without a signal, so only the flag ends the loop.
  while (!m_event.signalled) {
    m_event.waiting = 1;
    pthread_cond_wait(&m_event.cond, &m_event.mutex);
    m_event.waiting = 0;
  }
  m_event.signalled = 0;
  pthread_mutex_unlock(&m_event.mutex);
  return true;
}

// The count restarts at 0, so both notify lists must be empty here, as Stop leaves them.
void CWJNodeDisp::Start(uint32_t notifyBound) {
  m_notifyBound = notifyBound;
  m_notifyAlloc = 0;
  m_word.store(0);
}

void CWJNodeDisp::Stop() {
  for (tagWJ_NODE_LIST_S* l : {&m_notifyQueue, &m_notifyFree})
    while (tagWJ_NODE_S* n = wjListTakeFirst(*l)) delete wjListOwner<NOTIFY_S>(n, offsetof(NOTIFY_S, link));
  m_notifyAlloc = 0;
  m_notifyBound = 0;
  wjListInit(m_dispList);
}

uint32_t CWJNodeDisp::ObjDisp(const WjNodeLocked& locked, WjObjHandle object, uint32_t mask) {
  CWJNodeObjects::OBJ_S* u = m_objects.Unit(locked, object);
  if (!u) return 0;
  // An object already listed only gains bits: requests with masks 1 and 4 before a pass give one
  // OnDisp call with 5.
  if (!u->disp.list) wjListAppend(m_dispList, &u->disp);
  u->dispMask |= mask;
  Post(OBJECT);
  return 1;
}

bool CWJNodeDisp::RunObjects(const WjNodeLocked&) {
  // The pass works on what was listed when it began; objects listed meanwhile
  // wait for the next pass, so a class that asks again cannot hold the thread.
  tagWJ_NODE_LIST_S pass, again;
  wjListInit(pass);
  wjListInit(again);
  wjListSplice(pass, m_dispList);
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    CWJNodeObjects::OBJ_S* u = wjListOwner<CWJNodeObjects::OBJ_S>(n, offsetof(CWJNodeObjects::OBJ_S, disp));
    uint32_t mask = u->dispMask;
    // Cleared before the call, so bits that ObjDisp adds during OnDisp are kept for the next pass.
    u->dispMask = 0;
    IWJClass* cls = m_objects.ClassOf(u);
    if (!cls || !mask) continue;
    uint16_t cookie = u->cookie;
    uint32_t r = cls->OnDisp(u->instance, mask);
    // The bits OnDisp returns are asked for again, unless the unit's cookie changed during the
    // call.
    if (r && u->classId < CWJNodeClasses::SLOTS && u->cookie == cookie) {
      u->dispMask |= r;
      if (!u->disp.list) wjListAppend(again, &u->disp);
    }
  }
  // No bit is posted for these objects, so the caller must act on the result to get them another
  // pass.
  bool moved = !wjListEmpty(again);
  wjListSplice(m_dispList, again);
  return moved;
}

uint32_t CWJNodeDisp::Notify(const WjNodeLocked& locked, WjObjHandle object, uint32_t code, uint32_t param0,
                             uint32_t param1) {
  if (!m_objects.Unit(locked, object)) return 0;
  NOTIFY_S* e = nullptr;
  if (tagWJ_NODE_S* n = wjListTakeFirst(m_notifyFree)) {
    e = wjListOwner<NOTIFY_S>(n, offsetof(NOTIFY_S, link));
  } else {
    e = new (std::nothrow) NOTIFY_S();
    if (!e) {
      wjLogOut(0, "Node: Object notify: New notify event failed!");
      return 0;
    }
    ++m_notifyAlloc;
  }
  e->object = object.Raw();
  e->code = code;
  e->param0 = param0;
  e->param1 = param1;
  wjListAppend(m_notifyQueue, &e->link);
  Post(NOTIFY);
  return 1;
}

void CWJNodeDisp::FreeNotify(NOTIFY_S* e) {
  // m_notifyAlloc counts queued and free events together. With a bound of 2 and 3 allocated, this
  // event is deleted; at 2 the next one is kept for reuse.
  if (m_notifyAlloc > m_notifyBound) {
    --m_notifyAlloc;
    delete e;
  } else {
    wjListAppend(m_notifyFree, &e->link);
  }
}

void CWJNodeDisp::RunNotify(const WjNodeLocked& locked) {
  tagWJ_NODE_LIST_S pass;
  wjListInit(pass);
  wjListSplice(pass, m_notifyQueue);
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    NOTIFY_S* e = wjListOwner<NOTIFY_S>(n, offsetof(NOTIFY_S, link));
    CWJNodeObjects::OBJ_S* u = m_objects.Slot(locked, WjObjHandle::FromRaw(e->object));
    // The low 16 bits of the raw handle are the cookie; an event whose object has a different
    // cookie by now is dropped undelivered.
    if (u && u->cookie == (e->object & 0xFFFFu)) {
      if (u->classId < CWJNodeClasses::SLOTS) {
        if (IWJClass* cls = m_objects.ClassOf(u)) cls->OnNotify(u->instance, e->code, e->param0, e->param1);
      } else {
        wjLogOut(3, "CWJNode::DispNotify: uClass=%u, uObject=0x%x, uParam0=0x%x", u->classId, e->object, e->param0);
        wjLogFlush();
      }
    }
    FreeNotify(e);
  }
}
