/*
 * Wraps IPv4 sockets in plain functions that take and return raw descriptors, plus a helper that
 * swaps the byte order of 32-bit words. The functions that open a socket set its options before
 * bind or connect and close it again on a failed step, so a caller gets either a ready descriptor
 * to own or a failure code. Waiting goes through pollone, which lets the send and receive
 * functions tell "not now" from an error. A TCP message is sent with socksend, which reports a
 * message that never began apart from one that broke off midway.
 */
#include "Funclib/Rtsp/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Funclib/Rtsp/err.h"
#include "platform/Log.h"
#include "platform/Net.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Rtsp;
}  // namespace

namespace rtsp {
namespace {

// Returns 1 when ready, 0 on time-out and -1 on failure. A time-out of 0 only looks, and a
// negative one waits without end. A signal (EINTR) is no result, so the wait is repeated.
int pollone(int fd, short events, int timeout_ms) {
  struct pollfd p = {fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    // An error or hang-up counts as ready: poll reports these unasked, and the caller's next send
    // or receive then brings out the actual state of the socket.
    return (p.revents & (events | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
  }
}

struct sockaddr_in inetaddr(in_addr_t addr, uint16_t port) {
  struct sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

// Dotted text or a name (resolved) into an address.
int resolve(const char* host, struct in_addr* out) {
  if (inet_aton(host, out)) return 1;
  RTSP_PRINTERRNO("\"inet_aton\"");
  return hostnametoip(host, out);
}

}  // namespace

// Gives 1 with the first usable IPv4 address, -1 otherwise. Asking for SOCK_STREAM alone keeps an
// address from being listed once per socket type.
int hostnametoip(const char* name, struct in_addr* out) {
  if (!name || !out) return -1;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(name, nullptr, &hints, &res);
  if (rc != 0) {
    loge("getaddrinfo: %s\n", gai_strerror(rc));
    return -1;
  }
  int result = -1;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    // NI_NUMERICHOST only formats the address as text, so no reverse lookup is made here.
    int g = getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
    if (g != 0) {
      loge("error in getnameinfo: %s \n", gai_strerror(g));
      continue;
    }
    *out = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr;
    result = 1;
    break;
  }
  // The address was copied into *out by value, so the list can be freed before the return.
  freeaddrinfo(res);
  return result;
}

// The flags are read first and written back with O_NONBLOCK added, otherwise the other status
// flags of the descriptor would be lost.
int sock_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) {
    loge("fcntl(%d, F_GETFL)", fd);
    return -1;
  }
  if (fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    loge("fcntl(%d, F_SETFL)", fd);
    return -1;
  }
  return 0;
}

int tcpconnectserver(const char* host, uint16_t port, uint16_t localport) {
  if (!host || !*host || port == 0) return -1;
  struct in_addr addr;
  if (resolve(host, &addr) != 1) {
    loge("get host ip[%s] fail\n", host);
    return -1;
  }
  orv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    RTSP_PRINTERRNO("\"socket\"");
    return -1;
  }
  // The receive buffer is set before connecting, because TCP settles its window scaling during the
  // handshake.
  sock_recvbuffsize(fd.get(), 8192);
  // A local port of 0 skips the bind, and the system picks a free port while connecting.
  if (localport) {
    struct sockaddr_in la = inetaddr(htonl(INADDR_ANY), localport);
    if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&la), sizeof la) != 0) {
      loge("tcpconnectserver bind loacal port(:%u) fail\n", localport);
      return -1;
    }
  }
  orv::ConnectWait wait;
  wait.stepMs = 300;
  orv::ConnectDetail detail;
  switch (orv::ConnectWithTimeout(fd.get(), inetaddr(addr.s_addr, port), wait, &detail)) {
    case orv::ConnectResult::kConnected:
      if (detail.atOnce)
        loge("Connect [%s:%d] ok\n", host, port);
      else
        loge("Connect [%s:%d] ok, fd:%d\n", host, port, fd.get());
      // Ownership passes to the caller here, who has to close the descriptor.
      return fd.release();
    case orv::ConnectResult::kTimedOut:
      // Standard output, through the one log unit (the client's own sink does not carry this line).
      orv::LogWarn(kLogOwner, "connect %s:%d time out\n", host, port);
      return -1;
    case orv::ConnectResult::kRefused:
      if (detail.atOnce) {
        errno = detail.error;
        RTSP_PRINTERRNO("\"connect\"");
      } else {
        orv::LogWarn(kLogOwner, "select fail when connect %s:%d fail SO_ERROR %d \n", host, port, detail.error);
      }
      return -1;
    default:
      loge("fcntl(%d, F_SETFL)", fd.get());
      return -1;
  }
}

