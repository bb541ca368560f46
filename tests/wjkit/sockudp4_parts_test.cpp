// The server-mode parts of the UDP/IPv4 driver on their own: the external proxy
// table (room made by the least recently active, slots that a deleted proxy leaves
// marked, the choice that never names the client) and the loop budget (a share per
// source within the budget of a second).
#include <gtest/gtest.h>

#include <vector>

#include "tests/wjkit/Udp4Fakes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Budget.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4ExtPxy.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"

using namespace udp4test;

namespace {

// Drives the proxy table and the loop budget directly, with no driver around them. The stub sender
// reports every datagram as fully sent and only counts it, so the table tests need no network. The
// fixture builds sender, socket and table in declaration order, each from the one before, and
// sizes the table for four entries before a test body runs. The table tests then pass proxy
// indices and client slots through it, while the budget test needs no fixture.
class NoOut : public IWJUdp4Out {
 public:
  int32_t SockSend(const uint8_t*, uint32_t length, const tagWJ_ADDR_IPv4_S&, uint32_t) override {
    ++sent;
    return static_cast<int32_t>(length);
  }
  uint32_t sent = 0;
};

class Udp4ExtPxy : public ::testing::Test {
 protected:
  void SetUp() override { table.Init(4); }
  static tagWJ_ADDR_IPv4_S Proxy(int i) { return A4("198.18.0.1", static_cast<uint16_t>(7000 + i)); }
  NoOut out;
  CWJUdp4Sock sock{out};
  CWJUdp4ExtPxy table{sock};
};

TEST_F(Udp4ExtPxy, TheLeastRecentlyActiveMakesRoom) {
  uint32_t idx[4];
  for (int i = 0; i < 4; ++i) idx[i] = table.Add(Proxy(i));
  ASSERT_EQ(table.Count(), 4u);
  // Without this refresh entry 0 would be the oldest and be replaced; with it, entry 1 is.
  table.Update(idx[0]);  // now the most recently active
  // A failed Add is told by kPxyNone, a failed Find by kIdx, so the two results need different
  // checks.
  ASSERT_NE(table.Add(Proxy(4)), uint32_t(CWJUdp4ExtPxy::kPxyNone));
  EXPECT_EQ(table.Count(), 4u) << "a full table stays full";
  EXPECT_NE(table.Find(Proxy(0)), uint32_t(CWJUdp4ExtPxy::kIdx)) << "refreshed: kept";
  EXPECT_EQ(table.Find(Proxy(1)), uint32_t(CWJUdp4ExtPxy::kIdx)) << "the least recently active went";
  EXPECT_NE(table.Find(Proxy(4)), uint32_t(CWJUdp4ExtPxy::kIdx));
}

TEST_F(Udp4ExtPxy, ADeletedProxyMarksTheSlotsThatNamedIt) {
  // The addresses differ because DeleteIP matches on the address alone.
  const tagWJ_ADDR_IPv4_S a = A4("198.18.0.1", 7000), b = A4("198.18.0.2", 7000), c = A4("198.18.0.3", 7000);
  for (const tagWJ_ADDR_IPv4_S& p : {a, b, c}) table.Add(p);
  CWJUdp4ExtPxy::PXY_REF_S slots[2][3] = {};
  // Three proxies for three slots, and neither client is one of them, so both clients must hold b.
  table.Select(A4("198.18.9.1", 1).ip, slots[0]);
  table.Select(A4("198.18.9.2", 1).ip, slots[1]);
  for (auto& s : slots)
    for (auto& r : s) ASSERT_LT(r.index, table.Capacity());
  table.DeleteIP(b.ip);
  EXPECT_EQ(table.Find(b), uint32_t(CWJUdp4ExtPxy::kIdx));
  for (auto& s : slots) {
    uint32_t removed = 0;
    for (auto& r : s) {
      // The marker is no index: only the slots still holding one may be resolved to an address.
      if (r.index == CWJUdp4ExtPxy::kPxyRemoved)
        ++removed;
      else
        ASSERT_NE(table.AddrOf(r.index), nullptr);
    }
    EXPECT_EQ(removed, 1u) << "each client loses just the proxy that went";
  }
  // Released slots leave no reference behind: the table going later touches them not.
  for (auto& s : slots) table.Release(s);
  table.Clean();
  EXPECT_EQ(table.Count(), 0u);
  // Release must reset the marked slots as well as the live ones.
  for (auto& s : slots)
    for (auto& r : s) EXPECT_EQ(r.index, uint32_t(CWJUdp4ExtPxy::kPxyNone));
}

TEST_F(Udp4ExtPxy, AClientIsNeverItsOwnProxy) {
  const tagWJ_ADDR_IPv4_S self = A4("198.18.0.1", 7000);
  for (int i = 1; i <= 3; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.0.%d", i);
    table.Add(A4(ip, 7000));
  }
  // Repeated because the starting point of a choice may differ from call to call.
  for (int round = 0; round < 8; ++round) {
    CWJUdp4ExtPxy::PXY_REF_S slot[3] = {};
    table.Select(self.ip, slot);
    uint32_t named = 0;
    for (auto& r : slot) {
      const tagWJ_ADDR_IPv4_S* a = table.AddrOf(r.index);
      // Three proxies less the client itself leave one slot unfilled, which resolves to null.
      if (!a) continue;
      ++named;
      EXPECT_NE(a->ip, self.ip);
    }
    EXPECT_EQ(named, 2u) << "the two others";
    table.Release(slot);
  }
}

TEST(Udp4LoopBudget, ASharePerSourceWithinTheBudgetOfASecond) {
  // The expected budget is a tenth of the size but not below 128, and the share an eighth of the
  // budget.
  struct Case {
    uint32_t size, budget, share;
  } cases[] = {{16, 128, 16}, {1280, 128, 16}, {12800, 1280, 160}};
  for (const Case& c : cases) {
    CWJUdp4LoopBudget b;
    ASSERT_TRUE(b.Init(c.size));
    EXPECT_EQ(b.Budget(), c.budget) << c.size;
    EXPECT_EQ(b.Share(), c.share) << c.size;
    const uint32_t flooder = A4("198.18.6.6", 0).ip;
    uint32_t took = 0;
    while (b.Spend(flooder)) ++took;
    EXPECT_EQ(took, c.share) << "one source: its share";
    EXPECT_FALSE(b.Left(flooder));
    // For size 1280 the flooder took 16, so of 512 fresh sources 112 must get through: 16 + 112 =
    // 128.
    uint32_t others = 0;
    for (uint32_t i = 0; i < 4 * c.budget; ++i)
      if (b.Spend(htonl(0xC6130000u + i))) ++others;  // 198.19.x.y, one source each
    EXPECT_EQ(took + others, c.budget) << "all sources: the budget";
    b.Reset();
    EXPECT_TRUE(b.Spend(flooder)) << "a new second";
  }
}

}  // namespace
