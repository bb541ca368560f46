// Our session layer against a peer that follows the session protocol to the
// letter (support/LiteralSessionPeer.h): it opens either way and carries
// messages both ways over lossy pipes, and when the peer restarts its
// handshake between the same stamps and sends its queued fragments again from
// sequence 0, ours follows the new count and hands every message over once.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/support/LiteralSessionPeer.h"
#include "tests/support/MessageOrder.h"
#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

std::vector<Message> Plan(uint32_t seed, size_t count, size_t maxSize) {
  std::mt19937 r(seed);
  std::vector<Message> out;
  for (size_t k = 0; k < count; ++k) {
    Message m{};
    m.priority = r() % 4;
    m.objectId = r();
    m.code = static_cast<uint16_t>(r());
    m.param = static_cast<uint16_t>(r());
    m.extra = r();
    m.data = Bytes(1 + r() % maxSize, r());
    out.push_back(m);
  }
  return out;
}

std::vector<Message> OfPriority(const std::vector<Message>& all, uint32_t p) {
  std::vector<Message> out;
  for (const auto& m : all)
    if (m.priority == p) out.push_back(m);
  return out;
}

void ExpectSame(const std::vector<Message>& sent, const std::vector<Message>& got) {
  ASSERT_EQ(got.size(), sent.size());
  for (uint32_t p = 0; p < 4; ++p) {
    auto s = OfPriority(sent, p), g = OfPriority(got, p);
    ASSERT_EQ(s.size(), g.size()) << "priority " << p;
    for (size_t k = 0; k < s.size(); ++k) EXPECT_TRUE(s[k] == g[k]) << "priority " << p << " message " << k;
  }
}

// The literal peer's owner, when its layer's own steps hold its data (a
// transmission step can lose a priority's request for good, see
// support/LiteralSessionPeer.h), asks again with an empty Send on every
// priority, as its next message would.
void Nudge(LiteralSessionPeer& lit) {
  if (!lit.Held()) return;
  for (uint32_t p = 0; p < 4; ++p) lit.Send(Message{p, 0, 0, 0, 0, {}});
}

uint32_t Be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

}  // namespace

// The double against the edge cases the written steps give for a session
// layer, between two of it: it is only as good a stand-in as it is literal.
struct LiteralPair {
  explicit LiteralPair(const LiteralConfig& cfgA = LiteralConfig(), const LiteralConfig& cfgB = LiteralConfig())
      : pipe(3), a(pipe, 2, "a", 21, cfgA), b(pipe, 3, "b", 22, cfgB) {}
  bool Connect() {
    b.Accept();
    a.Open(b.Self());
    return pipe.RunUntil([&] { return a.connects > 0 && b.connects > 0; }, 500);
  }
  // Data fragments a sent from packet `from` on, and their flags.
  std::vector<uint8_t> DataFlags(size_t from) const {
    std::vector<uint8_t> f;
    for (size_t k = from; k < a.sent.size(); ++k)
      if (a.sent[k][1] == LiteralSessionPeer::kData) f.push_back(a.sent[k][2]);
    return f;
  }
  Pipe pipe;
  LiteralSessionPeer a, b;
};

TEST(WjSessionLiteralPeer, InitQueryRetriesThenTheDrop) {
  struct Case {
    bool side;
    size_t queries;  // by init tick `ticks`
    uint32_t ticks;
  } cases[] = {{false, 37, 360}, {true, 11, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side ? "short time-out" : "long time-out");
    Pipe pipe(1);
    LiteralConfig cfg;
    cfg.side = c.side;
    LiteralSessionPeer lit(pipe, 2, "lit", 1, cfg);
    lit.Open(Addr(9, 7000));  // nobody there
    pipe.Step();              // init start: the first query
    pipe.RunUntil([] { return false; }, 5 * c.ticks - 1);
    EXPECT_EQ(CountType(lit.sent, LiteralSessionPeer::kQuery), c.queries);
    EXPECT_EQ(lit.dropped, 0u);
    pipe.RunUntil([] { return false; }, 5);
    EXPECT_EQ(lit.dropped, 1u) << "dropped at init tick " << c.ticks + 1;
    EXPECT_EQ(lit.State(), 0u);
    EXPECT_EQ(CountType(lit.sent, LiteralSessionPeer::kQuery), c.queries);
  }
}

