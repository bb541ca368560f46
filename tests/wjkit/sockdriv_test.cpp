// The UDP/IPv4 and UDP over IPv6 drivers against a recording manager, over real
// sockets on loopback; the socket thread's part (SelectProc when readable,
// MessageProc, TimerProc) is played by the test.
#include <gtest/gtest.h>
#include <netinet/ip.h>

#include <cstdio>
#include <cstring>

#include "tests/wjkit/SockFakes.h"
#include "p2p/transport/wjSockDriv/wjSockIO.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP6.h"

using namespace socktest;

namespace {

// The driver with its internals in reach of the tests.
class UDP4 : public CWJSocketUDP4 {
 public:
  using CWJSocketUDP4::SockSend;
  using CWJSocketUDP4::TunnelHeader;
  // Writes the public address straight into the driver's state, under the driver's own mutex, so a
  // test can reach the paths that depend on it without any exchange on the network.
  void SetPublic(const WJ_ADDR_S& a) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_Sock.Self(lock).pub = FromAddr(a);
  }
  void SetProxyPublic() {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_Sock.Self(lock).proxyClass = CLASS_PUBLIC;
  }
  void SetNatType(uint32_t t) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    m_Detect.Nat(lock).natType = t;
  }
  // Allocating can send a hole request at once, which two tests below rely on. The pointer
  // outlives the lock taken here: tests change the hole's fields through it unlocked, which works
  // only because the test itself plays the socket thread, and only until a TimerProc call expires
  // the hole.
  HOLE_S* Alloc(const WJ_ADDR_S& a) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    return m_Holes.Alloc(lock, FromAddr(a));
  }
  static tagWJ_ADDR_IPv4_S From(const WJ_ADDR_S& a) { return FromAddr(a); }
};

Bytes Pkt(std::initializer_list<uint8_t> b) { return Bytes(b); }

class UDP4Driver : public ::testing::Test {
 protected:
  // The local address goes in before Initialize, and Enable comes last. Port 0 lets the kernel
  // pick a free port, so the real address can be read back only after Enable. A failed ASSERT here
  // leaves this helper only, not the test that called it.
  void Start(uint32_t server, const char* ip = "127.0.0.2") {
    WJ_ADDR_S local = V4(ip, 0);
    ASSERT_EQ(drv.SetLocalAddr(&local), 1u);
    ASSERT_EQ(drv.Initialize(&fp, server, 16), 1u);
    ASSERT_EQ(drv.Enable(0, 1), 1u);
    self = drv.LocalAddr();
    ASSERT_NE(self.port, 0);
  }
  size_t DataCount() {
    std::lock_guard<std::mutex> l(fp.m);
    return fp.data.size();
  }
  // Returns a copy, so the caller can look at it without holding the mutex. At least one delivery
  // must have been recorded, which callers establish through DataCount first.
  FakeProc::Data LastData() {
    std::lock_guard<std::mutex> l(fp.m);
    return fp.data.back();
  }
  // Declared before the driver, which is handed a pointer to it in Start: members are destroyed in
  // reverse order, so the driver goes first and its manager is still there meanwhile.
  FakeProc fp;
  UDP4 drv;
  WJ_ADDR_S self{};
};

