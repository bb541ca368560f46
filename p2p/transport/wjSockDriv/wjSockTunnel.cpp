#include "p2p/transport/wjSockDriv/wjSockTunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSysNet.h"

namespace {

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

bool Known(const WJ_ADDR_S& a) { return (a.address[0] | a.address[1] | a.address[2] | a.address[3]) != 0 || a.port; }

// Scans the lines of an answer head; calls line(begin, length) for each line before the
// empty one. 1 with consumed set when the empty line is there, 0 when not yet.
template <typename F>
int ScanHead(const char* text, uint32_t length, uint32_t* consumed, F line) {
  uint32_t start = 0;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    if (text[i] != '\r' || text[i + 1] != '\n') continue;
    if (i == start) {
      *consumed = i + 2;
      return 1;
    }
    line(text + start, i - start);
    start = i + 2;
    ++i;
  }
  return 0;
}

}  // namespace

void wjTunnelHeadPut(uint8_t* p, const WJ_TUNNEL_FRAME_S& f) {
  p[0] = static_cast<uint8_t>(f.length >> 8);
  p[1] = static_cast<uint8_t>(f.length);
  p[2] = f.type;
  p[3] = 0;
  std::memcpy(p + 4, f.addr.address, 16);
  p[20] = static_cast<uint8_t>(f.addr.port >> 8);
  p[21] = static_cast<uint8_t>(f.addr.port);
  p[22] = static_cast<uint8_t>(f.addr.second >> 8);
  p[23] = static_cast<uint8_t>(f.addr.second);
}

bool wjTunnelHeadGet(const uint8_t* p, uint32_t length, WJ_TUNNEL_FRAME_S* f) {
  if (!p || length < WJ_TUNNEL_HEAD) return false;
  f->length = static_cast<uint16_t>((p[0] << 8) | p[1]);
  f->type = p[2];
  std::memcpy(f->addr.address, p + 4, 16);
  f->addr.port = static_cast<uint16_t>((p[20] << 8) | p[21]);
  f->addr.second = static_cast<uint16_t>((p[22] << 8) | p[23]);
  return true;
}

std::string wjTunnelHostText(const WJ_ADDR_S& a) {
  char buf[96];
  if (wjAddrIPVer(&a) == WJ_IPVER_4) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.address[3]);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], a.port);
  } else {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(a.address);
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>((b[2 * i] << 8) | b[2 * i + 1]);
    std::snprintf(buf, sizeof buf, "[%X:%X:%X:%X:%X:%X:%X:%X]:%u", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                  a.port);
  }
  return buf;
}

std::string wjTunnelConnectText(const std::string& host, const char* user, const char* pass) {
  std::string cred = std::string(user ? user : "") + ":" + (pass ? pass : "");
  char b64[129] = {};
  if (!wjBase64Encode(cred.data(), static_cast<uint32_t>(cred.size()), b64, sizeof b64)) b64[0] = 0;
  return "CONNECT " + host + " HTTP/1.1\r\nHost:" + host +
         "\r\nUser-Agent:wjTunnel client 1.0\r\nProxy-Authorization: Basic " + b64 + "\r\n\r\n";
}

std::string wjTunnelGetText(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost:" + host +
         "\r\nAccept:*/*\r\nUser-Agent:wjTunnel client 1.0\r\nContent-Type:*/*\r\nContent-Length:0\r\n"
         "wjRelay-Cookie:0/0\r\n\r\n";
}

std::string wjTunnelPostText(const std::string& host, uint32_t a, uint32_t b) {
  return "POST / HTTP/1.1\r\nHost:" + host +
         "\r\nAccept:*/*\r\nUser-Agent:wjTunnel client 1.0\r\nContent-Type:*/*\r\nContent-Length:1000000000000\r\n"
         "wjRelay-Cookie:" + std::to_string(a) + "/" + std::to_string(b) + "\r\n\r\n";
}

int wjTunnelProxyAnswer(const char* text, uint32_t length, uint32_t* consumed) {
  std::string status;
  int r = ScanHead(text, length, consumed, [&](const char* l, uint32_t n) {
    if (n < 256 && n >= 5 && std::memcmp(l, "HTTP/", 5) == 0) status.assign(l, n);
  });
  if (r <= 0) return r;
  size_t blank = status.find(' ');
  if (blank == std::string::npos || status.compare(blank + 1, 3, "200") != 0) return -1;
  return 1;
}

