/*
 * Does the work shared by relay tunnels over TCP: connecting, passing an HTTP proxy, and cutting
 * the byte stream into frames. SocketOpen goes to the proxy if ReadProxy found one, else to the
 * relay; ProxyRequest and ReadAnswer get past the proxy, and WriteFrame and ReadFrames then move
 * the frames. Sockets are non-blocking, so an unfinished step keeps its progress in the connection
 * or in m_recv and goes on at a later call. m_mutex guards the own addresses, which ReadFrames
 * fills and GetMainAddr reads.
 */
#include "p2p/transport/wjSockDriv/wjSockTunnelBase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSysNet.h"

namespace {

bool Known(const WJ_ADDR_S& a) { return (a.address[0] | a.address[1] | a.address[2] | a.address[3]) != 0 || a.port; }

}  // namespace

// An interrupted call counts as not ready, so it is tried again later instead of being taken for a
// failure.
bool CWJSocketTunnelBase::WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

CWJSocketTunnelBase::CWJSocketTunnelBase()
    : m_state(0), m_established(false), m_useProxy(false), m_proxy(), m_relay(), m_own(), m_want(), m_recvLen(0),
      m_recvUsed(0), m_pWatch(nullptr), m_uWatchType(0) {}

CWJSocketTunnelBase::~CWJSocketTunnelBase() {}

void CWJSocketTunnelBase::SetWatcher(IWJSocketProc* proc, uint32_t type) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_pWatch = proc;
  m_uWatchType = type;
}

// False only when the proxy settings cannot be read. True does not mean a proxy is in use: with an
// empty or unresolved address m_useProxy stays false and the relay is reached directly.
bool CWJSocketTunnelBase::ReadProxy() {
  char addr[128], user[64], pass[64];
  m_useProxy = false;
  if (!wjGetSysNet()->NetGetProxy(0, addr, sizeof addr, user, sizeof user, pass, sizeof pass)) return false;
  WJ_ADDR_S a{};
  uint32_t isName = 0;
  if (addr[0] && wjDomainToAddr(addr, 2, &a, &isName)) {
    m_useProxy = true;
    m_proxy = a;
    m_user = user;
    m_pass = pass;
  }
  // The credentials live only in the tunnel; the stack copies go now.
  std::memset(pass, 0, sizeof pass);
  return true;
}

