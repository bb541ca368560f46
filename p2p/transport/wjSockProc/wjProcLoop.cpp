#include "p2p/transport/wjSockProc/wjProcLoop.h"

#include <poll.h>

#include <cerrno>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjUtil.h"

bool CWJProcLoop::Begin() {
  if (!Start(kThreadPriority)) return false;
  m_uRunning = 1;
  return true;
}

void CWJProcLoop::End() {
  if (!m_uRunning) return;
  for (int i = 0; i < 8; ++i)
    if (m_Port.Post(6, CWJProcMsgPort::MSG_STOP, 0, 0)) break;
  WaitForTermination();
  m_uRunning = 0;
  wjLogOut(3, "CWJSocketProc::Clean, Dispatch thread stoped");
}

uint32_t CWJProcLoop::Proc() {
  // The second starts before the thread says it runs: whoever waits for that may
  // count on the next tick being a whole second after it.
  uint32_t last = wjTickMs();
  if (m_Env.Sink()) m_Env.Sink()->SocketThreadStatus(1);
  pollfd fds[1 + CWJProcSocks::kMaxSockets];
  while (m_Env.Init()) {
    nfds_t n = 0;
    fds[n++] = pollfd{m_Port.Fd(), POLLIN, 0};
    n += m_Socks.PollSet(fds + n);
    uint32_t elapsed = wjTickMs() - last;
    int timeout = elapsed >= 1000 ? 0 : static_cast<int>(1000 - elapsed);
    int r = poll(fds, n, timeout);
    if (r < 0) {
      if (errno != EINTR) {
        wjLogOut(0, "SocketProc::ThreadProc, select failed, errno=%d", errno);
        wjSleep(200);
      }
      continue;
    }
    if (!m_Env.Init()) break;
    uint32_t now = wjTickMs();
    // The tick goes by the kit's clock alone: a wait that timed out has let the
    // second pass (or comes back within a millisecond of it and waits once more),
    // and a test that holds the clock gets exactly the seconds it advances.
    if (now - last >= 1000) {
      m_Drivers.TimerProc(now);
      Tick();
      if (!m_Env.Init()) break;
      last = now;
    }
    if (r <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLERR)) {
      if (!MessageProc() || !m_Env.Init()) break;
    }
    // The table is read again after every call: a driver may change it.
    for (uint32_t i = 0;; ++i) {
      CWJProcSocks::SOCK_S s;
      if (!m_Socks.Get(i, s)) break;
      uint32_t ready = 0;
      for (nfds_t k = 1; k < n; ++k) {
        if (fds[k].fd != static_cast<int>(s.socket)) continue;
        if (fds[k].revents & (POLLIN | POLLERR | POLLHUP)) ready |= WJ_SOCK_EVENT_READ;
        if (fds[k].revents & POLLOUT) ready |= WJ_SOCK_EVENT_WRITE;
        fds[k].revents = 0;  // one call per socket and wake
        break;
      }
      ready &= s.events;
      if (ready && s.type < 6 && m_Drivers.Driver(s.type)) m_Drivers.Driver(s.type)->SelectProc(s.socket, ready, s.param, now);
    }
  }
  if (m_Env.Sink()) m_Env.Sink()->SocketThreadStatus(0);
  return 0;
}

bool CWJProcLoop::MessageProc() {
  if (!m_Env.Init()) return false;
  uint32_t msg[4];
  if (m_Port.Read(msg) != CWJProcMsgPort::READ_MSG) return true;
  uint32_t target = msg[0], command = msg[1], p1 = msg[2], p2 = msg[3];
  if (target < 6) {
    if (m_Drivers.Driver(target)) m_Drivers.Driver(target)->MessageProc(command, p1, p2);
    return true;
  }
  switch (command) {
    case CWJProcMsgPort::MSG_PEER_CNNT: {
      CWJProcLock::Guard g(m_Env.Lock());
      if (g) m_Path.PeerConnect(g.Token(), WjSessionHandle::FromRaw(p1));
      return true;
    }
    case CWJProcMsgPort::MSG_MAIN_CNNT: {
      CWJProcLock::Guard g(m_Env.Lock());
      if (g) m_Path.CnntTry(g.Token(), nullptr);
      return true;
    }
    case CWJProcMsgPort::MSG_PATH_UP:
    case CWJProcMsgPort::MSG_MAIN_UP:
      if (m_Env.Sink()) m_Env.Sink()->SockEventConnect(p1, p2);
      return true;
    default:
      return false;
  }
}

void CWJProcLoop::Tick() {
  m_Env.Step();
  if (!m_Env.Init()) return;
  CWJProcLock::Guard g(m_Env.Lock());
  if (!g) return;
  m_Path.Tick(g.Token());
  m_Cnnt.Tick(g.Token());
}