int wjTunnelCookieAnswer(const char* text, uint32_t length, uint32_t* consumed, uint32_t cookie[2]) {
  static const char kName[] = "wjRelay-Cookie:";
  const size_t nameLen = sizeof kName - 1;
  std::string kept;
  int r = ScanHead(text, length, consumed, [&](const char* l, uint32_t n) {
    if (n < 256 && n >= nameLen && std::memcmp(l, kName, nameLen) == 0) kept.assign(l, n);
  });
  if (r <= 0) return r;
  size_t colon = kept.find(':');
  if (colon == std::string::npos) return -1;
  std::string v = kept.substr(colon + 1);
  size_t slash = v.find('/');
  if (slash == std::string::npos) return -1;
  size_t i = 0;
  while (i < slash && v[i] == ' ') ++i;
  auto number = [](const std::string& s, size_t from, size_t to, uint32_t* out) {
    if (from >= to) return false;
    uint64_t n = 0;
    for (size_t k = from; k < to; ++k) {
      if (s[k] < '0' || s[k] > '9') break;
      n = n * 10 + static_cast<uint32_t>(s[k] - '0');
      if (n > 0xFFFFFFFFu) return false;
      if (k == from) *out = 0;
    }
    if (s[from] < '0' || s[from] > '9') return false;
    *out = static_cast<uint32_t>(n);
    return true;
  };
  uint32_t a = 0, b = 0;
  if (!number(v, i, slash, &a) || !number(v, slash + 1, v.size(), &b)) return -1;
  cookie[0] = a;
  cookie[1] = b;
  return 1;
}

// ---- common ----

CWJSocketTunnelBase::CWJSocketTunnelBase()
    : m_state(0), m_established(false), m_useProxy(false), m_proxy(), m_relay(), m_own(), m_want(), m_recvLen(0),
      m_recvUsed(0), m_pWatch(nullptr), m_uWatchType(0) {}

CWJSocketTunnelBase::~CWJSocketTunnelBase() {}

void CWJSocketTunnelBase::SetWatcher(IWJSocketProc* proc, uint32_t type) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_pWatch = proc;
  m_uWatchType = type;
}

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
  if (c.request.empty()) {
    std::string host = wjTunnelHostText(m_relay);
    c.request = wjTunnelConnectText(host, m_user.c_str(), m_pass.c_str());
    c.requestSent = 0;
  }
  int r = SendText(c);
  if (r == 1) c.proxySent = true;
  return r;
}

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

