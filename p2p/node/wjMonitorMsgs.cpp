/*
 * Carries messages from the posting threads to the message thread through a mutex-guarded queue of
 * record pointers. Post fills a record, reused from a free list where there is one; Take hands it
 * to the handler, which gives it back with Free. A restart that Post refuses is kept in an atomic
 * beside the queue, and Wait watches both. Posted and handled counts rise along the way, so that
 * WaitHandled can compare them.
 */
#include "p2p/node/wjMonitorMsgs.h"

#include <chrono>
#include <new>
#include <thread>

#include "p2p/node/wjMonitorFaults.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

CWJMonitorMsgs::CWJMonitorMsgs() {
  pthread_mutex_init(&m_msgLock, nullptr);
  pthread_cond_init(&m_msgCond, nullptr);
}

CWJMonitorMsgs::~CWJMonitorMsgs() {
  for (MSG_S* m : m_msgPending) delete m;
  for (MSG_S* m : m_msgFree) delete m;
  pthread_cond_destroy(&m_msgCond);
  pthread_mutex_destroy(&m_msgLock);
}

uint32_t CWJMonitorMsgs::Post(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, const char* t1, const char* t2,
                              const char* t3) {
  if (wjMonitorTakeFault(g_monitorFaults.postFail) || pthread_mutex_lock(&m_msgLock) != 0) return 0;
  // Timer, restart and stop are the monitor's own and always find room.
  const bool own = code == MSG_TIMER || code == MSG_RESTART || code == MSG_STOP;
  // The monitor's own messages pass this limit but still count towards the size that others are
  // measured against.
  if (!own && m_msgPending.size() >= MSG_PENDING_MAX) {
    bool first = m_uMsgDropped++ == 0;
    pthread_mutex_unlock(&m_msgLock);
    if (first) dprintf_level(0, "CWJMonitor::PostMessage, queue full, message %u dropped", code);
    return 0;
  }
  // An own message gets in even when the queue is full, so it does not show that room has returned
  // and leaves the count alone.
  uint32_t dropped = own ? 0 : m_uMsgDropped;
  if (!own) m_uMsgDropped = 0;
  MSG_S* m = nullptr;
  if (!m_msgFree.empty()) {
    m = m_msgFree.back();
    m_msgFree.pop_back();
  } else {
    m = new (std::nothrow) MSG_S;
  }
  if (!m) {
    pthread_mutex_unlock(&m_msgLock);
    return 0;
  }
  m->code = code;
  m->p1 = p1;
  m->p2 = p2;
  m->p3 = p3;
  m->t1.assign(t1 ? t1 : "");
  m->t2.assign(t2 ? t2 : "");
  m->t3.assign(t3 ? t3 : "");
  bool wasEmpty = m_msgPending.empty();
  m_msgPending.push_back(m);
  ++m_uPosted;
  // A signal is needed only when the queue was empty, as the message thread does not sleep while
  // anything is pending.
  if (wasEmpty) {
    m_msgSignalled = true;
    pthread_cond_signal(&m_msgCond);
  }
  pthread_mutex_unlock(&m_msgLock);
  if (dropped) dprintf_level(0, "CWJMonitor::PostMessage, room again, %u messages dropped", dropped);
  return 1;
}

uint32_t CWJMonitorMsgs::Restart(uint32_t uDelay) {
  if (Post(MSG_RESTART, uDelay, 0, 0, nullptr, nullptr, nullptr)) return 1;
  // Neither the message thread nor the node thread may wait for room: the
  // request is kept aside (the shortest delay wins) and the thread woken.
  uint32_t want = uDelay + 1, cur = m_uRestartAside.load();
  // A failed exchange reloads cur, so the comparison is made again with the newest value. With 501
  // kept aside (delay 500), a delay of 200 stores 201 and one of 900 changes nothing.
  while ((cur == 0 || want < cur) && !m_uRestartAside.compare_exchange_weak(cur, want)) {
  }
  Wake();
  return 1;
}

CWJMonitorMsgs::MSG_S* CWJMonitorMsgs::Take() {
  if (pthread_mutex_lock(&m_msgLock) != 0) return nullptr;
  MSG_S* m = nullptr;
  if (!m_msgPending.empty()) {
    m = m_msgPending.front();
    m_msgPending.pop_front();
  }
  pthread_mutex_unlock(&m_msgLock);
  return m;
}

// A taken record belongs to the handler until it comes back here. This is the only place that
// raises m_uHandled, so a record not returned would keep WaitHandled waiting.
void CWJMonitorMsgs::Free(MSG_S* m) {
  m->code = MSG_STOP;
  m->p1 = m->p2 = m->p3 = 0;
  m->t1.assign("");
  m->t2.assign("");
  m->t3.assign("");
  pthread_mutex_lock(&m_msgLock);
  m_msgFree.push_back(m);
  ++m_uHandled;
  pthread_mutex_unlock(&m_msgLock);
}

// Goes through Free, so dropped messages count as handled; Clear deletes records without counting
// them.
void CWJMonitorMsgs::Drop() {
  for (MSG_S* m = Take(); m; m = Take()) Free(m);
}

void CWJMonitorMsgs::Wake() {
  pthread_mutex_lock(&m_msgLock);
  // The flag keeps a wake that arrives before the thread sleeps from being lost.
  m_msgSignalled = true;
  pthread_cond_signal(&m_msgCond);
  pthread_mutex_unlock(&m_msgLock);
}

void CWJMonitorMsgs::Wait(const std::atomic<uint32_t>& running) {
  pthread_mutex_lock(&m_msgLock);
  while (!m_msgSignalled && m_msgPending.empty() && running && !m_uRestartAside)
    pthread_cond_wait(&m_msgCond, &m_msgLock);
  m_msgSignalled = false;
  pthread_mutex_unlock(&m_msgLock);
}

void CWJMonitorMsgs::Clear() {
  pthread_mutex_lock(&m_msgLock);
  for (MSG_S* m : m_msgPending) delete m;
  for (MSG_S* m : m_msgFree) delete m;
  m_msgPending.clear();
  m_msgFree.clear();
  pthread_mutex_unlock(&m_msgLock);
  m_uRestartAside = 0;
}

uint32_t CWJMonitorMsgs::Queued() {
  pthread_mutex_lock(&m_msgLock);
  uint32_t n = static_cast<uint32_t>(m_msgPending.size());
  pthread_mutex_unlock(&m_msgLock);
  return n;
}

bool CWJMonitorMsgs::WaitHandled() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The target is fixed at entry, so messages posted later, for instance by a handler, do not
  // prolong the wait.
  uint64_t want = m_uPosted.load();
  while (m_uHandled.load() < want || m_uRestartAside.load()) {
    if (m_bThreadGone.load() || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
