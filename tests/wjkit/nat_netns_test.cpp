// UDP/IPv4 NAT traversal through real NATs: private network namespaces with
// nftables NAT (tests/wjkit/nat_netns.sh), a server-mode node and two nodes
// without NAT outside, and two clients behind NATs of one kind (or behind one
// NAT). Each client must classify its NAT as it is, and the introduction must end
// on the path its kind allows, with the through code that path has.
//
// Each driver's sockets are made inside its namespace (the test thread enters
// it around every call that may open one); one thread then serves all sockets.
// The kit's seconds are the test's: a tick is given once the sockets have gone
// quiet, so no real timer of the kit is waited out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/SockFakes.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"

using namespace socktest;

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;

void LogSink(uint32_t, const char* line) {
  std::lock_guard<std::mutex> l(g_logMutex);
  g_log.push_back(line);
}

size_t LogCount(const std::string& needle) {
  std::lock_guard<std::mutex> l(g_logMutex);
  size_t n = 0;
  for (const std::string& s : g_log)
    if (s.find(needle) != std::string::npos) ++n;
  return n;
}

class NsDrv : public CWJSocketUDP4 {
 public:
  uint32_t NatType() const { return m_Detect.NatType(); }
  uint32_t SymRoute() const { return m_Detect.SymRoute(); }
};

struct Node {
  std::string ns;
  int nsFd = -1;
  FakeProc proc;
  NsDrv drv;
  ~Node() {
    if (nsFd >= 0) close(nsFd);
  }
};

std::string Script() { return std::string(ORV_SOURCE_DIR) + "/tests/wjkit/nat_netns.sh"; }

