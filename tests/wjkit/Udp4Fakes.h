// The UDP/IPv4 driver with its datagrams taken instead of sent and its state in
// reach, and a small in-memory world of such drivers behind simple cone NATs,
// for the introduction and server-mode tests. Time is the test's: ticks come
// from Tick(), received datagrams from In().
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "tests/wjkit/SockFakes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

namespace udp4test {

using socktest::Bytes;

inline tagWJ_ADDR_IPv4_S A4(const char* ip, uint16_t port, uint16_t second = 0) {
  tagWJ_ADDR_IPv4_S a{0, port, second};
  inet_pton(AF_INET, ip, &a.ip);
  return a;
}

inline bool Eq(const tagWJ_ADDR_IPv4_S& a, const tagWJ_ADDR_IPv4_S& b) { return a.ip == b.ip && a.port == b.port; }

inline WJ_ADDR_S W(const tagWJ_ADDR_IPv4_S& a) {
  WJ_ADDR_S r{};
  r.address[3] = a.ip;
  r.port = a.port;
  return r;
}

inline tagWJ_ADDR_IPv4_S AddrAt(const Bytes& b, size_t at) {
  tagWJ_ADDR_IPv4_S a;
  wjUdp4WireAddrGet(b.data() + at, &a);
  return a;
}

inline void PutAddrAt(Bytes& b, size_t at, const tagWJ_ADDR_IPv4_S& a) { wjUdp4WireAddrPut(b.data() + at, a); }

// A control datagram of the given length: 0, code, flag, 0, then zeros.
inline Bytes Ctrl(uint8_t code, size_t length, uint8_t flag = 0) {
  Bytes b(length, 0);
  b[1] = code;
  b[2] = flag;
  return b;
}

class Drv : public CWJSocketUDP4 {
 public:
  struct Out {
    tagWJ_ADDR_IPv4_S to;
    Bytes bytes;
    uint32_t ttl;
  };

  int32_t SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) override {
    out.push_back({to, Bytes(data, data + length), ttl});
    return static_cast<int32_t>(length);
  }

  // A client behind a public init proxy, its public address known.
  void Client(const tagWJ_ADDR_IPv4_S& local, const tagWJ_ADDR_IPv4_S& pub, const tagWJ_ADDR_IPv4_S& proxy,
              uint32_t natType = 2) {
    Initialize(&proc, 0, 16);
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      CWJUdp4Sock::SELF_S& self = m_Sock.Self(lock);
      self.local = local;
      self.localClass = AddrClass(local.ip);
      self.pub = pub;
      self.proxy = proxy;
      self.proxyClass = AddrClass(proxy.ip);
      WJ_UDP4_NAT_S& nat = m_Detect.Nat(lock);
      nat.natType = natType;
      nat.sameIP = pub.ip;
      nat.natKeep = 30;
    }
    m_Sock.SetEnabled(1);
  }
  void Server(const tagWJ_ADDR_IPv4_S& local, uint32_t size = 16) {
    Initialize(&proc, 1, size);
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      CWJUdp4Sock::SELF_S& self = m_Sock.Self(lock);
      self.local = self.pub = local;
      self.localClass = AddrClass(local.ip);
    }
    m_Sock.SetEnabled(1);
  }
  void SetNat(uint32_t type, uint32_t route, uint32_t start = 0, uint32_t range = 0) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    WJ_UDP4_NAT_S& nat = m_Detect.Nat(lock);
    nat.natType = type;
    nat.symRoute = route;
    nat.portStart = start;
    nat.portRange = range;
  }
  void In(const tagWJ_ADDR_IPv4_S& from, const Bytes& b, uint32_t nowMs = 0) {
    std::vector<uint8_t> block(2048 + 64, 0);
    std::memcpy(block.data() + 64, b.data(), b.size());
    WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(b.size()), 0};
    Dispatch(from, buf, nowMs);
  }
  void Tick(uint32_t seconds = 1) {
    for (uint32_t i = 0; i < seconds; ++i) {
      nowMs += 1000;
      TimerProc(nowMs);
    }
  }
  // A payload to send, with room for the tunnel header in front.
  int32_t SendData(const tagWJ_ADDR_IPv4_S& to, const tagWJ_ADDR_IPv4_S* via, uint32_t pathFlag,
                   const Bytes& payload = Bytes{1, 2, 3, 4, 5, 6}) {
    std::vector<uint8_t> block(64 + payload.size());
    std::memcpy(block.data() + 64, payload.data(), payload.size());
    WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(payload.size()), 0};
    WJ_ADDR_S peer = W(to), v = via ? W(*via) : WJ_ADDR_S{};
    return Send(&peer, &buf, via ? &v : nullptr, pathFlag);
  }
  std::vector<Out> Take(uint8_t code) {
    std::vector<Out> r, rest;
    for (Out& o : out) (o.bytes.size() > 1 && o.bytes[1] == code ? r : rest).push_back(o);
    out.swap(rest);
    return r;
  }
  HOLE_S Hole(const tagWJ_ADDR_IPv4_S& main, bool* found = nullptr) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    HOLE_S* h = m_Holes.Find(lock, main);
    if (found) *found = h != nullptr;
    return h ? *h : HOLE_S();
  }
  uint32_t NatType() const { return m_Detect.NatType(); }
  uint32_t LoopBudget() const { return m_Server.Budget().Budget(); }
  uint32_t LoopShare() const { return m_Server.Budget().Share(); }
  uint32_t ProxyCount() const { return m_Server.Proxies().Count(); }
  uint32_t ClientCount() const { return m_Server.ClientCount(); }
  bool HasClient(const tagWJ_ADDR_IPv4_S& a) { return m_Server.HasClient(a.ip); }
  bool HasPort(const tagWJ_ADDR_IPv4_S& a) { return m_Trav.RelayTargetKnown(a); }
  bool IsProxy(const tagWJ_ADDR_IPv4_S& a) { return m_Server.Proxies().Find(a) != CWJUdp4ExtPxy::kIdx; }
  tagWJ_ADDR_IPv4_S Public() {
    CWJUdp4Lock lock(m_Sock.Mutex());
    return m_Sock.Self(lock).pub;
  }
  tagWJ_ADDR_IPv4_S Local() {
    CWJUdp4Lock lock(m_Sock.Mutex());
    return m_Sock.Self(lock).local;
  }
  // A hole made as a send of ours would, for the table tests.
  HOLE_S* HoleAlloc(const tagWJ_ADDR_IPv4_S& main) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    return m_Holes.Alloc(lock, main);
  }
  // Ask the init proxy, with the own NAT information.
  void Loop() { m_Detect.SendNatInfo(); }
  using CWJSocketUDP4::Dispatch;

  socktest::FakeProc proc;
  std::vector<Out> out;
  uint32_t nowMs = 1000000;
};

