// Ours against a peer that follows the session protocol to the letter
// (support/LiteralSessionPeer.h), case by case over the in-memory pipe, and
// the same case between two such peers on the same seed and pipe faults, so
// that what the written steps cause can be told from what ours causes.
//
// Each run carries messages both ways, either side opening, with or without
// handshake restarts of either side (the literal side restarts between the
// same stamps; ours, and the literal peer in ours' place, with a new local
// stamp, as SetPeerParam does). Per run:
// - every delivery intact and, the first time, in order per priority;
// - none lost: no message acknowledged to its sender that never arrived;
// - doubles, allowed only where the written steps send a message again
//   themselves (one the receiver had delivered that was still queued at the
//   sender when the sender counted anew);
// - the longest stall: pipe time with messages outstanding and none newly
//   delivered at either side. A direction whose literal sender its own
//   written steps hold (LiteralSessionPeer::Held) waits on nothing the
//   receiver could do and does not count; the raw figure is printed beside;
// - the finish time.
// Ours must lose nothing, deliver intact and in order, and stall at most as
// long as the two literal peers do on the same case plus 1 s, or plus one
// time-out (18 s) where theirs ran into one.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "tests/support/LiteralSessionPeer.h"
#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

constexpr uint32_t kSecond = 100;  // pipe steps
constexpr uint32_t kTimeOut = 18 * kSecond;
constexpr uint32_t kParam = 0x10000;

struct Row {
  const char* name;
  Faults faults;
  uint32_t restartEvery;  // steps; 0: no restarts
  uint16_t litMinWindow;  // configuration field 17 of the literal side
  size_t messages;        // each way
};

enum class Restarts { kNone, kLiteral, kOurs, kApart, kTogether };

const char* Name(Restarts r) {
  switch (r) {
    case Restarts::kNone:
      return "none";
    case Restarts::kLiteral:
      return "literal";
    case Restarts::kOurs:
      return "ours";
    case Restarts::kApart:
      return "both apart";
    default:
      return "both together";
  }
}

std::vector<Message> Plan(uint32_t seed, uint32_t dir, size_t count) {
  std::mt19937 r(seed * 977 + dir);
  std::vector<Message> out;
  for (size_t k = 0; k < count; ++k) {
    Message m{};
    m.priority = r() % 4;
    // Unique per message, so that a delivery names what it is.
    m.objectId = (dir << 28) | (static_cast<uint32_t>(k) << 8) | (r() & 0xFF);
    m.code = static_cast<uint16_t>(r());
    m.param = static_cast<uint16_t>(r());
    m.extra = r();
    m.data = Bytes(8 + r() % (3000 - 8 + 1), r());
    out.push_back(m);
  }
  return out;
}

// What one receiver got of one sender's plan.
struct Tally {
  explicit Tally(const std::vector<Message>& p) : plan(p), delivered(p.size(), false), allowed(p.size(), 0) {
    for (size_t k = 0; k < plan.size(); ++k) index[plan[k].objectId] = k;
  }

  // Takes the messages got since the last call; true when one was new.
  bool Take(const std::vector<Message>& got) {
    bool fresh = false;
    for (; seen < got.size(); ++seen) {
      const Message& m = got[seen];
      auto it = index.find(m.objectId);
      if (it == index.end()) {
        ++unknown;
        continue;
      }
      const size_t k = it->second;
      if (!(m == plan[k])) ++changed;
      if (delivered[k]) {
        ++doubles;
        if (allowed[k] > 0)
          --allowed[k];
        else
          ++unallowed;
        continue;
      }
      // The first delivery must be the first one still missing of its priority.
      for (size_t j = 0; j < k; ++j)
        if (plan[j].priority == plan[k].priority && !delivered[j]) {
          ++disorder;
          break;
        }
      delivered[k] = true;
      ++count;
      fresh = true;
    }
    return fresh;
  }
  // The receiver may deliver each of these once more, where it had them.
  void Allow(const std::vector<uint32_t>& objectIds) {
    for (uint32_t id : objectIds) {
      auto it = index.find(id);
      if (it != index.end() && delivered[it->second]) ++allowed[it->second];
    }
  }
  bool Done() const { return count == plan.size(); }

