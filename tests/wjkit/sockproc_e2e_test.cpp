// Two connection managers on loopback, each with its real drivers and socket
// thread, exchange session packets both ways: over UDP/IPv4 between 127.0.0.2 and
// 127.0.0.3, over UDP/IPv6 on ::1, and with every descriptor above 1023. Two
// clients of a server keep their path and their packets while a hostile peer on
// loopback speaks to all three.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "tests/wjkit/SockFakes.h"
#include "tests/support/HostilePeer.h"
#include "p2p/transport/wjSocketProc.h"

using namespace socktest;

namespace {

struct Node {
  explicit Node(const WJ_ADDR_S& local) {
    proc.Attach(&sink);
    proc.SetAddr(local);
    CWJSocketProc::CFG_S cfg{{}, 1, 64};
    ok = proc.Initialize(cfg) == 1;
  }
  ~Node() { proc.Clean(); }
  // The bound address, once the driver has reported it on the socket thread.
  WJ_ADDR_S Addr(uint32_t which) {
    WJ_ADDR_S a{};
    WaitFor([&] { return proc.SlotState(which == 0 ? 0 : 3) == CWJSocketProc::SLOT_READY; });
    if (which == 0)
      proc.GetAddr(a, 0);
    else
      proc.GetAddr(a, 1);
    return a;
  }
  FakeSink sink;
  CWJSocketProc proc;
  bool ok = false;
};

bool Seen(FakeSink& s, const Bytes& payload, uint32_t session, const WJ_ADDR_S& from) {
  for (const auto& d : s.Received())
    if (d.bytes == payload && d.session == session && Same(d.from, from)) return true;
  return false;
}

// Sends until the other side has it: loopback may drop under load, the path must not.
bool Exchange(Node& a, CWJSocketProc::SOCK_PEER_S* peer, Node& b, uint32_t session, const WJ_ADDR_S& from,
              const Bytes& payload) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<uint8_t> block(64 + payload.size());
    std::copy(payload.begin(), payload.end(), block.begin() + 64);
    WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(payload.size()), 0};
    if (a.proc.Send(peer, buf) != static_cast<int32_t>(payload.size())) return false;
    if (WaitFor([&] { return Seen(b.sink, payload, session, from); }, 500)) return true;
  }
  return false;
}

void BothWays(const WJ_ADDR_S& la, const WJ_ADDR_S& lb, uint32_t which) {
  Node a(la), b(lb);
  ASSERT_TRUE(a.ok && b.ok);
  WJ_ADDR_S aa = a.Addr(which), ba = b.Addr(which);
  ASSERT_NE(aa.port, 0);
  ASSERT_NE(ba.port, 0);
  auto* toB = a.proc.Add(ba, 0x00010011);
  auto* toA = b.proc.Add(aa, 0x00020022);
  ASSERT_NE(toB, nullptr);
  ASSERT_NE(toA, nullptr);
  for (uint8_t i = 0; i < 5; ++i) {
    Bytes ab = {0, 5, i, 'a', 'b'}, bapkt = {0, 6, i, 'b', 'a'};
    ASSERT_TRUE(Exchange(a, toB, b, 0x00020022, aa, ab)) << Str(aa) << " -> " << Str(ba);
    ASSERT_TRUE(Exchange(b, toA, a, 0x00010011, ba, bapkt)) << Str(ba) << " -> " << Str(aa);
  }
  // A packet of the largest size goes through whole.
  Bytes big(1336, 0x33);
  big[0] = 0;
  big[1] = 5;
  ASSERT_TRUE(Exchange(a, toB, b, 0x00020022, aa, big));
}

TEST(SockProcLoopback, UDP4BothWays) { BothWays(V4("127.0.0.2", 0), V4("127.0.0.3", 0), 0); }

TEST(SockProcLoopback, UDP6BothWays) { BothWays(V6("::1", 0), V6("::1", 0), 1); }

