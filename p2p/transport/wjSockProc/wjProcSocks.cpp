/*
 * Keeps the watched sockets packed at the front of a fixed array, keyed by socket number. Set
 * adds, changes or removes an entry, and readers get copies made under the lock. Each call locks
 * for itself, so a Count may be out of date by the next Get; a walk should end on Get's result.
 */
#include "p2p/transport/wjSockProc/wjProcSocks.h"

#include "p2p/transport/wjSockDriv.h"

CWJProcSocks::CWJProcSocks() : m_Sock(), m_uCount(0) { pthread_mutex_init(&m_Mutex, nullptr); }

CWJProcSocks::~CWJProcSocks() { pthread_mutex_destroy(&m_Mutex); }

void CWJProcSocks::Set(uint32_t type, uint32_t socket, uint32_t events, uint32_t param) {
  pthread_mutex_lock(&m_Mutex);
  uint32_t i = 0;
  while (i < m_uCount && m_Sock[i].socket != socket) ++i;
  if (i < m_uCount) {
    // Removal ignores type, while a change needs a valid one.
    if (events == 0) {
      // Closing the gap shifts later indices down: removing 7 from 5, 7, 9 puts 9 at index 1.
      for (uint32_t j = i + 1; j < m_uCount; ++j) m_Sock[j - 1] = m_Sock[j];
      --m_uCount;
    } else if (type < 6) {
      m_Sock[i].type = type;
      m_Sock[i].events = events;
      m_Sock[i].param = param;
    }
  } else if (type < 6 && events && m_uCount < kMaxSockets) {
    m_Sock[m_uCount++] = SOCK_S{type, socket, events, param};
  }
  pthread_mutex_unlock(&m_Mutex);
}

void CWJProcSocks::Clear() {
  pthread_mutex_lock(&m_Mutex);
  m_uCount = 0;
  pthread_mutex_unlock(&m_Mutex);
}

uint32_t CWJProcSocks::Count() const {
  pthread_mutex_lock(&m_Mutex);
  uint32_t n = m_uCount;
  pthread_mutex_unlock(&m_Mutex);
  return n;
}

CWJProcSocks::SOCK_S CWJProcSocks::At(uint32_t i) const {
  SOCK_S s;
  Get(i, s);
  return s;
}

bool CWJProcSocks::Get(uint32_t i, SOCK_S& out) const {
  pthread_mutex_lock(&m_Mutex);
  bool more = i < m_uCount;
  out = more ? m_Sock[i] : SOCK_S{};
  pthread_mutex_unlock(&m_Mutex);
  return more;
}

uint32_t CWJProcSocks::PollSet(pollfd* fds) const {
  pthread_mutex_lock(&m_Mutex);
  uint32_t n = m_uCount;
  for (uint32_t i = 0; i < n; ++i) {
    short ev = 0;
    if (m_Sock[i].events & WJ_SOCK_EVENT_READ) ev |= POLLIN;
    if (m_Sock[i].events & WJ_SOCK_EVENT_WRITE) ev |= POLLOUT;
    // The order matches the table only at this moment, so results are best matched by fd. A socket
    // with neither event bit still gets an entry, for which poll reports just errors and hangups.
    fds[i] = pollfd{static_cast<int>(m_Sock[i].socket), ev, 0};
  }
  pthread_mutex_unlock(&m_Mutex);
  return n;
}
