// Three connection managers, two clients X and Y and their server S, with their real
// drivers and socket threads, in a private network namespace where nftables drops UDP
// between the clients. Relays and the HTTP proxy are the stand-ins of sim/. X is a
// phone whose network may block UDP; Y stays on direct UDP (its relay types are off),
// so every path X finds ends at Y's own UDP port, through the relay's port when it is
// a tunnel. The kit's clock is held: every second is one the test advances.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/wjkit/SockFakes.h"
#include "tests/funclib/NetNamespace.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjSysNet.h"
#include "p2p/transport/wjUtil.h"
#include "sim/ProxySim.h"
#include "sim/RelaySim.h"

using namespace socktest;

namespace {

// nftables rules in a table of their own, deleted with the object; the namespace
// they live in goes with the test's process anyway.
class NftTable {
 public:
  NftTable() {
    ok_ = Nft("add table inet orvtest") &&
          Nft("add chain inet orvtest out { type filter hook output priority 0 ; policy accept ; }");
  }
  ~NftTable() { Nft("delete table inet orvtest"); }
  bool ok() const { return ok_; }
  bool Add(const std::string& rule) { return Nft("add rule inet orvtest out " + rule); }
  bool Flush() { return Nft("flush chain inet orvtest out"); }
  // Packets counted by the table's counting rules, -1 when the table cannot be read.
  int Counted() {
    FILE* f = popen("nft list chain inet orvtest out", "r");
    if (!f) return -1;
    int total = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f))
      if (const char* c = std::strstr(line, "counter packets ")) total += std::atoi(c + 16);
    return pclose(f) == 0 ? total : -1;
  }
  static bool Nft(const std::string& command) { return netsdktest::Spawn({"nft", command}, Env()) == 0; }
  static std::vector<std::string> Env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    return env;
  }

 private:
  bool ok_ = false;
};

// The clients' UDP between each other, on the network net ("127.0.0." and the like).
std::string DropUdpBetweenClients(const std::string& net = "127.0.0.") {
  std::string both = "{ " + net + "2, " + net + "3 }";
  return "meta l4proto udp ip saddr " + both + " ip daddr " + both + " drop";
}
const std::string kDropUdpBetweenClients = DropUdpBetweenClients();

struct Node {
  Node(const char* ip, uint32_t server, std::vector<uint32_t> tryTimes) {
    proc.Attach(&sink);
    proc.SetAddr(V4(ip, 0));
    CWJSocketProc::CFG_S cfg{{}, server, 16};
    for (size_t i = 0; i < tryTimes.size() && i < 6; ++i) cfg.tryTime[i] = tryTimes[i];
    // The thread's second begins when it starts: the clock may move only after.
    ok = proc.Initialize(cfg) == 1 && WaitFor([&] { return !sink.Status().empty(); });
  }
  ~Node() { proc.Clean(); }
  WJ_ADDR_S Udp() {
    WJ_ADDR_S a{};
    proc.GetAddr(a, 0);
    return a;
  }
  FakeSink sink;
  CWJSocketProc proc;
  bool ok = false;
};

class World {
 public:
  explicit World(const std::string& net = "127.0.0.")
      : net_(net),
        s((net + "10").c_str(), 1, {}),
        x((net + "2").c_str(), 0, {}),
        y((net + "3").c_str(), 0, {3, 3601, 3601, 3, 3601, 3601}) {
    relaysUp = tcpRelay.Start(net + "20") && httpRelay.Start(net + "21");
  }

  // The clients' main paths up on UDP, and each client told of the other.
  bool Start() {
    if (!s.ok || !x.ok || !y.ok || !relaysUp) return false;
    if (!WaitFor([&] { return s.proc.SlotState(0) == CWJSocketProc::SLOT_READY; })) return false;
    server = s.Udp();
    tagWJ_SOCK_RELAY_INFO_S relays[2] = {{0, 0, V4((net_ + "20").c_str(), tcpRelay.Port())},
                                          {1, 0, V4((net_ + "21").c_str(), httpRelay.Port())}};
    for (Node* n : {&x, &y}) {
      n->proc.SetRelay(relays, 2);
      n->proc.SetProxy(server);
    }
    if (!WaitFor([&] { return x.proc.MainType() == 0 && y.proc.MainType() == 0; })) return false;
    xAddr = x.Udp();
    yAddr = y.Udp();
    // The server knows its logged-in clients.
    s.proc.Add(xAddr, 0x00010001);
    s.proc.Add(yAddr, 0x00010002);
    toY = x.proc.Add(yAddr, 0x00020001);
    toX = y.proc.Add(xAddr, 0x00030001);
    x.proc.SetPeerProxy(toY, server);
    y.proc.SetPeerProxy(toX, server);
    return toY && toX;
  }

