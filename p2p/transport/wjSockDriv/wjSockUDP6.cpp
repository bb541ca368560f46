/*
 * Carries datagrams over one IPv6 socket without any traversal, so the calls that deal with
 * proxies, tunnels, peers to delete and the timer do nothing or return a fixed result. Initialize
 * has to come first, as it supplies the callback object and the receive buffer. SetLocalAddr
 * chooses the address that Enable binds; Enable then registers the descriptor and posts a message,
 * which MessageProc turns into an address update. Incoming data takes the path from SelectProc to
 * OnData. The mutex guards the local address, while the descriptor is read and swapped atomically.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP6.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"

CWJSocketUDP6::CWJSocketUDP6() : m_pProc(nullptr), m_uServer(0), m_uEnable(0), m_hSocket(-1), m_AddrLocal(), m_RecvBuf() {}

CWJSocketUDP6::~CWJSocketUDP6() {
  SockClose();
  Clean();
}

uint32_t CWJSocketUDP6::GetPrivate(uint32_t) { return 0; }

uint32_t CWJSocketUDP6::Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t) {
  m_pProc = proc;
  m_uServer = serverMode;
  // A second Initialize keeps the buffer it already has.
  if (!m_RecvBuf.data && !wjBufAlloc(&m_RecvBuf, kRecvSize, 0)) {
    Clean();
    return 0;
  }
  return 1;
}

void CWJSocketUDP6::Clean() { wjBufFree(&m_RecvBuf); }

uint32_t CWJSocketUDP6::SockOpen() {
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  if (!wjSockNonBlock(fd)) {
    wjLogOut(0, "SocketUDP6::SockOpen, ioctlsocket failed, errno=%d", errno);
    close(fd);
    return 0;
  }
  int sndbuf = m_uServer ? 262144 : 65536;
  int rcvbuf = WJ_SOCK_RECV_BUFFER;
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  {
    // The lock covers the copy alone; the system calls below run on the local sockaddr.
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(&sa.sin6_addr, m_AddrLocal.address, 16);
    sa.sin6_port = htons(m_AddrLocal.port);
  }
  socklen_t len = sizeof sa;
  // The chain stops at the first failure, and the descriptor is closed before anyone else has seen
  // it.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return 0;
  }
  {
    // Binding port 0 lets the system choose one. The chosen port is stored, so GetLocalAddr
    // reports it and a later open asks for the same one.
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::memcpy(m_AddrLocal.address, &sa.sin6_addr, 16);
    m_AddrLocal.port = ntohs(sa.sin6_port);
  }
  wjSockRecvBufferSaid(fd, rcvbuf, "SocketUDP6");
  // Published last: until here Send finds -1 and fails instead of using an unbound socket.
  m_hSocket = fd;
  return 1;
}

void CWJSocketUDP6::SockClose() {
  // The exchange hands the descriptor to one caller, so repeated closes do nothing and a number
  // the system has reused is not closed by mistake.
  int fd = m_hSocket.exchange(-1);
  if (fd >= 0) close(fd);
}

uint32_t CWJSocketUDP6::Enable(uint32_t type, uint32_t on) {
  if (type != WJ_ADDR_TYPE_UDP6) return 0;
  if (on) {
    if (m_uEnable) return 1;
    if (!SockOpen()) return 0;
    m_uEnable = 1;
    if (m_pProc) {
      m_pProc->OnSetSock(WJ_ADDR_TYPE_UDP6, static_cast<uint32_t>(m_hSocket.load()), WJ_SOCK_EVENT_READ, 0);
      m_pProc->OnPostMessage(WJ_ADDR_TYPE_UDP6, 0, 1, 0);
    }
    return 1;
  }
  if (!m_uEnable) return 1;
  if (m_pProc) {
    // The registration is withdrawn while the descriptor is still open, because its number may
    // belong to another socket after the close.
    if (m_hSocket.load() >= 0) m_pProc->OnSetSock(WJ_ADDR_TYPE_UDP6, static_cast<uint32_t>(m_hSocket.load()), 0, 0);
    m_pProc->OnPostMessage(WJ_ADDR_TYPE_UDP6, 0, 0, 0);
  }
  m_uEnable = 0;
  SockClose();
  return 1;
}

int32_t CWJSocketUDP6::Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S*, uint32_t) {
  int fd = m_hSocket.load();
  if (fd < 0 || !peer || !buf || !buf->data) return -1;
  sockaddr_in6 sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin6_family = AF_INET6;
  std::memcpy(&sa.sin6_addr, peer->address, 16);
  sa.sin6_port = htons(peer->port);
  ssize_t n = sendto(fd, buf->data + buf->offset, buf->length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa),
                     sizeof sa);
  return n < 0 ? -1 : static_cast<int32_t>(n);
}

uint32_t CWJSocketUDP6::GetPeerInfo(const WJ_ADDR_S*, uint32_t* through, WJ_ADDR_S* tunnelLcl, WJ_ADDR_S* tunnelRmt,
                                    WJ_ADDR_S* privateRmt) {
  if (!m_uEnable) return 0;
  if (through) *through = 32;
  // Each output is optional, and those given are zeroed, as there is no tunnel or private address
  // to report.
  for (WJ_ADDR_S* a : {tunnelLcl, tunnelRmt, privateRmt})
    if (a) std::memset(a, 0, sizeof *a);
  return 1;
}

void CWJSocketUDP6::Tunnel(const WJ_ADDR_S*, const WJ_ADDR_S*, const WJ_ADDR_S*) {}
void CWJSocketUDP6::Delete(const WJ_ADDR_S*) {}
uint32_t CWJSocketUDP6::SetInitProxy(const WJ_ADDR_S*) { return 1; }

uint32_t CWJSocketUDP6::SetLocalAddr(const WJ_ADDR_S* addr) {
  if (!addr) return 0;
  std::lock_guard<std::mutex> lock(m_Mutex);
  m_AddrLocal = *addr;
  return 1;
}

uint32_t CWJSocketUDP6::GetLocalAddr(WJ_ADDR_S* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> lock(m_Mutex);
  *out = m_AddrLocal;
  return 1;
}

void CWJSocketUDP6::SelectProc(uint32_t socket, uint32_t events, uint32_t, uint32_t) {
  int fd = m_hSocket.load();
  // An event for an earlier descriptor, or one without the read bit, is ignored.
  if (fd < 0 || socket != static_cast<uint32_t>(fd) || !(events & WJ_SOCK_EVENT_READ)) return;
  if (!m_RecvBuf.data) return;
  sockaddr_storage from;
  int n = wjSockRecvFrom(fd, m_RecvBuf.data, m_RecvBuf.capacity, &from);
  // A failed, empty or cut read delivers nothing.
  if (n <= 0 || from.ss_family != AF_INET6) return;
  const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(&from);
  WJ_ADDR_S src{};
  std::memcpy(src.address, &s6->sin6_addr, 16);
  src.port = ntohs(s6->sin6_port);
  // Set anew for each datagram, since OnData receives a pointer to the member buffer itself.
  m_RecvBuf.offset = 0;
  m_RecvBuf.length = static_cast<uint32_t>(n);
  if (m_pProc) m_pProc->OnData(WJ_ADDR_TYPE_UDP6, &src, &m_RecvBuf, 0);
}

void CWJSocketUDP6::MessageProc(uint32_t command, uint32_t p1, uint32_t) {
  if (command != 0 || !m_pProc) return;
  // Enable posts 1 after opening and 0 when switching off; the null address tells the receiver
  // that there is no local address now.
  if (p1) {
    WJ_ADDR_S a;
    GetLocalAddr(&a);
    m_pProc->OnAddrUpdate(WJ_ADDR_TYPE_UDP6, &a);
  } else {
    m_pProc->OnAddrUpdate(WJ_ADDR_TYPE_UDP6, nullptr);
  }
}

void CWJSocketUDP6::TimerProc(uint32_t) {}
