/*
 * Opens an IPv4 TCP connection in ordered steps, then moves bytes without blocking in a read or
 * write. A failing step of Connect goes through Fail, which closes the descriptor and hands back
 * the step's negative code. Wait polls the socket together with a wake descriptor. In Read and
 * Write, 0 means nothing could be moved now and -1 means the connection is over, though the
 * descriptor stays open until Close or the next Connect.
 */
#include "Funclib/Session/DevLink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace orv {

/* ---- TCP ------------------------------------------------------------------------------------ */

int TcpDevLink::Fail(Step step) {
  // errno is read first because closing the descriptor can overwrite it.
  m_error = errno;
  m_fd.reset();
  return step;
}

int TcpDevLink::Connect(const std::function<bool()>& keepGoing) {
  m_fd.reset();
  m_error = 0;
  m_resolveFailed = false;
  m_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!m_fd.valid()) return Fail(kSocket);
  int fd = m_fd.get();
  m_lastFd = fd;
  int on = 1, buf = m_opt.bufferSize;
  linger lg{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Fail(kReuseAddr);
  if (buf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0) return Fail(kRecvBuf);
  if (buf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0) return Fail(kSendBuf);
  if (m_opt.lingerZero && ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return Fail(kLinger);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the system choose the local port.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return Fail(kBind);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(m_port));
  if (::inet_pton(AF_INET, m_host.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(m_host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      m_resolveFailed = true;
      return Fail(kUnreachable);
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&sa.sin_addr);
    char dotted[16];
    std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    // The dotted address replaces the name, so a later Connect skips the resolver until SetTarget
    // gives a name again.
    m_host = dotted;
  }
  if (!SetNonBlocking(fd, true)) return Fail(kNonBlocking);
  ConnectWait wait;
  wait.stepMs = m_opt.stepMs;
  // With the defaults, 300 steps of 100 ms bound the connect at about 30 seconds.
  wait.steps = m_opt.connectSteps;
  wait.keepGoing = keepGoing;
  // A refusal is a failure, not a connection: the socket's error is checked once it is ready.
  switch (ConnectWithTimeout(fd, sa, wait)) {
    case ConnectResult::kConnected: break;
    case ConnectResult::kCancelled: return Fail(kCancelled);
    case ConnectResult::kError: return Fail(kNonBlocking);
    case ConnectResult::kRefused: return Fail(kRefused);
    default: return Fail(kTimedOut);
  }
  if (m_opt.blockingAfter && !SetNonBlocking(fd, false)) return Fail(kBlocking);
  return kOk;
}

void TcpDevLink::Shutdown() {
  if (m_fd.valid()) ::shutdown(m_fd.get(), SHUT_RDWR);
}

int TcpDevLink::Wait(int ms, int wakeFd, int want) {
  if (!m_fd.valid()) return kClosed;
  short events = static_cast<short>(((want & kReadable) ? POLLIN : 0) | ((want & kWritable) ? POLLOUT : 0));
  pollfd p[2] = {{m_fd.get(), events, 0}, {wakeFd, POLLIN, 0}};
  int r = ::poll(p, wakeFd >= 0 ? 2 : 1, ms);
  if (r < 0) return errno == EINTR ? kNothing : kClosed;
  // A wake alone leaves p[0].revents at 0 and reads as kNothing; wakeFd is not drained here and
  // stays readable until its owner reads it.
  if (r == 0 || p[0].revents == 0) return kNothing;
  if (p[0].revents & POLLNVAL) return kClosed;
  int out = kNothing;
  // An error or hang-up is what a read or write then finds: the end of the connection.
  if (p[0].revents & (POLLHUP | POLLERR)) return want | kHungUp;
  if (p[0].revents & POLLIN) out |= kReadable;
  if (p[0].revents & POLLOUT) out |= kWritable;
  return out;
}

int TcpDevLink::Read(void* buf, int len) {
  if (!m_fd.valid()) return -1;
  // MSG_DONTWAIT is needed because Connect may have put the socket back to blocking. recv gives 0
  // at the peer's orderly end, which falls through to -1, so len must be above 0.
  ssize_t n = ::recv(m_fd.get(), buf, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return -1;
}

int TcpDevLink::Write(const void* data, int len) {
  if (!m_fd.valid()) return -1;
  // The count may be below len, and the caller keeps the rest. MSG_NOSIGNAL turns a write to a
  // closed peer into an error instead of a SIGPIPE.
  ssize_t n = ::send(m_fd.get(), data, static_cast<size_t>(len), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return -1;
}

}  // namespace orv
