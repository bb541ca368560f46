// Bytes from a relay server as the relay driver's socket thread receives them, through its
// TCP tunnel (one connection) or its HTTP tunnel (a download and an upload connection). The
// harness plays the manager and the relay: each input opens the tunnel afresh to a listener on
// loopback, writes its bytes down the accepted connections, ends them, and runs the driver's
// socket rounds until the tunnel is gone; then the sides are switched off again.
// Input: [head][length u16][bytes for the first connection][bytes for the second]. Head bit 0
// picks the tunnel kind, bit 1 gives a timer tick each round, bit 2 switches the second
// (IPv6-over-IPv4) side on too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "p2p/transport/wjSockDriv/wjSockTCP.h"

namespace {

struct Post {
  uint32_t command, p1, p2;
};

class Relay : public IWJSocketProc {
 public:
  explicit Relay(uint32_t kind) : m_kind(kind) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 8) != 0)
      __builtin_trap();
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_at = WJ_ADDR_S{};
    std::memcpy(&m_at.address[3], &a.sin_addr, 4);
    m_at.port = ntohs(a.sin_port);
    drv.Initialize(this, 0, 0);
  }

  void OnAddrUpdate(uint32_t type, const WJ_ADDR_S* a) override {
    if (a && type != WJ_ADDR_TYPE_TUNNEL4 && type != WJ_ADDR_TYPE_TUNNEL6_V4) __builtin_trap();
    if (!a) lost = true;
  }
  void OnSetSock(uint32_t, uint32_t socket, uint32_t events, uint32_t param) override {
    std::lock_guard<std::mutex> l(m_mutex);
    if (events) socks[socket] = {events, param};
    else socks.erase(socket);
  }
  uint32_t OnData(uint32_t, const WJ_ADDR_S* from, const WJ_BUF_S* buf, uint32_t) override {
    if (!from || !buf || buf->offset + buf->length > buf->capacity) __builtin_trap();
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < buf->length; ++i) sum = sum + buf->data[buf->offset + i];
    return 0;
  }
  uint32_t OnGetRelay(uint32_t ver, uint32_t start, uint32_t kind, WJ_ADDR_S* out) override {
    if (start != 0 || kind != m_kind || ver != WJ_IPVER_4) return 0;
    *out = m_at;
    return 1;
  }
  uint32_t OnPostMessage(uint32_t, uint32_t command, uint32_t p1, uint32_t p2) override {
    std::lock_guard<std::mutex> l(m_mutex);
    posts.push_back({command, p1, p2});
    return 1;
  }
  void OnConnect(uint32_t, const WJ_ADDR_S*, uint32_t) override {}

  void Messages() {
    for (;;) {
      Post p;
      {
        std::lock_guard<std::mutex> l(m_mutex);
        if (posts.empty()) return;
        p = posts.front();
        posts.pop_front();
      }
      drv.MessageProc(p.command, p.p1, p.p2);
    }
  }
  // One round of the socket thread; false when the driver watches nothing or nothing
  // came within ms (a driver waiting on a relay that says no more).
  bool Round(int ms, bool tick) {
    Messages();
    // Connections the driver opens again on its own (a next try) meet a relay that hangs up.
    for (;;) {
      int extra = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra < 0) break;
      ::close(extra);
    }
    if (tick) drv.TimerProc(0);
    std::vector<pollfd> fds;
    std::vector<std::pair<uint32_t, uint32_t>> watch;
    {
      std::lock_guard<std::mutex> l(m_mutex);
      for (auto& kv : socks) {
        short ev = 0;
        if (kv.second.first & WJ_SOCK_EVENT_READ) ev |= POLLIN;
        if (kv.second.first & WJ_SOCK_EVENT_WRITE) ev |= POLLOUT;
        fds.push_back(pollfd{static_cast<int>(kv.first), ev, 0});
        watch.push_back(kv.second);
      }
    }
    if (fds.empty()) return false;
    if (::poll(fds.data(), fds.size(), ms) <= 0) return false;
    for (size_t i = 0; i < fds.size(); ++i) {
      uint32_t ready = 0;
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ready |= WJ_SOCK_EVENT_READ;
      if (fds[i].revents & POLLOUT) ready |= WJ_SOCK_EVENT_WRITE;
      ready &= watch[i].first;
      if (ready) drv.SelectProc(static_cast<uint32_t>(fds[i].fd), ready, watch[i].second, 0);
    }
    Messages();
    return true;
  }
  int Accept() {
    pollfd p{m_listen, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return -1;
    return ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
  }

  CWJSocketTCP drv;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> socks;
  std::deque<Post> posts;
  bool lost = false;  // the tunnel went (its sides lost their addresses)

 private:
  uint32_t m_kind;
  int m_listen;
  WJ_ADDR_S m_at;
  std::mutex m_mutex;
};

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 65536) return 0;
  static Relay* relays[2] = {new Relay(0), new Relay(1)};
  uint32_t kind = data[0] & 1;
  bool tick = (data[0] & 2) != 0, both = (data[0] & 4) != 0;
  Relay& r = *relays[kind];
  size_t first = static_cast<size_t>(data[1]) << 8 | data[2];
  const uint8_t* body = data + 3;
  size_t rest = size - 3;
  if (first > rest) first = rest;

  r.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1);
  if (both) r.drv.Enable(WJ_ADDR_TYPE_TUNNEL6_V4, 1);
  r.Messages();
  int conns[2] = {-1, -1};
  int want = kind == 0 ? 1 : 2;
  for (int i = 0; i < want; ++i) conns[i] = r.Accept();
  // Up to the tunnel's own setup (the HTTP tunnel asks the relay first).
  for (int i = 0; i < 16 && r.drv.CurrentSlot() >= 3 && r.Round(100, false); ++i) {
  }
  if (conns[0] >= 0) {
    WriteAll(conns[0], body, first);
    ::shutdown(conns[0], SHUT_WR);
  }
  if (conns[1] >= 0) {
    WriteAll(conns[1], body + first, rest - first);
    ::shutdown(conns[1], SHUT_WR);
  }
  // Every byte read and the end seen; the bounds keep a driver that stops reading from hanging.
  // Once the tunnel is gone the input is over (with ticks the driver would try again forever).
  r.lost = false;
  for (int i = 0; i < 4096 && !r.lost && r.Round(50, tick); ++i) {
  }
  r.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 0);
  r.drv.Enable(WJ_ADDR_TYPE_TUNNEL6_V4, 0);
  for (int i = 0; i < 4 && r.Round(0, false); ++i) {
  }
  r.Messages();
  // A tunnel still open (one that never saw its end) is closed here, as a new input opens its own.
  r.drv.Clean();
  r.drv.Initialize(&r, 0, 0);
  r.socks.clear();
  r.posts.clear();
  for (int fd : conns)
    if (fd >= 0) ::close(fd);
  return 0;
}
