// Server mode of the UDP/IPv4 driver: loop requests against the client, subnet
// and port tables, the external proxies handed out and the checks on who may
// become one, the loop budget, the full-cone test, expiry and deletion.
// Datagrams are injected and taken; the tick is the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "tests/wjkit/Udp4Fakes.h"
#include "tests/support/HostilePeer.h"

using namespace udp4test;

namespace {

const tagWJ_ADDR_IPv4_S kV = A4("198.18.0.1", 9000);

Bytes LoopReq(const tagWJ_ADDR_IPv4_S& local, const WJ_UDP4_NAT_S* nat = nullptr, uint16_t slotFlags = 0) {
  tagWJ_ADDR_IPv4_S slots[3] = {};
  slots[0].second = slotFlags;
  Bytes b(WJ_UDP4_LOOP_SIZE);
  wjUdp4LoopRequestPut(b.data(), local, slots, nat);
  return b;
}

WJ_UDP4_NAT_S Nat(uint32_t type, uint32_t keep, const tagWJ_ADDR_IPv4_S& same, uint32_t route = 0) {
  return WJ_UDP4_NAT_S{type, keep, route, same.ip, 0, 0};
}

class Udp4Server : public ::testing::Test {
 protected:
  void SetUp() override { v.Server(kV); }
  // One loop request; its reply.
  WJ_UDP4_LOOP_REPLY_S Ask(const tagWJ_ADDR_IPv4_S& from, const Bytes& req) {
    v.out.clear();
    v.In(from, req);
    std::vector<Drv::Out> r = v.Take(0x82);
    WJ_UDP4_LOOP_REPLY_S rep{};
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return rep;
    EXPECT_TRUE(Eq(r[0].to, from));
    EXPECT_EQ(r[0].bytes.size(), 56u);
    EXPECT_TRUE(wjUdp4LoopReplyGet(r[0].bytes.data(), static_cast<uint32_t>(r[0].bytes.size()), &rep));
    return rep;
  }
  // A client without NAT: its local address is the one the server sees.
  void Public(const tagWJ_ADDR_IPv4_S& a) { Ask(a, LoopReq(a)); }
  Drv v;
};

TEST_F(Udp4Server, LoopRequestGoldenAndBudget) {
  const tagWJ_ADDR_IPv4_S c = A4("198.18.1.1", 0x1234);
  v.In(c, Ctrl(0x81, 44));
  ASSERT_EQ(v.out.size(), 1u);
  EXPECT_EQ(v.out[0].bytes, (Bytes{0, 0x82, 0, 0, 198, 18, 1, 1, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
      << "the short form: the public address alone";
  EXPECT_EQ(v.ClientCount(), 0u) << "a short request makes no entry";
  v.Tick();
  v.out.clear();
  auto source = [](int i) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.%d.%d", 10 + i / 200, 1 + i % 200);
    return A4(ip, 2000);
  };
  for (int i = 0; i < 130; ++i) v.In(source(i), LoopReq(A4("10.0.0.2", 1)));
  EXPECT_EQ(v.Take(0x82).size(), 128u) << "the budget of one second, over all sources";
  v.Tick();
  // One source gets its share of the budget, whatever it sends.
  for (int i = 0; i < 130; ++i) v.In(A4("198.18.1.2", static_cast<uint16_t>(2000 + i)), LoopReq(A4("10.0.0.2", 1)));
  EXPECT_EQ(v.Take(0x82).size(), size_t(v.LoopShare())) << "the share of one source";
  EXPECT_EQ(v.LoopShare(), 16u);
  v.Tick();
  v.In(A4("198.18.1.2", 3000), LoopReq(A4("10.0.0.2", 1)));
  EXPECT_EQ(v.Take(0x82).size(), 1u) << "a new second, a new budget";
}

// A 14-byte DataTunnel whose header names another address than its source gets a
// 56-byte LoopReply: those answers count in the loop budget with the LoopRequests'.
TEST_F(Udp4Server, DataTunnelAnswersCountInTheLoopBudget) {
  WJ_ADDR_S server = hostile::Ip4("198.18.0.1", 9000);
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& bytes) {
    v.In(tagWJ_ADDR_IPv4_S{from.address[3], from.port, 0}, bytes);
  });
  const size_t n = 4 * v.LoopBudget();
  auto tunnel = [](size_t) { return hostile::DataTunnel(hostile::Ip4("198.18.8.8", 1), Bytes{0, 5}); };
  v.Tick();
  v.out.clear();
  h.Flood(n, [](size_t i) { return hostile::Ip4("198.18.9.9", uint16_t(1000 + i)); }, server, tunnel);
  EXPECT_EQ(size_t(v.LoopShare()), v.Take(0x82).size()) << "one source: its share, whatever the flood";
  v.In(A4("198.18.9.9", 3000), LoopReq(A4("10.0.0.2", 1)));
  EXPECT_TRUE(v.Take(0x82).empty()) << "its share is spent for its LoopRequests too";
  // Many sources: the budget of one second in all.
  h.Flood(n, [](size_t i) { return hostile::Loop4(9, i >> 8, i, 1); }, server, tunnel);
  EXPECT_EQ(size_t(v.LoopBudget() - v.LoopShare()), v.Take(0x82).size()) << "the budget of one second in all";
  v.In(A4("198.18.1.2", 3000), LoopReq(A4("10.0.0.2", 1)));
  EXPECT_TRUE(v.Take(0x82).empty()) << "the budget is spent for LoopRequests too";
  v.Tick();
  v.In(A4("198.18.1.2", 3000), LoopReq(A4("10.0.0.2", 1)));
  EXPECT_EQ(v.Take(0x82).size(), 1u) << "a new second, a new budget";
}

// A blind host forges LoopRequests in a victim's name, from port after port, each
// naming a local address of one subnet (a port entry each), then from one more port
// with a NAT report that flips: every notice of a change would go to every port entry.
// Notices go only to ports that answered the server from there (their session data
// refreshed them), and every datagram counts in the source's share: the victim gets
// no more than one datagram per forged request.
TEST_F(Udp4Server, ForgedLoopRequestsDrawAtMostOneDatagramEachToTheVictim) {
  // Another client, which the full-cone tests of the cone reports ask to forward.
  Ask(A4("198.18.5.5", 6000), LoopReq(A4("10.5.0.2", 6000)));
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& bytes) {
    v.In(tagWJ_ADDR_IPv4_S{from.address[3], from.port, 0}, bytes);
  });
  const WJ_ADDR_S server = hostile::Ip4("198.18.0.1", 9000);
  const uint32_t victim = A4("198.18.7.7", 0).ip;
  size_t forged = 0, toVictim = 0, bytesToVictim = 0;
  auto count = [&] {
    for (const Drv::Out& o : v.out)
      if (o.to.ip == victim) {
        ++toVictim;
        bytesToVictim += o.bytes.size();
      }
    v.out.clear();
  };
  // 1280 ports, a share's worth a second, as a patient attacker would.
  for (uint16_t port = 1000; port < 2280;) {
    for (uint32_t k = 0; k < v.LoopShare() && port < 2280; ++k, ++port, ++forged)
      h.Send(hostile::Ip4("198.18.7.7", port), server, LoopReq(A4("10.1.0.2", port)));
    count();
    v.Tick();
  }
  const size_t flipsBefore = toVictim;
  for (int i = 0; i < 20; ++i, ++forged) {
    WJ_UDP4_NAT_S nat = Nat(i % 2 ? 3 : 2, 20 + i, A4("198.18.7.7", 0), 0);
    h.Send(hostile::Ip4("198.18.7.7", 3000), server, LoopReq(A4("10.1.0.3", 3000), &nat));
    count();
    v.Tick();
  }
  std::printf("[ figure ] %zu forged requests drew %zu datagrams (%zu bytes) to the victim; the 20 flips drew %zu\n",
              forged, toVictim, bytesToVictim, toVictim - flipsBefore);
  EXPECT_LE(toVictim, forged);
  EXPECT_LE(toVictim - flipsBefore, 20u);
}