  const std::vector<Message>& plan;
  std::map<uint32_t, size_t> index;
  std::vector<bool> delivered;
  std::vector<uint32_t> allowed;
  size_t seen = 0, count = 0;
  size_t doubles = 0, unallowed = 0, changed = 0, unknown = 0, disorder = 0;
};

struct Figures {
  bool connected = false, finished = false;
  uint64_t stall = 0;     // steps, not counting stretches where only held messages were outstanding
  uint64_t rawStall = 0;  // steps, counting them
  uint64_t finish = 0;    // steps from the first message on (the cap when not finished)
  uint64_t heldSteps = 0;
  size_t doubles = 0, unallowed = 0, changed = 0, unknown = 0, disorder = 0;
  bool faultAtOurs = false;  // a fault above was at the side in ours' place
  size_t lost = 0;         // acknowledged to the sender, never delivered
  size_t undelivered = 0;  // neither delivered nor acknowledged by the end
  uint32_t timeOuts = 0;   // loss and idle time-outs of the literal peers
  uint32_t drops = 0;      // session drop reports at either side
  std::string literalState;  // the literal peers at the end, when the run did not finish
};

// One end of a run as the harness drives it: ours, or a literal peer.
class End {
 public:
  virtual ~End() {}
  virtual void Open(End& other) = 0;
  virtual void Accept() = 0;
  virtual bool Connected() = 0;
  // Established since its last restart: a restart is asked for only then, so
  // that a row's restarts are whole ones at the cadence it names.
  virtual bool Established() = 0;
  virtual int32_t Send(const Message& m, uint32_t handle) = 0;
  virtual const std::vector<Message>& Got() = 0;
  virtual void Restart() = 0;
  virtual WJ_ADDR_S Address() const = 0;
  virtual LiteralSessionPeer* Literal() { return nullptr; }
  // Messages the owner was told were acknowledged (their send handles).
  virtual std::set<uint32_t> Acked() = 0;
  virtual uint32_t Drops() = 0;
};

class OursEnd : public End {
 public:
  OursEnd(Pipe& pipe, uint32_t host) : m_side(pipe, host, "ours") {}
  void Open(End& other) override {
    WJ_ADDR_S to = other.Address();
    const int32_t slot = m_side.sock.Add(&to, 0, kParam);
    if (slot >= 0) m_side.node.slots[kParam] = static_cast<uint32_t>(slot);
  }
  void Accept() override {}
  bool Connected() override { return m_side.ok && m_side.node.connects > 0; }
  bool Established() override { return m_side.node.connects > m_connectsAtRestart; }
  int32_t Send(const Message& m, uint32_t handle) override {
    auto it = m_side.node.slots.find(kParam);
    return it == m_side.node.slots.end() ? 0 : SendMsg(m_side.sock, it->second, m, handle);
  }
  const std::vector<Message>& Got() override { return m_side.node.got; }
  // A new local stamp and the handshake again, as the owner's SetPeerParam.
  void Restart() override {
    auto it = m_side.node.slots.find(kParam);
    if (it != m_side.node.slots.end()) m_side.sock.SetPeerParam(it->second, kParam);
    m_connectsAtRestart = m_side.node.connects;
  }
  WJ_ADDR_S Address() const override { return m_side.end.m_self; }
  std::set<uint32_t> Acked() override {
    for (; m_acked < m_side.node.events.size(); ++m_acked) {
      const Event& e = m_side.node.events[m_acked];
      if (e.code == WJ_SOCK_EVENT_ACK && e.p1 > 0) m_ackSet.insert(e.p1);
    }
    return m_ackSet;
  }
  uint32_t Drops() override { return static_cast<uint32_t>(m_side.node.Count(WJ_SOCK_EVENT_REPORT)); }