// Opens a UDP socket for one peer. All three parameters are required, and the log line marks each
// bad one with 1: a missing local port alone gives 0,0,1.
int udpclientserver(const char* host, uint16_t serverport, uint16_t localport) {
  if (!host || !*host || !serverport || !localport) {
    loge("udpclient fail:paramerror:%d,%d,%d\n", (!host || !*host) ? 1 : 0, serverport ? 0 : 1, localport ? 0 : 1);
    return -1;
  }
  struct in_addr addr;
  if (resolve(host, &addr) != 1) {
    loge("get host ip fail\n");
    return -1;
  }
  int fd = udpbindlocal(localport);
  if (fd < 0) return -1;
  struct sockaddr_in sa = inetaddr(addr.s_addr, serverport);
  // Connecting a UDP socket sends nothing. It fixes the peer, so plain send and recv work and
  // datagrams from other addresses are not delivered.
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    RTSP_PRINTERRNO("\"connect\"");
    ::close(fd);
    return -1;
  }
  return fd;
}

int udpbindlocal(uint16_t localport) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    RTSP_PRINTERRNO("\"socket\"");
    return -1;
  }
  if (sock_reuseable(fd) != 0) {
    loge("udp set SO_REUSEADDR fail\n");
    ::close(fd);
    return -1;
  }
  struct sockaddr_in la = inetaddr(htonl(INADDR_ANY), localport);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&la), sizeof la) != 0) {
    loge("udp bind loacal port(:%u) fail\n", localport);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Looks without waiting: 1 when there is room, 0 when there is none, -1 on failure. Descriptor 0
// is refused too, as in socksend and sockclose.
int sock_cansend(int fd) {
  if (fd < 1) return -1;
  int r = pollone(fd, POLLOUT, 0);
  return r < 0 ? -1 : r;
}

// Read once when a send begins, so a change takes effect from the next call of socksend on.
std::atomic<int> g_sendwait_ms{1000};

// Loops because send may take only part of the data: of 1000 bytes it may accept 600, then the
// next round offers the 400 from p + 600. The deadline is looked at only after send reports a full
// buffer, so it bounds the wait on a non-blocking descriptor.
int socksend(int fd, const void* buf, int len) {
  if (fd < 1) return -1;
  if (len < 1) return 0;
  if (sock_cansend(fd) != 1) return 0;
  const char* p = static_cast<const char*>(buf);
  int sent = 0;
  // A peer that stops reading must not hold the sender for ever: a bounded wait for room.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_sendwait_ms.load());
  while (sent < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the process by default.
    ssize_t n = ::send(fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    const bool full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0 && errno == EINTR) continue;
    if (full) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        // Waits in slices of at most 100 ms and then tries again: with 250 ms left it waits up to
        // 100, with 40 left up to 40.
        pollone(fd, POLLOUT, static_cast<int>(std::min<long long>(left.count(), 100)));
        continue;
      }
    }
    loge("socksend send fail, pack lost:%d\n", len);
    // Nothing has gone out yet, so the stream still stands at a message boundary and the caller
    // may try the same message again after a 0.
    if (sent == 0) return full ? 0 : -1;
    // Part of the message went out: the peer's reader would take what follows for its rest.
    loge("socksend sent %d of %d bytes, connection ended\n", sent, len);
    ::shutdown(fd, SHUT_RDWR);
    return -1;
  }
  return sent;
}

