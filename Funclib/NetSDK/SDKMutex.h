// One POSIX mutex with default attributes, for the registry and the device sessions.
#pragma once

#include <pthread.h>

class CSDKMutex {
 public:
  CSDKMutex() { pthread_mutex_init(&m_mutex, nullptr); }
  ~CSDKMutex() { pthread_mutex_destroy(&m_mutex); }
  CSDKMutex(const CSDKMutex&) = delete;
  CSDKMutex& operator=(const CSDKMutex&) = delete;
  void Lock() { pthread_mutex_lock(&m_mutex); }
  void Unlock() { pthread_mutex_unlock(&m_mutex); }

 private:
  pthread_mutex_t m_mutex;
};

// Holds a CSDKMutex for one scope.
class CSDKLock {
 public:
  explicit CSDKLock(CSDKMutex& m) : m_m(m) { m_m.Lock(); }
  ~CSDKLock() { m_m.Unlock(); }
  CSDKLock(const CSDKLock&) = delete;
  CSDKLock& operator=(const CSDKLock&) = delete;

 private:
  CSDKMutex& m_m;
};