// One host sends four times the budget a second: it gets its share, and another client
// asking meanwhile gets every answer, so it learns its public address.
TEST_F(Udp4Server, AFloodFromOneHostLeavesOtherClientsTheirAnswers) {
  hostile::HostilePeer h([&](const WJ_ADDR_S& from, const WJ_ADDR_S&, const Bytes& bytes) {
    v.In(tagWJ_ADDR_IPv4_S{from.address[3], from.port, 0}, bytes);
  });
  const WJ_ADDR_S server = hostile::Ip4("198.18.0.1", 9000);
  const tagWJ_ADDR_IPv4_S real = A4("198.18.3.3", 4000);
  size_t asked = 0, answered = 0;
  for (int second = 0; second < 10; ++second) {
    v.out.clear();
    h.Flood(4 * v.LoopBudget(), [](size_t i) { return hostile::Ip4("198.18.6.6", uint16_t(1000 + i % 2000)); },
            server, [](size_t i) { return LoopReq(A4("10.6.0.2", uint16_t(1000 + i % 2000))); });
    size_t toFlooder = v.Take(0x82).size();
    EXPECT_LE(toFlooder, size_t(v.LoopShare()));
    v.In(real, LoopReq(A4("10.3.0.2", 4000)));
    ++asked;
    for (const Drv::Out& o : v.Take(0x82))
      if (Eq(o.to, real)) ++answered;
    v.Tick();
  }
  std::printf("[ figure ] under a flood of 4x the budget from one host the real client got %zu of %zu answers\n",
              answered, asked);
  EXPECT_EQ(asked, answered);
}