TEST(SockProcLoopback, TwoNodesOnOneAddress) {
  // Every host with two instances: same address, different ports, they must hear each other.
  BothWays(V4("127.0.0.4", 0), V4("127.0.0.4", 0), 0);
}

// poll, not select: sockets numbered beyond FD_SETSIZE work like any other.
TEST(SockProcLoopback, DescriptorsAbove1023) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 1200) GTEST_SKIP() << "the hard limit allows no descriptor above 1023";
  rlimit raised = rl;
  if (raised.rlim_cur < 1200) raised.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    filler.push_back(fd);
    if (fd >= 1100) break;
  }
  {
    Node a(V4("127.0.0.5", 0)), b(V4("127.0.0.6", 0));
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_GT(a.proc.MsgSocket(), 1023);
    EXPECT_GT(CWJSocketProcTest::DriverSocket(a.proc, 0), 1023);
    EXPECT_GT(CWJSocketProcTest::DriverSocket(b.proc, 0), 1023);
    WJ_ADDR_S aa = a.Addr(0), ba = b.Addr(0);
    auto* toB = a.proc.Add(ba, 7);
    auto* toA = b.proc.Add(aa, 8);
    EXPECT_TRUE(Exchange(a, toB, b, 8, aa, Bytes{0, 5, 1, 1, 1}));
    EXPECT_TRUE(Exchange(b, toA, a, 7, ba, Bytes{0, 5, 2, 2, 2}));
  }
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
}

// A client (or the server) with its real drivers; relay types off.
struct Member {
  Member(const char* ip, uint32_t server) {
    proc.Attach(&sink);
    proc.SetAddr(V4(ip, 0));
    CWJSocketProc::CFG_S cfg{{3, 3601, 3601, 3, 3601, 3601}, server, 16};
    ok = proc.Initialize(cfg) == 1;
  }
  ~Member() { proc.Clean(); }
  WJ_ADDR_S Udp() {
    WJ_ADDR_S a{};
    proc.GetAddr(a, 0);
    return a;
  }
  FakeSink sink;
  CWJSocketProc proc;
  bool ok = false;
};

bool Passes(Member& a, CWJSocketProc::SOCK_PEER_S* peer, Member& b, uint32_t session, const WJ_ADDR_S& from,
            const Bytes& payload) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<uint8_t> block(64 + payload.size());
    std::copy(payload.begin(), payload.end(), block.begin() + 64);
    WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(payload.size()), 0};
    if (a.proc.Send(peer, buf) <= 0) {
      WaitFor([&] { return CWJSocketProcTest::PeerType(a.proc, peer) < 6; }, 500);
      continue;
    }
    if (WaitFor([&] { return Seen(b.sink, payload, session, from); }, 500)) return true;
  }
  return false;
}