 private:
  Side m_side;
  size_t m_acked = 0;
  std::set<uint32_t> m_ackSet;
  uint32_t m_connectsAtRestart = 0;
};

class LiteralEnd : public End {
 public:
  // `renew`: restarts with a new local stamp (in ours' place), else between
  // the same stamps.
  LiteralEnd(Pipe& pipe, uint32_t host, uint32_t seed, const LiteralConfig& cfg, bool renew)
      : m_peer(pipe, host, renew ? "ours-lit" : "lit", seed, cfg), m_renew(renew) {}
  void Open(End& other) override { m_peer.Open(other.Address()); }
  void Accept() override { m_peer.Accept(); }
  bool Connected() override { return m_peer.connects > 0; }
  bool Established() override { return m_peer.State() == 2; }
  int32_t Send(const Message& m, uint32_t handle) override { return m_peer.Send(m, handle); }
  const std::vector<Message>& Got() override { return m_peer.got; }
  void Restart() override {
    if (m_renew)
      m_peer.Renew();
    else
      m_peer.Restart();
  }
  WJ_ADDR_S Address() const override { return m_peer.Self(); }
  LiteralSessionPeer* Literal() override { return &m_peer; }
  std::set<uint32_t> Acked() override { return std::set<uint32_t>(m_peer.acked.begin(), m_peer.acked.end()); }
  uint32_t Drops() override { return m_peer.dropped; }

 private:
  LiteralSessionPeer m_peer;
  bool m_renew;
};

struct RunSpec {
  const Row* row;
  uint32_t seed;
  bool oursOpens;  // the side in ours' place opens
  Restarts restarts;
  bool oursIsLiteral;  // the literal pair
  uint64_t cap;        // steps of the data phase
};

// Doubles the written steps make: what the receiver had delivered and the
// sender still queued when the sender counted anew. A literal sender tells
// its queue at each established step; for ours the acknowledgement events
// tell what it still queued when the literal receiver reset its receive side.
class Doubles {
 public:
  Doubles(End& sender, End& receiver, Tally& tally) : m_sender(sender), m_receiver(receiver), m_tally(tally) {}
  void Step() {
    if (LiteralSessionPeer* lit = m_sender.Literal()) {
      for (; m_renumbers < lit->renumbered.size(); ++m_renumbers)
        for (const auto& ids : lit->renumbered[m_renumbers].objectIds) m_tally.Allow(ids);
      return;
    }
    LiteralSessionPeer* rcv = m_receiver.Literal();
    if (!rcv || rcv->replies == m_replies) return;
    m_replies = rcv->replies;
    const std::set<uint32_t> acked = m_sender.Acked();
    std::vector<uint32_t> ids;
    for (size_t k = 0; k < m_tally.plan.size(); ++k)
      if (m_tally.delivered[k] && !acked.count(static_cast<uint32_t>(k + 1))) ids.push_back(m_tally.plan[k].objectId);
    m_tally.Allow(ids);
  }

 private:
  End& m_sender;
  End& m_receiver;
  Tally& m_tally;
  size_t m_renumbers = 0;
  uint32_t m_replies = 0;
};

