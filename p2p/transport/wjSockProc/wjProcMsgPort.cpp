/*
 * Wakes the socket thread with 16-byte commands by sending datagrams from one loop-back UDP socket
 * to itself. Open fixes the socket and its address, Post sends to that address, and Read takes
 * only datagrams whose sender is that same address. Open must succeed before Post can deliver
 * anything.
 */
#include "p2p/transport/wjSockProc/wjProcMsgPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"

const char* CWJProcMsgPort::Open(int* err) {
  *err = 0;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // Stored before the checks below, so that Close still finds the descriptor when a later step of
  // Open fails.
  m_hSock = fd;
  if (fd < 0) return "CWJSocketProc::Initialize, Open msg socket failed";
  if (!wjSockNonBlock(fd)) {
    *err = errno;
    return "CWJSocketProc::Initialize, ioctlsocket msg socket failed, errno=%d";
  }
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so the system picks a free one; getsockname then tells which.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "CWJSocketProc::Initialize, Bind msg socket failed";
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return "CWJSocketProc::Initialize, Get msg socket address failed";
  m_Addr = WJ_ADDR_S();
  // The address is kept in network byte order and the port in host order, so Post and Read convert
  // the port alone.
  m_Addr.address[3] = sa.sin_addr.s_addr;
  m_Addr.port = ntohs(sa.sin_port);
  return nullptr;
}

void CWJProcMsgPort::Close() {
  // The exchange lets a second Close, such as the destructor's, find -1 and do nothing.
  int fd = m_hSock.exchange(-1);
  if (fd >= 0) close(fd);
}

uint32_t CWJProcMsgPort::Post(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2) {
  int fd = m_hSock.load();
  uint32_t msg[4] = {target, command, p1, p2};
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = m_Addr.address[3];
  sa.sin_port = htons(m_Addr.port);
  ssize_t n = sendto(fd, msg, sizeof msg, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n != static_cast<ssize_t>(sizeof msg)) {
    wjLogOut(3, "CWJSocketProc: Send msg, Err=%u", static_cast<unsigned>(errno));
    return 0;
  }
  return 1;
}

uint32_t CWJProcMsgPort::Read(uint32_t msg[4]) {
  uint8_t data[kMsgReadSize];
  sockaddr_storage ss;
  int n = wjSockRecvFrom(m_hSock.load(), data, sizeof data, &ss);
  // A failed read, a datagram from anyone but ourselves, and one too short to be a
  // message are all ignored; none of them may stop the thread.
  if (n == WJ_SOCK_RECV_FAILED || ss.ss_family != AF_INET) return READ_NONE;
  const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
  if (s4->sin_addr.s_addr != m_Addr.address[3] || ntohs(s4->sin_port) != m_Addr.port) return READ_NONE;
  if (n < static_cast<int>(kMsgSize)) return READ_NONE;
  std::memcpy(msg, data, kMsgSize);
  return READ_MSG;
}