// Right after establishment the credit is the minimum window: that many
// fragments go out before the first acknowledgement, asking for one on the
// first of the credit, at every credit that is a multiple of 3 and on the
// last queued.
TEST(WjSessionLiteralPeer, FirstCreditIsTheMinimumWindow) {
  struct Case {
    uint16_t minWindow;
    std::vector<uint8_t> flags;
  } cases[] = {{1, {1}}, {4, {1, 0, 0, 1}}, {8, {1, 1, 0, 0, 1, 0, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE("minimum window " + std::to_string(c.minWindow));
    LiteralConfig cfg;
    cfg.minWindow = c.minWindow;
    LiteralPair lp(cfg);
    ASSERT_TRUE(lp.Connect());
    lp.pipe.SetFaults(Faults{1000, 0, 1, 1});  // no acknowledgement comes back
    const size_t mark = lp.a.sent.size();
    ASSERT_EQ(lp.a.Send(Message{2, 1, 1, 0, 0, Bytes(12 * 1280, 1)}), 12 * 1280);
    lp.pipe.RunUntil([] { return false; }, 20);  // less than a probe (10 ticks)
    std::vector<uint8_t> ask;
    for (uint8_t f : lp.DataFlags(mark)) ask.push_back(f & LiteralSessionPeer::kAckReq);
    EXPECT_EQ(ask, c.flags);
  }
}

// A message needing more fragments than the free send slots is refused whole.
TEST(WjSessionLiteralPeer, MessageBeyondTheFreeSlotsIsRefusedWhole) {
  LiteralConfig cfg;
  cfg.sendQueue[1] = 4;
  LiteralPair lp(cfg);
  ASSERT_TRUE(lp.Connect());
  EXPECT_EQ(lp.a.Send(Message{1, 1, 1, 0, 0, Bytes(4 * 1280 + 1, 1)}), 0);
  EXPECT_EQ(lp.a.Queued(), 0u);
  EXPECT_EQ(lp.a.Send(Message{1, 2, 2, 0, 0, Bytes(3 * 1280 + 1, 2)}), 3 * 1280 + 1);
  EXPECT_EQ(lp.a.Send(Message{1, 3, 3, 0, 0, Bytes(1, 3)}), 0) << "the queue is full";
  EXPECT_EQ(lp.a.Queued(), 4u);
  ASSERT_TRUE(lp.pipe.RunUntil([&] { return lp.b.got.size() == 1; }, 500));
  EXPECT_TRUE(lp.b.got[0] == (Message{1, 2, 2, 0, 0, Bytes(3 * 1280 + 1, 2)}));
}

// A fragment one position ahead of the in-order count is answered at once
// with a loss report naming the missing one; the fragment that fills the
// hole is acknowledged.
TEST(WjSessionLiteralPeer, HoleIsReportedAtOnceAndItsFillAcknowledged) {
  LiteralPair lp;
  ASSERT_TRUE(lp.Connect());
  auto frag = [&](uint32_t seq, uint8_t flags) {
    std::vector<uint8_t> d(24 + 10, 0);
    d[1] = LiteralSessionPeer::kData;
    d[2] = flags;
    d[3] = 0;
    for (int k = 0; k < 4; ++k) {
      d[4 + static_cast<size_t>(k)] = static_cast<uint8_t>(lp.b.LocalStamp() >> (24 - 8 * k));
      d[8 + static_cast<size_t>(k)] = static_cast<uint8_t>(seq >> (24 - 8 * k));
    }
    return d;
  };
  size_t mark = lp.b.sent.size();
  lp.pipe.Hand(lp.a.Self(), lp.b.Self(), frag(1, LiteralSessionPeer::kLast));
  ASSERT_EQ(lp.b.sent.size(), mark + 1) << "answered at once";
  EXPECT_EQ(lp.b.sent.back()[1], LiteralSessionPeer::kAck);
  EXPECT_EQ(lp.b.sent.back()[2], 1) << "a loss report";
  EXPECT_EQ(Be32(lp.b.sent.back(), 8), 0u) << "naming the missing fragment";
  mark = lp.b.sent.size();
  lp.pipe.Hand(lp.a.Self(), lp.b.Self(), frag(0, LiteralSessionPeer::kLast));  // no request
  ASSERT_EQ(lp.b.sent.size(), mark + 1);
  EXPECT_EQ(lp.b.sent.back()[2], 0) << "an acknowledgement";
  EXPECT_EQ(Be32(lp.b.sent.back(), 8), 2u);
  lp.pipe.Step();
  EXPECT_EQ(lp.b.got.size(), 2u);
}

// An owner that holds its messages lets the receive queue fill; its next
// read sends one window update, repeated every 5 ticks until data comes.
TEST(WjSessionLiteralPeer, ReadFromAFullQueueSendsAWindowUpdate) {
  LiteralConfig cfg;
  cfg.readAtOnce = false;
  LiteralPair lp(LiteralConfig(), cfg);
  ASSERT_TRUE(lp.Connect());
  uint32_t next = 0;
  ASSERT_TRUE(lp.pipe.RunUntil(
      [&] {
        while (next < 20 && lp.a.Send(Message{0, next, 1, 0, 0, Bytes(1000, next)}) > 0) ++next;
        return next == 20 && lp.a.Queued() == 4;
      },
      2000))
      << "16 acknowledged, 4 wait";
  lp.pipe.RunUntil([] { return false; }, 50);
  EXPECT_TRUE(lp.b.got.empty());
  // From now on nothing a sends arrives: the update is repeated.
  lp.pipe.SetFaults(Faults{0, 0, 1000, 1000});
  const size_t mark = lp.b.sent.size();
  EXPECT_EQ(lp.b.ReadAll(), 16u);
  lp.pipe.Step();
  ASSERT_EQ(lp.b.sent.size(), mark + 1);
  EXPECT_EQ(lp.b.sent.back()[1], LiteralSessionPeer::kAck);
  EXPECT_EQ((lp.b.sent.back()[12] << 8) | lp.b.sent.back()[13], 16) << "the free slots";
  lp.pipe.RunUntil([] { return false; }, 5 * 5 * 3);
  EXPECT_EQ(lp.b.sent.size(), mark + 1 + 3) << "again every 5 ticks";
  lp.pipe.SetFaults(Faults{});
  lp.b.SetReadAtOnce(true);
  EXPECT_TRUE(lp.pipe.RunUntil([&] { return lp.b.got.size() == 20; }, 2000));
  for (uint32_t k = 0; k < 20 && k < lp.b.got.size(); ++k) EXPECT_EQ(lp.b.got[k].objectId, k);
}

// The double itself: it opens to ours and takes ours' opening, and carries
// messages both ways.
TEST(WjSessionLiteral, OpensEitherWayAndCarriesBothWays) {
  for (bool oursOpens : {true, false}) {
    SCOPED_TRACE(oursOpens ? "ours opens" : "the literal peer opens");
    Pipe pipe(5);
    Side ours(pipe, 2, "ours");
    LiteralSessionPeer lit(pipe, 3, "lit", 5);
    if (oursOpens) {
      lit.Accept();
      WJ_ADDR_S to = lit.Self();
      int32_t slot = ours.sock.Add(&to, 0, 0x10000);
      ASSERT_GE(slot, 0);
      ours.node.slots[0x10000] = static_cast<uint32_t>(slot);
    } else {
      lit.Open(ours.end.m_self);
    }
    ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > 0 && lit.connects > 0; }, 500));
    const uint32_t slot = ours.node.slots.begin()->second;
    std::vector<Message> toLit = Plan(1, 12, 4000), toOurs = Plan(2, 12, 4000);
    size_t next = 0, nextOurs = 0;
    ASSERT_TRUE(pipe.RunUntil(
        [&] {
          while (next < toLit.size() && SendMsg(ours.sock, slot, toLit[next]) > 0) ++next;
          // The literal peer refuses a message its send queue has no room for.
          while (nextOurs < toOurs.size() && lit.Send(toOurs[nextOurs]) > 0) ++nextOurs;
          return lit.got.size() == toLit.size() && ours.node.got.size() == toOurs.size();
        },
        5000));
    ExpectSame(toLit, lit.got);
    ExpectSame(toOurs, ours.node.got);
  }
}

