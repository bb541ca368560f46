// The instance lock: one mutex over a monitor instance's sessions, its node's
// start and stop, and every reaction of the message thread. Holding it is what
// yields the token (WjMonitorLocked) that the parts' methods ask for.
#pragma once

#include <pthread.h>

#include "p2p/node/wjMonitorFaults.h"
#include "p2p/node/wjMonitorLocked.h"

class CWJMonitorLock {
 public:
  CWJMonitorLock() { pthread_mutex_init(&m_mutex, nullptr); }
  ~CWJMonitorLock() { pthread_mutex_destroy(&m_mutex); }
  CWJMonitorLock(const CWJMonitorLock&) = delete;
  CWJMonitorLock& operator=(const CWJMonitorLock&) = delete;

  // Whether a take may fail when a test asks for it (g_monitorFaults.lockFail).
  enum Take { MAY_FAIL, ALWAYS };

  // Holds the lock for its scope, where it could be taken; false when it could not.
  class Guard {
   public:
    explicit Guard(CWJMonitorLock& lock, Take take = MAY_FAIL)
        : m_lock(lock),
          m_held((take == ALWAYS || !wjMonitorTakeFault(g_monitorFaults.lockFail)) &&
                 pthread_mutex_lock(&lock.m_mutex) == 0) {}
    ~Guard() {
      if (m_held) pthread_mutex_unlock(&m_lock.m_mutex);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return m_held; }
    // Only to be used where the guard is true.
    const WjMonitorLocked& Token() const { return m_lock.m_token; }

   private:
    CWJMonitorLock& m_lock;
    bool m_held;
  };

 private:
  pthread_mutex_t m_mutex;
  WjMonitorLocked m_token;
};
