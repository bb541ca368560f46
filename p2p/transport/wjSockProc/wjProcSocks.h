// The sockets the socket thread watches for the drivers. The table has a mutex of
// its own: the drivers write it from inside the manager's operations on other
// threads while the socket thread reads it. Nothing is called while it is held.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <cstdint>

class CWJProcSocks {
 public:
  struct SOCK_S {
    uint32_t type;
    uint32_t socket;
    uint32_t events;
    uint32_t param;
  };
  enum : uint32_t { kMaxSockets = 16 };

  CWJProcSocks();
  ~CWJProcSocks();
  CWJProcSocks(const CWJProcSocks&) = delete;
  CWJProcSocks& operator=(const CWJProcSocks&) = delete;

  // Watches socket for the driver of type (events 0: no longer); a full table takes no more.
  void Set(uint32_t type, uint32_t socket, uint32_t events, uint32_t param);
  void Clear();
  uint32_t Count() const;
  // The entry at i, or a zero entry past the end.
  SOCK_S At(uint32_t i) const;
  // The entry at i into out; false past the end (out then zero).
  bool Get(uint32_t i, SOCK_S& out) const;
  // Appends a poll entry per socket to fds (room for kMaxSockets); the number appended.
  uint32_t PollSet(pollfd* fds) const;

 private:
  SOCK_S m_Sock[kMaxSockets];
  uint32_t m_uCount;
  mutable pthread_mutex_t m_Mutex;
};
