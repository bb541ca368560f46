// A stranger forges session packets in a peer's name. It knows both peers'
// addresses and ports but neither session stamp, and sees none of their
// traffic. Whatever it sends, the session it aims at goes on as if it were not
// there: every message once and in order, about as fast as without it; an
// established session is not torn down; and what the victim sends in answer is
// rate-limited, so the stranger cannot make the real peer restart either. The
// victim is ours; its peer is ours or the literal peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "tests/wjkit/SessionForgery.h"
#include "tests/support/LiteralSessionPeer.h"
#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

// The stranger: a host of its own on the pipe that posts forged packets "from"
// the claimed address to the victim, one every minGap to maxGap steps.
class Stranger : public PipeHost {
 public:
  Stranger(Pipe& pipe, const WJ_ADDR_S& claimed, const WJ_ADDR_S& victim, Forge kind, uint32_t minGap,
           uint32_t maxGap, uint32_t seed)
      : m_pipe(pipe), m_claimed(claimed), m_victim(victim), m_kind(kind), m_min(minGap), m_max(maxGap), m_rng(seed) {
    pipe.AttachHost(this);
  }
  void Start() {
    m_on = true;
    m_next = m_pipe.Now();
  }
  void Stop() { m_on = false; }
  uint32_t Sent() const { return m_sent; }

  WJ_ADDR_S Self() const override { return Addr(66, 7000); }
  void Packet(const WJ_ADDR_S&, const std::vector<uint8_t>&) override {}
  void Tick() override {}
  bool Pass() override {
    if (!m_on || m_pipe.Now() < m_next) return false;
    m_next = m_pipe.Now() + m_min + (m_max > m_min ? m_rng() % (m_max - m_min + 1) : 0);
    m_pipe.Post(m_claimed, m_victim, Forged(m_kind, m_rng, m_sent));
    ++m_sent;
    return true;
  }

 private:
  Pipe& m_pipe;
  WJ_ADDR_S m_claimed, m_victim;
  Forge m_kind;
  uint32_t m_min, m_max;
  std::mt19937 m_rng;
  bool m_on = false;
  uint64_t m_next = 0;
  uint32_t m_sent = 0;
};

size_t InitPackets(const std::vector<std::vector<uint8_t>>& sent, size_t from) {
  size_t n = 0;
  for (size_t k = from; k < sent.size(); ++k)
    if (IsInitPacket(sent[k].data(), sent[k].size())) ++n;
  return n;
}

uint32_t LastInitSender(const std::vector<std::vector<uint8_t>>& sent) {
  uint32_t stamp = 0;
  for (const auto& p : sent)
    if (uint32_t s = InitSender(p.data(), p.size())) stamp = s;
  return stamp;
}

// The victim (ours, host 2) and its real peer (ours or the literal peer, host
// 3) on a pipe that neither loses nor reorders: 20 ms each way.
struct Rig {
  Rig(bool literal, uint32_t seed) : pipe(seed), victim(pipe, 2, "victim") {
    pipe.SetFaults(Faults{0, 0, 2, 2});
    if (literal)
      lit = std::make_unique<LiteralSessionPeer>(pipe, 3, "peer", seed);
    else
      ours = std::make_unique<Side>(pipe, 3, "peer");
  }

  WJ_ADDR_S PeerAddr() const { return Addr(3, 7000); }

  bool Open(bool victimOpens) {
    if (!victim.ok || (ours && !ours->ok)) return false;
    if (victimOpens) {
      if (lit) lit->Accept();
      WJ_ADDR_S to = PeerAddr();
      int32_t s = victim.sock.Add(&to, 0, 0x10000);
      if (s < 0) return false;
      victim.node.slots[0x10000] = static_cast<uint32_t>(s);
    } else if (lit) {
      lit->Open(victim.end.m_self);
    } else if (ours->Open(victim) < 0) {
      return false;
    }
    if (!pipe.RunUntil([&] { return victim.node.connects > 0 && PeerConnects() > 0; }, 500)) return false;
    // Let the opening's last packets land before anything is counted.
    pipe.RunUntil([] { return false; }, 20);
    victimSlot = victim.node.slots.begin()->second;
    if (ours) peerSlot = ours->node.slots.begin()->second;
    return true;
  }

  uint32_t PeerConnects() const { return lit ? lit->connects : ours->node.connects; }
  const std::vector<Message>& GotAtPeer() const { return lit ? lit->got : ours->node.got; }
  const std::vector<std::vector<uint8_t>>& PeerSent() const { return lit ? lit->sent : ours->end.m_sent; }

  // Hands over the messages before upto that the send queues take.
  void FeedPeer(const std::vector<Message>& plan, size_t& next, size_t upto) {
    upto = std::min(upto, plan.size());
    if (lit) {
      // The literal peer's owner keeps a few fragments queued at a time.
      while (next < upto && lit->Queued() < 8) lit->Send(plan[next++]);
      return;
    }
    while (next < upto && SendMsg(ours->sock, peerSlot, plan[next]) > 0) ++next;
  }
  void FeedVictim(const std::vector<Message>& plan, size_t& next, size_t upto) {
    upto = std::min(upto, plan.size());
    while (next < upto && SendMsg(victim.sock, victimSlot, plan[next]) > 0) ++next;
  }