// Nodes with public addresses and clients behind port-restricted cone NATs (the
// NAT keeps the local port and lets in only what answers an address the client
// sent to): enough to run the exchanges end to end in memory. Clients of one NAT
// reach each other's local addresses directly.
class World {
 public:
  struct Node {
    Drv* drv;
    tagWJ_ADDR_IPv4_S local, pub;
    std::set<std::pair<uint32_t, uint16_t>> contacted;
  };
  void Add(Drv& d, const tagWJ_ADDR_IPv4_S& local, const tagWJ_ADDR_IPv4_S& pub) {
    nodes.push_back({&d, local, pub, {}});
  }
  // Delivers what every node sent until nothing moves; returns the datagrams delivered.
  size_t Run(size_t limit = 10000) {
    size_t n = 0;
    for (bool moved = true; moved && n < limit;) {
      moved = false;
      for (Node& s : nodes) {
        std::vector<Drv::Out> out;
        out.swap(s.drv->out);
        for (Drv::Out& o : out) {
          log.push_back({s.pub, o});
          s.contacted.insert({o.to.ip, o.to.port});
          Deliver(s, o);
          ++n;
          moved = true;
        }
      }
    }
    return n;
  }
  struct Seen {
    tagWJ_ADDR_IPv4_S fromPub;
    Drv::Out out;
  };
  std::vector<Seen> Sent(uint8_t code) const {
    std::vector<Seen> r;
    for (const Seen& s : log)
      if (s.out.bytes.size() > 1 && s.out.bytes[1] == code) r.push_back(s);
    return r;
  }
  std::vector<Node> nodes;
  std::vector<Seen> log;

 private:
  void Deliver(Node& s, const Drv::Out& o) {
    for (Node& d : nodes) {
      if (&d == &s) continue;
      if (Eq(d.pub, o.to)) {
        bool natted = d.local.ip != d.pub.ip;
        if (!natted || d.contacted.count({s.pub.ip, s.pub.port})) d.drv->In(s.pub, o.bytes);
        return;
      }
      // The same LAN: behind the same public IPv4 address.
      if (Eq(d.local, o.to) && d.pub.ip == s.pub.ip && d.local.ip != d.pub.ip) {
        d.drv->In(s.local, o.bytes);
        return;
      }
    }
  }
};

}  // namespace udp4test