TEST_F(UDP4Driver, EnableRegistersAndReportsItsAddress) {
  Start(0);
  {
    // The lock lives in an inner block because the next driver call reports into the same
    // recorder; holding the mutex across it could block the test against itself.
    std::lock_guard<std::mutex> l(fp.m);
    ASSERT_EQ(fp.socks.size(), 1u);
    EXPECT_EQ(fp.socks[0].type, 0u);
    EXPECT_EQ(fp.socks[0].socket, static_cast<uint32_t>(drv.Socket()));
    EXPECT_EQ(fp.socks[0].events, 1u);
    ASSERT_FALSE(fp.posts.empty());
    EXPECT_EQ(fp.posts[0].target, 0u);
    EXPECT_EQ(fp.posts[0].p1, 1u) << "the address comes on the socket thread";
  }
  // Plays the message posted by Enable: a first parameter of 1 asks for the address report, 0 for
  // the report of its loss. Until this call the manager has been told no address.
  drv.MessageProc(0, 1, 0);
  {
    std::lock_guard<std::mutex> l(fp.m);
    ASSERT_EQ(fp.updates.size(), 1u);
    EXPECT_TRUE(Same(fp.updates[0], self)) << Str(fp.updates[0]) << " " << Str(self);
  }
  int fd = drv.Socket();
  EXPECT_EQ(drv.Enable(0, 1), 1u);
  EXPECT_EQ(drv.Socket(), fd) << "enabling twice opens one socket";
  EXPECT_EQ(drv.Enable(0, 0), 1u);
  EXPECT_EQ(drv.Socket(), -1);
  drv.MessageProc(0, 0, 0);
  std::lock_guard<std::mutex> l(fp.m);
  EXPECT_EQ(fp.socks.back().events, 0u);
  EXPECT_EQ(fp.posts.back().p1, 0u);
  EXPECT_TRUE(fp.updateNull.back()) << "switched off: the address is reported lost";
}

// The socket thread reads the driver's reports after the fact: an address report posted before
// a disable (a new server address resets the path at once) must not come out as an address then.
TEST_F(UDP4Driver, AnAddressReportReadAfterADisableReportsNothing) {
  Start(0);
  // The disable comes between the post and its reading, so the message still says 1 while the
  // driver is already off. The driver has to go by its present state, not by the parameter.
  ASSERT_EQ(drv.Enable(0, 0), 1u);
  drv.MessageProc(0, 1, 0);  // the report of the enable, read late
  {
    std::lock_guard<std::mutex> l(fp.m);
    // The streamed text is built only when the check fails, so front() is not called on the empty
    // list.
    EXPECT_TRUE(fp.updates.empty()) << "reported " << Str(fp.updates.front());
  }
  ASSERT_EQ(drv.Enable(0, 1), 1u);
  drv.MessageProc(0, 1, 0);
  std::lock_guard<std::mutex> l(fp.m);
  // Exactly one: the late report above left no entry, not even a null one that would shift the
  // index.
  ASSERT_EQ(fp.updates.size(), 1u);
  EXPECT_TRUE(Same(fp.updates[0], drv.LocalAddr())) << "enabled again, it has its address";
}

TEST_F(UDP4Driver, ReceiveFilters) {
  Start(0);
  // The first sender shares the driver's IP but has its own port, so a filter against the driver's
  // own datagrams that compared the IP alone would wrongly drop it.
  Udp sameIp("127.0.0.2"), other("127.0.0.3");
  struct Case {
    const char* what;
    Udp* from;
    Bytes bytes;
    bool up;
    Bytes upBytes;
  } cases[] = {
      {"four bytes", &other, Pkt({0, 5, 0, 0}), false, {}},
      {"five-byte session packet", &other, Pkt({0, 5, 1, 2, 3}), true, Pkt({0, 5, 1, 2, 3})},
      {"another node on the same address", &sameIp, Pkt({0, 6, 1, 2, 3}), true, Pkt({0, 6, 1, 2, 3})},
      {"connect message", &other, Bytes(84, 0x42), true, Bytes(84, 0x42)},
      {"control code of server mode", &other, [] { Bytes b(44, 0); b[1] = 0x81; return b; }(), false, {}},
      {"control code too short", &other, [] { Bytes b(43, 0); b[1] = 0x84; return b; }(), false, {}},
      {"unknown control code", &other, [] { Bytes b(100, 0); b[1] = 0x97; return b; }(), false, {}},
      {"longer than the receive buffer", &other, Bytes(3000, 0), false, {}},
  };
  for (const auto& c : cases) {
    // One driver serves all the cases, so each case is judged by the change in the count, not by
    // its absolute value.
    size_t before = DataCount();
    ASSERT_EQ(c.from->SendTo(self, c.bytes), static_cast<ssize_t>(c.bytes.size())) << c.what;
    ASSERT_TRUE(PumpDriver(drv)) << c.what;
    if (!c.up) {
      EXPECT_EQ(DataCount(), before) << c.what;
      continue;
    }
    ASSERT_EQ(DataCount(), before + 1) << c.what;
    auto d = LastData();
    EXPECT_TRUE(Same(d.from, c.from->addr)) << c.what;
    EXPECT_EQ(d.bytes, c.upBytes) << c.what;
    EXPECT_EQ(d.interval, 0u) << c.what;
  }
  // Its own datagrams are not data.
  uint8_t own[8] = {0, 5, 1, 2, 3, 4, 5, 6};
  // Apart from its source this is an ordinary session packet like the five-byte one accepted
  // above, so only the sender's address, equal to the driver's own, can be the reason it is
  // dropped.
  ASSERT_EQ(drv.SockSend(own, sizeof own, UDP4::From(self), 0), 8);
  size_t before = DataCount();
  ASSERT_TRUE(PumpDriver(drv));
  EXPECT_EQ(DataCount(), before);
}

