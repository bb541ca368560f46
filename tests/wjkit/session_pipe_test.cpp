// Two session layers over the in-memory pipe: every message arrives once,
// whole and in order within its priority, whatever the pipe does to packets.
#include <gtest/gtest.h>

#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

// Runs a traffic plan from a to b (and a little back), feeding each side's send
// queues as they free up, until everything arrived or the budget is spent.
struct Traffic {
  std::vector<Message> ab, ba;
  size_t nextAb = 0, nextBa = 0;

  static std::vector<Message> Plan(uint32_t seed, size_t count, size_t maxSize) {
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

  static void Feed(Side& s, uint32_t slot, const std::vector<Message>& plan, size_t& next) {
    while (next < plan.size()) {
      int32_t n = SendMsg(s.sock, slot, plan[next]);
      if (n <= 0) return;  // full: try again on a later step
      ASSERT_EQ(n, static_cast<int32_t>(plan[next].data.size()));
      ++next;
    }
  }
};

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

bool Connected(Side& a, Side& b) { return a.node.connects > 0 && b.node.connects > 0; }

TEST(WjSessionPipe, OpeningHandshake) {
  Pipe pipe(7);
  Side a(pipe, 2, "cam-a"), b(pipe, 3, "clt-b");
  ASSERT_TRUE(a.ok && b.ok);
  int32_t slot = a.Open(b, 0x50000);
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 200));
  EXPECT_EQ(b.node.Count(WJ_SOCK_EVENT_NEW), 1u);
  // The connect event carries each side's own peer parameter.
  for (const auto& e : a.node.events) {
    if (e.code == WJ_SOCK_EVENT_CONNECT) {
      EXPECT_EQ(e.p2, 0x50000u);
    }
  }
  char name[64];
  EXPECT_EQ(a.sock.GetPeerName(static_cast<uint32_t>(slot), name, sizeof name), 1u);
  EXPECT_STREQ(name, "clt-b");
  EXPECT_EQ(a.sock.GetPeerName(static_cast<uint32_t>(slot), name, 4), 1u);
  EXPECT_STREQ(name, "clt");
  uint32_t bs = b.node.slots.begin()->second;
  EXPECT_EQ(b.sock.GetPeerName(bs, name, sizeof name), 1u);
  EXPECT_STREQ(name, "cam-a");
  // Nothing starts while a side has no name.
  Pipe quiet(1);
  Side c(quiet, 4, nullptr), d(quiet, 5, "d");
  ASSERT_GE(c.Open(d), 0);
  quiet.RunUntil([] { return false; }, 100);
  EXPECT_TRUE(c.end.m_sent.empty());
  EXPECT_EQ(d.node.Count(WJ_SOCK_EVENT_NEW), 0u);
}

// An empty datagram (a peer may send one) is handed over like any other and changes nothing:
// the session goes on and still carries a message.
TEST(WjSessionPipe, EmptyDatagramChangesNothing) {
  Pipe pipe(3);
  Side a(pipe, 2, "a"), b(pipe, 3, "b");
  uint32_t slot = static_cast<uint32_t>(a.Open(b));
  ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 200));
  const size_t events = b.node.events.size();
  pipe.Hand(a.end.m_self, b.end.m_self, {});
  EXPECT_EQ(b.node.events.size(), events);
  Message m{1, 7, 9, 0, 0, Bytes(100, 5)};
  ASSERT_EQ(SendMsg(a.sock, slot, m), 100);
  ASSERT_TRUE(pipe.RunUntil([&] { return !b.node.got.empty(); }, 500));
  EXPECT_TRUE(b.node.got.front() == m);
}

struct PipeCase {
  const char* name;
  Faults faults;
};

class WjSessionPipeFaults : public ::testing::TestWithParam<std::tuple<PipeCase, uint32_t>> {};

