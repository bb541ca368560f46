/*
 * Wraps the POSIX socket calls in functions with int lengths and plain pointers. Calls that only
 * report success or failure go through ZeroOrFail, while those that yield a descriptor or a byte
 * count return it as it is. Waiting is built on poll, over descriptor sets that grow as needed, so
 * a descriptor number is not bound by a fixed set size. Error codes stay in errno, where
 * WS_getSocketErr reads them.
 */
#include "Funclib/NetSDK/SDKSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

inline int ZeroOrFail(int rc) { return rc == -1 ? -1 : 0; }

// Descriptor fd is bit fd % 32 of word fd / 32: 70 is bit 6 of word 2. One beyond the last word
// counts as not in the set, so the size test must come before the word is read.
bool InSet(const WS_FDSET* set, int fd) {
  if (!set || fd < 0) return false;
  size_t w = static_cast<size_t>(fd) / 32;
  return w < set->words.size() && (set->words[w] >> (fd % 32)) & 1u;
}

}  // namespace

int WS_socket_init() { return 0; }

int WS_socket(int domain, int type, int protocol) { return socket(domain, type, protocol); }

int WS_bind(int fd, WS_SOCKADDR* addr, int len) {
  return ZeroOrFail(bind(fd, addr, static_cast<socklen_t>(len)));
}

int WS_listen(int fd, int backlog) { return ZeroOrFail(listen(fd, backlog)); }

int WS_accept(int fd, WS_SOCKADDR* addr, int* len) {
  // The interface counts in int and the system call in socklen_t, so the length goes through a
  // local and is written back, also after a failure.
  socklen_t l = len ? static_cast<socklen_t>(*len) : 0;
  int rc = accept(fd, addr, len ? &l : nullptr);
  if (len) *len = static_cast<int>(l);
  return rc;
}

int WS_connect(int fd, WS_SOCKADDR* addr, int len) {
  return ZeroOrFail(connect(fd, addr, static_cast<socklen_t>(len)));
}

// Repeats connect until it succeeds, finds the socket already connected, or the limit has passed;
// other errors are retried until then. The limit is tested only after an attempt, so a null or
// zero timeout still makes one, and a blocking connect can outlast the limit. Microseconds are cut
// to whole milliseconds: 1 s and 2500 us give 1002 ms.
int WS_connectWithTimeout(int fd, WS_SOCKADDR* addr, int len, WS_timeval* timeout) {
  long long limitMs = 0;
  if (timeout) limitMs = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_usec / 1000;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    int rc = connect(fd, addr, static_cast<socklen_t>(len));
    // An earlier attempt of a non-blocking socket may have completed meanwhile.
    if (rc == 0 || errno == EISCONN) return 0;
    int saved = errno;
    long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start).count();
    // The clock is read between the failed connect and the return; putting errno back leaves the
    // caller the reason for the last attempt.
    errno = saved;
    if (elapsed >= limitMs) return -1;
  }
}

int WS_sendto(int fd, char* data, int len, int flags, WS_SOCKADDR* to, int tolen) {
  return static_cast<int>(sendto(fd, data, static_cast<size_t>(len), flags, to, static_cast<socklen_t>(tolen)));
}

int WS_send(int fd, char* data, int len, int flags) {
  return static_cast<int>(send(fd, data, static_cast<size_t>(len), flags));
}

int WS_recvfrom(int fd, char* buf, int len, int flags, WS_SOCKADDR* from, int* fromlen) {
  socklen_t l = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
  int rc = static_cast<int>(recvfrom(fd, buf, static_cast<size_t>(len), flags, from, fromlen ? &l : nullptr));
  if (fromlen) *fromlen = static_cast<int>(l);
  return rc;
}

int WS_recv(int fd, char* buf, int len, int flags) {
  return static_cast<int>(recv(fd, buf, static_cast<size_t>(len), flags));
}

int WS_setsockopt(int fd, int level, int name, char* value, int len) {
  return ZeroOrFail(setsockopt(fd, level, name, value, static_cast<socklen_t>(len)));
}

int WS_getsockopt(int fd, int level, int name, char* value, int* len) {
  socklen_t l = len ? static_cast<socklen_t>(*len) : 0;
  int rc = getsockopt(fd, level, name, value, &l);
  if (len) *len = static_cast<int>(l);
  return ZeroOrFail(rc);
}

int WS_getsockname(int fd, WS_SOCKADDR* addr, int* len) {
  socklen_t l = len ? static_cast<socklen_t>(*len) : 0;
  int rc = getsockname(fd, addr, &l);
  if (len) *len = static_cast<int>(l);
  return ZeroOrFail(rc);
}

int WS_getpeername(int fd, WS_SOCKADDR* addr, int* len) {
  socklen_t l = len ? static_cast<socklen_t>(*len) : 0;
  int rc = getpeername(fd, addr, &l);
  if (len) *len = static_cast<int>(l);
  return ZeroOrFail(rc);
}

int WS_shutdown(int fd, int how) { return ZeroOrFail(shutdown(fd, how)); }

int WS_close(int fd) { return ZeroOrFail(close(fd)); }

// Returns the first IPv4 address found, its 32 bits in network byte order, or -1 when there is
// none. The resolver reports through its own return codes, so errno is put back and keeps the
// value it had before the call.
int WS_hostGetByName(char* name) {
  if (!name) return -1;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int saved = errno;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) {
    errno = saved;
    return -1;
  }
  int addr = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      addr = static_cast<int>(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
      break;
    }
  }
  freeaddrinfo(res);
  errno = saved;
  return addr;
}

// Takes the address in network byte order, as WS_hostGetByName returns it. NI_NAMEREQD makes an
// address without a name fail instead of coming back as digits. A long name is cut to size - 1
// characters and still terminated: a size of 8 keeps 7.
int WS_hostGetByAddr(int addr, char* name, int size) {
  if (!name || size <= 0) return -1;
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = static_cast<in_addr_t>(addr);
  char host[NI_MAXHOST];
  int saved = errno;
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  errno = saved;
  if (rc != 0) return -1;
  size_t n = std::strlen(host);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(name, host, n);
  name[n] = '\0';
  return 0;
}

int WS_sethostname(char* name, int len) { return ZeroOrFail(sethostname(name, static_cast<size_t>(len))); }

int WS_gethostname(char* name, int len) { return ZeroOrFail(gethostname(name, static_cast<size_t>(len))); }

int WS_inet_addr(char* text) { return text ? static_cast<int>(inet_addr(text)) : -1; }

int WS_inet_aton(char* text, ws_in_addr* addr) {
  if (!text || !addr) return -1;
  // inet_aton gives nonzero for success; here success is 0 and failure -1, as in the other
  // wrappers.
  return inet_aton(text, addr) ? 0 : -1;
}

int WS_inet_network(char* text) { return text ? static_cast<int>(inet_network(text)) : -1; }

int WS_inet_lnaof(int addr) {
  in_addr a;
  a.s_addr = static_cast<in_addr_t>(addr);
  return static_cast<int>(inet_lnaof(a));
}

int WS_inet_netof(ws_in_addr addr) { return static_cast<int>(inet_netof(addr)); }

ws_in_addr WS_inet_makeaddr(int net, int host) {
  return inet_makeaddr(static_cast<in_addr_t>(net), static_cast<in_addr_t>(host));
}

void WS_inet_makeaddr_b(int net, int host, ws_in_addr* addr) {
  if (addr) *addr = WS_inet_makeaddr(net, host);
}

// Leaves an empty string in out when the text is null or does not parse. Otherwise out needs room
// for up to 12 bytes, three numbers with their dots and the terminator.
void WS_inet_netof_string(char* text, char* out) {
  if (!out) return;
  out[0] = '\0';
  in_addr a;
  if (!text || !inet_aton(text, &a)) return;
  // The network number of the address's class, written as dotted bytes.
  uint32_t net = inet_netof(a);
  uint32_t host = ntohl(a.s_addr);
  int bytes = (host & 0x80000000u) == 0 ? 1 : (host & 0xC0000000u) == 0x80000000u ? 2 : 3;
  char buf[16];
  int n = 0;
  for (int i = bytes - 1; i >= 0; i--)
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), i ? "%u." : "%u",
                       static_cast<unsigned>((net >> (8 * i)) & 0xff));
  std::memcpy(out, buf, static_cast<size_t>(n) + 1);
}

char* WS_inet_ntoa(ws_in_addr addr) { return inet_ntoa(addr); }

// Writes into the caller's buffer, whereas the text from WS_inet_ntoa lies in a static buffer that
// a later call may overwrite.
void WS_inet_ntoa_b(ws_in_addr addr, char* buf) {
  if (!buf) return;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &addr, text, sizeof text)) text[0] = '\0';
  std::memcpy(buf, text, std::strlen(text) + 1);  // at most 16 bytes
}

// Keeps the contract of select: the sets are overwritten with the ready descriptors, and one that
// is both readable and writable counts twice. A null timeout waits without limit. After a failure
// the sets are as the caller filled them.
int WS_select(int nfds, WS_FDSET* readfds, WS_FDSET* writefds, WS_FDSET* exceptfds,
              WS_timeval* timeout) {
  std::vector<pollfd> fds;
  for (int fd = 0; fd < nfds; fd++) {
    short ev = 0;
    if (InSet(readfds, fd)) ev |= POLLIN;
    if (InSet(writefds, fd)) ev |= POLLOUT;
    if (InSet(exceptfds, fd)) ev |= POLLPRI;
    if (ev) fds.push_back(pollfd{fd, ev, 0});
  }
  int ms = -1;
  if (timeout) {
    // Rounded up, so that a wait of 500 us becomes 1 ms and not a poll that returns at once.
    // Negative times become 0 and long ones are capped at the largest int.
    long long t = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    ms = t < 0 ? 0 : t > 0x7fffffff ? 0x7fffffff : static_cast<int>(t);
  }
  int rc = poll(fds.data(), fds.size(), ms);
  if (rc < 0) return -1;
  // poll marks a bad descriptor in its entry, while select fails as a whole with EBADF. This pass
  // must come before the sets are cleared, or the failure would lose the caller's selection.
  for (const pollfd& p : fds) {
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
  }
  int count = 0;
  for (WS_FDSET* s : {readfds, writefds, exceptfds})
    if (s) std::fill(s->words.begin(), s->words.end(), 0u);
  // The sets are empty by now; the events kept in each entry tell which of them had asked for the
  // descriptor.
  for (const pollfd& p : fds) {
    // As select: end of stream and errors make a descriptor readable and writable.
    if ((p.events & POLLIN) && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      WS_FD_SET(p.fd, readfds);
      count++;
    }
    if ((p.events & POLLOUT) && (p.revents & (POLLOUT | POLLHUP | POLLERR))) {
      WS_FD_SET(p.fd, writefds);
      count++;
    }
    if ((p.events & POLLPRI) && (p.revents & POLLPRI)) {
      WS_FD_SET(p.fd, exceptfds);
      count++;
    }
  }
  return count;
}

// 32 words cover descriptors 0 to 1023; WS_FD_SET adds words for higher ones.
void WS_FD_ZERO(WS_FDSET* set) {
  if (set) set->words.assign(32, 0u);
}

void WS_FD_SET(int fd, WS_FDSET* set) {
  if (!set || fd < 0) return;
  size_t w = static_cast<size_t>(fd) / 32;
  // Descriptor 1100 falls in word 34, so a set of 32 words grows to 35, the new ones zero.
  if (w >= set->words.size()) set->words.resize(w + 1, 0u);
  set->words[w] |= 1u << (fd % 32);
}

void WS_FD_CLR(int fd, WS_FDSET* set) {
  if (!set || fd < 0) return;
  size_t w = static_cast<size_t>(fd) / 32;
  // A descriptor beyond the last word is already absent, so the set need not grow.
  if (w < set->words.size()) set->words[w] &= ~(1u << (fd % 32));
}

int WS_FD_ISSET(int fd, WS_FDSET* set) { return InSet(set, fd) ? 1 : 0; }

unsigned short WS_htons(unsigned short v) { return htons(v); }
unsigned short WS_ntohs(unsigned short v) { return ntohs(v); }
int WS_htonl(int v) { return static_cast<int>(htonl(static_cast<uint32_t>(v))); }
int WS_ntohl(int v) { return static_cast<int>(ntohl(static_cast<uint32_t>(v))); }

int WS_ioctl(int fd, int request, void* arg) {
  return ioctl(fd, static_cast<unsigned long>(request), arg);
}

// Read it right after the failed call, since later calls on the same thread may overwrite errno.
int WS_getSocketErr() { return errno; }