// A cone report asks three other clients to forward a full-cone test to the reporter:
// those three datagrams come out of the reporter's share, so a flood of reports from
// one source makes no more datagrams in all than its share.
TEST_F(Udp4Server, FullConeTestsComeOutOfTheTestedClientsShare) {
  for (int i = 0; i < 4; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.2.%d", i + 1);
    Ask(A4(ip, 5000), LoopReq(A4("10.2.0.2", 5000)));
  }
  const tagWJ_ADDR_IPv4_S t = A4("198.18.1.1", 4000);
  v.Tick();
  v.out.clear();
  WJ_UDP4_NAT_S cone = Nat(2, 30, t);
  for (uint32_t i = 0; i < 4 * v.LoopBudget(); ++i) v.In(t, LoopReq(A4("10.1.0.2", 4000), &cone));
  size_t forwards = v.Take(0x8B).size(), replies = v.Take(0x82).size();
  std::printf("[ figure ] %u cone reports from one source made %zu forwards and %zu replies\n", 4 * v.LoopBudget(),
              forwards, replies);
  EXPECT_GT(forwards, 0u) << "the test is still asked for";
  EXPECT_LE(forwards + replies, size_t(v.LoopShare()));
}

TEST_F(Udp4Server, PublicClientsBecomeProxiesAndSubnetsKeepTheirNat) {
  const tagWJ_ADDR_IPv4_S p = A4("198.18.0.11", 7000);
  WJ_UDP4_LOOP_REPLY_S r = Ask(p, LoopReq(p));
  EXPECT_TRUE(v.IsProxy(p));
  EXPECT_EQ(r.nat.natType, 1u) << "no NAT: its own address is the one seen";
  EXPECT_EQ(r.pxy[0].ip, 0u) << "never itself";

  const tagWJ_ADDR_IPv4_S n1 = A4("198.18.1.1", 4000), l1 = A4("10.1.0.2", 4000);
  r = Ask(n1, LoopReq(l1));
  EXPECT_TRUE(Eq(r.pub, n1));
  EXPECT_TRUE(Eq(r.pxy[0], p));
  EXPECT_EQ(r.nat.natType, 0u) << "nothing known of its subnet yet";
  EXPECT_FALSE(v.IsProxy(n1));

  WJ_UDP4_NAT_S cone = Nat(2, 40, n1);
  r = Ask(n1, LoopReq(l1, &cone));
  EXPECT_EQ(r.flags, 1) << "the reply confirms the report";
  EXPECT_EQ(r.nat.natType, 2u);
  EXPECT_EQ(r.nat.natKeep, 40u);
  EXPECT_FALSE(v.IsProxy(n1)) << "a cone NAT that is not full cone lets nobody in";

  // Another node of the same subnet behind the same NAT learns it at once.
  r = Ask(A4("198.18.1.1", 4001), LoopReq(A4("10.1.0.3", 4001)));
  EXPECT_EQ(r.nat.natType, 2u);
  EXPECT_EQ(r.nat.natKeep, 40u);
  // Another subnet behind the same address does not.
  r = Ask(A4("198.18.1.1", 4002), LoopReq(A4("10.9.0.3", 4002)));
  EXPECT_EQ(r.nat.natType, 0u);
}