Figures RunCase(const RunSpec& s) {
  Figures f;
  Pipe pipe(s.seed);
  pipe.SetFaults(s.row->faults);
  LiteralConfig litCfg;
  litCfg.minWindow = s.row->litMinWindow;
  std::unique_ptr<End> a;
  if (s.oursIsLiteral)
    a.reset(new LiteralEnd(pipe, 2, s.seed * 3 + 1, LiteralConfig(), true));
  else
    a.reset(new OursEnd(pipe, 2));
  LiteralEnd b(pipe, 3, s.seed * 3 + 2, litCfg, false);
  if (s.oursOpens) {
    b.Accept();
    a->Open(b);
  } else {
    a->Accept();
    b.Open(*a);
  }
  f.connected = pipe.RunUntil([&] { return a->Connected() && b.Connected(); }, 60 * kSecond);
  if (!f.connected) return f;

  const std::vector<Message> toB = Plan(s.seed, 1, s.row->messages), toA = Plan(s.seed, 2, s.row->messages);
  Tally atB(toB), atA(toA);
  Doubles dB(*a, b, atB), dA(b, *a, atA);
  size_t nextB = 0, nextA = 0;
  std::mt19937 r(s.seed * 7919 + static_cast<uint32_t>(s.restarts));
  const uint32_t every = s.row->restartEvery;
  auto jitter = [&] { return every - every / 5 + r() % (2 * (every / 5) + 1); };
  uint64_t litAt = 0, oursAt = 0;
  const bool litRestarts = s.restarts == Restarts::kLiteral || s.restarts == Restarts::kApart ||
                           s.restarts == Restarts::kTogether;
  const bool oursRestarts = s.restarts == Restarts::kOurs || s.restarts == Restarts::kApart ||
                            s.restarts == Restarts::kTogether;
  const uint64_t t0 = pipe.Now();
  if (every) {
    litAt = t0 + jitter();
    oursAt = s.restarts == Restarts::kApart ? litAt + every / 2 : t0 + jitter();
  }
  uint64_t last = t0, lastRaw = t0;
  uint64_t end = t0 + s.cap;
  bool done = false;
  while (pipe.Now() < end) {
    while (nextB < toB.size() && a->Send(toB[nextB], static_cast<uint32_t>(nextB + 1)) > 0) ++nextB;
    while (nextA < toA.size() && b.Send(toA[nextA], static_cast<uint32_t>(nextA + 1)) > 0) ++nextA;
    if (every && !done) {
      // Each side's next restart comes a while after it is established
      // again, so that both columns restart as often whatever a handshake
      // of theirs takes.
      const uint64_t now = pipe.Now();
      const uint64_t kAwait = ~0ull;
      if (s.restarts == Restarts::kTogether) {
        if (litAt == kAwait && b.Established() && a->Established()) litAt = now + jitter();
        if (litAt != kAwait && now >= litAt) {
          b.Restart();
          a->Restart();
          litAt = kAwait;
        }
      } else {
        if (litRestarts && litAt == kAwait && b.Established()) litAt = now + (s.restarts == Restarts::kApart ? every : jitter());
        if (oursRestarts && oursAt == kAwait && a->Established()) oursAt = now + (s.restarts == Restarts::kApart ? every : jitter());
        if (litRestarts && litAt != kAwait && now >= litAt) {
          b.Restart();
          litAt = kAwait;
        }
        if (oursRestarts && oursAt != kAwait && now >= oursAt) {
          a->Restart();
          oursAt = kAwait;
        }
      }
    }
    pipe.Step();
    const bool freshB = atB.Take(b.Got());
    const bool freshA = atA.Take(a->Got());
    dB.Step();
    dA.Step();
    // A direction whose literal sender is held by its own steps waits on
    // nothing the receiver could do: such a stretch is no stall of the pair.
    const bool heldA = b.Literal()->Held(), heldB = a->Literal() && a->Literal()->Held();
    const bool waiting = (!atA.Done() && !heldA) || (!atB.Done() && !heldB);
    if (freshA || freshB) last = lastRaw = pipe.Now();
    if (!waiting) last = pipe.Now();
    if (!done) {
      if (!waiting) ++f.heldSteps;
      f.stall = std::max<uint64_t>(f.stall, pipe.Now() - last);
      f.rawStall = std::max<uint64_t>(f.rawStall, pipe.Now() - lastRaw);
    }
    if (!done && atA.Done() && atB.Done()) {
      done = true;
      f.finished = true;
      f.finish = pipe.Now() - t0;
      // A little longer, for doubles still on the way.
      end = std::min<uint64_t>(end, pipe.Now() + 2 * kSecond);
    }
  }
  if (!done) {
    f.finish = pipe.Now() - t0;
    if (a->Literal()) f.literalState = "in ours' place: " + a->Literal()->Describe();
    f.literalState += "literal: " + b.Literal()->Describe();
  }
  const std::pair<Tally*, End*> dirs[] = {{&atA, &b}, {&atB, a.get()}};
  for (const auto& d : dirs) {
    const Tally& t = *d.first;
    const std::set<uint32_t> acked = d.second->Acked();
    f.doubles += t.doubles;
    f.unallowed += t.unallowed;
    f.changed += t.changed;
    if (d.first == &atA && (t.changed || t.unknown || t.disorder || t.unallowed)) f.faultAtOurs = true;
    f.unknown += t.unknown;
    f.disorder += t.disorder;
    for (size_t k = 0; k < t.plan.size(); ++k) {
      if (t.delivered[k]) continue;
      if (acked.count(static_cast<uint32_t>(k + 1)))
        ++f.lost;
      else
        ++f.undelivered;
    }
  }
  for (End* e : {a.get(), static_cast<End*>(&b)}) {
    f.drops += e->Drops();
    if (LiteralSessionPeer* lit = e->Literal()) f.timeOuts += lit->lossTimeOuts + lit->idleTimeOuts;
  }
  return f;
}

