// What the UDP session tests share: a session layer in server mode over its
// own connection manager and UDP/IPv4 driver on a loopback address, with a
// recording node behind a lock, and bounded waits for conditions.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tests/support/SessionPipe.h"

namespace sessiontest {

using Clock = std::chrono::steady_clock;

template <typename F>
bool WaitFor(F done, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The recording node behind a lock: up-calls come on the dispatch thread.
class SafeNode : public IWJSocketNode {
 public:
  uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                      uint32_t p2) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inner.SocketProc(code, priority, msgCode, p0, p1, p2);
  }
  void SocketTimer(uint32_t) override { ++m_ticks; }
  void SocketThreadStatus(uint32_t started) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inner.threadStatus.push_back(started);
  }
  template <typename F>
  auto With(F f) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return f(m_inner);
  }
  RecNode m_inner;
  std::atomic<uint32_t> m_ticks{0};

 private:
  std::mutex m_mutex;
};

inline sockaddr_in ToSock(const WJ_ADDR_S& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = a.address[3];
  s.sin_port = htons(a.port);
  return s;
}

inline WJ_ADDR_S FromText(const char* ip, uint16_t port) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET, ip, &a.address[3]);
  a.port = port;
  return a;
}

struct UdpSide {
  UdpSide(const char* ip, const char* name) {
    node.m_inner.sock = &sock;
    sock.Attach(&node);
    CWJSocket::CFG_S cfg{};
    cfg.v[CWJSocket::CFG_SIDE] = 1;  // server mode: the driver comes up at start
    sock.SetConfig(cfg);
    WJ_ADDR_S local = FromText(ip, 0);
    sock.SetAddr(&local);
    ok = sock.Initialize() == 1 && sock.SetName(name) == 1;
    ok = ok && WaitFor([&] { return sock.GetAddr(&bound, 0) && bound.port != 0; }, 10);
  }
  ~UdpSide() { sock.Clean(); }
  SafeNode node;
  CWJSocket sock;
  WJ_ADDR_S bound{};
  bool ok = false;
};

}  // namespace sessiontest