  // One second for every manager. Each socket thread has run its tick to the end and
  // handled what the tick posted (a relay driver's tunnel step) before this returns.
  void Tick() {
    Node* nodes[] = {&s, &x, &y};
    uint32_t before[3];
    for (int i = 0; i < 3; ++i) before[i] = nodes[i]->proc.Second();
    wjTickAdvance(1000);
    for (int i = 0; i < 3; ++i) {
      Node* n = nodes[i];
      n->proc.OnPostMessage(6, CWJSocketProc::MSG_PEER_CNNT, 0, 0);  // a wake that does nothing
      ASSERT_TRUE(WaitFor([&] { return n->proc.Second() > before[i]; }));
      // The socket thread takes its messages in order, after the tick: once a first
      // marker is through, the tick has ended and what it posted waits in line; once a
      // second is through, that has been handled too.
      for (int round = 0; round < 2; ++round) {
        uint32_t marker = 0xFF000000u + ++markers_;
        n->proc.OnPostMessage(6, CWJSocketProc::MSG_PATH_UP, marker, 0);
        ASSERT_TRUE(WaitFor([&] {
          for (uint32_t c : n->sink.Connects())
            if (c == marker) return true;
          return false;
        }));
      }
    }
  }

  uint32_t XType() { return CWJSocketProcTest::PeerType(x.proc, toY); }
  uint32_t XThrough() {
    uint32_t through = 0xFFFF;
    x.proc.GetPeerAddrInfo(toY, &through, nullptr, nullptr, nullptr, nullptr, nullptr);
    return through;
  }

  // A packet from a to b arrives (sent again while it does not: a relay's datagram may
  // be lost on a loaded machine, a path may not; the far side's path may come up a
  // moment after the near side's).
  static bool Passes(Node& a, CWJSocketProc::SOCK_PEER_S* peer, Node& b, uint32_t session, const WJ_ADDR_S& from,
                     uint8_t tag) {
    Bytes packet = {0, 5, tag, 'p', 'k', 't'};
    for (int attempt = 0; attempt < 20; ++attempt) {
      std::vector<uint8_t> block(64 + packet.size());
      std::copy(packet.begin(), packet.end(), block.begin() + 64);
      WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(packet.size()), 0};
      // A side whose path is still coming up refuses the packet (and asks for the path).
      if (a.proc.Send(peer, buf) <= 0) {
        WaitFor([&] { return CWJSocketProcTest::PeerType(a.proc, peer) < 6; }, 500);
        continue;
      }
      if (WaitFor(
              [&] {
                for (const auto& d : b.sink.Received())
                  if (d.bytes == packet && d.session == session && Same(d.from, from)) return true;
                return false;
              },
              500))
        return true;
    }
    return false;
  }
  bool BothWays(uint8_t tag) {
    return Passes(x, toY, y, 0x00030001, xAddr, tag) && Passes(y, toX, x, 0x00020001, yAddr, tag);
  }

  // X sends to Y once a second while Y says nothing, and the session layer's check
  // runs after each send; the second at which the path counted as stale (the peer was
  // reset), 0 when it never did. With arrives, each packet must reach Y.
  int SendUntilStale(bool arrives) {
    const uint32_t type = XType();
    for (int i = 1; i <= 10; ++i) {
      Tick();
      if (::testing::Test::HasFatalFailure()) return 0;
      uint8_t tag = static_cast<uint8_t>(0x40 + ++sends_);
      if (arrives) {
        EXPECT_TRUE(Passes(x, toY, y, 0x00030001, xAddr, tag));
      } else {
        std::vector<uint8_t> block(64 + 6, 0);
        block[65] = 5;
        block[66] = tag;
        WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), 6, 0};
        x.proc.Send(toY, buf);
      }
      x.proc.Ctrl(toY, 0);
      if (XType() != type) return i;
    }
    return 0;
  }

  // Ticks until X has given up direct UDP to Y: its three seconds are over at the fourth.
  void PastUdpTry() {
    // The attempt has begun: a request for it may still wait on the socket thread.
    ASSERT_TRUE(WaitFor([&] { return CWJSocketProcTest::Trying(x.proc, toY) == WJ_ADDR_TYPE_UDP4; }));
    for (int i = 0; i < 3; ++i) {
      Tick();
      ASSERT_EQ(0u, CWJSocketProcTest::Trying(x.proc, toY)) << "second " << i + 1 << " of direct UDP, type " << XType();
    }
    Tick();
    // Trying the relay, or already on it: a relay that answers at once is quick.
    ASSERT_TRUE(CWJSocketProcTest::Trying(x.proc, toY) == WJ_ADDR_TYPE_TUNNEL4 || XType() == WJ_ADDR_TYPE_TUNNEL4)
        << "the relay comes next; trying " << CWJSocketProcTest::Trying(x.proc, toY) << ", type " << XType()
        << ", slot 1 " << x.proc.SlotState(1);
  }

  std::string net_;
  Node s, x, y;
  orvsim::RelaySim tcpRelay, httpRelay;
  bool relaysUp = false;
  WJ_ADDR_S server{}, xAddr{}, yAddr{};
  CWJSocketProc::SOCK_PEER_S* toY = nullptr;
  CWJSocketProc::SOCK_PEER_S* toX = nullptr;

 private:
  uint32_t markers_ = 0, sends_ = 0;
};