TEST_F(Udp4Server, OnlyWhatTheServerSawMakesAProxy) {
  struct Case {
    const char* what;
    tagWJ_ADDR_IPv4_S from, local;
    WJ_UDP4_NAT_S nat;
    bool proxy;
  } cases[] = {
      {"reports no NAT from behind one", A4("198.18.1.1", 4000), A4("10.1.0.2", 4000),
       Nat(1, 30, A4("198.18.1.1", 0)), false},
      {"no NAT, but another port than its own", A4("198.18.1.2", 4000), A4("198.18.1.2", 4444),
       Nat(1, 30, A4("198.18.1.2", 0)), false},
      {"full cone on another address than the one seen", A4("198.18.1.3", 4000), A4("10.1.0.2", 4000),
       Nat(0x102, 30, A4("198.18.99.9", 0)), false},
      {"full cone on the address seen", A4("198.18.1.4", 4000), A4("10.1.0.2", 4000),
       Nat(0x102, 30, A4("198.18.1.4", 0)), true},
      {"no NAT, its own address", A4("198.18.1.5", 4000), A4("198.18.1.5", 4000), Nat(1, 30, A4("198.18.1.5", 0)),
       true},
  };
  for (const Case& c : cases) {
    Ask(c.from, LoopReq(c.local, &c.nat));
    EXPECT_EQ(v.IsProxy(c.from), c.proxy) << c.what;
  }
}

TEST_F(Udp4Server, ThreeProxiesSpreadOverTheSortedList) {
  // Created out of order; the list they are chosen from is sorted by address.
  const int order[] = {15, 11, 19, 13, 17, 12, 18, 14, 16};
  std::vector<tagWJ_ADDR_IPv4_S> sorted;
  for (int o : order) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.0.%d", o);
    Public(A4(ip, 7000));
  }
  for (int o = 11; o <= 19; ++o) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.0.%d", o);
    sorted.push_back(A4(ip, 7000));
  }
  ASSERT_EQ(v.ProxyCount(), 9u);
  std::set<int> offsets;
  for (int i = 0; i < 12; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.3.%d", i + 1);
    WJ_UDP4_LOOP_REPLY_S r = Ask(A4(ip, 4000), LoopReq(A4("10.3.0.2", 4000)));
    auto pos = [&](const tagWJ_ADDR_IPv4_S& a) {
      for (size_t k = 0; k < sorted.size(); ++k)
        if (Eq(sorted[k], a)) return static_cast<int>(k);
      return -1;
    };
    int p0 = pos(r.pxy[0]);
    ASSERT_GE(p0, 0);
    ASSERT_LT(p0, 3);
    EXPECT_EQ(pos(r.pxy[1]), p0 + 3) << "step 3";
    EXPECT_EQ(pos(r.pxy[2]), p0 + 6);
    offsets.insert(p0);
  }
  EXPECT_GT(offsets.size(), 1u) << "the offset is drawn, not fixed";

  // A proxy asking for proxies never gets itself: the next one takes its place.
  for (int i = 0; i < 6; ++i) {
    WJ_UDP4_LOOP_REPLY_S r = Ask(sorted[0], LoopReq(sorted[0], nullptr, 1));  // slot 0 did not answer: reselect
    for (const tagWJ_ADDR_IPv4_S& x : r.pxy) EXPECT_NE(x.ip, sorted[0].ip);
  }
}