TEST_F(UDP4Driver, DataTunnelHeader) {
  for (uint32_t server : {0u, 1u}) {
    // Each mode gets its own driver and manager, since the mode is fixed in Initialize; the
    // fixture's pair stays unstarted in this test.
    UDP4 d;
    FakeProc p;
    WJ_ADDR_S local = V4("127.0.0.2", 0);
    d.SetLocalAddr(&local);
    ASSERT_EQ(d.Initialize(&p, server, 16), 1u);
    ASSERT_EQ(d.Enable(0, 1), 1u);
    WJ_ADDR_S me = d.LocalAddr();
    Udp peer("127.0.0.3");
    // A header that names the real source: the header comes off, the rest goes up.
    Bytes ok(12, 0);
    wjUdp4TunnelHeaderPut(ok.data(), UDP4::From(peer.addr));
    Bytes inner = Pkt({0, 5, 7, 7, 7});
    ok.insert(ok.end(), inner.begin(), inner.end());
    peer.SendTo(me, ok);
    ASSERT_TRUE(PumpDriver(d));
    {
      std::lock_guard<std::mutex> l(p.m);
      ASSERT_EQ(p.data.size(), 1u) << server;
      EXPECT_EQ(p.data[0].bytes, inner);
      EXPECT_TRUE(Same(p.data[0].from, peer.addr));
      // The interval handed up with the data depends on the mode: 60 in server mode, 0 for a
      // client.
      EXPECT_EQ(p.data[0].interval, server ? 60u : 0u);
    }
    // A header naming somebody else never speaks for that peer.
    Bytes spoof = ok;
    // A copy of the packet just accepted with only the named address changed, so the drop can come
    // from nothing but the mismatch with the real source.
    wjUdp4TunnelHeaderPut(spoof.data(), UDP4::From(V4("127.0.0.4", 4444)));
    peer.SendTo(me, spoof);
    ASSERT_TRUE(PumpDriver(d));
    // Only session and connect packets travel inside the header: a control code
    // (or nothing at all) inside it goes nowhere.
    for (Bytes in : {Bytes{0, 0x8D, 0, 0, 1, 2, 3, 4}, Bytes{0}}) {
      // The header names the true source this time, so what is refused is the content behind it: a
      // control code in the first round, a single byte in the second, 13 bytes in all.
      Bytes wrapped(12, 0);
      wjUdp4TunnelHeaderPut(wrapped.data(), UDP4::From(peer.addr));
      wrapped.insert(wrapped.end(), in.begin(), in.end());
      peer.SendTo(me, wrapped);
      ASSERT_TRUE(PumpDriver(d));
    }
    std::lock_guard<std::mutex> l(p.m);
    // Still the one delivery from the start: the misnamed packet and both wrapped ones added
    // nothing.
    EXPECT_EQ(p.data.size(), 1u) << server;
  }
}