TEST_P(WjSessionPipeFaults, EveryMessageOnceWholeInOrder) {
  const PipeCase& pc = std::get<0>(GetParam());
  const uint32_t seed = std::get<1>(GetParam());
  Pipe pipe(seed);
  pipe.SetFaults(pc.faults);
  Side a(pipe, 2, "a"), b(pipe, 3, "b");
  ASSERT_TRUE(a.ok && b.ok);
  int32_t slot = a.Open(b);
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 3000)) << pc.name;
  Traffic t;
  t.ab = Traffic::Plan(seed * 31 + 1, 60, 5000);
  t.ba = Traffic::Plan(seed * 31 + 2, 15, 3000);
  uint32_t bslot = b.node.slots.begin()->second;
  bool done = pipe.RunUntil(
      [&] {
        Traffic::Feed(a, static_cast<uint32_t>(slot), t.ab, t.nextAb);
        Traffic::Feed(b, bslot, t.ba, t.nextBa);
        return b.node.got.size() >= t.ab.size() && a.node.got.size() >= t.ba.size() && t.nextAb == t.ab.size();
      },
      200000);
  EXPECT_TRUE(done) << pc.name << ": " << b.node.got.size() << "/" << t.ab.size() << " and " << a.node.got.size()
                    << "/" << t.ba.size();
  // Let stray duplicates and resends drain: nothing more may arrive.
  pipe.RunUntil([] { return false; }, 500);
  ExpectSame(t.ab, b.node.got);
  ExpectSame(t.ba, a.node.got);
  EXPECT_EQ(b.node.Count(WJ_SOCK_EVENT_REPORT), 0u) << "no session was dropped";
  // Every message sent was acknowledged to its sender, each with its byte count.
  size_t acks = 0, bytes = 0, want = 0;
  for (const auto& e : a.node.events)
    if (e.code == WJ_SOCK_EVENT_ACK) {
      ++acks;
      bytes += e.p0;
    }
  for (const auto& m : t.ab) want += m.data.size();
  EXPECT_EQ(acks, t.ab.size());
  EXPECT_EQ(bytes, want);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, WjSessionPipeFaults,
    ::testing::Combine(::testing::Values(PipeCase{"clean", Faults{0, 0, 1, 1}},
                                         PipeCase{"drops", Faults{100, 0, 1, 3}},
                                         PipeCase{"duplicates", Faults{0, 150, 1, 3}},
                                         PipeCase{"reorders", Faults{0, 0, 1, 40}},
                                         PipeCase{"everything", Faults{80, 80, 1, 30}}),
                       ::testing::Range(1u, 9u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
    });

TEST(WjSessionPipe, PriorityZeroServedFirst) {
  Pipe pipe(3);
  Side a(pipe, 2, "a"), b(pipe, 3, "b");
  uint32_t slot = static_cast<uint32_t>(a.Open(b));
  ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 200));
  // Priority 3 is queued first and full; priority 0 after it, in the same instant.
  std::vector<Message> low, high;
  for (uint32_t k = 0; k < 12; ++k) low.push_back(Message{3, 1, 3, 0, 0, Bytes(1280, k)});
  for (uint32_t k = 0; k < 8; ++k) high.push_back(Message{0, 1, 0, 0, 0, Bytes(1000, 100 + k)});
  for (const auto& m : low) ASSERT_GT(SendMsg(a.sock, slot, m), 0);
  for (const auto& m : high) ASSERT_GT(SendMsg(a.sock, slot, m), 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return b.node.got.size() == 20; }, 20000));
  // On the wire, every priority-0 fragment went out before the first of priority 3.
  std::map<uint32_t, size_t> firstP0;
  size_t firstP3 = SIZE_MAX;
  for (size_t k = 0; k < a.end.m_sent.size(); ++k) {
    const auto& pk = a.end.m_sent[k];
    if (pk[1] != WJ_SK_TYPE_DATA) continue;
    uint32_t seq = (uint32_t(pk[8]) << 24) | (uint32_t(pk[9]) << 16) | (uint32_t(pk[10]) << 8) | pk[11];
    if (pk[3] == 0 && !firstP0.count(seq)) firstP0[seq] = k;
    if (pk[3] == 3 && firstP3 == SIZE_MAX) firstP3 = k;
  }
  ASSERT_EQ(firstP0.size(), 8u);
  for (const auto& f : firstP0) EXPECT_LT(f.second, firstP3) << "sequence " << f.first;
  ExpectSame(high, OfPriority(b.node.got, 0));
  ExpectSame(low, OfPriority(b.node.got, 3));
}