// The literal peer restarts its handshake: its fragments come again from
// sequence 0, first those ours already has (it had not yet let them go), then
// new ones. Ours follows the new count; nothing on the wire tells a message it
// was not told of from a new one that says the same, so those come again, and
// only those.
TEST(WjSessionLiteral, APeerThatCountsFromZeroAgainIsFollowed) {
  struct Case {
    const char* name;
    bool inFlight;  // the restart comes before the peer heard the acknowledgements
  } cases[] = {{"after everything was acknowledged", false}, {"with acknowledgements still on the way", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(9);
    Side ours(pipe, 2, "ours");
    // With no acknowledgement coming back, the peer sends what its minimum
    // window lets it: with 4, the first two messages (four fragments).
    LiteralConfig cfg;
    cfg.minWindow = c.inFlight ? 4 : 1;
    LiteralSessionPeer lit(pipe, 3, "lit", 9, cfg);
    lit.Open(ours.end.m_self);
    ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > 0 && lit.connects > 0; }, 500));
    std::vector<Message> first{Message{1, 1, 1, 0, 0, Bytes(3000, 1)}, Message{1, 2, 2, 0, 0, Bytes(100, 2)},
                               Message{1, 3, 3, 0, 0, Bytes(10, 3)}};
    // With the acknowledgements on the way, what the peer sends reaches ours and
    // none of ours' answers reaches the peer.
    ours.end.m_mute = c.inFlight;
    for (const auto& m : first) lit.Send(m);
    const size_t before = c.inFlight ? 2 : 3;
    ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.got.size() == before; }, 500));
    pipe.RunUntil([] { return false; }, 20);
    ASSERT_EQ(lit.Queued(), c.inFlight ? 5u : 0u);
    const uint32_t connects = lit.connects;
    lit.Restart();
    ours.end.m_mute = false;
    ASSERT_TRUE(pipe.RunUntil([&] { return lit.connects > connects; }, 500));
    std::vector<Message> second{Message{1, 4, 4, 0, 0, Bytes(2000, 4)}, Message{1, 5, 5, 0, 0, Bytes(1, 5)}};
    for (const auto& m : second) lit.Send(m);
    EXPECT_TRUE(pipe.RunUntil([&] { return lit.Queued() == 0; }, 2000)) << "the session goes on";
    pipe.RunUntil([] { return false; }, 200);
    // After the restart the peer's first fragment went out with sequence 0.
    bool zero = false;
    for (const auto& p : lit.sent)
      if (p[1] == WJ_SK_TYPE_DATA && Be32(p, 8) == 0 && p[12 + 3] == (c.inFlight ? 1 : 4)) zero = true;
    EXPECT_TRUE(zero);
    std::vector<Message> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::set<uint32_t> unacknowledged;
    if (c.inFlight)
      for (size_t k = 0; k < before; ++k) unacknowledged.insert(first[k].objectId);
    const OrderReport r = CheckOrder(all, ours.node.got, &unacknowledged);
    EXPECT_TRUE(r.Clean()) << r.first << ", " << r.lost << " lost";
    EXPECT_EQ(r.doubles, unacknowledged.size());
  }
}

