/*
 * Pairs the session mutex with a separate wake signal built from a mutex, a condition and a flag.
 * Work marked due under the session lock turns into a Wake in Unlock, which releases WaitWake.
 */
#include "p2p/transport/wjSession/wjSessLock.h"

CWJSessLock::CWJSessLock() : m_bSect(false), m_uSignalled(0), m_uWaiting(0), m_uReady(0) {
  m_bSect = pthread_mutex_init(&m_Sect, nullptr) == 0;
  bool cond = pthread_cond_init(&m_WakeCond, nullptr) == 0;
  bool mutex = pthread_mutex_init(&m_WakeMutex, nullptr) == 0;
  m_uReady = cond && mutex ? 1 : 0;
  if (!cond) pthread_cond_init(&m_WakeCond, nullptr);
  if (!mutex) pthread_mutex_init(&m_WakeMutex, nullptr);
}

CWJSessLock::~CWJSessLock() {
  pthread_cond_destroy(&m_WakeCond);
  pthread_mutex_destroy(&m_WakeMutex);
  if (m_bSect) pthread_mutex_destroy(&m_Sect);
}

const WjSessLocked* CWJSessLock::Lock() {
  // A mutex that failed to initialise is never locked; the caller gets null, as for a failed lock.
  return m_bSect && pthread_mutex_lock(&m_Sect) == 0 ? &m_Token : nullptr;
}

void CWJSessLock::Unlock(const WjSessLocked&) {
  // Read and cleared before the release, because afterwards the flag belongs to the next holder.
  bool wake = m_bWakeDue;
  m_bWakeDue = false;
  pthread_mutex_unlock(&m_Sect);
  if (wake) Wake();
}

void CWJSessLock::Wake() {
  if (!m_uReady) return;
  pthread_mutex_lock(&m_WakeMutex);
  m_uSignalled = 1;
  bool sleeping = m_uWaiting != 0;
  pthread_mutex_unlock(&m_WakeMutex);
  // Signalled after the wake mutex is free, so the woken thread does not block
  // on it; the signalled word was set under it, so no wake is lost.
  if (sleeping) pthread_cond_signal(&m_WakeCond);
}

void CWJSessLock::WaitWake() {
  pthread_mutex_lock(&m_WakeMutex);
  if (!m_uSignalled) {
    m_uWaiting = 1;
    while (!m_uSignalled) pthread_cond_wait(&m_WakeCond, &m_WakeMutex);
    m_uWaiting = 0;
  }
  // The signal is a flag, not a count: three wakes before a wait release just one wait, so the
  // woken thread must look for all pending work.
  m_uSignalled = 0;
  pthread_mutex_unlock(&m_WakeMutex);
}

void CWJSessLock::SignalAgain() {
  pthread_mutex_lock(&m_WakeMutex);
  // No condition is signalled, so this does not rouse a thread already asleep; it makes the next
  // WaitWake return at once.
  m_uSignalled = 1;
  pthread_mutex_unlock(&m_WakeMutex);
}

uint32_t CWJSessLock::TakeWake() {
  pthread_mutex_lock(&m_WakeMutex);
  uint32_t r = m_uSignalled;
  m_uSignalled = 0;
  pthread_mutex_unlock(&m_WakeMutex);
  return r;
}
