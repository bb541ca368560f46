/*
 * Carries relay frames in both directions over one stream socket. When the connect finishes,
 * RequestStep either establishes the tunnel at once or, with a proxy, sends the request and leaves
 * it to Receive to collect the answer and finish. From then on Send writes frames and Receive
 * reads them. RequestStep takes no lock and relies on its callers holding m_mutex.
 */
#include "p2p/transport/wjSockDriv/wjSockTunnelTCP.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

uint32_t CWJSocketTunnelTCP::Open(WJ_ADDR_S& relay) {
  std::lock_guard<std::mutex> l(m_mutex);
  CloseConn(m_conn);
  ResetCommon();
  m_recv.assign(WJ_TUNNEL_RECV_SIZE, 0);
  m_copy.assign(WJ_TUNNEL_COPY_SIZE, 0);
  m_relay = relay;
  if (ReadProxy()) m_conn.fd = SocketOpen();
  // Also reached when the proxy settings could not be read, because no socket is tried then.
  if (m_conn.fd < 0) {
    ResetCommon();
    return 0;
  }
  m_state = 1;
  return 1;
}

void CWJSocketTunnelTCP::Close() {
  std::lock_guard<std::mutex> l(m_mutex);
  CloseConn(m_conn);
  ResetCommon();
}

void CWJSocketTunnelTCP::RequestStep() {
  if (m_conn.fd < 0 || !m_conn.up || m_established) return;
  // A partly sent request leaves proxySent false, so the next timer step continues it.
  if (!m_conn.proxySent && ProxyRequest(m_conn) < 0) return;
  if (m_conn.proxySent && !m_useProxy) m_conn.proxyDone = true;
  // Still false here when a proxy is in use: Receive sets it after the proxy's answer.
  if (m_conn.proxyDone) {
    m_established = true;
    AskOwn(m_conn);
  }
}

uint32_t CWJSocketTunnelTCP::Connected(uint32_t socket, uint32_t param) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (param != 0 || m_conn.fd < 0 || socket != static_cast<uint32_t>(m_conn.fd)) return 0;
  // Later events on a connected socket mean room to write: kept bytes are sent and write interest
  // is dropped when they are gone.
  if (m_conn.up) {
    if (Flush(m_conn)) Watch(m_conn, false);
    return 1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(m_conn.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  m_conn.up = true;
  m_state |= 2;
  RequestStep();
  return 1;
}

int32_t CWJSocketTunnelTCP::Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) {
  std::lock_guard<std::mutex> l(m_mutex);
  // Only an established tunnel sends; its setup stays on the socket thread.
  if (!m_established) return 0;
  uint32_t ver = wjAddrIPVer(&peer);
  if (ver == WJ_IPVER_NONE) return 0;
  // Null when the buffer has too little space before the payload for the frame head.
  uint8_t* room = buf.offset >= WJ_TUNNEL_HEAD ? buf.data + buf.offset - WJ_TUNNEL_HEAD : nullptr;
  return WriteFrame(m_conn, ver == WJ_IPVER_4 ? WJ_TF_TO4 : WJ_TF_TO6, peer, buf.data + buf.offset, buf.length, room);
}

uint32_t CWJSocketTunnelTCP::Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t) {
  if (m_conn.fd < 0 || socket != static_cast<uint32_t>(m_conn.fd)) return WJ_TUNNEL_NOTHING;
  if (!m_established) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (!m_conn.proxySent) {
      // Nothing was asked yet: only the end of the connection can be read.
      uint8_t b;
      ssize_t n = recv(m_conn.fd, &b, 1, MSG_PEEK);
      return (n == 0 || (n < 0 && !WouldBlock(errno))) ? WJ_TUNNEL_GONE : WJ_TUNNEL_NOTHING;
    }
    int r = ReadAnswer(m_conn, nullptr, true);
    if (r < 0) return WJ_TUNNEL_GONE;
    if (r == 0) return WJ_TUNNEL_NOTHING;
    m_conn.proxyDone = true;
    m_established = true;
    AskOwn(m_conn);
    // Frames may have come in together with the proxy's answer. They already sit in m_recv, so the
    // socket need not turn readable for them again: with m_recvLen 100 and m_recvUsed 0 the caller
    // is told to come back, with both equal it is not.
    return WJ_TUNNEL_NOTHING | (m_recvLen > m_recvUsed ? static_cast<uint32_t>(WJ_TUNNEL_MORE) : 0u);
  }
  return ReadFrames(m_conn.fd, out, from);
}

uint32_t CWJSocketTunnelTCP::GetSocketList(uint32_t* list, uint32_t& count) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (count == 0 || m_conn.fd < 0) return 0;
  list[0] = static_cast<uint32_t>(m_conn.fd);
  count = 1;
  return 1;
}

void CWJSocketTunnelTCP::TimerProc(uint32_t) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_conn.up && !m_established) RequestStep();
}

WJ_TUNNEL_CONN_S* CWJSocketTunnelTCP::UploadConn() { return &m_conn; }