TEST_F(Udp4Server, FullConeTestAsksThreeOtherClients) {
  std::vector<tagWJ_ADDR_IPv4_S> others = {A4("198.18.2.1", 5001), A4("198.18.2.2", 5002), A4("198.18.2.3", 5003),
                                           A4("198.18.2.4", 5004)};
  for (const tagWJ_ADDR_IPv4_S& o : others) Ask(o, LoopReq(A4("10.2.0.2", o.port)));
  const tagWJ_ADDR_IPv4_S t = A4("198.18.1.1", 4000);
  Ask(t, LoopReq(A4("10.1.0.2", 4000)));  // known at its port before it reports
  v.out.clear();
  WJ_UDP4_NAT_S cone = Nat(2, 30, t);
  v.In(t, LoopReq(A4("10.1.0.2", 4000), &cone));
  std::vector<Drv::Out> fwd = v.Take(0x8B);
  ASSERT_EQ(fwd.size(), 3u);
  for (size_t i = 0; i < fwd.size(); ++i) {
    EXPECT_TRUE(Eq(fwd[i].to, others[i])) << "the other clients in list order, at their last port, never itself";
    EXPECT_EQ(fwd[i].bytes, (Bytes{0, 0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 198, 18, 1, 1, 0x0F, 0xA0, 0, 0}));
  }
  WJ_UDP4_NAT_S full = Nat(0x102, 30, t);
  v.In(t, LoopReq(A4("10.1.0.2", 4000), &full));
  EXPECT_TRUE(v.Take(0x8B).empty()) << "a full cone is not tested again";
}

TEST_F(Udp4Server, ChangedNatReachesTheOtherPortsOfTheSubnet) {
  const tagWJ_ADDR_IPv4_S a = A4("198.18.1.1", 4000), b = A4("198.18.1.1", 4001), c = A4("198.18.1.1", 4002);
  const tagWJ_ADDR_IPv4_S d = A4("198.18.1.1", 4003);
  Ask(a, LoopReq(A4("10.1.0.2", 4000)));
  Ask(b, LoopReq(A4("10.1.0.3", 4001)));
  Ask(c, LoopReq(A4("10.7.0.3", 4002)));  // another subnet
  Ask(d, LoopReq(A4("10.1.0.4", 4003)));  // the same subnet, but it never answered from there
  // b's session data reaches the server: b answers from there.
  v.proc.dataResult = 1;
  v.In(b, Bytes{0, 0x10, 0, 0, 0, 0});
  v.out.clear();
  WJ_UDP4_NAT_S sym = Nat(3, 25, a, 2);
  sym.portStart = 4100;
  sym.portRange = 10;
  v.In(a, LoopReq(A4("10.1.0.2", 4000), &sym));
  std::vector<Drv::Out> r = v.Take(0x82);
  ASSERT_EQ(r.size(), 2u) << "the reporter's reply and one for its neighbour that answered";
  EXPECT_TRUE(Eq(r[1].to, b));
  EXPECT_EQ(r[1].bytes[2], 0) << "unsolicited";
  EXPECT_EQ(Bytes(r[1].bytes.begin() + 44, r[1].bytes.end()),
            (Bytes{0, 3, 25, 2, 198, 18, 1, 1, 0, 10, 0x10, 0x04}));
  v.In(a, LoopReq(A4("10.1.0.2", 4000), &sym));
  EXPECT_EQ(v.Take(0x82).size(), 1u) << "no change, no notice";
}