std::string Secs(uint64_t steps) {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f", static_cast<double>(steps) / kSecond);
  return t;
}

// stall (the raw stall, held stretches counted) / finish / doubles, then what
// went wrong.
std::string Line(const Figures& f) {
  if (!f.connected) return "not connected";
  std::string s = Secs(f.stall) + " (" + Secs(f.rawStall) + ") / " + (f.finished ? "" : ">") + Secs(f.finish) +
                  " / " + std::to_string(f.doubles);
  if (f.unallowed) s += ", " + std::to_string(f.unallowed) + " doubles not allowed";
  if (f.lost) s += ", LOST " + std::to_string(f.lost);
  if (f.undelivered) s += ", " + std::to_string(f.undelivered) + " undelivered";
  if (f.changed || f.unknown) s += ", WRONG BYTES " + std::to_string(f.changed + f.unknown);
  if (f.faultAtOurs) s += " (at the side in ours' place)";
  if (f.disorder) s += ", " + std::to_string(f.disorder) + " out of order";
  if (f.heldSteps >= kSecond / 10) s += ", held " + Secs(f.heldSteps) + " s";
  if (f.timeOuts) s += ", " + std::to_string(f.timeOuts) + " time-outs";
  if (f.drops) s += ", " + std::to_string(f.drops) + " drops";
  return s;
}

// The cases of the session table. Reorder is a delay of 10-120 ms; doubles and
// loss are 5 %; restarts come every period +-20 % (1.5 s, 1 s in the last).
const Row kRows[] = {
    {"clean", Faults{0, 0, 1, 1}, 0, 1, 60},
    {"loss5", Faults{50, 0, 1, 3}, 0, 1, 60},
    {"reorder_doubles", Faults{0, 50, 1, 12}, 0, 1, 60},
    {"loss_doubles_reorder", Faults{50, 50, 1, 12}, 0, 1, 60},
    {"delay300_400", Faults{0, 0, 30, 40}, 0, 1, 60},
    {"restarts_loss_reorder", Faults{50, 0, 1, 12}, 150, 1, 60},
    {"restarts_delay250_350", Faults{0, 0, 25, 35}, 150, 1, 60},
    {"minwindow8_restarts_reorder", Faults{0, 0, 1, 12}, 150, 8, 60},
    {"restarts1s_400_delay20_120", Faults{0, 0, 2, 12}, 100, 1, 400},
};

constexpr uint32_t kSeeds = 10;