  std::string VictimsPeerName() {
    char name[128] = {};
    victim.sock.GetPeerName(victimSlot, name, sizeof name);
    return name;
  }

  Pipe pipe;
  Side victim;
  std::unique_ptr<Side> ours;
  std::unique_ptr<LiteralSessionPeer> lit;
  uint32_t victimSlot = 0, peerSlot = 0;
};

struct ForgeCase {
  const char* name;
  Forge kind;
  uint32_t minGap, maxGap;  // steps of 10 ms between forged packets
  bool mayRestart;          // the victim may take it for a peer that restarted, and handshake once
};

void PrintTo(const ForgeCase& c, std::ostream* os) { *os << c.name; }

struct Figures : Outcome {
  uint64_t finish = 0;  // steps from the first message until every message arrived at both sides
  size_t peerInit = 0;  // the real peer's handshake packets
};

// 40 to 60 messages each way, sizes up to 3000 bytes, random priorities, one
// each way every 50 ms as an owner writes them; with a case, the stranger forges
// all the while.
Figures Transfer(bool literal, uint32_t seed, const ForgeCase* fc, uint64_t budget) {
  Figures out;
  Rig rig(literal, seed);
  out.opened = rig.Open(seed % 2 == 0);
  if (!out.opened) return out;
  std::unique_ptr<Stranger> stranger;
  if (fc)
    stranger = std::make_unique<Stranger>(rig.pipe, rig.PeerAddr(), rig.victim.end.m_self, fc->kind, fc->minGap,
                                          fc->maxGap, seed * 977 + 1);
  const size_t count = 40 + (seed * 7) % 21;
  const std::vector<Message> toVictim = PlanOneWay(seed, 1, count), toPeer = PlanOneWay(seed, 2, count);
  out.toVictim = toVictim.size();
  out.toPeer = toPeer.size();
  const size_t victimMark = rig.victim.end.m_sent.size(), peerMark = rig.PeerSent().size();
  const uint32_t victimConnects = rig.victim.node.connects, peerConnects = rig.PeerConnects();
  const uint32_t peerStamp = LastInitSender(rig.PeerSent());
  std::set<uint32_t> atVictim, atPeer;
  size_t seenVictim = 0, seenPeer = 0, nextVictim = 0, nextPeer = 0;
  const uint64_t start = rig.pipe.Now();
  if (stranger) stranger->Start();
  out.done = rig.pipe.RunUntil(
      [&] {
        const size_t due = (rig.pipe.Now() - start) / 5 + 1;
        rig.FeedPeer(toVictim, nextPeer, due);
        rig.FeedVictim(toPeer, nextVictim, due);
        const auto& gv = rig.victim.node.got;
        for (; seenVictim < gv.size(); ++seenVictim) atVictim.insert(gv[seenVictim].objectId);
        const auto& gp = rig.GotAtPeer();
        for (; seenPeer < gp.size(); ++seenPeer) atPeer.insert(gp[seenPeer].objectId);
        return atVictim.size() >= toVictim.size() && atPeer.size() >= toPeer.size();
      },
      budget);
  out.finish = rig.pipe.Now() - start;
  out.peerName = rig.VictimsPeerName();
  if (stranger) {
    stranger->Stop();
    out.forged = stranger->Sent();
  }
  // What was still on its way arrives; a double would show now.
  rig.pipe.RunUntil([] { return false; }, 100);
  out.victimSent = rig.victim.end.m_sent.size() - victimMark;
  out.victimInit = InitPackets(rig.victim.end.m_sent, victimMark);
  out.peerInit = InitPackets(rig.PeerSent(), peerMark);
  out.victimConnects = rig.victim.node.connects - victimConnects;
  out.peerConnects = rig.PeerConnects() - peerConnects;
  out.victimReports = rig.victim.node.Count(WJ_SOCK_EVENT_REPORT);
  for (size_t k = victimMark; k < rig.victim.end.m_sent.size(); ++k)
    if (AddressedElsewhere(rig.victim.end.m_sent[k].data(), rig.victim.end.m_sent[k].size(), peerStamp))
      ++out.misaddressed;
  out.atVictim = TallyOf(toVictim, rig.victim.node.got);
  out.atPeer = TallyOf(toPeer, rig.GotAtPeer());
  return out;
}

const ForgeCase kCases[] = {
    {"Replies3to10PerSecond", Forge::Reply, 10, 33, false},
    {"Replies20PerSecond", Forge::Reply, 5, 5, false},
    {"WrongStampData10PerSecond", Forge::Data, 10, 10, false},
    {"WrongStampData20PerSecond", Forge::Data, 5, 5, false},
    {"WrongStampAcks10PerSecond", Forge::Ack, 10, 10, false},
    {"WrongStampAcks20PerSecond", Forge::Ack, 5, 5, false},
    {"Queries20PerSecond", Forge::Query, 5, 5, true},
    {"Mix20PerSecond", Forge::Mix, 5, 5, true},
};

