// The session layer's lock over its sessions, and the wake signal of its
// dispatch thread. Holding the lock is what yields the token (WjSessLocked)
// that the parts' methods ask for.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "p2p/transport/wjSession/wjSessLocked.h"

class CWJSessLock {
 public:
  CWJSessLock();
  ~CWJSessLock();
  CWJSessLock(const CWJSessLock&) = delete;
  CWJSessLock& operator=(const CWJSessLock&) = delete;

  // The token while the lock is held; null when it could not be taken.
  const WjSessLocked* Lock();
  // A step requested under the lock wakes the dispatch thread once the lock is
  // released: woken earlier, the thread would only block on the lock its waker
  // still holds.
  void Unlock(const WjSessLocked& k);
  // Whether Unlock wakes the dispatch thread; a step run in place may set it back.
  bool WakeDue(const WjSessLocked&) const { return m_bWakeDue; }
  void SetWakeDue(const WjSessLocked&, bool due) { m_bWakeDue = due; }

  // The wake signal (its own mutex, never under the session lock's rule).
  bool Ready() const { return m_uReady != 0; }
  void Wake();
  // Waits for a wake given since the last wait, and takes it.
  void WaitWake();
  // Leaves a wake for the next wait (a pass that left work).
  void SignalAgain();
  // Takes a wake as the next wait would: 1 when one was given since, else 0.
  uint32_t TakeWake();

 private:
  pthread_mutex_t m_Sect;
  bool m_bSect;
  bool m_bWakeDue = false;
  pthread_mutex_t m_WakeMutex;
  pthread_cond_t m_WakeCond;
  uint32_t m_uSignalled;
  uint32_t m_uWaiting;
  uint32_t m_uReady;
  WjSessLocked m_Token;
};
