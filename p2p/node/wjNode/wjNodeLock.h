// The node lock: one mutex over the node's tables, held by every class callback,
// node-thread step and session up-call. Holding it is what yields the token
// (WjNodeLocked) that the tables' methods ask for.
#pragma once

#include <pthread.h>

#include "p2p/node/wjNode/wjNodeLocked.h"

class CWJNodeLock {
 public:
  CWJNodeLock() { m_valid = pthread_mutex_init(&m_mutex, nullptr) == 0; }
  ~CWJNodeLock() {
    if (m_valid) pthread_mutex_destroy(&m_mutex);
  }
  CWJNodeLock(const CWJNodeLock&) = delete;
  CWJNodeLock& operator=(const CWJNodeLock&) = delete;

  // Holds the lock for its scope, where it could be taken; false when it could not.
  class Guard {
   public:
    explicit Guard(CWJNodeLock& lock)
        : m_lock(lock), m_held(lock.m_valid && pthread_mutex_lock(&lock.m_mutex) == 0) {}
    ~Guard() {
      if (m_held) pthread_mutex_unlock(&m_lock.m_mutex);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    explicit operator bool() const { return m_held; }
    // Only to be used where the guard is true.
    const WjNodeLocked& Token() const { return m_lock.m_token; }

   private:
    CWJNodeLock& m_lock;
    bool m_held;
  };

  // The token for the node's services to its classes (IWJClassProc). That
  // interface cannot carry a token, and its rule is that every caller runs under
  // the lock (a class callback, a node-thread step, a session up-call): the
  // class-service front is the one place that takes the rule on trust.
  const WjNodeLocked& ClassCall() const { return m_token; }

 private:
  pthread_mutex_t m_mutex;
  bool m_valid;
  WjNodeLocked m_token;
};