TEST_F(UDP4Driver, SendsAsIsBehindAPrivateOrNoProxy) {
  Start(0);
  Udp peer("127.0.0.3");
  // The payload starts at 64, so there is ample head room for a 12-byte tunnel header. That the
  // peer receives exactly three bytes is therefore the driver's choice and not a lack of space.
  uint8_t block[80] = {};
  block[64] = 0;
  block[65] = 5;
  block[66] = 42;
  WJ_BUF_S buf{block, 64, sizeof block, 3, 0};
  EXPECT_EQ(drv.Send(&peer.addr, &buf, nullptr, 1), 3);
  Bytes got;
  ASSERT_TRUE(peer.Recv(&got));
  EXPECT_EQ(got, Pkt({0, 5, 42})) << "no tunnel header towards a private proxy";
  WJ_BUF_S empty{block, 64, sizeof block, 0, 0};
  EXPECT_EQ(drv.Send(&peer.addr, &empty, nullptr, 1), -1);
  drv.Enable(0, 0);
  // The same buffer went out a moment ago, so the refusal comes from the disabled state alone.
  EXPECT_EQ(drv.Send(&peer.addr, &buf, nullptr, 1), -1) << "disabled";
}

TEST_F(UDP4Driver, PublicProxyRefusesPrivatePeers) {
  Start(0);
  WJ_ADDR_S proxy = V4("203.0.113.1", 9000);
  ASSERT_EQ(drv.SetInitProxy(&proxy), 1u);
  uint8_t block[80] = {0};
  WJ_BUF_S buf{block, 64, sizeof block, 3, 0};
  for (const char* ip : {"192.168.1.20", "0.0.0.0", "10.0.0.1"}) {
    WJ_ADDR_S to = V4(ip, 5000);
    EXPECT_EQ(drv.Send(&to, &buf, nullptr, 1), -1) << ip;
  }
}

TEST_F(UDP4Driver, TunnelHeaderNeedsTwelveBytesOfHeadRoom) {
  Start(0);
  drv.SetPublic(V4("203.0.113.9", 40000));
  uint8_t block[64] = {};
  // The filler makes any stray write in front of the payload visible. With 11 bytes of room the
  // buffer must come back unchanged, without a header and without an error.
  std::memset(block, 0xEE, sizeof block);
  WJ_BUF_S at11{block, 11, sizeof block, 3, 0};
  WJ_BUF_S out = drv.TunnelHeader(at11);
  EXPECT_EQ(out.offset, 11u);
  EXPECT_EQ(out.length, 3u);
  EXPECT_EQ(block[10], 0xEE) << "nothing written in front";
  WJ_BUF_S at12{block, 12, sizeof block, 3, 0};
  // With exactly 12 bytes the header fills the block from its start: offset 12 - 12 = 0, length 3
  // + 12 = 15.
  out = drv.TunnelHeader(at12);
  EXPECT_EQ(out.offset, 0u);
  EXPECT_EQ(out.length, 15u);
  // Code 0x80 in byte 1, the public IP from byte 4, then the port in network byte order: 40000 is
  // 0x9C40.
  const uint8_t golden[12] = {0, 0x80, 0, 0, 203, 0, 113, 9, 0x9C, 0x40, 0, 0};
  EXPECT_EQ(std::memcmp(block, golden, 12), 0);
}

