/*
 * Runs an object's Proc on a detached POSIX thread and passes it messages through a locked list.
 * Since a detached thread cannot be joined, its end is told by m_termEvent, which ThreadProc sets
 * after Proc returns and WaitForTermination consumes. PostMessage queues a node and then sets
 * m_msgEvent; GetMessage looks at the queue first and sleeps on the event only when it is empty.
 * Used nodes move to a free list under the same mutex and are deleted with the object.
 */
#include "p2p/transport/wjThread.h"

#include <sched.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "p2p/transport/wjLog.h"

namespace {

// Set by ThreadProc around Proc, one value per thread, so IsSelf needs no lock and no thread
// handle.
thread_local CWJThread* t_current = nullptr;
std::atomic<bool> g_policyFallbackLogged{false};

}  // namespace

CWJThread::CWJThread() : m_thread(), m_started(0), m_free{nullptr, nullptr}, m_queue{nullptr, nullptr} {
  EventInit(m_msgEvent);
  EventInit(m_termEvent);
  pthread_mutex_init(&m_queueMutex, nullptr);
}

CWJThread::~CWJThread() {
  pthread_mutex_lock(&m_queueMutex);
  for (List* l : {&m_free, &m_queue}) {
    while (Msg* m = ListTakeFirst(*l)) delete m;
  }
  pthread_mutex_unlock(&m_queueMutex);
  EventDestroy(m_msgEvent);
  EventDestroy(m_termEvent);
  pthread_mutex_destroy(&m_queueMutex);
}

void CWJThread::EventInit(Event& e) {
  pthread_mutex_init(&e.mutex, nullptr);
  pthread_cond_init(&e.cond, nullptr);
  e.signalled = 0;
  e.waiting = 0;
}

void CWJThread::EventDestroy(Event& e) {
  pthread_cond_destroy(&e.cond);
  pthread_mutex_destroy(&e.mutex);
}

void CWJThread::EventSet(Event& e) {
  pthread_mutex_lock(&e.mutex);
  // The flag stays set until a wait consumes it, so an event set before the other thread begins to
  // wait is not lost.
  e.signalled = 1;
  if (e.waiting) pthread_cond_signal(&e.cond);
  pthread_mutex_unlock(&e.mutex);
}

void CWJThread::EventWait(Event& e) {
  pthread_mutex_lock(&e.mutex);
  // Looping guards against spurious wake-ups, which would end a wait early.
  while (!e.signalled) {
    e.waiting = 1;
    pthread_cond_wait(&e.cond, &e.mutex);
    e.waiting = 0;
  }
  e.signalled = 0;
  pthread_mutex_unlock(&e.mutex);
}

void CWJThread::EventClear(Event& e) {
  pthread_mutex_lock(&e.mutex);
  e.signalled = 0;
  e.waiting = 0;
  pthread_mutex_unlock(&e.mutex);
}

void CWJThread::ListAppend(List& l, Msg* m) {
  m->next = nullptr;
  m->prev = l.tail;
  m->list = &l;
  if (l.tail)
    l.tail->next = m;
  else
    l.head = m;
  l.tail = m;
}

// Unlinks the oldest node, or gives null for an empty list. The caller holds m_queueMutex, as for
// ListAppend.
CWJThread::Msg* CWJThread::ListTakeFirst(List& l) {
  Msg* m = l.head;
  if (!m) return nullptr;
  l.head = m->next;
  if (l.head)
    l.head->prev = nullptr;
  else
    l.tail = nullptr;
  m->prev = m->next = nullptr;
  m->list = nullptr;
  return m;
}

bool CWJThread::IsSelf() const { return t_current == this; }

