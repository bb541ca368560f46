// Two session layers in server mode, each over its own connection manager, its
// UDP/IPv4 driver, socket thread, dispatch thread and the process timer, talk
// over loopback through the lossy forwarder of the simulators: every message
// arrives once, whole and in order within its priority.
#include <gtest/gtest.h>

#include "tests/wjkit/SessionUdp.h"
#include "sim/UdpLossySim.h"

using namespace sessiontest;

namespace {

class WjSessionUdp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(wjTimerInit(68), 1u); }
  static void TearDownTestSuite() { wjTimerClean(); }
};

void Transfer(const orvsim::UdpLinkFaults& faults, size_t count, size_t maxSize) {
  UdpSide a("127.0.15.2", "udp-a"), b("127.0.15.3", "udp-b");
  ASSERT_TRUE(a.ok && b.ok);
  orvsim::UdpLossySim link;
  ASSERT_TRUE(link.Start("127.0.15.1", ToSock(a.bound), ToSock(b.bound)));
  link.SetFaults(faults);
  WJ_ADDR_S viaA = FromText("127.0.15.1", link.PortA());
  int32_t slot = a.sock.Add(&viaA, 0, 0x10000);
  ASSERT_GE(slot, 0);
  a.node.With([&](RecNode& n) { return n.slots[0x10000] = static_cast<uint32_t>(slot); });
  ASSERT_TRUE(WaitFor(
      [&] {
        return a.node.With([](RecNode& n) { return n.connects; }) > 0 &&
               b.node.With([](RecNode& n) { return n.connects; }) > 0;
      },
      30));
  uint32_t bslot = b.node.With([](RecNode& n) { return n.slots.begin()->second; });

  std::mt19937 rng(faults.seed);
  auto r = [&]() { return static_cast<uint32_t>(rng()); };
  std::vector<Message> ab, ba;
  for (size_t k = 0; k < count; ++k) {
    ab.push_back(Message{r() % 4, r(), static_cast<uint16_t>(r()), 0, r(), Bytes(1 + r() % maxSize, r())});
    if (k % 4 == 0) ba.push_back(Message{r() % 4, r(), 1, 2, 3, Bytes(1 + r() % maxSize, r())});
  }
  size_t na = 0, nb = 0;
  bool done = WaitFor(
      [&] {
        while (na < ab.size() && SendMsg(a.sock, static_cast<uint32_t>(slot), ab[na]) > 0) ++na;
        while (nb < ba.size() && SendMsg(b.sock, bslot, ba[nb]) > 0) ++nb;
        return b.node.With([](RecNode& n) { return n.got.size(); }) >= ab.size() &&
               a.node.With([](RecNode& n) { return n.got.size(); }) >= ba.size();
      },
      120);
  EXPECT_TRUE(done) << b.node.With([](RecNode& n) { return n.got.size(); }) << "/" << ab.size();
  auto gotB = b.node.With([](RecNode& n) { return n.got; });
  auto gotA = a.node.With([](RecNode& n) { return n.got; });
  for (uint32_t p = 0; p < 4; ++p) {
    std::vector<Message> s, g;
    for (const auto& m : ab)
      if (m.priority == p) s.push_back(m);
    for (const auto& m : gotB)
      if (m.priority == p) g.push_back(m);
    ASSERT_EQ(g.size(), s.size()) << "priority " << p;
    for (size_t k = 0; k < s.size(); ++k) EXPECT_TRUE(s[k] == g[k]) << "priority " << p << " message " << k;
  }
  EXPECT_EQ(gotA.size(), ba.size());
  // The node's tick rides on the layer's 50 ms timer; a fast transfer may end before the first.
  EXPECT_TRUE(WaitFor([&] { return a.node.m_ticks.load() > 0; }, 10)) << "the node's tick rides on the layer's timer";
  if (faults.lossPerMille) {
    EXPECT_GT(link.Lost(), 0u);
  }
  a.sock.Clean();
  b.sock.Clean();
  auto status = a.node.With([](RecNode& n) { return n.threadStatus; });
  // The dispatch thread and the manager's socket thread each report their start and end.
  EXPECT_EQ(std::count(status.begin(), status.end(), 1u), 2);
  EXPECT_EQ(std::count(status.begin(), status.end(), 0u), 2);
}

TEST_F(WjSessionUdp, CleanLoopback) { Transfer(orvsim::UdpLinkFaults{0, 0, 0, 0, 1}, 80, 6000); }

TEST_F(WjSessionUdp, LossDelayJitterAndDuplicates) {
  Transfer(orvsim::UdpLinkFaults{20, 10, 10, 10, 7}, 60, 4000);
}

}  // namespace