// The short time-to-live is the one datagram's own; the socket and every other datagram keep theirs.
TEST_F(UDP4Driver, TimeToLivePerDatagram) {
  Start(0);
  Udp rx("127.0.0.3");
  int on = 1;
  // Makes the kernel attach each datagram's received time-to-live as a control message; without it
  // recvTtl would find none and return false.
  ASSERT_EQ(setsockopt(rx.fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  int socketTtl = 0;
  socklen_t len = sizeof socketTtl;
  ASSERT_EQ(getsockopt(drv.Socket(), IPPROTO_IP, IP_TTL, &socketTtl, &len), 0);
  // Waits up to five seconds for one datagram and takes its time-to-live from the control data.
  // False means a timeout, a failed read or no such control message.
  auto recvTtl = [&](int* ttl) {
    pollfd p{rx.fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    uint8_t data[64];
    // The control buffer is read through cmsghdr pointers, so a plain byte array would not be
    // guaranteed the alignment they need.
    alignas(cmsghdr) uint8_t control[64];
    iovec iov{data, sizeof data};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(rx.fd, &m, 0) < 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        std::memcpy(ttl, CMSG_DATA(c), sizeof *ttl);
        return true;
      }
    return false;
  };
  uint8_t msg[8] = {0, 5};
  // A time-to-live of 0 asks for the socket's own value. The zeros follow the 4 and the 9 on
  // purpose: a value left behind on the socket would show in the very next datagram.
  for (uint32_t ttl : {4u, 0u, 9u, 0u}) {
    ASSERT_EQ(drv.SockSend(msg, sizeof msg, UDP4::From(rx.addr), ttl), 8);
    int got = -1;
    ASSERT_TRUE(recvTtl(&got)) << ttl;
    EXPECT_EQ(got, ttl ? static_cast<int>(ttl) : socketTtl) << ttl;
  }
  int after = 0;
  ASSERT_EQ(getsockopt(drv.Socket(), IPPROTO_IP, IP_TTL, &after, &len), 0);
  EXPECT_EQ(after, socketTtl);

  // A new hole to another public address opens the way with short-lived ExtHoleRequests.
  drv.SetPublic(V4("127.0.0.2", self.port));
  // Alloc sends the request itself; no timer or message call is needed before the peer can receive
  // it.
  ASSERT_NE(drv.Alloc(rx.addr), nullptr);
  int got = -1;
  ASSERT_TRUE(recvTtl(&got));
  EXPECT_EQ(got, 4);
}

TEST_F(UDP4Driver, ExtHoleRequestGolden) {
  Start(0);
  Udp rx("127.0.0.3");
  drv.SetPublic(V4("203.0.113.9", 40000));
  ASSERT_NE(drv.Alloc(rx.addr), nullptr);
  Bytes got;
  ASSERT_TRUE(rx.Recv(&got));
  // 20 bytes: code 0x95 in byte 1, our public address from byte 4 and the address asked from byte
  // 12. The last port is chosen by the kernel, so its two bytes are computed, high byte first.
  Bytes golden = {0, 0x95, 0, 0, 203, 0, 113, 9, 0x9C, 0x40, 0, 0, 127, 0, 0, 3,
                  static_cast<uint8_t>(rx.addr.port >> 8), static_cast<uint8_t>(rx.addr.port), 0, 0};
  EXPECT_EQ(got, golden);
}

TEST_F(UDP4Driver, PeerInfoAndThroughCodes) {
  WJ_ADDR_S peer = V4("127.0.0.3", 7000);
  EXPECT_EQ(drv.GetPeerInfo(&peer, nullptr, nullptr, nullptr, nullptr), 0u) << "not enabled";
  Start(0);
  WJ_ADDR_S proxy = V4("127.0.0.10", 9000);
  drv.SetInitProxy(&proxy);
  uint32_t through = 0;
  WJ_ADDR_S lcl{}, rmt{}, prv{};
  // The proxy is on loopback, which counts as private, hence code 12. For the proxy itself both
  // the remote and the private address are its own.
  ASSERT_EQ(drv.GetPeerInfo(&proxy, &through, &lcl, &rmt, &prv), 1u);
  EXPECT_EQ(through, 12u) << "a private proxy";
  EXPECT_TRUE(Same(rmt, proxy));
  EXPECT_TRUE(Same(prv, proxy));
  EXPECT_TRUE(Same(lcl, self));
  // A peer reached directly without a hole (one LAN, loopback): a path, coded as the server's.
  through = 65535;
  // Filled with an address first, so that the zero addresses expected below prove the driver
  // cleared them instead of leaving them alone.
  rmt = prv = V4("127.0.0.99", 1);
  ASSERT_EQ(drv.GetPeerInfo(&peer, &through, &lcl, &rmt, &prv), 1u) << "no hole, not the proxy";
  EXPECT_EQ(through, 12u) << "a private proxy";
  EXPECT_TRUE(Same(lcl, self));
  EXPECT_TRUE(Same(rmt, WJ_ADDR_S{})) << "no hole address";
  EXPECT_TRUE(Same(prv, WJ_ADDR_S{}));
  drv.SetProxyPublic();
  // With a public proxy our own NAT type word decides. 0x102 and 2 share their low byte but give 5
  // and 7, so the low byte alone is not enough to choose the code.
  for (auto [word, code] : {std::pair<uint32_t, uint32_t>{0, 0}, {1, 4}, {0x102, 5}, {2, 7}, {3, 8}}) {
    drv.SetNatType(word);
    ASSERT_EQ(drv.GetPeerInfo(&peer, &through, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(through, code) << "own NAT type word " << word;
    ASSERT_EQ(drv.GetPeerInfo(&proxy, &through, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(through, code) << "towards the server likewise, " << word;
  }
  drv.SetNatType(0);
  // Behind the same public address: 12 while reached privately, 13 from the public IP.
  drv.SetPublic(V4("203.0.113.9", 40000));
  WJ_ADDR_S twin = V4("203.0.113.9", 40001);
  auto* h = drv.Alloc(twin);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(drv.GetPeerInfo(&twin, &through, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(through, 12u);
  // Same hole, one flag more: the code goes from 12 to 13 with nothing else changed.
  h->flags |= UDP4::HOLE_PUBLIC_IP;
  drv.GetPeerInfo(&twin, &through, nullptr, nullptr, nullptr);
  EXPECT_EQ(through, 13u);
  // Elsewhere: the peer's NAT type word decides.
  WJ_ADDR_S far = V4("198.51.100.7", 5000);
  auto* f = drv.Alloc(far);
  ASSERT_NE(f, nullptr);
  // Now the word stored in the hole decides, by the same pairs as before; 7, which has no code of
  // its own, comes out as 0.
  for (auto [word, code] : {std::pair<uint32_t, uint32_t>{0, 0}, {1, 4}, {0x102, 5}, {2, 7}, {3, 8}, {7, 0}}) {
    f->peerNatType = word;
    drv.GetPeerInfo(&far, &through, nullptr, nullptr, nullptr);
    EXPECT_EQ(through, code) << word;
  }
}

TEST_F(UDP4Driver, UnansweredAndIdleHolesExpire) {
  Start(0);
  WJ_ADDR_S proxy = V4("203.0.113.1", 9000);
  drv.SetInitProxy(&proxy);
  drv.SetPublic(V4("203.0.113.9", 40000));
  drv.SetNatType(1);
  WJ_ADDR_S idle = V4("198.51.100.7", 5000), nagged = V4("198.51.100.8", 5000);
  ASSERT_NE(drv.Alloc(idle), nullptr);
  auto* n = drv.Alloc(nagged);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(drv.HoleCount(), 2u);
  // Each TimerProc call counts as one second, so the test runs a minute of driver time without
  // waiting: 10 + 1 + 48 = 59 calls leave the idle hole in place and the 60th removes it.
  for (int i = 0; i < 10; ++i) drv.TimerProc(0);
  // A recent send with no answer is what condemns this hole on the 11th call, while the other,
  // never sent to by the test, survives it. The pointer must not be used after that call.
  n->lastSendTick = drv.Tick();  // sent to for ten seconds, never answered
  drv.TimerProc(0);
  EXPECT_EQ(drv.HoleCount(), 1u);
  for (int i = 0; i < 48; ++i) drv.TimerProc(0);
  EXPECT_EQ(drv.HoleCount(), 1u) << "59 seconds idle";
  drv.TimerProc(0);
  EXPECT_EQ(drv.HoleCount(), 0u) << "60 seconds idle";
}

TEST(WjSockUDP4, AddressClasses) {
  struct Case {
    const char* ip;
    uint32_t cls;
  } cases[] = {
      {"10.1.2.3", 2},    {"172.16.0.1", 2},  {"172.31.255.255", 2}, {"172.32.0.1", 1}, {"172.15.0.1", 1},
      {"169.254.1.1", 2}, {"192.168.0.9", 2}, {"127.0.0.5", 2},      {"0.0.0.0", 2},    {"8.8.8.8", 1},
      {"192.169.0.1", 1}, {"203.0.113.9", 1},
  };
  for (const auto& c : cases) {
    uint32_t ip;
    // inet_pton leaves the address in network byte order, the form AddrClass takes.
    inet_pton(AF_INET, c.ip, &ip);
    EXPECT_EQ(CWJSocketUDP4::AddrClass(ip), c.cls) << c.ip;
  }
}

class UDP6Driver : public ::testing::Test {
 protected:
  // Stops short of Enable, so the test can first check what the driver answers while it is still
  // off.
  void SetUp() override {
    WJ_ADDR_S local = V6("::1", 0);
    ASSERT_EQ(drv.SetLocalAddr(&local), 1u);
    ASSERT_EQ(drv.Initialize(&fp, 0, 16), 1u);
  }
  FakeProc fp;
  CWJSocketUDP6 drv;
};

TEST_F(UDP6Driver, EnableReportSendAndReceive) {
  EXPECT_EQ(drv.Enable(0, 1), 0u) << "only type 3";
  WJ_ADDR_S any{};
  EXPECT_EQ(drv.GetPeerInfo(&any, nullptr, nullptr, nullptr, nullptr), 0u);
  ASSERT_EQ(drv.Enable(3, 1), 1u);
  int fd = drv.Socket();
  EXPECT_EQ(drv.Enable(3, 1), 1u);
  EXPECT_EQ(drv.Socket(), fd);
  WJ_ADDR_S self;
  drv.GetLocalAddr(&self);
  EXPECT_EQ(wjAddrIPVer(&self), WJ_IPVER_6);
  EXPECT_NE(self.port, 0);
  drv.MessageProc(0, 1, 0);
  {
    std::lock_guard<std::mutex> l(fp.m);
    ASSERT_EQ(fp.socks.size(), 1u);
    EXPECT_EQ(fp.socks[0].type, 3u);
    ASSERT_EQ(fp.updates.size(), 1u);
    EXPECT_TRUE(Same(fp.updates[0], self));
  }
  uint32_t through = 0;
  // The path code is 32 even for an all-zero address; before Enable the same question was answered
  // with 0.
  EXPECT_EQ(drv.GetPeerInfo(&any, &through, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(through, 32u);

  Udp peer("::1", AF_INET6);
  peer.SendTo(self, Pkt({0, 5, 1}));
  peer.SendTo(self, Bytes{});
  peer.SendTo(self, Bytes(3000, 1));
  // A good packet comes last to show that the empty and the oversized one before it do not stop
  // later reception.
  peer.SendTo(self, Pkt({0, 5, 2}));
  // One pump for each datagram sent, including the two that deliver nothing.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(PumpDriver(drv));
  {
    std::lock_guard<std::mutex> l(fp.m);
    ASSERT_EQ(fp.data.size(), 2u) << "empty and cut datagrams deliver nothing";
    EXPECT_EQ(fp.data[0].type, 3u);
    EXPECT_TRUE(Same(fp.data[0].from, peer.addr));
    EXPECT_EQ(fp.data[0].bytes, Pkt({0, 5, 1}));
    EXPECT_EQ(fp.data[1].bytes, Pkt({0, 5, 2}));
  }
  uint8_t block[70] = {};
  block[65] = 9;
  WJ_BUF_S buf{block, 64, sizeof block, 2, 0};
  // Only the two payload bytes go out, although 64 bytes of head room would allow a header.
  EXPECT_EQ(drv.Send(&peer.addr, &buf, nullptr, 0), 2);
  Bytes got;
  ASSERT_TRUE(peer.Recv(&got));
  EXPECT_EQ(got, Pkt({0, 9}));

  EXPECT_EQ(drv.Enable(3, 0), 1u);
  EXPECT_EQ(drv.Send(&peer.addr, &buf, nullptr, 0), -1);
  drv.MessageProc(0, 0, 0);
  std::lock_guard<std::mutex> l(fp.m);
  EXPECT_TRUE(fp.updateNull.back());
}

}  // namespace

// While the socket thread is away (here: the test never plays it), a burst of
// datagrams from many senders waits whole in the driver's socket: what the
// kernel drops there comes back only after a 500 ms resend.
TEST(SockDrivRecvBuffer, ABurstWaitsWholeWhileNobodyReads) {
  long rmemMax = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    // A missing or unreadable file leaves the limit at 0, which skips the test. The kernel caps a
    // requested receive buffer at this limit, so below it the burst could not be expected to fit.
    if (std::fscanf(f, "%ld", &rmemMax) != 1) rmemMax = 0;
    std::fclose(f);
  }
  if (rmemMax < WJ_SOCK_RECV_BUFFER) GTEST_SKIP() << "net.core.rmem_max is " << rmemMax << ", below the buffer asked";
  struct Case {
    const char* name;
    int family;
    uint32_t server;
  };
  const Case cases[] = {{"UDP/IPv4 client", AF_INET, 0}, {"UDP/IPv4 server mode", AF_INET, 1},
                        {"UDP over IPv6", AF_INET6, 0}};
  const int kBurst = 600;  // 720 kB: more than either old size held, at about 2.3 kB a datagram in the kernel
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager and both drivers are made for each case, but only the driver of the case's
    // family is started.
    FakeProc fp;
    CWJSocketUDP4 v4;
    CWJSocketUDP6 v6;
    int fd = -1;
    WJ_ADDR_S self{};
    if (c.family == AF_INET) {
      WJ_ADDR_S local = V4("127.0.0.2", 0);
      ASSERT_EQ(v4.SetLocalAddr(&local), 1u);
      ASSERT_EQ(v4.Initialize(&fp, c.server, 16), 1u);
      ASSERT_EQ(v4.Enable(0, 1), 1u);
      self = v4.LocalAddr();
      fd = v4.Socket();
    } else {
      WJ_ADDR_S local = V6("::1", 0);
      ASSERT_EQ(v6.SetLocalAddr(&local), 1u);
      ASSERT_EQ(v6.Initialize(&fp, c.server, 16), 1u);
      ASSERT_EQ(v6.Enable(3, 1), 1u);
      v6.GetLocalAddr(&self);
      fd = v6.Socket();
    }
    ASSERT_GE(fd, 0);
    Udp sender(c.family == AF_INET ? "127.0.0.1" : "::1", c.family);
    Bytes d(1200, 0x5A);
    // The whole burst is sent before anything is read. UDP reports a full send even when the
    // receiving socket has no room, so a loss shows only in the count below.
    for (int k = 0; k < kBurst; ++k) ASSERT_EQ(sender.SendTo(self, d), static_cast<ssize_t>(d.size()));
    int got = 0;
    uint8_t buf[2048];
    // Reads the driver's socket directly, past the driver. The inner loop empties it without
    // blocking; poll then waits up to five seconds for more, so lost datagrams end the loop with a
    // short count instead of hanging it.
    for (pollfd p{fd, POLLIN, 0}; got < kBurst && poll(&p, 1, 5000) == 1; p.revents = 0)
      while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
    EXPECT_EQ(got, kBurst) << "datagrams dropped by the kernel before anyone read";
    // Both are switched off without asking which one ran; the results are not checked, since one
    // of the two was never enabled.
    v4.Enable(0, 0);
    v6.Enable(3, 0);
  }
}
