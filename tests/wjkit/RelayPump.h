// The test as the manager and the socket thread of one relay driver: it polls the
// sockets the driver registers, delivers the messages it posts and gives the ticks.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "tests/wjkit/SockFakes.h"
#include "p2p/transport/wjSockDriv/wjSockTCP.h"
#include "sim/RelaySim.h"

namespace socktest {

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class Pump : public IWJSocketProc {
 public:
  // Initialize runs in the constructor body, when every member exists, so an up-call made from
  // inside it finds the mutex and the lists ready.
  explicit Pump(std::vector<tagWJ_SOCK_RELAY_INFO_S> list) : relays(std::move(list)) { drv.Initialize(this, 0, 0); }
  // Members are destroyed only after this body, so an up-call made during Clean still finds socks,
  // posts and m, which are declared after drv and go before it.
  ~Pump() override { drv.Clean(); }

  void OnAddrUpdate(uint32_t type, const WJ_ADDR_S* a) override {
    updates.push_back({type, a != nullptr, a ? *a : WJ_ADDR_S{}});
  }
  void OnSetSock(uint32_t type, uint32_t socket, uint32_t events, uint32_t param) override {
    std::lock_guard<std::mutex> l(m);
    // A zero event mask withdraws the socket; any other replaces its entry, so socks holds the
    // current registrations and not a history.
    if (events)
      socks[socket] = {type, socket, events, param};
    else
      socks.erase(socket);
  }
  uint32_t OnData(uint32_t type, const WJ_ADDR_S* from, const WJ_BUF_S* buf, uint32_t) override {
    data.push_back({type, *from, Payload(*buf), 0});
    return 0;
  }
  uint32_t OnGetRelay(uint32_t ver, uint32_t start, uint32_t kind, WJ_ADDR_S* out) override {
    // The answer is the index after the match and can serve as the next start: a match at 0
    // returns 1, and a search from 1 begins at the second entry. Zero stays free to mean that none
    // is left.
    for (uint32_t i = start; i < relays.size(); ++i)
      if (relays[i].type == kind && wjAddrIPVer(&relays[i].address) == ver) {
        *out = relays[i].address;
        return i + 1;
      }
    return 0;
  }
  uint32_t OnPostMessage(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2) override {
    std::lock_guard<std::mutex> l(m);
    posts.push_back({target, command, p1, p2});
    return 1;
  }
  void OnConnect(uint32_t, const WJ_ADDR_S*, uint32_t) override {}

  // One round of the socket thread: posted messages, then ready sockets.
  void Round(int ms = 20) {
    for (;;) {
      FakeProc::Post p;
      {
        // The lock is released before MessageProc, because OnPostMessage and OnSetSock take the
        // same non-recursive mutex. What is posted meanwhile is still handled in this round.
        std::lock_guard<std::mutex> l(m);
        if (posts.empty()) break;
        p = posts.front();
        posts.pop_front();
      }
      drv.MessageProc(p.command, p.p1, p.p2);
    }
    std::vector<pollfd> fds;
    std::vector<CWJSocketProc::SOCK_S> list;
    {
      // Copied under the lock so that SelectProc can change socks while the loop below runs; index
      // i means the same socket in fds and list.
      std::lock_guard<std::mutex> l(m);
      for (auto& kv : socks) {
        short ev = 0;
        if (kv.second.events & 1) ev |= POLLIN;
        if (kv.second.events & 2) ev |= POLLOUT;
        fds.push_back(pollfd{static_cast<int>(kv.first), ev, 0});
        list.push_back(kv.second);
      }
    }
    if (fds.empty() || poll(fds.data(), fds.size(), ms) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
      uint32_t ready = 0;
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ready |= 1;
      if (fds[i].revents & POLLOUT) ready |= 2;
      // Drops what the socket did not register for: with events 2, POLLERR and POLLOUT together
      // give ready 3, and 2 remains.
      ready &= list[i].events;
      if (ready) drv.SelectProc(list[i].socket, ready, list[i].param, 0);
    }
  }
  // Runs rounds until pred holds; the bound only keeps a broken build from hanging.
  bool Until(const std::function<bool()>& pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Round();
    }
    return true;
  }
  bool HasOwn(uint32_t type) {
    for (auto& u : updates)
      if (u.type == type && u.some) return true;
    return false;
  }
  bool Lost(uint32_t type) {
    // Searches the whole history, so one loss keeps this true even after a later address; Own
    // gives the newest address and skips losses.
    for (auto& u : updates)
      if (u.type == type && !u.some) return true;
    return false;
  }
  WJ_ADDR_S Own(uint32_t type) {
    for (auto it = updates.rbegin(); it != updates.rend(); ++it)
      if (it->type == type && it->some) return it->addr;
    return WJ_ADDR_S{};
  }
  uint32_t Through() {
    uint32_t t = 0;
    drv.GetPeerInfo(nullptr, &t, nullptr, nullptr, nullptr);
    return t;
  }
  int32_t SendTo(const WJ_ADDR_S& peer, const std::string& text) {
    // The payload sits behind 64 spare bytes: "hello" makes a block of 69 with offset 64 and
    // length 5.
    std::vector<uint8_t> block(64 + text.size());
    std::memcpy(block.data() + 64, text.data(), text.size());
    WJ_BUF_S b{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(text.size()), 0};
    return drv.Send(&peer, &b, nullptr, 0);
  }

  struct Update {
    uint32_t type;
    bool some;
    WJ_ADDR_S addr;
  };
  std::vector<tagWJ_SOCK_RELAY_INFO_S> relays;
  CWJSocketTCP drv;
  std::mutex m;
  std::map<uint32_t, CWJSocketProc::SOCK_S> socks;
  std::deque<FakeProc::Post> posts;
  std::vector<Update> updates;
  std::vector<FakeProc::Data> data;
};

inline tagWJ_SOCK_RELAY_INFO_S Relay(uint32_t kind, const orvsim::RelaySim& sim) {
  return tagWJ_SOCK_RELAY_INFO_S{kind, 0, V4("127.0.0.1", sim.Port())};
}

}  // namespace socktest