uint32_t CWJSocketTunnelBase::ReadFrames(int fd, WJ_BUF_S& out, WJ_ADDR_S& from) {
  uint8_t* b = m_recv.data();
  const uint32_t cap = static_cast<uint32_t>(m_recv.size());
  auto avail = [&] { return m_recvLen - m_recvUsed; };
  auto frameLen = [&]() -> uint32_t {
    const uint8_t* p = b + m_recvUsed;
    return WJ_TUNNEL_HEAD + ((p[0] << 8) | p[1]);
  };
  if (m_recvUsed == m_recvLen) m_recvUsed = m_recvLen = 0;
  bool complete = avail() >= WJ_TUNNEL_HEAD && avail() >= frameLen();
  if (!complete) {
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
  m_recvUsed += WJ_TUNNEL_HEAD + f.length;
  uint32_t result = WJ_TUNNEL_NOTHING;
  switch (f.type) {
    case WJ_TF_FROM4:
    case WJ_TF_FROM6:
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
  uint32_t param = c.param;
  c = WJ_TUNNEL_CONN_S();
  c.param = param;
}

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

// ---- TCP tunnel ----

uint32_t CWJSocketTunnelTCP::Open(WJ_ADDR_S& relay) {
  std::lock_guard<std::mutex> l(m_mutex);
  CloseConn(m_conn);
  ResetCommon();
  m_recv.assign(WJ_TUNNEL_RECV_SIZE, 0);
  m_copy.assign(WJ_TUNNEL_COPY_SIZE, 0);
  m_relay = relay;
  if (ReadProxy()) m_conn.fd = SocketOpen();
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
  if (!m_conn.proxySent && ProxyRequest(m_conn) < 0) return;
  if (m_conn.proxySent && !m_useProxy) m_conn.proxyDone = true;
  if (m_conn.proxyDone) {
    m_established = true;
    AskOwn(m_conn);
  }
}

uint32_t CWJSocketTunnelTCP::Connected(uint32_t socket, uint32_t param) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (param != 0 || m_conn.fd < 0 || socket != static_cast<uint32_t>(m_conn.fd)) return 0;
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

// ---- HTTP tunnel ----

CWJSocketTunnelHTTP::CWJSocketTunnelHTTP() : m_getSent(false), m_getAnswered(false), m_postSent(false), m_cookie() {
  m_up.param = 1;
}

uint32_t CWJSocketTunnelHTTP::Open(WJ_ADDR_S& relay) {
  std::lock_guard<std::mutex> l(m_mutex);
  CloseAll();
  m_recv.assign(WJ_TUNNEL_RECV_SIZE, 0);
  m_copy.assign(WJ_TUNNEL_COPY_SIZE, 0);
  m_relay = relay;
  if (ReadProxy()) {
    m_down.fd = SocketOpen();
    if (m_down.fd >= 0) m_up.fd = SocketOpen();
  }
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
    if (m_down.request.empty()) m_down.request = wjTunnelGetText(wjTunnelHostText(m_relay));
    int r = SendText(m_down);
    if (r <= 0) return r;
    m_getSent = true;
    m_state |= 0x10;
    return 1;
  }
  if (!m_getAnswered || !m_up.up) return 0;
  if (!m_up.proxySent && ProxyRequest(m_up) < 0) return -1;
  if (!m_useProxy) m_up.proxyDone = true;
  if (!m_up.proxyDone || m_postSent) return 0;
  if (m_up.request.empty()) m_up.request = wjTunnelPostText(wjTunnelHostText(m_relay), m_cookie[0], m_cookie[1]);
  int r = SendText(m_up);
  if (r <= 0) return r;
  m_postSent = true;
  m_established = true;
  m_state |= 0x40 | 0x80;
  AskOwn(m_up);
  return 1;
}

uint32_t CWJSocketTunnelHTTP::Connected(uint32_t socket, uint32_t param) {
  std::lock_guard<std::mutex> l(m_mutex);
  WJ_TUNNEL_CONN_S* c = param == 0 ? &m_down : (param == 1 ? &m_up : nullptr);
  if (!c || c->fd < 0 || socket != static_cast<uint32_t>(c->fd)) return 0;
  if (c->up) {
    if (Flush(*c)) Watch(*c, false);
    return 1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return 0;
  c->up = true;
  m_state |= param == 0 ? 0x4 : 0x8;
  RequestStep();
  return 1;
}

int CWJSocketTunnelHTTP::AnswerStep(uint32_t socket) {
  WJ_TUNNEL_CONN_S* c = nullptr;
  bool cookie = false;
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
    ssize_t n = recv(fd, &b, 1, MSG_PEEK);
    return (n == 0 || (n < 0 && !WouldBlock(errno))) ? -1 : 0;
  }
  uint32_t ck[2] = {};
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
  ssize_t n = recv(static_cast<int>(socket), drop, sizeof drop, 0);
  if (n == 0 || (n < 0 && !WouldBlock(errno))) return WJ_TUNNEL_GONE;
  return WJ_TUNNEL_NOTHING;
}

int32_t CWJSocketTunnelHTTP::Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (!m_established) return 0;
  uint32_t ver = wjAddrIPVer(&peer);
  if (ver == WJ_IPVER_NONE) return 0;
  uint8_t* room = buf.offset >= WJ_TUNNEL_HEAD ? buf.data + buf.offset - WJ_TUNNEL_HEAD : nullptr;
  return WriteFrame(m_up, ver == WJ_IPVER_4 ? WJ_TF_TO4 : WJ_TF_TO6, peer, buf.data + buf.offset, buf.length, room);
}

uint32_t CWJSocketTunnelHTTP::GetSocketList(uint32_t* list, uint32_t& count) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (count < 2 || m_down.fd < 0 || m_up.fd < 0) return 0;
  list[0] = static_cast<uint32_t>(m_down.fd);
  list[1] = static_cast<uint32_t>(m_up.fd);
  count = 2;
  return 1;
}

void CWJSocketTunnelHTTP::TimerProc(uint32_t) {
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_down.up && m_up.up && !m_established) RequestStep();
}

WJ_TUNNEL_CONN_S* CWJSocketTunnelHTTP::UploadConn() { return &m_up; }