class WjSessionHostile : public ::testing::TestWithParam<std::tuple<ForgeCase, bool>> {};

// Each seed runs clean first, then with the stranger, in the same test.
TEST_P(WjSessionHostile, TheSessionGoesOnAsIfNoStrangerWereThere) {
  const ForgeCase& fc = std::get<0>(GetParam());
  const bool literal = std::get<1>(GetParam());
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Figures clean = Transfer(literal, seed, nullptr, 3000);
    ASSERT_TRUE(clean.opened);
    ASSERT_TRUE(clean.done) << "the clean run itself stalls";
    ASSERT_TRUE(clean.atVictim.Clean(clean.toVictim)) << Describe(clean.atVictim);
    ASSERT_TRUE(clean.atPeer.Clean(clean.toPeer)) << Describe(clean.atPeer);
    // A few seconds past the clean run's finish pass; some more show how far a failing run gets.
    const uint64_t allowed = clean.finish + 300;
    const Figures f = Transfer(literal, seed, &fc, allowed + 1200);
    ASSERT_TRUE(f.opened);
    std::printf("[ figures  ] %s %s seed %u: clean %llu ms, forged %s%llu ms, %s\n", fc.name,
                literal ? "literal" : "ours", seed, static_cast<unsigned long long>(clean.finish * 10),
                f.done ? "" : "unfinished after ", static_cast<unsigned long long>(f.finish * 10),
                Summary(clean, f).c_str());
    EXPECT_TRUE(f.done && f.finish <= allowed)
        << "every message should arrive within 3 s of the clean run's " << clean.finish * 10 << " ms; took "
        << f.finish * 10 << " ms" << (f.done ? "" : " and still unfinished");
    ExpectUnharmed(clean, f, fc.mayRestart, "peer");
    EXPECT_LE(f.peerInit, clean.peerInit + 2) << "the real peer was made to handshake again and again";
  }
}

INSTANTIATE_TEST_SUITE_P(Forgeries, WjSessionHostile, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_AgainstLiteral" : "_AgainstOurs");
                         });

// A peer that really restarts (a new stamp, the queries of a peer that lost its
// state) while the stranger sends the same kind of query in its name is back
// in step within two seconds: the first message each way after the restart
// arrives by then. Nothing is lost or comes twice.
TEST(WjSessionHostileRestart, ARealRestartGetsThroughTheForgery) {
  for (const ForgeCase& fc : {kCases[6], kCases[7]}) {
    SCOPED_TRACE(fc.name);
    Rig rig(false, 5);
    ASSERT_TRUE(rig.Open(false));
    Stranger stranger(rig.pipe, rig.PeerAddr(), rig.victim.end.m_self, fc.kind, fc.minGap, fc.maxGap, 11);
    const std::vector<Message> toVictim = PlanOneWay(5, 1, 40), toPeer = PlanOneWay(5, 2, 40);
    size_t nextVictim = 0, nextPeer = 0;
    auto arrived = [&](size_t upto) {
      rig.FeedPeer(toVictim, nextPeer, upto);
      rig.FeedVictim(toPeer, nextVictim, upto);
      std::set<uint32_t> v, p;
      for (const auto& m : rig.victim.node.got) v.insert(m.objectId);
      for (const auto& m : rig.GotAtPeer()) p.insert(m.objectId);
      return v.size() >= upto && p.size() >= upto;
    };
    stranger.Start();
    EXPECT_TRUE(rig.pipe.RunUntil([&] { return arrived(20); }, 3000));
    // Quiet: everything acknowledged before the restart, so none of it may come again.
    rig.pipe.RunUntil([] { return false; }, 100);
    const uint32_t peerConnects = rig.PeerConnects();
    // The owner's new word restarts the peer's handshake with a new stamp.
    rig.ours->node.slots[0x20000] = rig.peerSlot;
    ASSERT_EQ(rig.ours->sock.SetPeerParam(rig.peerSlot, 0x20000), 1u);
    EXPECT_TRUE(rig.pipe.RunUntil([&] { return arrived(21); }, 200)) << "not back in step within 2 s";
    EXPECT_GT(rig.PeerConnects(), peerConnects) << "the peer's new handshake went unanswered";
    EXPECT_TRUE(rig.pipe.RunUntil([&] { return arrived(toVictim.size()); }, 3000));
    stranger.Stop();
    rig.pipe.RunUntil([] { return false; }, 100);
    const Tally v = TallyOf(toVictim, rig.victim.node.got), p = TallyOf(toPeer, rig.GotAtPeer());
    EXPECT_TRUE(v.Clean(toVictim.size())) << "at the victim: " << Describe(v);
    EXPECT_TRUE(p.Clean(toPeer.size())) << "at the peer: " << Describe(p);
  }
}

}  // namespace