class RealNat : public ::testing::Test {
 protected:
  // Builds the namespaces; false (with the reason) when this machine cannot.
  bool Build(const std::string& kinds, std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root for network namespaces";
      return false;
    }
    root = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (root < 0) {
      *why = "no network namespace of our own to come back to";
      return false;
    }
    static int serial = 0;
    prefix = "o17n" + std::to_string(getpid() % 100000) + "x" + std::to_string(serial++);
    std::string cmd = Script() + " up " + prefix + " " + kinds + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      *why = "network namespaces with nftables NAT cannot be made here (ip netns / nft failed)";
      return false;
    }
    built = true;
    return true;
  }
  void TearDown() override {
    nodes.clear();
    if (built) std::system((Script() + " down " + prefix + " >/dev/null 2>&1").c_str());
    if (root >= 0) close(root);
  }
  // Runs fn inside the node's namespace.
  void In(Node& n, const std::function<void()>& fn) {
    ASSERT_EQ(setns(n.nsFd, CLONE_NEWNET), 0);
    fn();
    ASSERT_EQ(setns(root, CLONE_NEWNET), 0);
  }
  Node& Start(const std::string& ns, const char* local, uint32_t server) {
    nodes.push_back(std::make_unique<Node>());
    Node& n = *nodes.back();
    n.ns = prefix + ns;
    n.nsFd = open(("/run/netns/" + n.ns).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(n.nsFd, 0) << n.ns;
    WJ_ADDR_S l = V4(local, server ? 9000 : 0), proxy = V4("198.18.0.1", 9000);
    EXPECT_EQ(n.drv.Initialize(&n.proc, server, 16), 1u);
    EXPECT_EQ(n.drv.SetLocalAddr(&l), 1u);
    if (!server) {
      EXPECT_EQ(n.drv.SetInitProxy(&proxy), 1u);
    }
    In(n, [&] { EXPECT_EQ(n.drv.Enable(0, 1), 1u) << n.ns; });
    return n;
  }
  // Serves every socket until they go quiet, then gives each node one second.
  void Second() {
    for (int quiet = 0; quiet < 2;) {
      std::vector<pollfd> fds;
      for (auto& n : nodes) fds.push_back({n->drv.Socket(), POLLIN, 0});
      int r = poll(fds.data(), fds.size(), 15);
      if (r <= 0) {
        ++quiet;
        continue;
      }
      quiet = 0;
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) {
          Node& n = *nodes[i];
          In(n, [&] { n.drv.SelectProc(static_cast<uint32_t>(fds[i].fd), WJ_SOCK_EVENT_READ, 0, nowMs); });
        }
    }
    nowMs += 1000;
    for (auto& n : nodes) In(*n, [&] { n->drv.TimerProc(nowMs); });
  }
  // Seconds until pred holds; false when it does not within the bound.
  bool Until(const std::function<bool()>& pred, int seconds) {
    for (int i = 0; i < seconds; ++i) {
      if (pred()) return true;
      Second();
    }
    return pred();
  }
  // The server, two nodes without NAT (the external proxies) and a client behind
  // a NAT of its own (at NAT k) that the server asks to forward the full-cone
  // tests of the pair: the proxies' forwards prove nothing, and the pair must not
  // test each other, or a port-restricted NAT would keep the unasked forward
  // against the peer's later datagrams.
  void World(int k) {
    wjLogInit(1u << 3, ORV_BINARY_DIR, "natns");
    wjLogExt(LogSink);
    Start("w", "198.18.0.1", 1);
    Start("w", "198.18.0.11", 0);
    Start("w", "198.18.0.12", 0);
    std::string ip = "10." + std::to_string(k) + ".0.2";
    Start("c" + std::to_string(k) + "1", ip.c_str(), 0);
    Second();
    Second();
  }
  WJ_ADDR_S Pub(Node& n) {
    WJ_ADDR_S a{};
    n.drv.GetLocalAddr(&a);
    return a;
  }
  int32_t SendTo(Node& from, Node& to, uint32_t seq) {
    uint8_t block[64] = {};
    block[32 + 1] = 0x10;  // a session packet
    block[32 + 4] = static_cast<uint8_t>(seq);
    WJ_BUF_S buf{block, 32, sizeof block, 8, 0};
    WJ_ADDR_S peer = Pub(to), via = V4("198.18.0.1", 9000);
    return from.drv.Send(&peer, &buf, &via, 1);
  }
  bool Connected(Node& n, const WJ_ADDR_S& peer) {
    std::lock_guard<std::mutex> l(n.proc.m);
    for (const FakeProc::Connect& c : n.proc.connects)
      if (Same(c.peer, peer) && c.action == 1) return true;
    return false;
  }
  bool GotFrom(Node& n, const WJ_ADDR_S& peer) {
    std::lock_guard<std::mutex> l(n.proc.m);
    for (const FakeProc::Data& d : n.proc.data)
      if (Same(d.from, peer) && d.bytes.size() == 8 && d.bytes[1] == 0x10) return true;
    return false;
  }
  uint32_t Through(Node& n, const WJ_ADDR_S& peer, WJ_ADDR_S* remote = nullptr) {
    uint32_t t = 65535;
    WJ_ADDR_S r{};
    n.drv.GetPeerInfo(&peer, &t, nullptr, &r, nullptr);
    if (remote) *remote = r;
    return t;
  }
  // a sends to b every second until b got a's data directly and, across two
  // NATs, both heard the other's connect answer.
  bool Punch(Node& a, Node& b, int seconds, bool answers = true) {
    WJ_ADDR_S pa = Pub(a), pb = Pub(b);
    uint32_t seq = 0;
    return Until(
        [&] {
          SendTo(a, b, ++seq);
          return (!answers || (Connected(a, pb) && Connected(b, pa))) && GotFrom(b, pa);
        },
        seconds);
  }

  int root = -1;
  bool built = false;
  std::string prefix;
  std::vector<std::unique_ptr<Node>> nodes;
  uint32_t nowMs = 5000000;
};

#define BUILD_OR_SKIP(kinds)              \
  do {                                    \
    std::string why;                      \
    if (!Build(kinds, &why)) GTEST_SKIP() << why; \
  } while (0)