// The worst of one column of a row.
struct Summary {
  void Add(const Figures& f) {
    ++runs;
    stall = std::max(stall, f.stall);
    rawStall = std::max(rawStall, f.rawStall);
    if (f.finished)
      finish = std::max(finish, f.finish);
    else
      ++unfinished;
    doubles = std::max(doubles, f.doubles);
    if (f.lost) ++lost;
    if (f.changed || f.unknown) ++wrong;
    if (f.disorder) ++disorder;
    if (f.unallowed) ++unallowed;
    if (f.timeOuts) ++timeOuts;
  }
  std::string Text() const {
    std::string t = "stall " + Secs(stall) + " s (raw " + Secs(rawStall) + "), finish " + Secs(finish) + " s, " +
                    std::to_string(unfinished) + " unfinished, doubles up to " + std::to_string(doubles);
    const std::pair<size_t, const char*> bad[] = {{lost, "losing"},
                                                  {wrong, "with wrong bytes"},
                                                  {disorder, "out of order"},
                                                  {unallowed, "with doubles not allowed"},
                                                  {timeOuts, "with a time-out"}};
    for (const auto& b : bad)
      if (b.first) t += ", " + std::to_string(b.first) + " " + b.second;
    return t + " (" + std::to_string(runs) + " runs)";
  }
  size_t runs = 0, unfinished = 0, doubles = 0, lost = 0, wrong = 0, disorder = 0, unallowed = 0, timeOuts = 0;
  uint64_t stall = 0, rawStall = 0, finish = 0;
};

class WjSessionTable : public ::testing::TestWithParam<Row> {};

// Every case of the table, each seed with either side opening and, where the
// case restarts, restarts of the literal side, of ours, and of both apart and
// together: ours against the literal peer delivers every message intact, in
// order and none lost, and stalls no longer than two literal peers do.
TEST_P(WjSessionTable, OursDeliversEverythingAndStallsNoLongerThanTheWrittenSteps) {
  const Row& row = GetParam();
  std::vector<Restarts> modes{Restarts::kNone};
  if (row.restartEvery) modes = {Restarts::kLiteral, Restarts::kOurs, Restarts::kApart, Restarts::kTogether};
  const uint64_t cap = 240 * kSecond;
  Summary sumOurs, sumLit;
  size_t failing = 0, overSeed = 0;
  uint64_t worstOurs = 0, worstLit = 0;
  bool litTimeOut = false;
  std::printf("%-27s %4s %-5s %-13s | ours: stall (raw) / finish / doubles | literal pair: the same\n", row.name,
              "seed", "opens", "restarts");
  for (Restarts mode : modes)
    for (uint32_t seed = 1; seed <= kSeeds; ++seed)
      for (bool oursOpens : {true, false}) {
        RunSpec spec{&row, seed, oursOpens, mode, false, cap};
        const Figures ours = RunCase(spec);
        spec.oursIsLiteral = true;
        const Figures lit = RunCase(spec);
        std::printf("%-27s %4u %-5s %-13s | %s | %s\n", row.name, seed, oursOpens ? "ours" : "lit", Name(mode),
                    Line(ours).c_str(), Line(lit).c_str());
        sumOurs.Add(ours);
        sumLit.Add(lit);
        SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed) +
                     (oursOpens ? ", ours opens" : ", the literal peer opens") + ", restarts: " + Name(mode) +
                     "; ours: " + Line(ours) + "; literal pair: " + Line(lit));
        const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        EXPECT_TRUE(ours.connected);
        EXPECT_EQ(ours.lost, 0u) << "acknowledged, never delivered";
        EXPECT_EQ(ours.changed + ours.unknown, 0u) << "wrong bytes";
        EXPECT_EQ(ours.disorder, 0u) << "out of order";
        EXPECT_EQ(ours.unallowed, 0u) << "doubles the written steps do not make";
        // One time-out more where the literal pair ran into one.
        const uint64_t slack = kSecond + (lit.timeOuts ? kTimeOut : 0);
        if (!row.restartEvery) {
          // Without restarts both runs see the same faults at the same steps.
          EXPECT_LE(ours.stall, lit.stall + slack) << "longest stall\n" << ours.literalState;
        } else {
          // With restarts the two runs part ways at the first one (a restart
          // comes a while after each side is established again, and the
          // sides are established at other times): the row's worst stall is
          // held against the literal pair's.
          if (ours.stall > lit.stall + slack) ++overSeed;
          worstOurs = std::max(worstOurs, ours.stall);
          worstLit = std::max(worstLit, lit.stall);
          litTimeOut = litTimeOut || lit.timeOuts != 0;
        }
        if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before) ++failing;
      }
  if (row.restartEvery) {
    EXPECT_LE(worstOurs, worstLit + kSecond + (litTimeOut ? kTimeOut : 0))
        << "the row's longest stall; " << overSeed << " runs stalled longer than the literal pair on their seed";
  }
  std::printf("%-27s ours:         %s; %zu runs fail, %zu stall longer than the literal pair on their seed\n"
              "%-27s literal pair: %s\n",
              row.name, sumOurs.Text().c_str(), failing, overSeed, row.name, sumLit.Text().c_str());
  std::fflush(stdout);
  RecordProperty("ours", sumOurs.Text());
  RecordProperty("literal_pair", sumLit.Text());
  RecordProperty("failing_runs", static_cast<int>(failing));
  RecordProperty("over_the_literal_pair_on_the_seed", static_cast<int>(overSeed));
}

