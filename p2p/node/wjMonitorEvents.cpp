/*
 * Passes session records and clock ticks from the threads that post them to wjEvent callers, under
 * one mutex and one condition variable. Records are taken in the order they came, while ticks only
 * raise a counter that a reader collects and clears in one step. A sleeper leaves its tick
 * threshold in shared state, so that the posting side knows which tick has to wake it. Enter and
 * Leave bracket a call so that Stop can wait until none is inside.
 */
#include "p2p/node/wjMonitorEvents.h"

#include "p2p/node/wjMonitorFaults.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

CWJMonitorEvents::CWJMonitorEvents() {
  pthread_mutex_init(&m_evLock, nullptr);
  pthread_cond_init(&m_evCond, nullptr);
}

CWJMonitorEvents::~CWJMonitorEvents() {
  pthread_cond_destroy(&m_evCond);
  pthread_mutex_destroy(&m_evLock);
}

uint32_t CWJMonitorEvents::Post(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (wjMonitorTakeFault(g_monitorFaults.postFail) || pthread_mutex_lock(&m_evLock) != 0) return 0;
  // A record needs to wake sleepers only when it enters an empty queue, as Wait does not sleep
  // while records are pending.
  bool wake = m_evPending.empty();
  uint32_t dropped = 0;
  if (code == 0) {
    // Stays at the maximum, since a wrap to 0 would turn a very long time into a short one.
    if (m_uTicks != UINT32_MAX) ++m_uTicks;
    // With a threshold of 3, ticks 1 and 2 wake nobody; the third broadcasts and clears the
    // threshold.
    wake = m_uTickWake && m_uTicks >= m_uTickWake;
    if (wake) m_uTickWake = 0;
  } else if (code == EV_SESSION && m_evPending.size() >= EV_PENDING_MAX) {
    bool first = m_uEvDropped++ == 0;
    pthread_mutex_unlock(&m_evLock);
    if (first) dprintf_level(0, "CWJMonitor::SessMsgPost, event queue full, session %u event %u dropped", p1, p2);
    return 0;
  } else {
    if (code == EV_SESSION) {
      dropped = m_uEvDropped;
      m_uEvDropped = 0;
    }
    try {
      m_evPending.push_back(EVT_S{code, p1, p2, p3});
    } catch (...) {
      pthread_mutex_unlock(&m_evLock);
      return 0;
    }
  }
  if (wake) {
    m_evSignalled = true;
    pthread_cond_broadcast(&m_evCond);
  }
  pthread_mutex_unlock(&m_evLock);
  if (dropped) dprintf_level(0, "CWJMonitor::SessMsgPost, room again, %u events dropped", dropped);
  return 1;
}

bool CWJMonitorEvents::Take(EVT_S* e) {
  pthread_mutex_lock(&m_evLock);
  bool got = !m_evPending.empty();
  if (got) {
    *e = m_evPending.front();
    m_evPending.pop_front();
  }
  pthread_mutex_unlock(&m_evLock);
  return got;
}

uint32_t CWJMonitorEvents::TakeTicks() {
  pthread_mutex_lock(&m_evLock);
  uint32_t t = m_uTicks;
  m_uTicks = 0;
  pthread_mutex_unlock(&m_evLock);
  return t;
}

void CWJMonitorEvents::Wait(uint32_t ticks, const std::atomic<uint32_t>& running) {
  pthread_mutex_lock(&m_evLock);
  while (!m_evSignalled && m_evPending.empty() && m_uTicks < ticks && running) {
    // The lowest threshold of all sleepers wins. It is set again on each pass because Post clears
    // it when it wakes them.
    if (!m_uTickWake || ticks < m_uTickWake) m_uTickWake = ticks;
    pthread_cond_wait(&m_evCond, &m_evLock);
  }
  m_evSignalled = false;
  pthread_mutex_unlock(&m_evLock);
}

void CWJMonitorEvents::Drop() {
  pthread_mutex_lock(&m_evLock);
  m_evPending.clear();
  m_uTicks = 0;
  pthread_mutex_unlock(&m_evLock);
}

void CWJMonitorEvents::Enter() {
  pthread_mutex_lock(&m_evLock);
  ++m_uInEvent;
  pthread_mutex_unlock(&m_evLock);
}

void CWJMonitorEvents::Leave() {
  pthread_mutex_lock(&m_evLock);
  // Stop sleeps on the same condition variable as Wait, so the last call out has to broadcast.
  if (--m_uInEvent == 0) pthread_cond_broadcast(&m_evCond);
  pthread_mutex_unlock(&m_evLock);
}

// The first Wait to leave clears the signal flag; other sleepers leave only because running is 0,
// so it must be cleared beforehand. Waiting here releases m_evLock, which lets those calls reach
// Leave.
void CWJMonitorEvents::Stop() {
  pthread_mutex_lock(&m_evLock);
  m_evSignalled = true;
  pthread_cond_broadcast(&m_evCond);
  // A wjEvent woken by this returns before the instance goes.
  while (m_uInEvent) pthread_cond_wait(&m_evCond, &m_evLock);
  pthread_mutex_unlock(&m_evLock);
}

uint32_t CWJMonitorEvents::Ticks() {
  pthread_mutex_lock(&m_evLock);
  uint32_t t = m_uTicks;
  pthread_mutex_unlock(&m_evLock);
  return t;
}

uint32_t CWJMonitorEvents::Count() {
  pthread_mutex_lock(&m_evLock);
  uint32_t n = static_cast<uint32_t>(m_evPending.size());
  pthread_mutex_unlock(&m_evLock);
  return n;
}

bool CWJMonitorEvents::WaitsForTicks() {
  pthread_mutex_lock(&m_evLock);
  bool waits = m_uTickWake != 0;
  pthread_mutex_unlock(&m_evLock);
  return waits;
}