// Repeats the message while socksend reports that none of it went out, pausing 100 microseconds
// between tries. The check on len is needed because socksend also gives 0 for an empty message,
// which would loop for ever.
int socksend_again(int fd, const void* buf, int len) {
  int r;
  while ((r = socksend(fd, buf, len)) == 0 && len > 0) usleep(100);
  if (r < 0) loge("socksend pack lost:%d\n", len);
  return r;
}

// A time-out of 0 skips the wait and goes straight to recv, which then blocks if the descriptor is
// blocking.
int sockrecv(int fd, void* buf, int len, int timeout_ms) {
  if (timeout_ms) {
    int r = pollone(fd, POLLIN, timeout_ms);
    if (r == 0) return -2;
    if (r < 0) return -1;
  }
  for (;;) {
    ssize_t n = ::recv(fd, buf, static_cast<size_t>(len), 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<int>(n);
  }
}

int sock_canrecv(int fd) {
  if (fd < 0) return -1;
  int r = pollone(fd, POLLIN, 0);
  return r < 0 ? -1 : r;
}

int sock_recvbuffsize(int fd, int size) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 ? 0 : -1;
}

// The values are read back because the kernel adjusts what was asked for; Linux doubles it for its
// own bookkeeping, so a request of 65536 is normally logged as 131072.
int sock_sendbuffsize(int fd, int size) {
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return -1;
  int v = 0;
  socklen_t l = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &l);
  loge("send buffersize:%d\n", v);
  l = sizeof v;
  getsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &v, &l);
  loge("send buffersize low:%d\n", v);
  return 0;
}

// Linger switched on with a time of 0 makes close drop unsent data and reset the connection
// instead of ending it in the normal way.
int sock_nolinger(int fd) {
  struct linger lg = {1, 0};
  return setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Idle and interval are in seconds. With idle 30, interval 5 and count 3, a silent dead peer is
// noticed after about 30 + 3 * 5 = 45 seconds.
int sock_keepalive(int fd, int idle, int interval, int count) {
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) return -1;
  return 0;
}