TEST_F(RealNat, FullConePairPunchesAHole) {
  BUILD_OR_SKIP("fc fc pr");
  World(3);
  // Both are known to the server before either reports its NAT, so each can
  // forward the other's full-cone test.
  Node& a = Start("c11", "10.1.0.2", 0);
  Node& b = Start("c21", "10.2.0.2", 0);
  ASSERT_TRUE(Until([&] { return (a.drv.NatType() & 0x1FF) == 0x102 && (b.drv.NatType() & 0x1FF) == 0x102; }, 40))
      << std::hex << a.drv.NatType() << " " << b.drv.NatType();
  EXPECT_EQ(Through(a, V4("198.18.0.1", 9000)), 5u) << "own NAT towards the server: full cone";
  ASSERT_TRUE(Punch(a, b, 30));
  WJ_ADDR_S remote{};
  EXPECT_EQ(Through(a, Pub(b), &remote), 5u);
  EXPECT_TRUE(Same(remote, Pub(b))) << "a full cone keeps the port for every destination";
  EXPECT_EQ(Through(b, Pub(a)), 5u);
}

TEST_F(RealNat, PortRestrictedPairPunchesAHole) {
  BUILD_OR_SKIP("pr pr pr");
  World(3);
  Node& a = Start("c11", "10.1.0.2", 0);
  Node& b = Start("c21", "10.2.0.2", 0);
  ASSERT_TRUE(Until([&] { return a.drv.NatType() != 0 && b.drv.NatType() != 0; }, 40));
  for (int i = 0; i < 5; ++i) Second();  // a full-cone test would have come by now
  EXPECT_EQ(a.drv.NatType() & 0x1FF, 2u) << "cone, not full cone";
  EXPECT_EQ(b.drv.NatType() & 0x1FF, 2u);
  EXPECT_EQ(Through(a, V4("198.18.0.1", 9000)), 7u);
  ASSERT_TRUE(Punch(a, b, 30));
  EXPECT_EQ(Through(a, Pub(b)), 7u);
  EXPECT_EQ(Through(b, Pub(a)), 7u);
}

TEST_F(RealNat, SymmetricPairSweepsAndFindsNoDirectPath) {
  BUILD_OR_SKIP("sym sym pr");
  World(3);
  Node& a = Start("c11", "10.1.0.2", 0);
  Node& b = Start("c21", "10.2.0.2", 0);
  ASSERT_TRUE(Until([&] { return (a.drv.NatType() & 0xFF) == 3 && (b.drv.NatType() & 0xFF) == 3; }, 40))
      << std::hex << a.drv.NatType() << " " << b.drv.NatType();
  EXPECT_EQ(Through(a, V4("198.18.0.1", 9000)), 8u);
  // A random port per destination: the ports seen do not follow a prediction
  // that works, whatever route the views suggested.
  size_t sweeps = LogCount("HoleSendExtCnnt, first.");
  WJ_ADDR_S pa = Pub(a), pb = Pub(b);
  uint32_t seq = 0;
  bool exchanged = false;
  for (int i = 0; i < 25; ++i) {
    SendTo(a, b, ++seq);
    Second();
    exchanged = exchanged || LogCount("ActExtPxyReplyDown, AddrDst") > 0;
    WJ_ADDR_S remote{};
    uint32_t t = Through(a, pb, &remote);
    if (t != 65535) {
      EXPECT_EQ(remote.address[3], 0u) << "no hole address";
    }
  }
  EXPECT_TRUE(exchanged) << "the introduction ran";
  bool gaveUp = false;
  {
    std::lock_guard<std::mutex> l(a.proc.m);
    for (const FakeProc::Connect& c : a.proc.connects) gaveUp = gaveUp || c.action == 0;
  }
  if (a.drv.SymRoute() == 3 && b.drv.SymRoute() == 3) {
    EXPECT_TRUE(gaveUp) << "both predicted by offset: given up at once";
  } else {
    EXPECT_GT(LogCount("HoleSendExtCnnt, first."), sweeps) << "the sweep was fired";
  }
  EXPECT_FALSE(Connected(a, pb));
  EXPECT_FALSE(Connected(b, pa));
  EXPECT_FALSE(GotFrom(b, pa)) << "no datagram of a reached b directly";
}