TEST_F(Udp4Server, IdleClientsExpireAndDataKeepsThemAlive) {
  const tagWJ_ADDR_IPv4_S p = A4("198.18.0.11", 7000), n = A4("198.18.1.1", 4000);
  Public(p);
  Ask(n, LoopReq(A4("10.1.0.2", 4000)));
  ASSERT_EQ(v.ClientCount(), 2u);
  v.proc.dataResult = 1;  // the manager's refresh interval has passed
  v.Tick(100);
  v.In(n, Bytes{0, 0x10, 0, 0, 0, 0});  // session data from n
  v.Tick(20);
  EXPECT_EQ(v.ClientCount(), 2u);
  v.Tick(1);
  EXPECT_EQ(v.ClientCount(), 1u) << "121 s without a word";
  EXPECT_FALSE(v.HasClient(p));
  EXPECT_FALSE(v.IsProxy(p)) << "its proxy entry goes with it";
  EXPECT_TRUE(v.HasClient(n)) << "refreshed by its data";
  v.Tick(101);
  EXPECT_EQ(v.ClientCount(), 0u);
}

TEST_F(Udp4Server, DeletedPeerLosesItsPortAndProxy) {
  const tagWJ_ADDR_IPv4_S p = A4("198.18.0.11", 7000);
  Public(p);
  ASSERT_TRUE(v.IsProxy(p) && v.HasPort(p));
  WJ_ADDR_S peer = W(p);
  v.Delete(&peer);
  ASSERT_FALSE(v.proc.posts.empty());
  socktest::FakeProc::Post post = v.proc.posts.back();
  EXPECT_EQ(post.command, 1u);
  v.MessageProc(post.command, post.p1, post.p2);
  EXPECT_FALSE(v.HasPort(p));
  EXPECT_FALSE(v.IsProxy(p));
  EXPECT_TRUE(v.HasClient(p)) << "the client entry stays until it expires";
}

TEST_F(Udp4Server, FullProxyTableReplacesTheLeastRecent) {
  std::vector<tagWJ_ADDR_IPv4_S> pubs;
  for (int i = 0; i < 32; ++i) {
    char ip[32];
    snprintf(ip, sizeof ip, "198.18.0.%d", 100 + i);
    pubs.push_back(A4(ip, 7000));
    Public(pubs.back());
  }
  ASSERT_EQ(v.ProxyCount(), 32u);
  const tagWJ_ADDR_IPv4_S n = A4("198.18.1.1", 4000);
  WJ_UDP4_LOOP_REPLY_S r = Ask(n, LoopReq(A4("10.1.0.2", 4000)));
  // Every proxy but the ones n was given is refreshed; then one more arrives.
  for (const tagWJ_ADDR_IPv4_S& p : pubs)
    if (!Eq(p, r.pxy[0])) Public(p);
  Public(A4("198.18.0.200", 7000));
  EXPECT_EQ(v.ProxyCount(), 32u);
  EXPECT_FALSE(v.IsProxy(r.pxy[0])) << "the least recently active made room";
  EXPECT_TRUE(v.IsProxy(A4("198.18.0.200", 7000)));
  WJ_UDP4_LOOP_REPLY_S again = Ask(n, LoopReq(A4("10.1.0.2", 4000)));
  for (const tagWJ_ADDR_IPv4_S& x : again.pxy) {
    EXPECT_NE(x.ip, 0u) << "new proxies chosen at once";
    EXPECT_FALSE(Eq(x, r.pxy[0]));
  }
}

}  // namespace