INSTANTIATE_TEST_SUITE_P(Rows, WjSessionTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The same message (same object id, code, param, extra and payload, as a
// keep-alive or an unchanged status is) sent again and again over a pipe that
// reorders: the receiver, ours, hands it over every time, whether ours or the
// literal peer sends it.
TEST(WjSessionTableRepeat, TheSameMessageAgainAndAgainArrivesEveryTime) {
  struct Case {
    const char* name;
    bool literalSends;
    size_t size;
  } cases[] = {{"ours to ours, one fragment", false, 40},
               {"ours to ours, two fragments", false, 2000},
               {"literal peer to ours, one fragment", true, 40},
               {"literal peer to ours, two fragments", true, 2000}};
  constexpr size_t kTimes = 200;
  for (const Case& c : cases)
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      Pipe pipe(seed);
      pipe.SetFaults(Faults{0, 0, 1, 12});
      Side ours(pipe, 2, "ours");
      ASSERT_TRUE(ours.ok);
      std::unique_ptr<Side> sender;
      std::unique_ptr<LiteralSessionPeer> lit;
      int32_t slot = -1;
      if (c.literalSends) {
        lit.reset(new LiteralSessionPeer(pipe, 3, "lit", seed));
        lit->Open(ours.end.m_self);
      } else {
        sender.reset(new Side(pipe, 3, "sender"));
        ASSERT_TRUE(sender->ok);
        slot = sender->Open(ours);
        ASSERT_GE(slot, 0);
      }
      ASSERT_TRUE(pipe.RunUntil(
          [&] { return ours.node.connects > 0 && (lit ? lit->connects > 0 : sender->node.connects > 0); },
          10 * kSecond));
      const Message m{1, 0x5EED0001, 7, 9, 42, Bytes(c.size, seed)};
      size_t queued = 0;
      const bool all = pipe.RunUntil(
          [&] {
            while (queued < kTimes &&
                   (lit ? lit->Send(m) : SendMsg(sender->sock, static_cast<uint32_t>(slot), m)) > 0)
              ++queued;
            return ours.node.got.size() >= kTimes;
          },
          120 * kSecond);
      pipe.RunUntil([] { return false; }, 2 * kSecond);
      EXPECT_TRUE(all) << ours.node.got.size() << " of " << kTimes << " arrived, " << queued << " queued";
      EXPECT_EQ(ours.node.got.size(), kTimes);
      size_t same = 0;
      for (const Message& g : ours.node.got)
        if (g == m) ++same;
      EXPECT_EQ(same, ours.node.got.size()) << "bytes changed";
    }
}

}  // namespace
