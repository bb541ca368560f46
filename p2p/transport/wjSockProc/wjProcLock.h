// The connection manager's mutex over its tables (peers, back-connect records,
// slots, main record, servers), and the token that holding it yields: a part's
// method that needs the mutex held takes a const CWJProcLocked&, which only a
// guard that holds it can give, so the compiler checks the rule.
#pragma once

#include <pthread.h>

class CWJProcLock;

class CWJProcLocked {
 public:
  CWJProcLocked(const CWJProcLocked&) = delete;
  CWJProcLocked& operator=(const CWJProcLocked&) = delete;

 private:
  friend class CWJProcLock;
  CWJProcLocked() = default;
};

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