// X and Y, clients of S, are connected over UDP. A third host sends Y and S connect
// messages in X's name, a reply that would take X's path, relay wrappers claiming X,
// hole requests naming X and session packets from a hundred sources. Y's path to X
// stays, their packets go on both ways with their sessions, nothing of the third
// host's reaches X's session at Y, and what it hears back are answers to its own
// requests, never a packet of X and Y and never a request in X's name.
TEST(SockProcLoopback, AHostilePeerMovesNoPathAndLearnsNothing) {
  Member s("127.0.0.40", 1), x("127.0.0.41", 0), y("127.0.0.42", 0);
  ASSERT_TRUE(s.ok && x.ok && y.ok);
  ASSERT_TRUE(WaitFor([&] { return s.proc.SlotState(0) == CWJSocketProc::SLOT_READY; }));
  WJ_ADDR_S server = s.Udp();
  x.proc.SetProxy(server);
  y.proc.SetProxy(server);
  ASSERT_TRUE(WaitFor([&] { return x.proc.MainType() == 0 && y.proc.MainType() == 0; }, 20000));
  WJ_ADDR_S xAddr = x.Udp(), yAddr = y.Udp();
  s.proc.Add(xAddr, 0x00010001);
  s.proc.Add(yAddr, 0x00010002);
  auto* toY = x.proc.Add(yAddr, 0x00020001);
  auto* toX = y.proc.Add(xAddr, 0x00030001);
  x.proc.SetPeerProxy(toY, server);
  y.proc.SetPeerProxy(toX, server);
  ASSERT_TRUE(Passes(x, toY, y, 0x00030001, xAddr, Bytes{0, 5, 0, 'p', 'k', 'x'}));
  ASSERT_TRUE(Passes(y, toX, x, 0x00020001, yAddr, Bytes{0, 5, 0, 'p', 'k', 'y'}));

  hostile::HostilePeer h;  // on loopback
  WJ_ADDR_S stranger = hostile::Ip4("127.0.0.66", 40066), none{};
  for (uint32_t round = 0; round < 5; ++round) {
    ASSERT_TRUE(h.Send(stranger, yAddr, hostile::Connect(hostile::kRequest, 0x15, 0, xAddr, none, yAddr, none)));
    h.Send(stranger, yAddr, hostile::Connect(hostile::kRequest, 0x02, 0, xAddr, stranger, yAddr, none));
    h.Send(stranger, yAddr, hostile::Connect(hostile::kReply, 0x3F, 0, yAddr, stranger, xAddr, stranger));
    h.Send(stranger, server, hostile::Connect(hostile::kRequestUp, 0x02, 0, xAddr, stranger, yAddr, none));
    h.Send(stranger, yAddr, hostile::Wrap(xAddr, hostile::SessionData(0, round, 2, 0, Bytes{'!'})));
    h.Send(stranger, yAddr, hostile::CnntRequest(xAddr, stranger, yAddr, yAddr));
    h.Send(stranger, yAddr, hostile::ExtHoleRequest(xAddr, yAddr));
    h.Flood(
        20, [&](size_t i) { return hostile::Loop4(0, 66, 1 + uint32_t(i), uint16_t(41000 + round)); }, yAddr,
        [&](size_t i) { return hostile::SessionData(0, uint32_t(i), 2, 0, Bytes{'!'}); });
    ASSERT_TRUE(Passes(x, toY, y, 0x00030001, xAddr, Bytes{0, 5, uint8_t(1 + round), 'p', 'k', 'x'})) << "round " << round;
    ASSERT_TRUE(Passes(y, toX, x, 0x00020001, yAddr, Bytes{0, 5, uint8_t(1 + round), 'p', 'k', 'y'})) << "round " << round;
  }
  WJ_ADDR_S tunnelRmt{};
  y.proc.GetPeerAddrInfo(toX, nullptr, nullptr, nullptr, &tunnelRmt, nullptr, nullptr);
  EXPECT_TRUE(Same(xAddr, tunnelRmt)) << Str(tunnelRmt);
  EXPECT_EQ(0u, CWJSocketProcTest::PeerType(y.proc, toX));
  for (const auto& d : y.sink.Received())
    if (d.session == 0x00030001) {
      EXPECT_TRUE(Same(xAddr, d.from));
      EXPECT_EQ('x', d.bytes.back()) << "only X's own packets reach X's session";
    }
  auto heard = h.Collect(200);
  EXPECT_FALSE(heard.empty()) << "its requests are answered";
  for (const auto& m : heard) {
    ASSERT_GE(m.bytes.size(), 2u);
    EXPECT_GE(m.bytes[1], 0x41) << "no session packet of X and Y reaches it";
    hostile::ConnectMsg c;
    if (hostile::ReadConnect(m.bytes, &c) && c.code == hostile::kRequest) {
      EXPECT_FALSE(Same(xAddr, c.slot[2])) << "nobody asks it in X's name";
    }
  }
}

}  // namespace