// In the middle of traffic: the manager reporting a new path on either side,
// and stale or repeated init queries arriving late. An established session
// goes on through them (a late opening query may make the peer ask again);
// nothing is lost or read twice.
TEST(WjSessionPipe, HandshakeRestartsLoseAndRepeatNothing) {
  for (uint32_t seed = 11; seed < 71; ++seed) {
    Pipe pipe(seed);
    pipe.SetFaults(Faults{50, 50, 1, 20});
    Side a(pipe, 2, "a"), b(pipe, 3, "b");
    uint32_t slot = static_cast<uint32_t>(a.Open(b));
    ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 3000));
    uint32_t bslot = b.node.slots.begin()->second;
    Traffic t;
    t.ab = Traffic::Plan(seed, 80, 4000);
    t.ba = Traffic::Plan(seed + 100, 20, 2000);
    std::vector<std::vector<uint8_t>> queries;
    for (const auto& p : a.end.m_sent)
      if (p[1] == WJ_SK_TYPE_INITQ) queries.push_back(p);
    std::mt19937 r(seed);
    uint64_t restarts = 0;
    bool done = pipe.RunUntil(
        [&] {
          Traffic::Feed(a, slot, t.ab, t.nextAb);
          Traffic::Feed(b, bslot, t.ba, t.nextBa);
          if (pipe.Now() % 23 == 0) {
            ++restarts;
            switch (r() % 4) {
              case 0:
                a.sock.SockEventConnect(a.end.HandleOf(b.end.m_self), 1);
                break;
              case 1:
                b.sock.SockEventConnect(b.end.HandleOf(a.end.m_self), 1);
                break;
              default:
                for (const auto& p : a.end.m_sent)
                  if (p[1] == WJ_SK_TYPE_INITQ) queries.push_back(p);
                pipe.Hand(a.end.m_self, b.end.m_self, queries[r() % queries.size()]);
                break;
            }
          }
          return b.node.got.size() >= t.ab.size() && a.node.got.size() >= t.ba.size() && t.nextAb == t.ab.size();
        },
        300000);
    EXPECT_TRUE(done) << "seed " << seed << ": " << b.node.got.size() << "/" << t.ab.size();
    pipe.RunUntil([] { return false; }, 500);
    EXPECT_GT(restarts, 5u);
    ExpectSame(t.ab, b.node.got);
    ExpectSame(t.ba, a.node.got);
  }
}

TEST(WjSessionPipe, SilentPeerEndsTheSessionAfterTheTimeOut) {
  struct Case {
    uint16_t side;
    uint32_t timeout;
  } cases[] = {{0, 360}, {1, 100}};
  for (const auto& c : cases) {
    Pipe pipe(5);
    CWJSocket::CFG_S cfg{};
    cfg.v[CWJSocket::CFG_SIDE] = c.side;
    Side a(pipe, 2, "a", &cfg), b(pipe, 3, "b");
    EXPECT_EQ(a.sock.TimeOut(), c.timeout);
    uint32_t slot = static_cast<uint32_t>(a.Open(b, 0x30000));
    ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 200));
    b.end.m_mute = true;  // b hears everything and says nothing
    ASSERT_GT(SendMsg(a.sock, slot, Message{1, 0, 9, 0, 0, Bytes(3000, 1)}), 0);
    pipe.Step();
    uint64_t start = pipe.Now();
    ASSERT_TRUE(pipe.RunUntil([&] { return a.node.Count(WJ_SOCK_EVENT_REPORT) > 0; }, (c.timeout + 20) * 5));
    uint64_t ticks = (pipe.Now() - start) / 5;
    EXPECT_GE(ticks, c.timeout) << "not before the time-out";
    EXPECT_LE(ticks, c.timeout + 2);
    const Event* rep = nullptr;
    for (const auto& e : a.node.events)
      if (e.code == WJ_SOCK_EVENT_REPORT) rep = &e;
    ASSERT_NE(rep, nullptr);
    EXPECT_EQ(rep->p1, 1u);
    EXPECT_EQ(rep->p2, 0x30000u);
    EXPECT_EQ(rep->priority, 4u);
    // The slot stays until its owner deletes it; the queued message is then discarded.
    EXPECT_EQ(a.sock.SendRemain(slot, 1), 13);
    a.sock.Delete(slot);
    pipe.Step();
    EXPECT_GE(a.node.Count(WJ_SOCK_EVENT_DISCARD), 1u);
    EXPECT_EQ(a.sock.SendRemain(slot, 1), -4);
  }
}

TEST(WjSessionPipe, HandshakeWithoutReplyCountsQueriesAndDrops) {
  struct Case {
    uint16_t side;
    size_t queries;
    uint32_t dropTick;
  } cases[] = {{0, 37, 361}, {1, 11, 101}};
  for (const auto& c : cases) {
    Pipe pipe(5);
    CWJSocket::CFG_S cfg{};
    cfg.v[CWJSocket::CFG_SIDE] = c.side;
    Side a(pipe, 2, "a", &cfg);
    WJ_ADDR_S nobody = Addr(9, 9);
    ASSERT_GE(a.sock.Add(&nobody, 0, 0x40000), 0);
    pipe.Pump();
    ASSERT_EQ(CountType(a.end.m_sent, WJ_SK_TYPE_INITQ), 1u);
    uint32_t tick = 0;
    while (a.node.Count(WJ_SOCK_EVENT_REPORT) == 0 && tick < 1000) {
      a.sock.Tick();
      ++tick;
      pipe.Pump();
    }
    EXPECT_EQ(tick, c.dropTick);
    EXPECT_EQ(CountType(a.end.m_sent, WJ_SK_TYPE_INITQ), c.queries);
    EXPECT_GT(a.end.m_ctrls, 0u) << "each retry checks the path";
  }
}

