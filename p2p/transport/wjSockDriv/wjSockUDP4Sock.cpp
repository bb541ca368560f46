/*
 * Owns the driver's UDP/IPv4 socket and sends datagrams through it, with address helpers for the
 * code around it. Open sets the socket up, binds it to the stored local address, writes back the
 * address the system gave and then publishes the descriptor in m_hSocket. SendTo loads that
 * descriptor without taking the mutex and either leaves the datagram to the send batch or sends it
 * at once. Close and the destructor swap in -1, so a given descriptor is closed by one of them.
 * AnswerAllowed stands apart and counts answers per source within the current tick.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSendBatch.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"

CWJUdp4Sock::CWJUdp4Sock(IWJUdp4Out& out)
    : m_Out(out), m_pProc(nullptr), m_uServer(0), m_uEnable(0), m_uTick(0), m_uNowMs(0), m_hSocket(-1), m_Self(),
      m_Answer(), m_uAnswerTick(0) {
  pthread_mutex_init(&m_Mutex, nullptr);
}

CWJUdp4Sock::~CWJUdp4Sock() {
  int fd = m_hSocket.exchange(-1);
  if (fd >= 0) close(fd);
  pthread_mutex_destroy(&m_Mutex);
}

// Reads the octets in network order. The mask covers 172.16 to 172.31: a second octet of 20 gives
// 16 and is private, 32 stays 32 and is public. The zero address counts as private.
uint32_t CWJUdp4Sock::AddrClass(uint32_t ip) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip);
  if (ip == 0) return CLASS_PRIVATE;
  if (b[0] == 10 || b[0] == 127) return CLASS_PRIVATE;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return CLASS_PRIVATE;
  if (b[0] == 169 && b[1] == 254) return CLASS_PRIVATE;
  if (b[0] == 192 && b[1] == 168) return CLASS_PRIVATE;
  return CLASS_PUBLIC;
}

// The address is already in network order and the port in host order, so just the port is swapped.
sockaddr_in CWJUdp4Sock::SockAddr(const tagWJ_ADDR_IPv4_S& a) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = a.ip;
  sa.sin_port = htons(a.port);
  return sa;
}

tagWJ_ADDR_IPv4_S CWJUdp4Sock::FromAddr(const WJ_ADDR_S& a) {
  tagWJ_ADDR_IPv4_S r;
  r.ip = a.address[3];
  r.port = a.port;
  r.second = a.second;
  return r;
}

WJ_ADDR_S CWJUdp4Sock::ToAddr(const tagWJ_ADDR_IPv4_S& a) {
  WJ_ADDR_S r{};
  r.address[3] = a.ip;
  r.port = a.port;
  r.second = a.second;
  return r;
}

// The lock parameter makes the caller show that it holds the mutex. Close a former socket first,
// because success overwrites m_hSocket; on failure the new descriptor is closed and m_hSocket
// stays as it was.
uint32_t CWJUdp4Sock::Open(const CWJUdp4Lock& held) {
  SELF_S& self = Self(held);
  const tagWJ_ADDR_IPv4_S& l = self.local;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, Open socket failed");
    return 0;
  }
  int sndbuf = m_uServer ? 262144 : 65536;
  int rcvbuf = WJ_SOCK_RECV_BUFFER;
  sockaddr_in sa = SockAddr(l);
  socklen_t len = sizeof sa;
  if (!wjSockNonBlock(fd)) {
    wjLogOut(0, "SocketUDP4::SockOpen, ioctlsocket failed, errno=%d", errno);
  } else if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, set send buffer size failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, set recv buffer size failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, Bind socket failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    wjLogOut(0, "SocketUDP4::SockOpen, getsockname failed, errno=%d, IP=%u.%u.%u.%u", errno, WJ_IP4(l));
  } else {
    wjSockRecvBufferSaid(fd, rcvbuf, "SocketUDP4");
    // With port 0 the system picks one at bind, and this is where the driver learns it.
    self.local.ip = sa.sin_addr.s_addr;
    self.local.port = ntohs(sa.sin_port);
    m_hSocket = fd;
    return 1;
  }
  close(fd);
  return 0;
}

void CWJUdp4Sock::Close(const CWJUdp4Lock&) {
  int fd = m_hSocket.exchange(-1);
  if (fd >= 0) close(fd);
}

// A return of length may mean that the datagram is merely batched; -1 means no socket or a failed
// send.
int32_t CWJUdp4Sock::SendTo(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) {
  int fd = m_hSocket.load();
  if (fd < 0) return -1;
  sockaddr_in sa = SockAddr(to);
  // A datagram with its own time-to-live goes alone (after what is batched for this socket).
  if (ttl) {
    wjSendBatchFlush();
  } else if (wjSendBatchAdd(fd, data, length, sa)) {
    return static_cast<int32_t>(length);
  }
  struct iovec iov;
  iov.iov_base = const_cast<uint8_t*>(data);
  iov.iov_len = length;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof msg);
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The time-to-live travels with this one datagram: the socket's own setting,
  // which other threads' datagrams use, is never touched.
  alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(int))];
  if (ttl) {
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_TTL;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int value = static_cast<int>(ttl);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
    wjLogOut(3, "SocketUDP4::SockSend with TTL, m_hSocket=%u, uSize=%u, Addr=%u.%u.%u.%u:%u",
             static_cast<unsigned>(fd), length, WJ_IP4(to), static_cast<unsigned>(to.port));
  }
  // The socket does not block, so a full send buffer also ends here as -1, without a retry.
  ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

bool CWJUdp4Sock::AnswerAllowed(uint32_t ip) {
  uint32_t tick = m_uTick;
  if (tick != m_uAnswerTick) {
    std::memset(m_Answer, 0, sizeof m_Answer);
    m_uAnswerTick = tick;
  }
  // Entries fill from the front and are cleared together, so reaching a free one proves that ip
  // has no entry further on. The count is tested first because a cleared entry's ip means nothing.
  for (ANSWER_S& a : m_Answer) {
    if (a.count != 0 && a.ip != ip) continue;
    a.ip = ip;
    if (a.count >= kAnswersPerSource) return false;
    ++a.count;
    return true;
  }
  return false;  // too many sources this second: the rest wait for the next
}
