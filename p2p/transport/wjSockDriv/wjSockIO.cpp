#include "wjSockIO.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cstring>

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
  if (msg.msg_flags & MSG_TRUNC) return WJ_SOCK_RECV_CUT;
  return static_cast<int>(n);
}

bool wjSockNonBlock(int fd) {
  int on = 1;
  return ioctl(fd, FIONBIO, &on) == 0;
}