// A side that takes a new stamp (a new peer parameter) restarts its handshake
// and counts its fragments from 0 again; the init packets it sent under its
// old stamp, arriving late, change nothing at the peer.
TEST(WjSessionPipe, NewStampStartsOverAndOldInitPacketsAreStale) {
  Pipe pipe(21);
  Side a(pipe, 2, "a"), b(pipe, 3, "b");
  uint32_t slot = static_cast<uint32_t>(a.Open(b));
  ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 200));
  uint32_t bslot = b.node.slots.begin()->second;
  std::vector<std::vector<uint8_t>> old;
  for (const auto& p : b.end.m_sent)
    if (p[1] == WJ_SK_TYPE_INITQ || p[1] == WJ_SK_TYPE_INITR) old.push_back(p);
  ASSERT_FALSE(old.empty());
  std::vector<Message> first{Message{1, 1, 1, 0, 0, Bytes(3000, 1)}, Message{2, 2, 2, 0, 0, Bytes(10, 2)}};
  for (const auto& m : first) ASSERT_GT(SendMsg(a.sock, slot, m), 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return b.node.got.size() == 2 && a.sock.SendRemain(slot, 1) == 16; }, 500));
  ASSERT_EQ(b.sock.SetPeerParam(bslot, b.node.slots.begin()->first), 1u);
  ASSERT_TRUE(pipe.RunUntil([&] { return b.node.connects >= 2; }, 1000));
  uint32_t connectsA = a.node.connects;
  size_t sentA = a.end.m_sent.size();
  for (const auto& p : old) pipe.Hand(b.end.m_self, a.end.m_self, p);
  pipe.RunUntil([] { return false; }, 100);
  EXPECT_EQ(a.node.connects, connectsA) << "no restart for a replaced stamp";
  EXPECT_EQ(CountType(std::vector<std::vector<uint8_t>>(a.end.m_sent.begin() + static_cast<long>(sentA), a.end.m_sent.end()),
                      WJ_SK_TYPE_INITR),
            0u)
      << "and no reply to it";
  std::vector<Message> second{Message{1, 3, 3, 0, 0, Bytes(5000, 3)}, Message{0, 4, 4, 0, 0, Bytes(1, 4)}};
  for (const auto& m : second) ASSERT_GT(SendMsg(a.sock, slot, m), 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return b.node.got.size() == 4; }, 2000));
  pipe.RunUntil([] { return false; }, 200);
  std::vector<Message> all = first;
  all.insert(all.end(), second.begin(), second.end());
  ExpectSame(all, b.node.got);
}

}  // namespace