uint32_t CWJThread::Start(uint32_t priority) {
  // A termination left unconsumed by an earlier run would end the next wait at once. Clearing the
  // message event loses nothing, because GetMessage checks the queue before it waits.
  EventClear(m_msgEvent);
  EventClear(m_termEvent);
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  bool realtime = false;
  int policy = SCHED_OTHER;
  if (pthread_attr_setschedpolicy(&attr, SCHED_RR) == 0 && pthread_attr_getschedpolicy(&attr, &policy) == 0 &&
      (policy == SCHED_RR || policy == SCHED_FIFO)) {
    struct sched_param sp;
    int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
    int prio = static_cast<int>(priority);
    // Clamped to the policy's range: with Linux's 1 to 99 for round-robin, 75 stays, 0 becomes 1
    // and 120 becomes 99. Without explicit scheduling below, the new thread would inherit its
    // creator's policy and ignore these attributes.
    sp.sched_priority = prio < lo ? lo : (prio > hi ? hi : prio);
    realtime = pthread_attr_setschedparam(&attr, &sp) == 0 &&
               pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED) == 0;
  }
  int rc = pthread_create(&m_thread, realtime ? &attr : nullptr, &CWJThread::ThreadProc, this);
  pthread_attr_destroy(&attr);
  if (rc == EPERM && realtime) {
    // An ordinary user may not ask for a real-time policy: run with the default one.
    if (!g_policyFallbackLogged.exchange(true))
      wjLogOut(0, "Thread::Start, round-robin priority %u not permitted, using the default policy", priority);
    rc = pthread_create(&m_thread, nullptr, &CWJThread::ThreadProc, this);
  }
  if (rc != 0) return 0;
  m_started = 1;
  return 1;
}

void* CWJThread::ThreadProc(void* self) {
  CWJThread* t = static_cast<CWJThread*>(self);
  pthread_detach(pthread_self());
  t_current = t;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  t->Proc();
  t_current = nullptr;
  // Last touch of the object: the waiter may destroy it as soon as this is set.
  EventSet(t->m_termEvent);
  return nullptr;
}

void CWJThread::WaitForTermination() {
  if (!m_started) return;
  EventWait(m_termEvent);
  m_started = 0;
}

uint32_t CWJThread::PostMessage(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (pthread_mutex_lock(&m_queueMutex) != 0) return 0;
  // A new node is allocated only when no used one is free, so the pool grows to the largest number
  // of messages ever queued at once.
  Msg* m = ListTakeFirst(m_free);
  if (!m) m = new (std::nothrow) Msg;
  if (!m) {
    pthread_mutex_unlock(&m_queueMutex);
    return 0;
  }
  m->code = code;
  m->p1 = p1;
  m->p2 = p2;
  m->p3 = p3;
  ListAppend(m_queue, m);
  pthread_mutex_unlock(&m_queueMutex);
  // Set after the unlock, so that the woken reader does not run straight into a held queue mutex.
  EventSet(m_msgEvent);
  return 1;
}

uint32_t CWJThread::GetMessage(uint32_t* code, uint32_t* p1, uint32_t* p2, uint32_t* p3) {
  Msg* m = nullptr;
  // The event does not count: two posts before the reader wakes set it once. So the queue is
  // emptied first, and a wake-up that finds nothing just waits again.
  for (;;) {
    if (pthread_mutex_lock(&m_queueMutex) != 0) return 0;
    m = ListTakeFirst(m_queue);
    if (m) break;
    pthread_mutex_unlock(&m_queueMutex);
    EventWait(m_msgEvent);
  }
  uint32_t c = m->code;
  if (code) *code = c;
  if (p1) *p1 = m->p1;
  if (p2) *p2 = m->p2;
  if (p3) *p3 = m->p3;
  // The break left the mutex locked; the node may be reused by a poster once it is released, so
  // its words are copied out before this.
  ListAppend(m_free, m);
  pthread_mutex_unlock(&m_queueMutex);
  return c < 0xFFFF ? 1 : 0;
}

// Copies the oldest message without removing it and never waits. Unlike GetMessage, it returns 1
// for a quit message too; 0 means an empty queue or a failed lock.
uint32_t CWJThread::PeekMessage(uint32_t* code, uint32_t* p1, uint32_t* p2, uint32_t* p3) {
  if (pthread_mutex_lock(&m_queueMutex) != 0) return 0;
  Msg* m = m_queue.head;
  if (m) {
    if (code) *code = m->code;
    if (p1) *p1 = m->p1;
    if (p2) *p2 = m->p2;
    if (p3) *p3 = m->p3;
  }
  pthread_mutex_unlock(&m_queueMutex);
  return m ? 1 : 0;
}

int32_t CWJThread::Terminate(uint32_t signal) {
  int32_t rc = m_started ? pthread_kill(m_thread, static_cast<int>(signal)) : ESRCH;
  m_started = 0;
  EventClear(m_msgEvent);
  EventClear(m_termEvent);
  return rc;
}
