/*
 * Joins two stream sockets into one tunnel: frames are read from m_down and written to m_up. Setup
 * is a chain driven by connect events, received answers and the timer: proxy phase of m_down, GET,
 * the answer with the cookie, proxy phase of m_up, then the POST that carries that cookie. Once
 * the POST text has gone out, m_established turns Send and Receive over to frames. The public
 * calls take m_mutex for setup work, while RequestStep, AnswerStep and CloseAll take no lock and
 * count on the caller holding it.
 */
#include "p2p/transport/wjSockDriv/wjSockTunnelHTTP.h"

#include <sys/socket.h>

#include <cerrno>
#include <mutex>

CWJSocketTunnelHTTP::CWJSocketTunnelHTTP() : m_getSent(false), m_getAnswered(false), m_postSent(false), m_cookie() {
  // The number that Connected takes for m_up; m_down keeps the default 0.
  m_up.param = 1;
}

uint32_t CWJSocketTunnelHTTP::Open(WJ_ADDR_S& relay) {
  std::lock_guard<std::mutex> l(m_mutex);
  // Opening again first drops the previous pair, so no cookie or setup flag of an earlier run
  // reaches the new one.
  CloseAll();
  m_recv.assign(WJ_TUNNEL_RECV_SIZE, 0);
  m_copy.assign(WJ_TUNNEL_COPY_SIZE, 0);
  m_relay = relay;
  if (ReadProxy()) {
    m_down.fd = SocketOpen();
    if (m_down.fd >= 0) m_up.fd = SocketOpen();
  }
  // One socket alone is of no use here, so a failure of either gives up both.
  if (m_down.fd < 0 || m_up.fd < 0) {
    CloseAll();
    return 0;
  }
  m_state = 1;
  return 1;
}

void CWJSocketTunnelHTTP::CloseAll() {
  CloseConn(m_down);
  CloseConn(m_up);
  m_getSent = m_getAnswered = m_postSent = false;
  m_cookie[0] = m_cookie[1] = 0;
  m_own[0] = m_own[1] = WJ_ADDR_S();
  ResetCommon();
}

void CWJSocketTunnelHTTP::Close() {
  std::lock_guard<std::mutex> l(m_mutex);
  CloseAll();
}

void CWJSocketTunnelHTTP::Cookie(uint32_t out[2]) {
  std::lock_guard<std::mutex> l(m_mutex);
  out[0] = m_cookie[0];
  out[1] = m_cookie[1];
}

int CWJSocketTunnelHTTP::RequestStep() {
  if (m_established) return 1;
  if (m_down.up && !m_down.proxySent && ProxyRequest(m_down) < 0) return -1;
  if (!m_useProxy) m_down.proxyDone = true;
  if (!m_down.proxyDone) return 0;
  if (!m_getSent) {
    // The text is built only while the request is empty: after a partial send the next call goes
    // on with the rest instead of starting over.
    if (m_down.request.empty()) m_down.request = wjTunnelGetText(wjTunnelHostText(m_relay));
    int r = SendText(m_down);
    if (r <= 0) return r;
    m_getSent = true;
    m_state |= 0x10;
    return 1;
  }
  // The POST needs the cookie from the GET answer, so m_up stays idle until that answer is in,
  // even if it connected first.
  if (!m_getAnswered || !m_up.up) return 0;
  if (!m_up.proxySent && ProxyRequest(m_up) < 0) return -1;
  if (!m_useProxy) m_up.proxyDone = true;
  if (!m_up.proxyDone || m_postSent) return 0;
  if (m_up.request.empty()) m_up.request = wjTunnelPostText(wjTunnelHostText(m_relay), m_cookie[0], m_cookie[1]);
  int r = SendText(m_up);
  if (r <= 0) return r;
  m_postSent = true;
  m_established = true;
  // With the 1 from Open, 0x4 and 0x8 from the connects, 0x10 for the GET and 0x20 for its answer,
  // the bits set in this class add up to 0xFD.
  m_state |= 0x40 | 0x80;
  AskOwn(m_up);
  return 1;
}