struct LossyCase {
  const char* name;
  Faults faults;
};

class WjSessionLiteralLossy : public ::testing::TestWithParam<std::tuple<LossyCase, uint32_t>> {};

// Traffic both ways between ours and the literal peer over a pipe that drops,
// doubles and reorders: every message once and in order, nothing dropped.
TEST_P(WjSessionLiteralLossy, EveryMessageOnceInOrderBothWays) {
  const LossyCase& lc = std::get<0>(GetParam());
  const uint32_t seed = std::get<1>(GetParam());
  Pipe pipe(seed);
  pipe.SetFaults(lc.faults);
  Side ours(pipe, 2, "ours");
  LiteralSessionPeer lit(pipe, 3, "lit", seed);
  lit.Accept();
  WJ_ADDR_S to = lit.Self();
  int32_t s0 = ours.sock.Add(&to, 0, 0x10000);
  ASSERT_GE(s0, 0);
  ours.node.slots[0x10000] = static_cast<uint32_t>(s0);
  const uint32_t slot = static_cast<uint32_t>(s0);
  ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > 0 && lit.connects > 0; }, 3000));
  std::vector<Message> toLit = Plan(seed * 7 + 1, 60, 4000), toOurs = Plan(seed * 7 + 2, 60, 4000);
  size_t nextLit = 0, nextOurs = 0;
  bool done = pipe.RunUntil(
      [&] {
        while (nextLit < toLit.size() && SendMsg(ours.sock, slot, toLit[nextLit]) > 0) ++nextLit;
        // The literal peer's owner keeps a few messages queued at a time.
        while (nextOurs < toOurs.size() && lit.Queued() < 8) lit.Send(toOurs[nextOurs++]);
        Nudge(lit);
        return lit.got.size() >= toLit.size() && ours.node.got.size() >= toOurs.size();
      },
      300000);
  EXPECT_TRUE(done) << lc.name << ": " << ours.node.got.size() << "/" << toOurs.size() << " at ours, "
                    << lit.got.size() << "/" << toLit.size() << " at the literal peer";
  pipe.RunUntil([] { return false; }, 500);
  EXPECT_EQ(lit.dropped, 0u);
  EXPECT_EQ(ours.node.Count(WJ_SOCK_EVENT_REPORT), 0u);
  ExpectSame(toOurs, ours.node.got);
  ExpectSame(toLit, lit.got);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, WjSessionLiteralLossy,
    ::testing::Combine(::testing::Values(LossyCase{"drops", Faults{80, 0, 1, 3}},
                                         LossyCase{"duplicates", Faults{0, 120, 1, 3}},
                                         LossyCase{"reorders", Faults{0, 0, 1, 20}},
                                         LossyCase{"everything", Faults{50, 50, 1, 15}}),
                       ::testing::Range(1u, 5u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

// Ours restarts its handshake (a new peer parameter). The literal peer's reply
// resets its receive side, so ours sends what it still holds again from
// sequence 0 and the peer reads every message once, in order: ours let what
// was out be acknowledged before it asked.
TEST(WjSessionLiteral, OursCountsFromZeroAfterItsRestart) {
  struct Case {
    const char* name;
    size_t delivered;  // messages the peer read before the restart
  } cases[] = {{"between messages", 2}, {"half-way through a long message", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(13);
    Side ours(pipe, 2, "ours");
    LiteralSessionPeer lit(pipe, 3, "lit", 13);
    lit.Accept();
    WJ_ADDR_S to = lit.Self();
    int32_t s0 = ours.sock.Add(&to, 0, 0x10000);
    ASSERT_GE(s0, 0);
    const uint32_t slot = static_cast<uint32_t>(s0);
    ours.node.slots[0x10000] = slot;
    ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > 0 && lit.connects > 0; }, 500));
    std::vector<Message> all{Message{1, 1, 1, 0, 0, Bytes(3000, 1)}, Message{1, 2, 2, 0, 0, Bytes(15000, 2)},
                             Message{1, 3, 3, 0, 0, Bytes(10, 3)}, Message{1, 4, 4, 0, 0, Bytes(2000, 4)}};
    size_t next = 0;
    auto feed = [&] {
      while (next < all.size() && SendMsg(ours.sock, slot, all[next]) > 0) ++next;
    };
    if (c.delivered == 2) {
      ASSERT_GT(SendMsg(ours.sock, slot, all[0]), 0);
      ASSERT_GT(SendMsg(ours.sock, slot, all[1]), 0);
      next = 2;
      ASSERT_TRUE(pipe.RunUntil([&] { return lit.got.size() == 2; }, 2000));
      pipe.RunUntil([] { return false; }, 20);
    } else {
      // Stop once the long message is partly acknowledged, not yet whole.
      ASSERT_TRUE(pipe.RunUntil(
          [&] {
            feed();
            size_t acks = 0;
            for (const auto& p : lit.sent)
              if (p[1] == WJ_SK_TYPE_ACK && Be32(p, 8) > 6) ++acks;
            return lit.got.size() == 1 && acks > 0;
          },
          2000));
    }
    ASSERT_EQ(lit.got.size(), c.delivered);
    const size_t mark = ours.end.m_sent.size();
    const uint32_t connects = ours.node.connects;
    ASSERT_EQ(ours.sock.SetPeerParam(slot, 0x10000), 1u);
    ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > connects; }, 500)) << "ours restarted";
    EXPECT_TRUE(pipe.RunUntil(
        [&] {
          feed();
          return lit.got.size() == all.size();
        },
        5000))
        << lit.got.size() << "/" << all.size();
    pipe.RunUntil([] { return false; }, 200);
    // The first fragment after the restart went out with sequence 0.
    for (size_t k = mark; k < ours.end.m_sent.size(); ++k) {
      const auto& p = ours.end.m_sent[k];
      if (p[1] != WJ_SK_TYPE_DATA) continue;
      EXPECT_EQ(Be32(p, 8), 0u);
      break;
    }
    ExpectSame(all, lit.got);
    EXPECT_EQ(lit.dropped, 0u);
  }
}