// Runs body in a namespace of its own with the clock held; skips when none can be made.
void InNamespace(const std::function<void()>& body, const std::vector<std::string>& net = {}) {
  if (netsdktest::Spawn({"unshare", "-rn", "nft", "list ruleset"}, NftTable::Env()) != 0)
    GTEST_SKIP() << "no private network namespace with nftables here (unshare -rn; nft): "
                    "the paths cannot be blocked without touching the machine's network";
  int rc = netsdktest::RunInNamespace(net, [&] {
    wjGetSysNet()->NetSetProxy(0, 0, "", "", "");
    wjTickHold(1);
    body();
    wjTickHold(0);
    wjGetSysNet()->NetSetProxy(0, 0, "", "", "");
  });
  if (rc == netsdktest::kNoNamespace)
    GTEST_SKIP() << "the private network namespace could not be set up (unshare -rn; ip link set lo up)";
  EXPECT_EQ(0, rc) << "failures inside the namespace, printed above";
}

}  // namespace

// Direct UDP for its try time, then the TCP relay (through code 16); once UDP passes
// again, the stale path brings X back to direct UDP.
TEST(RelayFallback, TcpRelayWhenUdpIsBlockedAndBackToUdpWhenItPasses) {
  InNamespace([] {
    NftTable nft;
    ASSERT_TRUE(nft.ok());
    ASSERT_TRUE(nft.Add(kDropUdpBetweenClients));
    World w;
    ASSERT_TRUE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.PastUdpTry());
    ASSERT_TRUE(WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_TUNNEL4; }, 30000));
    EXPECT_EQ(16u, w.XThrough());
    EXPECT_EQ(0, w.httpRelay.HttpClients()) << "the HTTP relay is not needed";
    ASSERT_TRUE(w.BothWays(1));
    EXPECT_GT(w.tcpRelay.Forwarded(), 0);

    // UDP passes again. X keeps sending while Y says nothing: past five seconds the
    // path is stale, and the new attempt starts with direct UDP, which now works.
    ASSERT_TRUE(nft.Flush());
    EXPECT_EQ(6, w.SendUntilStale(true));
    ASSERT_TRUE(WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_UDP4; }, 30000));
    EXPECT_NE(16u, w.XThrough());
    ASSERT_TRUE(w.BothWays(2));

    // Blocked again: the direct path goes stale past one second (a relay tunnel past
    // five, above), and the new attempt ends on the relay.
    ASSERT_TRUE(nft.Add(kDropUdpBetweenClients));
    EXPECT_EQ(2, w.SendUntilStale(false));
    ASSERT_NO_FATAL_FAILURE(w.PastUdpTry());
    ASSERT_TRUE(WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_TUNNEL4; }, 30000));
    ASSERT_TRUE(w.BothWays(3));
  });
}

// The TCP relay cannot be reached (its connects never complete): after its three
// seconds the driver gives it up and the HTTP relay carries the path (through code 17).
TEST(RelayFallback, HttpRelayAfterTheTcpRelaysTimeLimit) {
  InNamespace([] {
    NftTable nft;
    ASSERT_TRUE(nft.ok());
    World w;
    ASSERT_TRUE(nft.Add(kDropUdpBetweenClients));
    ASSERT_TRUE(nft.Add("ip daddr 127.0.0.20 tcp dport " + std::to_string(w.tcpRelay.Port()) + " drop"));
    ASSERT_TRUE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.PastUdpTry());
    // The TCP relay was opened in that fourth second; it is given up once more than
    // three have passed since.
    for (int i = 0; i < 3; ++i) {
      ASSERT_NO_FATAL_FAILURE(w.Tick());
      EXPECT_EQ(0, w.httpRelay.HttpClients()) << "second " << i + 1 << " of the TCP relay";
    }
    ASSERT_NO_FATAL_FAILURE(w.Tick());
    ASSERT_TRUE(WaitFor([&] { return w.httpRelay.HttpClients() > 0; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_TUNNEL4; }, 30000));
    EXPECT_EQ(17u, w.XThrough());
    EXPECT_EQ(0, w.tcpRelay.StreamClients());
    ASSERT_TRUE(w.BothWays(1));
    EXPECT_GT(w.httpRelay.Forwarded(), 0);
  });
}