// Has an effect on a bind only when called before it, which is the order the functions here keep.
int sock_reuseable(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int sock_socketpair(int sv[2]) {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0 ? 0 : -1;
}

// Closes only a complete pair and then marks both ends -1, so a second call does nothing and
// cannot close a number that has been reused.
void sock_closesockpair(int sv[2]) {
  if (sv[0] >= 1 && sv[1] >= 1) {
    ::close(sv[0]);
    ::close(sv[1]);
    sv[0] = sv[1] = -1;
  }
}

void sockclose(int fd) {
  if (fd >= 1) ::close(fd);
}

// Ends the traffic but keeps the descriptor open, so its number cannot be reused until sockclose
// is called.
int sockshutdown(int fd) { return ::shutdown(fd, SHUT_RDWR); }

// A null host listens on every local address. The returned listener is non-blocking, so accept on
// it gives EAGAIN when no connection is waiting.
int tcpserver(const char* host, uint16_t port) {
  struct sockaddr_in sa = inetaddr(htonl(INADDR_ANY), port);
  if (host && resolve(host, &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int big = 1 << 20;
  if (sock_nonblocking(fd) != 0 || sock_reuseable(fd) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big) != 0) {
    ::close(fd);
    return -1;
  }
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    loge("tcp bind loacal port(:%u) fail\n", port);
    ::close(fd);
    return -1;
  }
  if (::listen(fd, 5) != 0) {
    loge("tcp listen port(%u) fail\n", port);
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t tcpfindport(uint16_t start, int tries) {
  // Wider than 16 bits on purpose: after 65535 it becomes 65536 and ends the loop, where a
  // uint16_t would wrap to 0. From 65534 with 5 tries, only 65534 and 65535 are tested.
  unsigned port = start ? start : 1;
  for (int i = 0; i < tries && port <= 65535; ++i, ++port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    struct sockaddr_in sa = inetaddr(htonl(INADDR_ANY), static_cast<uint16_t>(port));
    int r = ::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    ::close(fd);
    // The test socket is already closed, so the port is free but not reserved, and the caller's
    // own bind can still fail.
    if (r == 0) return static_cast<uint16_t>(port);
    loge("tcp bind port:%d fail, try next...\n", port);
  }
  return 0;
}

// Gives -2 when the port cannot be bound and -1 for the other failures, so a caller can tell a
// busy port apart.
int broadcastserver(uint16_t port) {
  if (port == 0) {
    loge("broadcastserver fail:paramerror, port:%d\n", port);
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1, rb = 128 * 1024;
  if (sock_reuseable(fd) != 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb) != 0) {
    ::close(fd);
    return -1;
  }
  struct sockaddr_in sa = inetaddr(htonl(INADDR_ANY), port);
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -2;
  }
  return fd;
}

int broadcastclient() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives 1 when the whole text went out, -1 on error and -2 when only part was taken. The
// terminating zero is not sent.
static int sendto_text(int fd, in_addr_t addr, uint16_t port, const char* text) {
  struct sockaddr_in sa = inetaddr(addr, port);
  size_t len = std::strlen(text);
  ssize_t n = ::sendto(fd, text, len, 0, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
  if (n < 0) {
    loge("broadcastsendmsg fail\n");
    return -1;
  }
  if (static_cast<size_t>(n) != len) {
    loge("sendto send data not complete, err\n");
    return -2;
  }
  return 1;
}

// The descriptor needs SO_BROADCAST, as set by broadcastclient and broadcastserver, or the system
// refuses the address.
int broadcastsendmsg(int fd, uint16_t port, const char* text) {
  if (!text) return -1;
  return sendto_text(fd, htonl(INADDR_BROADCAST), port, text);
}

// Sends the text once per IPv4 address of the interfaces other than "lo", so that each attached
// network gets it.
int broadcastsendmsg2(int fd, uint16_t port, const char* text) {
  if (!text) return -1;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return -1;
  int result = 1;
  for (struct ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || std::strcmp(i->ifa_name, "lo") == 0) continue;
    // The interface's broadcast address when it has one, else its own address.
    in_addr_t a = reinterpret_cast<struct sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
      a = reinterpret_cast<struct sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr;
    int r = sendto_text(fd, a, port, text);
    // A later success does not clear an earlier failure, and the remaining interfaces are still
    // tried. Of the results 1, -1, 1 the caller gets -1.
    if (r != 1) result = r;
  }
  freeifaddrs(list);
  return result;
}

// Gives 0 on time-out. Otherwise it takes one datagram; what does not fit into len is cut off and
// lost.
int broadcastrecvmsg(int fd, void* buf, int len, int timeout_ms) {
  int r = pollone(fd, POLLIN, timeout_ms);
  if (r == 0) return 0;
  if (r < 0) return r;
  return static_cast<int>(::recvfrom(fd, buf, static_cast<size_t>(len), 0, nullptr, nullptr));
}

// Start and count are in 32-bit words, not bytes, and the result is the index after the last
// swapped word: start 2 and count 3 swap words 2 to 4 and give 5. The bytes are reversed whatever
// the host's own order, 0x11223344 becoming 0x44332211.
static int swapwords(void* words, int start, int count) {
  if (count < 1) return count;
  uint32_t* w = static_cast<uint32_t*>(words);
  for (int i = start; i < start + count; ++i) w[i] = __builtin_bswap32(w[i]);
  return start + count;
}
// Reversing bytes undoes itself, so both directions share one routine.
int ConvertFromHostToNetwork(void* words, int start, int count) { return swapwords(words, start, count); }
int ConvertFromNetworkToHost(void* words, int start, int count) { return swapwords(words, start, count); }

}  // namespace rtsp