uint32_t CWJSocketTunnelHTTP::Connected(uint32_t socket, uint32_t param) {
  std::lock_guard<std::mutex> l(m_mutex);
  WJ_TUNNEL_CONN_S* c = param == 0 ? &m_down : (param == 1 ? &m_up : nullptr);
  if (!c || c->fd < 0 || socket != static_cast<uint32_t>(c->fd)) return 0;
  // A further event on a connected socket means it can take bytes again: kept bytes go out, and
  // write interest ends once none are left.
  if (c->up) {
    if (Flush(*c)) Watch(*c, false);
    return 1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // A non-blocking connect reports its outcome through SO_ERROR; a non-zero value means it failed.
  if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  c->up = true;
  m_state |= param == 0 ? 0x4 : 0x8;
  RequestStep();
  return 1;
}

int CWJSocketTunnelHTTP::AnswerStep(uint32_t socket) {
  WJ_TUNNEL_CONN_S* c = nullptr;
  bool cookie = false;
  // The flags tell which answer is due: the proxy's on m_down, then the relay's with the cookie,
  // then the proxy's on m_up.
  if (!m_down.proxyDone && m_down.proxySent) {
    c = &m_down;
  } else if (m_getSent && !m_getAnswered) {
    c = &m_down;
    cookie = true;
  } else if (m_getAnswered && m_up.proxySent && !m_up.proxyDone) {
    c = &m_up;
  }
  if (!c || socket != static_cast<uint32_t>(c->fd)) {
    // A connection that has nothing to say yet can only have ended.
    int fd = static_cast<int>(socket);
    uint8_t b;
    // MSG_PEEK leaves the byte in the socket, so the later reader of this connection still finds
    // it.
    ssize_t n = recv(fd, &b, 1, MSG_PEEK);
    return (n == 0 || (n < 0 && !WouldBlock(errno))) ? -1 : 0;
  }
  uint32_t ck[2] = {};
  // Only m_down hands on bytes that follow the head, since frames arrive on that connection.
  int r = ReadAnswer(*c, cookie ? ck : nullptr, c == &m_down);
  if (r <= 0) return r;
  if (cookie) {
    m_cookie[0] = ck[0];
    m_cookie[1] = ck[1];
    m_getAnswered = true;
    m_state |= 0x20;
  } else {
    c->proxyDone = true;
  }
  return 1;
}

uint32_t CWJSocketTunnelHTTP::Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t param) {
  if (!m_established) {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_down.fd < 0) return WJ_TUNNEL_GONE;
    int r = AnswerStep(socket);
    if (r < 0) return WJ_TUNNEL_GONE;
    if (r == 0) return WJ_TUNNEL_NOTHING;
    if (RequestStep() < 0) return WJ_TUNNEL_GONE;
    return WJ_TUNNEL_NOTHING;
  }
  if (param == 0 && socket == static_cast<uint32_t>(m_down.fd)) return ReadFrames(m_down.fd, out, from);
  uint8_t drop[2048];
  // Nothing sent back on the POST connection is used; reading it empties the socket and shows when
  // the peer has closed.
  ssize_t n = recv(static_cast<int>(socket), drop, sizeof drop, 0);
  if (n == 0 || (n < 0 && !WouldBlock(errno))) return WJ_TUNNEL_GONE;
  return WJ_TUNNEL_NOTHING;
}

int32_t CWJSocketTunnelHTTP::Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (!m_established) return 0;
  uint32_t ver = wjAddrIPVer(&peer);
  if (ver == WJ_IPVER_NONE) return 0;
  // The head can go right in front of the payload when the buffer has that much space before it;
  // otherwise WriteFrame gets null.
  uint8_t* room = buf.offset >= WJ_TUNNEL_HEAD ? buf.data + buf.offset - WJ_TUNNEL_HEAD : nullptr;
  return WriteFrame(m_up, ver == WJ_IPVER_4 ? WJ_TF_TO4 : WJ_TF_TO6, peer, buf.data + buf.offset, buf.length, room);
}

uint32_t CWJSocketTunnelHTTP::GetSocketList(uint32_t* list, uint32_t& count) {
  std::lock_guard<std::mutex> l(m_mutex);
  // count comes in as the room in list and goes out as 2; the order, down then up, matches params
  // 0 and 1.
  if (count < 2 || m_down.fd < 0 || m_up.fd < 0) return 0;
  list[0] = static_cast<uint32_t>(m_down.fd);
  list[1] = static_cast<uint32_t>(m_up.fd);
  count = 2;
  return 1;
}

void CWJSocketTunnelHTTP::TimerProc(uint32_t) {
  std::lock_guard<std::mutex> l(m_mutex);
  // Resumes a setup whose request text was sent only in part, which no received answer would move
  // on.
  if (m_down.up && m_up.up && !m_established) RequestStep();
}

WJ_TUNNEL_CONN_S* CWJSocketTunnelHTTP::UploadConn() { return &m_up; }
