// The connection manager's mutex over its tables (peers, back-connect records,
// slots, main record, servers), and the guard that holds it for a scope and
// gives the token (CWJProcLocked) that the parts' methods take.
#pragma once

#include <pthread.h>

#include "p2p/transport/wjSockProc/wjProcLocked.h"

class CWJProcLock {
 public:
  CWJProcLock() { pthread_mutex_init(&m_mutex, nullptr); }
  ~CWJProcLock() { pthread_mutex_destroy(&m_mutex); }
  CWJProcLock(const CWJProcLock&) = delete;
  CWJProcLock& operator=(const CWJProcLock&) = delete;

  // Holds the mutex for its scope, where it could be taken; false when it could not.
  class Guard {
   public:
    explicit Guard(CWJProcLock& lock) : m_lock(lock), m_held(pthread_mutex_lock(&lock.m_mutex) == 0) {}
    ~Guard() {
      if (m_held) pthread_mutex_unlock(&m_lock.m_mutex);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return m_held; }
    // Only to be used where the guard is true.
    const CWJProcLocked& Token() const { return m_lock.m_token; }

   private:
    CWJProcLock& m_lock;
    bool m_held;
  };

 private:
  pthread_mutex_t m_mutex;
  CWJProcLocked m_token;
};