namespace {

// A side that drops its session and opens a new one to the same peer counts
// from 0 again in both directions: the peer, which kept its session, does not
// take the new slot's query (it names no stamp of the session: a stranger
// could send it) but asks on its own, and is back in step within two
// seconds. A side that takes a new stamp on its session restarts its
// handshake: the peer answers. Both follow it both ways.
TEST(WjSessionPipe, PeerThatStartsOverIsFollowedBothWays) {
  enum How { kReopen, kNewParam };
  for (How how : {kReopen, kNewParam}) {
    SCOPED_TRACE(how == kReopen ? "reopen" : "new parameter");
    Pipe pipe(31);
    Side a(pipe, 2, "a"), b(pipe, 3, "b");
    uint32_t slot = static_cast<uint32_t>(a.Open(b, 0x50000));
    ASSERT_TRUE(pipe.RunUntil([&] { return Connected(a, b); }, 200));
    uint32_t bslot = b.node.slots.begin()->second;
    auto drained = [&](Side& s, uint32_t sl) {
      for (uint32_t p = 0; p < 4; ++p)
        if (s.sock.SendRemain(sl, p) != 16) return false;
      return true;
    };
    // Both counts get well past 0 first.
    std::vector<Message> ab{Message{0, 1, 1, 0, 0, Bytes(3000, 1)}, Message{1, 2, 2, 0, 0, Bytes(20, 2)},
                            Message{0, 3, 3, 0, 0, Bytes(1281, 3)}};
    std::vector<Message> ba{Message{0, 4, 4, 0, 0, Bytes(2600, 4)}, Message{1, 5, 5, 0, 0, Bytes(7, 5)}};
    for (const auto& m : ab) ASSERT_GT(SendMsg(a.sock, slot, m), 0);
    for (const auto& m : ba) ASSERT_GT(SendMsg(b.sock, bslot, m), 0);
    ASSERT_TRUE(pipe.RunUntil(
        [&] { return b.node.got.size() == ab.size() && a.node.got.size() == ba.size() && drained(a, slot) && drained(b, bslot); },
        1000));
    const uint32_t connectsA = a.node.connects, connectsB = b.node.connects;
    if (how == kReopen) {
      a.sock.Delete(slot);
      pipe.Pump();
      ASSERT_EQ(a.sock.SendRemain(slot, 0), -4) << "the old session is gone";
      slot = static_cast<uint32_t>(a.Open(b, 0x60000));
    } else {
      ASSERT_EQ(a.sock.SetPeerParam(slot, 0x60000), 1u);
      a.node.slots[0x60000] = slot;
    }
    ASSERT_TRUE(pipe.RunUntil(
        [&] { return a.node.connects > connectsA && (how == kNewParam || b.node.connects > connectsB); }, 200));
    EXPECT_EQ(b.node.slots.size(), 1u) << "b kept its session";
    std::vector<Message> ab2{Message{0, 6, 6, 0, 0, Bytes(4000, 6)}, Message{2, 7, 7, 0, 0, Bytes(1, 7)}};
    std::vector<Message> ba2{Message{0, 8, 8, 0, 0, Bytes(1500, 8)}, Message{3, 9, 9, 0, 0, Bytes(33, 9)}};
    for (const auto& m : ab2) ASSERT_GT(SendMsg(a.sock, slot, m), 0);
    for (const auto& m : ba2) ASSERT_GT(SendMsg(b.sock, bslot, m), 0);
    EXPECT_TRUE(pipe.RunUntil([&] { return b.node.got.size() == 5 && a.node.got.size() == 4; }, 2000))
        << b.node.got.size() << " at b, " << a.node.got.size() << " at a";
    pipe.RunUntil([] { return false; }, 200);
    ab.insert(ab.end(), ab2.begin(), ab2.end());
    ba.insert(ba.end(), ba2.begin(), ba2.end());
    ExpectSame(ab, b.node.got);
    ExpectSame(ba, a.node.got);
  }
}


// Another node that takes over the address of a peer gone quiet (a new process
// bound to the same port) and opens a session of its own is no stranger once it
// has answered a query: the session there is handed to it, with a connect event
// under the same peer parameter and the name it announced, so that the owner can
// tell the new peer from the old one.
TEST(WjSessionPipe, ANewNodeAtAPeersAddressIsReportedUnderItsOwnName) {
  Pipe pipe(17);
  Side cam(pipe, 2, "cam"), old(pipe, 3, "clt-old");
  ASSERT_TRUE(cam.ok && old.ok);
  ASSERT_GE(old.Open(cam, 0x50000), 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return Connected(cam, old); }, 200));
  ASSERT_EQ(cam.node.slots.size(), 1u);
  const uint32_t param = cam.node.slots.begin()->first, slot = cam.node.slots.begin()->second;
  pipe.RunUntil([] { return false; }, 50);
  // The old node goes without a word; nothing reaches it any more.
  old.end.m_mute = true;
  old.end.m_sock = nullptr;
  const uint32_t connects = cam.node.connects;
  Side fresh(pipe, 3, "clt-new");
  ASSERT_TRUE(fresh.ok);
  const int32_t fslot = fresh.Open(cam, 0x60000);
  ASSERT_GE(fslot, 0);
  char name[64] = "";
  ASSERT_TRUE(pipe.RunUntil(
      [&] {
        return cam.node.connects > connects && fresh.node.connects > 0 &&
               cam.sock.GetPeerName(slot, name, sizeof name) == 1 && std::string(name) == "clt-new";
      },
      500))
      << "the camera still has " << name;
  EXPECT_EQ(cam.node.Count(WJ_SOCK_EVENT_NEW), 1u) << "the same session, not a second one";
  for (const auto& e : cam.node.events) {
    if (e.code == WJ_SOCK_EVENT_CONNECT) {
      EXPECT_EQ(e.p2, param);
    }
  }
  const Message m{0, 9, 9, 0, 0, Bytes(700, 9)};
  ASSERT_GT(SendMsg(fresh.sock, static_cast<uint32_t>(fslot), m), 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return !cam.node.got.empty(); }, 500));
  EXPECT_TRUE(cam.node.got.back() == m);
}

}  // namespace
