/*
 * Thin wrappers over recvmsg, ioctl and getsockopt; the only state is one process-wide flag that
 * keeps the buffer log line single.
 */
#include "p2p/transport/wjSockDriv/wjSockIO.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstring>

#include "p2p/transport/wjLog.h"

int wjSockRecvFrom(int fd, uint8_t* buf, uint32_t capacity, sockaddr_storage* from) {
  std::memset(from, 0, sizeof *from);
  struct iovec iov;
  iov.iov_base = buf;
  iov.iov_len = capacity;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_name = from;
  msg.msg_namelen = sizeof *from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return WJ_SOCK_RECV_FAILED;
  // A cut read still returns the bytes it stored, so only this flag tells it from a datagram that
  // exactly fills capacity.
  if (msg.msg_flags & MSG_TRUNC) return WJ_SOCK_RECV_CUT;
  return static_cast<int>(n);
}

bool wjSockNonBlock(int fd) {
  int on = 1;
  return ioctl(fd, FIONBIO, &on) == 0;
}

int wjSockRecvBufferSaid(int fd, int wanted, const char* driver) {
  static std::atomic<bool> said{false};
  int got = 0;
  socklen_t len = sizeof got;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &got, &len) != 0) return 0;
  got /= 2;  // the kernel reports twice what it counts as payload room
  // The flag is touched only after the size test, so a socket with enough room does not use up the
  // log line.
  if (got < wanted && !said.exchange(true))
    wjLogOut(1, "%s::SockOpen, receive buffer is %d bytes, %d asked (net.core.rmem_max)", driver, got, wanted);
  return got;
}