// Only the proxy reaches the relays: the tunnel goes through it with CONNECT and the
// configured credentials.
TEST(RelayFallback, ThroughTheProxyWhenOnlyItReachesTheRelays) {
  InNamespace([] {
    NftTable nft;
    ASSERT_TRUE(nft.ok());
    ASSERT_TRUE(nft.Add(kDropUdpBetweenClients));
    ASSERT_TRUE(nft.Add("meta l4proto tcp ip daddr { 127.0.0.20, 127.0.0.21 } ip saddr != 127.0.0.30 drop"));
    orvsim::ProxySim proxy;
    proxy.SetCredentials("relayuser", "s3cret");
    proxy.SetBindAddress("127.0.0.30");
    ASSERT_TRUE(proxy.Start("127.0.0.30"));
    std::string at = "127.0.0.30:" + std::to_string(proxy.Port());
    wjGetSysNet()->NetSetProxy(0, 1, at.c_str(), "relayuser", "s3cret");
    World w;
    ASSERT_TRUE(w.Start());
    ASSERT_NO_FATAL_FAILURE(w.PastUdpTry());
    ASSERT_TRUE(WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_TUNNEL4; }, 30000));
    EXPECT_EQ(16u, w.XThrough());
    ASSERT_TRUE(w.BothWays(1));
    ASSERT_GE(proxy.Tunnels(), 1);
    EXPECT_EQ(0u, proxy.Heads()[0].find("CONNECT 127.0.0.20:" + std::to_string(w.tcpRelay.Port()) + " HTTP/1.1\r\n"));
  });
}

// Between public addresses the UDP4 driver opens direct paths itself, through the
// server's introductions. X on the TCP relay while UDP is blocked; once it passes,
// nothing goes straight from X to Y until the probe a minute after X's attempt began,
// on a tenth second; the driver then finds the direct path working and X moves to it.
TEST(RelayFallback, UpgradeProbeBringsThePeerFromTheRelayToDirectUdp) {
  // Public addresses of a network of its own: a veth pair whose far end nobody uses.
  std::vector<std::string> net = {"link add pub0 type veth peer name pub1", "link set pub1 up", "link set pub0 up"};
  for (const char* host : {"2", "3", "10", "20", "21"})
    net.push_back(std::string("addr add 198.18.0.") + host + "/24 dev pub0");
  InNamespace(
      [] {
        NftTable nft;
        ASSERT_TRUE(nft.ok());
        ASSERT_TRUE(nft.Add(DropUdpBetweenClients("198.18.0.")));
        World w("198.18.0.");
        ASSERT_TRUE(w.Start());
        // The driver may give direct UDP up before its try time: the tunnel follows.
        for (int t = 0; t < 20 && w.XType() != WJ_ADDR_TYPE_TUNNEL4; ++t) {
          ASSERT_NO_FATAL_FAILURE(w.Tick());
          WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_TUNNEL4; }, 200);
        }
        ASSERT_EQ(WJ_ADDR_TYPE_TUNNEL4, w.XType());
        EXPECT_EQ(16u, w.XThrough());
        ASSERT_TRUE(w.BothWays(1));
        ASSERT_LT(w.x.proc.Second(), 59u);

        ASSERT_TRUE(nft.Flush());
        ASSERT_TRUE(nft.Add("meta l4proto udp ip saddr 198.18.0.2 ip daddr 198.18.0.3 counter"));
        while (w.x.proc.Second() < 59) ASSERT_NO_FATAL_FAILURE(w.Tick());
        EXPECT_EQ(0, nft.Counted()) << "nothing straight to Y before the probe";
        EXPECT_EQ(WJ_ADDR_TYPE_TUNNEL4, w.XType());
        ASSERT_NO_FATAL_FAILURE(w.Tick());
        ASSERT_EQ(60u, w.x.proc.Second());
        ASSERT_TRUE(WaitFor([&] { return w.XType() == WJ_ADDR_TYPE_UDP4; }, 30000));
        EXPECT_GT(nft.Counted(), 0);
        EXPECT_NE(16u, w.XThrough());
        ASSERT_TRUE(w.BothWays(2));
      },
      net);
}