TEST_F(RealNat, SymmetricToFullConeGetsAHoleFromTheConeSide) {
  BUILD_OR_SKIP("sym fc pr");
  World(3);
  Node& a = Start("c11", "10.1.0.2", 0);
  Node& b = Start("c21", "10.2.0.2", 0);
  ASSERT_TRUE(Until([&] { return (a.drv.NatType() & 0xFF) == 3 && (b.drv.NatType() & 0x1FF) == 0x102; }, 40))
      << std::hex << a.drv.NatType() << " " << b.drv.NatType();
  // The cone side cannot guess a's ports; a's own connect message, from the port
  // its NAT picked for b, gets through b's full cone and becomes b's hole.
  ASSERT_TRUE(Punch(a, b, 30, false));
  EXPECT_TRUE(Connected(a, Pub(b)));
  WJ_ADDR_S remote{};
  EXPECT_EQ(Through(b, Pub(a), &remote), 8u);
  EXPECT_EQ(remote.address[3], Pub(a).address[3]);
  EXPECT_NE(remote.port, Pub(a).port) << "not the port a's NAT gave the server";
  EXPECT_EQ(Through(a, Pub(b)), 5u);
  uint32_t seq = 0;
  EXPECT_TRUE(Until(
      [&] {
        SendTo(b, a, ++seq);
        return GotFrom(a, Pub(b));
      },
      10))
      << "and back through the hole";
}

TEST_F(RealNat, PortRestrictedToSymmetricFindsNoDirectPath) {
  BUILD_OR_SKIP("pr sym pr");
  World(3);
  Node& a = Start("c11", "10.1.0.2", 0);
  Node& b = Start("c21", "10.2.0.2", 0);
  ASSERT_TRUE(Until([&] { return a.drv.NatType() != 0 && (b.drv.NatType() & 0xFF) == 3; }, 40));
  EXPECT_EQ(a.drv.NatType() & 0x1FF, 2u);
  // b answers from a port of its NAT's choosing that a's NAT never sent to, and
  // a's sweep of b's predicted ports meets none b's NAT opened for it.
  size_t sweeps = LogCount("HoleSendExtCnnt, first.");
  WJ_ADDR_S pa = Pub(a), pb = Pub(b);
  uint32_t seq = 0;
  for (int i = 0; i < 20; ++i) {
    SendTo(a, b, ++seq);
    SendTo(b, a, ++seq);
    Second();
  }
  EXPECT_GT(LogCount("HoleSendExtCnnt, first."), sweeps);
  EXPECT_FALSE(Connected(a, pb));
  EXPECT_FALSE(Connected(b, pa));
  EXPECT_FALSE(GotFrom(b, pa));
  EXPECT_FALSE(GotFrom(a, pb));
}

TEST_F(RealNat, TwoBehindOneNatMeetOnTheLan) {
  BUILD_OR_SKIP("pr2 pr");
  World(2);
  Node& a = Start("c11", "10.1.0.2", 0);
  Node& b = Start("c12", "10.1.0.3", 0);
  ASSERT_TRUE(Until([&] { return a.drv.NatType() != 0 && b.drv.NatType() != 0; }, 40));
  EXPECT_EQ(a.drv.NatType() & 0x1FF, 2u);
  ASSERT_EQ(Pub(a).address[3], Pub(b).address[3]) << "one public address";
  ASSERT_TRUE(Punch(a, b, 30, false));
  WJ_ADDR_S remote{};
  EXPECT_EQ(Through(a, Pub(b), &remote), 12u);
  EXPECT_TRUE(Same(remote, V4("10.1.0.3", b.drv.LocalAddr().port))) << "the LAN address";
  EXPECT_EQ(Through(b, Pub(a)), 12u);
}

}  // namespace