class WjSessionLiteralRestarts : public ::testing::TestWithParam<std::tuple<LossyCase, uint32_t>> {};

// The literal peer restarts its handshake again and again between the same
// stamps while messages flow both ways over a pipe that drops, doubles and
// reorders: each time its queued fragments come again from sequence 0, and
// ours still hands every message over whole and in order, none lost, again
// only one it had read before.
TEST_P(WjSessionLiteralRestarts, PeerRestartsLoseNothing) {
  const LossyCase& lc = std::get<0>(GetParam());
  const uint32_t seed = std::get<1>(GetParam());
  Pipe pipe(seed);
  pipe.SetFaults(lc.faults);
  Side ours(pipe, 2, "ours");
  LiteralSessionPeer lit(pipe, 3, "lit", seed);
  lit.Accept();
  WJ_ADDR_S to = lit.Self();
  int32_t s0 = ours.sock.Add(&to, 0, 0x10000);
  ASSERT_GE(s0, 0);
  ours.node.slots[0x10000] = static_cast<uint32_t>(s0);
  const uint32_t slot = static_cast<uint32_t>(s0);
  ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > 0 && lit.connects > 0; }, 3000));
  std::vector<Message> toLit = Plan(seed * 11 + 1, 30, 3000), toOurs = Plan(seed * 11 + 2, 300, 4000);
  size_t nextLit = 0, nextOurs = 0;
  std::mt19937 r(seed);
  uint32_t restarts = 0;
  uint64_t quiet = 0;
  bool done = pipe.RunUntil(
      [&] {
        while (nextLit < toLit.size() && SendMsg(ours.sock, slot, toLit[nextLit]) > 0) ++nextLit;
        while (nextOurs < toOurs.size() && lit.Queued() < 8) lit.Send(toOurs[nextOurs++]);
        Nudge(lit);
        // Now and then while something is on its way to ours, further apart
        // than the pipe holds a packet back.
        if (pipe.Now() >= quiet && lit.State() == 2 && lit.Queued() > 0) {
          quiet = pipe.Now() + 60 + r() % 60;
          lit.Restart();
          ++restarts;
        }
        return AllRead(toLit, lit.got) && AllRead(toOurs, ours.node.got);
      },
      300000);
  EXPECT_TRUE(done) << lc.name << ": " << ours.node.got.size() << "/" << toOurs.size() << " at ours, "
                    << lit.got.size() << "/" << toLit.size() << " at the literal peer";
  pipe.RunUntil([] { return false; }, 500);
  EXPECT_GE(restarts, 4u);
  EXPECT_EQ(lit.connects, restarts + 1 + lit.dropped)
      << "the peer was established again after each restart and each drop";
  // A loss report that comes after everything was acknowledged holds every
  // priority of the peer (a fault of the written steps); restarts this
  // frequent start its loss ticks again each time, so only its idle time-out
  // ends that, with a drop. No handshake fails.
  EXPECT_EQ(lit.dropped, lit.idleTimeOuts);
  EXPECT_EQ(ours.node.Count(WJ_SOCK_EVENT_REPORT), 0u);
  const OrderReport atOurs = CheckOrder(toOurs, ours.node.got);
  EXPECT_TRUE(atOurs.Clean()) << "at ours: " << atOurs.first << ", " << atOurs.lost << " lost";
  // Ours never counts anew here: the literal peer reads nothing twice.
  const std::set<uint32_t> none;
  const OrderReport atLit = CheckOrder(toLit, lit.got, &none);
  EXPECT_TRUE(atLit.Clean()) << "at the literal peer: " << atLit.first << ", " << atLit.lost << " lost";
  RecordProperty("read_again", static_cast<int>(atOurs.doubles));
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, WjSessionLiteralRestarts,
    ::testing::Combine(::testing::Values(LossyCase{"drops", Faults{80, 0, 1, 3}},
                                         LossyCase{"duplicates", Faults{0, 120, 1, 3}},
                                         LossyCase{"reorders", Faults{0, 0, 1, 20}},
                                         LossyCase{"everything", Faults{50, 50, 1, 15}}),
                       ::testing::Range(1u, 9u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

class WjSessionLiteralOurRestarts : public ::testing::TestWithParam<std::tuple<LossyCase, uint32_t>> {};

// Ours restarts its handshake again and again (a new peer parameter each
// time) while messages flow both
// ways over the lossy pipe. Each time the literal peer's reply resets its
// receive side and ours sends what it still holds again from sequence 0.
// Nothing is lost and the order holds. The literal peer keeps no memory of
// what it read, so it reads again a message it had read whole before its
// reply when ours had not yet been told so; the test allows exactly those.
TEST_P(WjSessionLiteralOurRestarts, OurRestartsLoseNothing) {
  const LossyCase& lc = std::get<0>(GetParam());
  const uint32_t seed = std::get<1>(GetParam());
  Pipe pipe(seed);
  pipe.SetFaults(lc.faults);
  Side ours(pipe, 2, "ours");
  LiteralSessionPeer lit(pipe, 3, "lit", seed);
  lit.Accept();
  WJ_ADDR_S to = lit.Self();
  int32_t s0 = ours.sock.Add(&to, 0, 0x10000);
  ASSERT_GE(s0, 0);
  ours.node.slots[0x10000] = static_cast<uint32_t>(s0);
  const uint32_t slot = static_cast<uint32_t>(s0);
  ASSERT_TRUE(pipe.RunUntil([&] { return ours.node.connects > 0 && lit.connects > 0; }, 3000));
  std::vector<Message> toLit = Plan(seed * 13 + 1, 200, 4000), toOurs = Plan(seed * 13 + 2, 30, 3000);
  std::map<uint32_t, size_t> index;  // object id -> message
  for (size_t k = 0; k < toLit.size(); ++k) index[toLit[k].objectId] = k;
  ASSERT_EQ(index.size(), toLit.size());
  size_t nextLit = 0, nextOurs = 0;
  std::mt19937 r(seed);
  uint32_t restarts = 0, replies = lit.replies;
  uint64_t quiet = 0;
  std::set<size_t> mayRepeat, read;
  auto acked = [&] {
    std::set<size_t> a;
    for (const auto& e : ours.node.events)
      if (e.code == WJ_SOCK_EVENT_ACK && e.p1 > 0) a.insert(e.p1 - 1);
    return a;
  };
  auto track = [&] {
    for (const auto& m : lit.got) read.insert(index.count(m.objectId) ? index[m.objectId] : toLit.size());
    if (lit.replies != replies) {
      // The peer forgot what it read: what ours was not told of may come again.
      replies = lit.replies;
      const std::set<size_t> a = acked();
      for (size_t k : read)
        if (!a.count(k)) mayRepeat.insert(k);
    }
  };
  bool done = pipe.RunUntil(
      [&] {
        while (nextLit < toLit.size() &&
               SendMsg(ours.sock, slot, toLit[nextLit], static_cast<uint32_t>(nextLit + 1)) > 0)
          ++nextLit;
        while (nextOurs < toOurs.size() && lit.Queued() < 8) lit.Send(toOurs[nextOurs++]);
        Nudge(lit);
        track();
        // Once ours is established again after the last restart.
        if (pipe.Now() >= quiet && ours.node.connects > restarts && lit.State() == 2) {
          quiet = pipe.Now() + 20 + r() % 40;
          ours.sock.SetPeerParam(slot, 0x10000);
          ++restarts;
        }
        return read.size() >= toLit.size() && ours.node.got.size() >= toOurs.size();
      },
      300000);
  EXPECT_TRUE(done) << lc.name << ": " << read.size() << "/" << toLit.size() << " read at the literal peer, "
                    << ours.node.got.size() << "/" << toOurs.size() << " at ours";
  pipe.RunUntil(
      [&] {
        track();
        return false;
      },
      500);
  EXPECT_GE(restarts, 4u);
  EXPECT_EQ(ours.node.connects, restarts + 1u) << "ours was established again after each restart";
  EXPECT_EQ(lit.dropped, 0u);
  EXPECT_EQ(ours.node.Count(WJ_SOCK_EVENT_REPORT), 0u);
  {
    SCOPED_TRACE("at ours");
    ExpectSame(toOurs, ours.node.got);
  }
  // At the literal peer: every message in order, and again only where allowed.
  size_t again = 0;
  for (uint32_t p = 0; p < 4; ++p) {
    std::vector<size_t> want;
    for (size_t k = 0; k < toLit.size(); ++k)
      if (toLit[k].priority == p) want.push_back(k);
    size_t next = 0;
    std::set<size_t> seen;
    for (const auto& m : lit.got) {
      if (m.priority != p) continue;
      ASSERT_TRUE(index.count(m.objectId)) << "a message never sent";
      const size_t k = index[m.objectId];
      EXPECT_TRUE(m == toLit[k]) << "message " << k << " changed";
      if (next < want.size() && k == want[next]) {
        seen.insert(k);
        ++next;
        continue;
      }
      EXPECT_TRUE(seen.count(k) && mayRepeat.count(k)) << "priority " << p << ": message " << k << " out of turn";
      ++again;
    }
    EXPECT_EQ(next, want.size()) << "priority " << p << ": messages lost";
  }
  RecordProperty("read_again", static_cast<int>(again));
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, WjSessionLiteralOurRestarts,
    ::testing::Combine(::testing::Values(LossyCase{"drops", Faults{80, 0, 1, 3}},
                                         LossyCase{"duplicates", Faults{0, 120, 1, 3}},
                                         LossyCase{"reorders", Faults{0, 0, 1, 20}},
                                         LossyCase{"everything", Faults{50, 50, 1, 15}}),
                       ::testing::Range(1u, 9u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });
