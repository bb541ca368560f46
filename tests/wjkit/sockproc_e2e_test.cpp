// Two connection managers on loopback, each with its real drivers and socket
// thread, exchange session packets both ways: over UDP/IPv4 between 127.0.0.2 and
// 127.0.0.3, over UDP/IPv6 on ::1, and with every descriptor above 1023.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "SockFakes.h"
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

}  // namespace