// Returns a socket whose connect may still be in progress, or -1; the caller must close it. Buffer
// sizes are set before connect because TCP settles its window scaling in the handshake.
int CWJSocketTunnelBase::SocketOpen() {
  const WJ_ADDR_S& to = m_useProxy ? m_proxy : m_relay;
  uint32_t ver = wjAddrIPVer(&to);
  if (ver == WJ_IPVER_NONE) return -1;
  int fd = socket(ver == WJ_IPVER_4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int size = 65536, one = 1;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (ver == WJ_IPVER_4) {
    size = 131072;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!wjSockNonBlock(fd)) {
    close(fd);
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (ver == WJ_IPVER_4) {
    sockaddr_in* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = to.address[3];
    s->sin_port = htons(to.port);
    len = sizeof *s;
  } else {
    sockaddr_in6* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, to.address, 16);
    s->sin6_port = htons(to.port);
    len = sizeof *s;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// 1 when all is sent, 0 when the call must be repeated later, -1 on failure. requestSent remembers
// the place, so a repeat sends no byte twice.
int CWJSocketTunnelBase::SendText(WJ_TUNNEL_CONN_S& c) {
  while (c.requestSent < c.request.size()) {
    ssize_t n = send(c.fd, c.request.data() + c.requestSent, c.request.size() - c.requestSent, MSG_NOSIGNAL);
    if (n < 0) return WouldBlock(errno) ? 0 : -1;
    c.requestSent += static_cast<size_t>(n);
  }
  c.request.clear();
  c.requestSent = 0;
  return 1;
}

int CWJSocketTunnelBase::ProxyRequest(WJ_TUNNEL_CONN_S& c) {
  if (!m_useProxy) {
    c.proxySent = c.proxyDone = true;
    return 1;
  }
  if (c.proxySent) return 1;
  // A request still partly unsent is not empty, so it is resumed rather than built again.
  if (c.request.empty()) {
    std::string host = wjTunnelHostText(m_relay);
    c.request = wjTunnelConnectText(host, m_user.c_str(), m_pass.c_str());
    c.requestSent = 0;
  }
  int r = SendText(c);
  if (r == 1) c.proxySent = true;
  return r;
}

// Reads once, then tries the head collected so far: a relay's answer when cookie is given, else a
// proxy's. 1 when complete, 0 when more is needed, -1 on a closed connection, a refusal or an
// unfinished head past 32768 bytes.
int CWJSocketTunnelBase::ReadAnswer(WJ_TUNNEL_CONN_S& c, uint32_t* cookie, bool toStream) {
  char buf[2048];
  ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n < 0 && WouldBlock(errno)) return 0;
  if (n <= 0) return -1;
  c.answer.append(buf, static_cast<size_t>(n));
  uint32_t used = 0;
  int r = cookie ? wjTunnelCookieAnswer(c.answer.data(), static_cast<uint32_t>(c.answer.size()), &used, cookie)
                 : wjTunnelProxyAnswer(c.answer.data(), static_cast<uint32_t>(c.answer.size()), &used);
  if (r == 0) return c.answer.size() > WJ_TUNNEL_RECV_SIZE ? -1 : 0;
  if (r < 0) return -1;
  size_t rest = c.answer.size() - used;
  // Frames can arrive in the same read as the head: of 100 bytes with a 60-byte head, 40 belong to
  // the stream. m_recv must already have its size, or they do not fit.
  if (toStream && rest) {
    if (m_recvLen + rest > m_recv.size()) return -1;
    std::memcpy(m_recv.data() + m_recvLen, c.answer.data() + used, rest);
    m_recvLen += static_cast<uint32_t>(rest);
  }
  c.answer.clear();
  return 1;
}

void CWJSocketTunnelBase::Watch(WJ_TUNNEL_CONN_S& c, bool write) {
  if (m_pWatch && c.fd >= 0)
    m_pWatch->OnSetSock(m_uWatchType, static_cast<uint32_t>(c.fd), write ? 3 : 1, c.param);
}

// True when nothing is left waiting. A send error just ends the loop, the same as a full socket.
bool CWJSocketTunnelBase::Flush(WJ_TUNNEL_CONN_S& c) {
  size_t done = 0;
  while (done < c.out.size()) {
    ssize_t n = send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  c.out.erase(c.out.begin(), c.out.begin() + static_cast<long>(done));
  return c.out.empty();
}

// Returns the whole frame's size once it is sent or queued, else 0. A non-null headRoom must be
// the 24 bytes directly before payload, so both go out in one piece without a copy. GetMainAddr
// calls this with m_mutex held, so nothing reached from here may lock it again.
int32_t CWJSocketTunnelBase::WriteFrame(WJ_TUNNEL_CONN_S& c, uint8_t type, const WJ_ADDR_S& addr,
                                        const uint8_t* payload, uint32_t length, uint8_t* headRoom) {
  if (c.fd < 0) return 0;
  if (length > WJ_TUNNEL_PAYLOAD_MAX) {
    wjLogOut(1, "SocketTunnel: payload of %u bytes is too long for a frame, not sent", length);
    return 0;
  }
  uint8_t local[WJ_TUNNEL_COPY_SIZE];
  uint8_t* frame = headRoom;
  WJ_TUNNEL_FRAME_S f{static_cast<uint16_t>(length), type, addr};
  if (!frame) {
    if (WJ_TUNNEL_HEAD + length > sizeof local) {
      wjLogOut(1, "SocketTunnel: payload of %u bytes without head room is too long, not sent", length);
      return 0;
    }
    frame = local;
    if (length) std::memmove(frame + WJ_TUNNEL_HEAD, payload, length);
  }
  wjTunnelHeadPut(frame, f);
  size_t total = WJ_TUNNEL_HEAD + length, sent = 0;
  if (!c.out.empty()) Flush(c);
  if (!c.out.empty()) {
    // Behind bytes still waiting, in order, or not at all.
    if (c.out.size() + total > WJ_TUNNEL_OUT_MAX) return 0;
    c.out.insert(c.out.end(), frame, frame + total);
    return static_cast<int32_t>(total);
  }
  while (sent < total) {
    ssize_t n = send(c.fd, frame + sent, total - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (!WouldBlock(errno)) return 0;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  // A frame that went out in part must go out whole: its remainder leads what follows.
  if (sent < total) {
    c.out.insert(c.out.end(), frame + sent, frame + total);
    Watch(c, true);
  }
  return static_cast<int32_t>(total);
}

void CWJSocketTunnelBase::AskOwn(WJ_TUNNEL_CONN_S& c) {
  static const uint8_t kAsk[2] = {WJ_TF_ASK4, WJ_TF_ASK6};
  uint8_t frame[WJ_TUNNEL_HEAD];
  for (int side = 0; side < 2; ++side)
    if (m_want[side]) WriteFrame(c, kAsk[side], WJ_ADDR_S(), nullptr, 0, frame);
}

uint32_t CWJSocketTunnelBase::GetMainAddr(uint32_t side, WJ_ADDR_S& out) {
  if (side > 1) return 0;
  std::lock_guard<std::mutex> l(m_mutex);
  WJ_TUNNEL_CONN_S* c = UploadConn();
  if (!c || c->fd < 0) return 0;
  // Remembered so that AskOwn can send the question later if the tunnel is not established yet.
  // Once it is, the question goes out below and the answer comes in through ReadFrames, so 0 can
  // simply mean not known yet.
  m_want[side] = true;
  if (Known(m_own[side])) {
    out = m_own[side];
    return 1;
  }
  if (m_established) {
    uint8_t frame[WJ_TUNNEL_HEAD];
    WriteFrame(*c, side ? WJ_TF_ASK6 : WJ_TF_ASK4, WJ_ADDR_S(), nullptr, 0, frame);
  }
  return 0;
}

// Takes at most one frame per call and reads the socket only when no whole frame is buffered. On
// data, out points into m_recv or m_copy and holds only until the next call.
uint32_t CWJSocketTunnelBase::ReadFrames(int fd, WJ_BUF_S& out, WJ_ADDR_S& from) {
  uint8_t* b = m_recv.data();
  const uint32_t cap = static_cast<uint32_t>(m_recv.size());
  auto avail = [&] { return m_recvLen - m_recvUsed; };
  auto frameLen = [&]() -> uint32_t {
    const uint8_t* p = b + m_recvUsed;
    // Length bytes 1 and 44 mean 300 bytes of payload and a frame of 324. The header must be
    // buffered before this is called.
    return WJ_TUNNEL_HEAD + ((p[0] << 8) | p[1]);
  };
  if (m_recvUsed == m_recvLen) m_recvUsed = m_recvLen = 0;
  bool complete = avail() >= WJ_TUNNEL_HEAD && avail() >= frameLen();
  if (!complete) {
    // The rest moves to the front only when it has to: at offset 32000 a frame of 1000 bytes would
    // run to 33000, past the end of a 32768-byte buffer.
    if (avail() < WJ_TUNNEL_HEAD || m_recvUsed + frameLen() > cap) {
      std::memmove(b, b + m_recvUsed, avail());
      m_recvLen = avail();
      m_recvUsed = 0;
    }
    if (m_recvLen < cap) {
      ssize_t n = recv(fd, b + m_recvLen, cap - m_recvLen, 0);
      if (n < 0 && !WouldBlock(errno)) return WJ_TUNNEL_GONE;
      if (n == 0) return WJ_TUNNEL_GONE;
      if (n > 0) m_recvLen += static_cast<uint32_t>(n);
    }
    if (avail() < WJ_TUNNEL_HEAD) return WJ_TUNNEL_NOTHING;
    if (frameLen() > cap) {
      wjLogOut(1, "SocketTunnel: frame of %u bytes can never fit, tunnel closed", frameLen() - WJ_TUNNEL_HEAD);
      return WJ_TUNNEL_GONE;
    }
    if (avail() < frameLen()) return WJ_TUNNEL_NOTHING;
  }
  WJ_TUNNEL_FRAME_S f;
  wjTunnelHeadGet(b + m_recvUsed, avail(), &f);
  uint8_t* payload = b + m_recvUsed + WJ_TUNNEL_HEAD;
  // Consumed before the type is looked at, so an unknown or dropped frame does not put the stream
  // out of step.
  m_recvUsed += WJ_TUNNEL_HEAD + f.length;
  uint32_t result = WJ_TUNNEL_NOTHING;
  switch (f.type) {
    case WJ_TF_FROM4:
    case WJ_TF_FROM6:
      // Payloads are handed out on a 4-byte boundary. If a first frame carries 5 bytes, the next
      // header starts at 29 and its payload at 53, so that payload is copied.
      if (reinterpret_cast<uintptr_t>(payload) & 3) {
        if (f.length > m_copy.size()) {
          wjLogOut(1, "SocketTunnel: misaligned payload of %u bytes dropped", f.length);
          break;
        }
        std::memcpy(m_copy.data(), payload, f.length);
        payload = m_copy.data();
      }
      out = WJ_BUF_S{payload, 0, f.length, f.length, 0};
      from = f.addr;
      result = f.type == WJ_TF_FROM4 ? WJ_TUNNEL_DATA4 : WJ_TUNNEL_DATA6;
      break;
    case WJ_TF_OWN4:
    case WJ_TF_OWN6: {
      std::lock_guard<std::mutex> l(m_mutex);
      m_own[f.type == WJ_TF_OWN4 ? 0 : 1] = f.addr;
      from = f.addr;
      result = f.type == WJ_TF_OWN4 ? WJ_TUNNEL_ADDR4 : WJ_TUNNEL_ADDR6;
      break;
    }
    default:
      break;
  }
  if (avail() >= WJ_TUNNEL_HEAD && avail() >= frameLen()) result |= WJ_TUNNEL_MORE;
  return result;
}

void CWJSocketTunnelBase::CloseConn(WJ_TUNNEL_CONN_S& c) {
  if (c.fd >= 0) close(c.fd);
  // Kept across the reset, because Watch passes it along for the next socket too.
  uint32_t param = c.param;
  c = WJ_TUNNEL_CONN_S();
  c.param = param;
}

// Closes no socket; that is left to CloseConn. Both buffers are freed, so they need their size
// again before ReadAnswer or ReadFrames can store anything.
void CWJSocketTunnelBase::ResetCommon() {
  m_state = 0;
  m_established = false;
  m_useProxy = false;
  m_proxy = WJ_ADDR_S();
  // The password is wiped before its memory goes.
  std::fill(m_pass.begin(), m_pass.end(), '\0');
  m_user.clear();
  m_pass.clear();
  m_relay = WJ_ADDR_S();
  m_want[0] = m_want[1] = false;
  m_recv.clear();
  m_recv.shrink_to_fit();
  m_copy.clear();
  m_copy.shrink_to_fit();
  m_recvLen = m_recvUsed = 0;
}
