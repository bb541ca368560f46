// The session layer's operations and packet handling one by one: results of
// the owner's calls, fragments and acknowledgements as they go out, pending
// incoming sessions, and what a hostile or broken peer can make of it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/SessionPipe.h"

using namespace sessiontest;

// Nothrow allocations fail on request, to run the layer out of buffers.
namespace {
std::atomic<int> g_failAfter{-1};  // -1: never; n: the (n+1)th allocation from now fails
bool FailNow() {
  int v = g_failAfter.load();
  if (v < 0) return false;
  if (v == 0) return true;
  g_failAfter = v - 1;
  return false;
}
}  // namespace

void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (FailNow()) return nullptr;
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  if (FailNow()) return nullptr;
  try {
    return ::operator new[](n);
  } catch (...) {
    return nullptr;
  }
}

namespace {

uint32_t Be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

std::vector<std::vector<uint8_t>> OfType(const std::vector<std::vector<uint8_t>>& sent, uint8_t type) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& p : sent)
    if (p[1] == type) out.push_back(p);
  return out;
}

// Two established sides; b answers nothing unless the test hands it packets.
struct Pair {
  explicit Pair(CWJSocket::CFG_S* cfg = nullptr, uint32_t seed = 1)
      : pipe(seed), a(pipe, 2, "a", cfg), b(pipe, 3, "b", cfg) {
    slot = static_cast<uint32_t>(a.Open(b, 0x20000));
    ok = pipe.RunUntil([&] { return a.node.connects > 0 && b.node.connects > 0; }, 500);
    bslot = b.node.slots.empty() ? 0 : b.node.slots.begin()->second;
  }
  Pipe pipe;
  Side a, b;
  uint32_t slot = 0, bslot = 0;
  bool ok = false;
};

TEST(WjSessionOps, FragmentsOfAMessage) {
  struct Case {
    uint32_t length;
    uint32_t options;
    int32_t result;
    std::vector<uint32_t> payloads;
    std::vector<uint8_t> flags;  // without the request bit
  } cases[] = {
      {1280, 0, 1280, {1280}, {2}},
      {1281, 0, 1281, {1280, 1}, {0, 2}},
      {1, 1 | 8, 1, {1}, {2 | 8 | 16}},
      {2560, 2, 2560, {1280, 1280}, {4, 4}},
  };
  for (const auto& c : cases) {
    Pair pr;
    ASSERT_TRUE(pr.ok);
    pr.b.end.m_mute = true;
    size_t before = pr.a.end.m_sent.size();
    EXPECT_EQ(SendMsg(pr.a.sock, pr.slot, Message{1, 0xA1, 5, 6, 7, Bytes(c.length, 1)}, 0, c.options), c.result);
    pr.pipe.RunUntil([] { return false; }, 20);
    std::vector<std::vector<uint8_t>> data;
    for (size_t k = before; k < pr.a.end.m_sent.size(); ++k)
      if (pr.a.end.m_sent[k][1] == WJ_SK_TYPE_DATA) data.push_back(pr.a.end.m_sent[k]);
    ASSERT_GE(data.size(), 1u) << c.length;
    // The minimum window lets one fragment out before the first acknowledgement.
    EXPECT_EQ(Be32(data[0], 8), 0u);
    EXPECT_EQ(data[0].size(), 24 + c.payloads[0]);
    EXPECT_EQ(data[0][2] & ~1, c.flags[0]) << c.length;
    EXPECT_EQ(data[0][2] & 1, 1) << "the first fragment of a credit asks for an acknowledgement";
    EXPECT_EQ(data[0][3], 1);
    EXPECT_EQ(Be32(data[0], 12), 0xA1u);
    for (const auto& d : data) EXPECT_EQ(Be32(d, 8), 0u) << "nothing beyond the window";
  }
  // The whole message, once the peer answers.
  for (const auto& c : cases) {
    Pair pr;
    Message m{2, 1, 1, 1, 1, Bytes(c.length, 2)};
    EXPECT_EQ(SendMsg(pr.a.sock, pr.slot, m, 0, c.options), c.result);
    std::vector<uint8_t> joined;
    ASSERT_TRUE(pr.pipe.RunUntil(
        [&] {
          joined.clear();
          for (const auto& g : pr.b.node.got) joined.insert(joined.end(), g.data.begin(), g.data.end());
          return joined.size() >= c.length;
        },
        500));
    EXPECT_EQ(joined, m.data);
  }
}

TEST(WjSessionOps, SendResults) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  pr.b.end.m_mute = true;
  CWJSocket& s = pr.a.sock;
  // Default queues hold 16 fragments: 17 could never fit, so they are refused
  // as a bad parameter rather than reported busy, and nothing is queued.
  EXPECT_EQ(SendMsg(s, pr.slot, Message{0, 0, 0, 0, 0, Bytes(16 * 1280 + 1, 3)}), -4);
  EXPECT_EQ(s.SendRemain(pr.slot, 0), 16);
  EXPECT_EQ(SendMsg(s, pr.slot, Message{0, 0, 0, 0, 0, {}}), 0) << "an empty message";
  EXPECT_EQ(s.SendRemain(pr.slot, 0), 16);
  // 13 of 16 taken: stream mode queues what fits (3 fragments) and says how much.
  ASSERT_EQ(SendMsg(s, pr.slot, Message{0, 0, 0, 0, 0, Bytes(13 * 1280, 4)}), 13 * 1280);
  EXPECT_EQ(SendMsg(s, pr.slot, Message{0, 0, 0, 0, 0, Bytes(3 * 1280 + 1, 4)}), 0) << "busy: 4 fragments, 3 free";
  EXPECT_EQ(s.SendRemain(pr.slot, 0), 3);
  tagWJ_SK_BUF_S b{};
  std::vector<uint8_t> big = Bytes(5000, 5);
  b.uPriority = 9;  // sent at 3
  b.uLength = 5000;
  b.pData = big.data();
  EXPECT_EQ(s.Send(pr.slot, b, 0), 5000);
  EXPECT_EQ(b.uPriority, 3u);
  EXPECT_EQ(b.uFree, 12u);
  b.uPriority = 0;
  EXPECT_EQ(s.Send(pr.slot, b, 2), 3840);
  EXPECT_EQ(b.uFree, 0u);
  EXPECT_EQ(s.Send(pr.slot, b, 2), 0) << "stream mode with no free slot";
  // Slots that are not in use, priorities out of range.
  EXPECT_EQ(s.Send(31, b, 0), -4);
  EXPECT_EQ(s.Send(1000, b, 0), -4);
  EXPECT_EQ(s.SendRemain(pr.slot, 4), -4);
  EXPECT_EQ(s.ReceiveRemain(pr.slot, 4), -4);
  b.uLength = 100;
  EXPECT_EQ(s.Receive(31, b, 0), -5);
  CWJSocket idle;
  EXPECT_EQ(idle.Send(0, b, 0), -5);
  EXPECT_EQ(idle.Receive(0, b, 0), -5);
  EXPECT_EQ(idle.SendRemain(0, 0), -5);
  EXPECT_EQ(idle.SetName("x"), 0u);
}

TEST(WjSessionOps, PoolRunningDryPartWayQueuesNothing) {
  for (bool stream : {false, true}) {
    Pair pr;
    ASSERT_TRUE(pr.ok);
    pr.b.end.m_mute = true;
    // The pool is empty after start: each fragment takes a record and a block.
    g_failAfter = 5;  // the third fragment's record fails
    int32_t r = SendMsg(pr.a.sock, pr.slot, Message{1, 0, 0, 0, 0, Bytes(5 * 1280, 6)}, 0, stream ? 2 : 0);
    g_failAfter = -1;
    EXPECT_EQ(r, -1);
    EXPECT_EQ(pr.a.sock.SendRemain(pr.slot, 1), 16) << "no fragment of the failed message stays queued";
    // The next message goes out whole and alone.
    pr.b.end.m_mute = false;
    Message m{1, 0, 0, 0, 0, Bytes(2000, 7)};
    ASSERT_EQ(SendMsg(pr.a.sock, pr.slot, m), 2000);
    ASSERT_TRUE(pr.pipe.RunUntil([&] { return !pr.b.node.got.empty(); }, 500));
    pr.pipe.RunUntil([] { return false; }, 100);
    ASSERT_EQ(pr.b.node.got.size(), 1u);
    EXPECT_TRUE(pr.b.node.got[0] == m);
  }
}

// A slot gets its channels, their eight queues and the receive rings when it is
// taken: any of them that cannot be had fails the open, keeps nothing and uses
// up no slot.
TEST(WjSessionOps, SlotThatCannotHaveItsQueuesOrRingsIsNotTaken) {
  CWJSocket::CFG_S cfg{};
  cfg.v[CWJSocket::CFG_SLOTS] = 1;
  Pipe pipe(1);
  Side a(pipe, 2, "a", &cfg), b(pipe, 3, "b");
  ASSERT_TRUE(a.ok && b.ok);
  const int kAllocations = 9;  // the channels with their rings, 4 send queues, 4 receive queues
  for (int failAt = 0; failAt < kAllocations; ++failAt) {
    g_failAfter = failAt;
    int32_t slot = a.Open(b, 0x30000);
    g_failAfter = -1;
    EXPECT_EQ(slot, WJ_SK_ERR_FAILED) << "allocation " << failAt;
    EXPECT_EQ(a.end.m_peers.size(), 0u) << "the path's peer goes with it, allocation " << failAt;
  }
  // The one slot is still free, and a session in it carries messages both ways.
  int32_t slot = a.Open(b, 0x30000);
  ASSERT_EQ(slot, 0);
  ASSERT_TRUE(pipe.RunUntil([&] { return a.node.connects > 0 && b.node.connects > 0; }, 500));
  Message m{1, 0x31, 1, 2, 3, Bytes(3000, 9)};
  ASSERT_EQ(SendMsg(a.sock, static_cast<uint32_t>(slot), m), 3000);
  ASSERT_TRUE(pipe.RunUntil([&] { return !b.node.got.empty(); }, 500));
  EXPECT_TRUE(b.node.got[0] == m);
  ASSERT_FALSE(b.node.slots.empty());
  Message back{2, 0x32, 4, 5, 6, Bytes(2000, 10)};
  ASSERT_EQ(SendMsg(b.sock, b.node.slots.begin()->second, back), 2000);
  ASSERT_TRUE(pipe.RunUntil([&] { return !a.node.got.empty(); }, 500));
  EXPECT_TRUE(a.node.got[0] == back);
}

TEST(WjSessionOps, ReceiveChoosesAndFilters) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  pr.b.node.take = false;  // b's owner reads by hand
  Message m1{1, 0x11, 21, 1, 1, Bytes(300, 1)}, m2{2, 0x22, 22, 2, 2, Bytes(3000, 2)};
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, m2), 0);
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, m1), 0);
  ASSERT_TRUE(pr.pipe.RunUntil(
      [&] { return pr.b.sock.ReceiveRemain(pr.bslot, 1) > 0 && pr.b.sock.ReceiveRemain(pr.bslot, 2) > 0; }, 500));
  EXPECT_EQ(pr.b.sock.ReceiveRemain(pr.bslot, 2), 3000);
  EXPECT_EQ(pr.b.sock.ReceiveRemain(pr.bslot, 0), 0);
  std::vector<uint8_t> room(4000);
  tagWJ_SK_BUF_S b{};
  b.pData = room.data();
  b.uLength = 4000;
  b.uCode = 0xFFFF;
  b.uPriority = 4;
  b.uObjectId = 0x99;
  EXPECT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), -3) << "object filter";
  b.uObjectId = 0;
  b.uCode = 7;
  EXPECT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), -2) << "code filter";
  b.uCode = 0xFFFF;
  b.uLength = 299;
  EXPECT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), -6) << "buffer too small";
  b.uLength = 4000;
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 300) << "priority 4: the lowest-numbered complete one";
  EXPECT_EQ(b.uPriority, 1u);
  EXPECT_EQ(b.uObjectId, 0x11u);
  EXPECT_EQ(b.uCode, 21);
  EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + 300), m1.data);
  b.uPriority = 4;
  b.uCode = 0xFFFF;  // the filters were written back with the message
  b.uObjectId = 0;
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 3000);
  EXPECT_EQ(b.uPriority, 2u);
  EXPECT_EQ(b.uFree, 0u);
  EXPECT_EQ(std::vector<uint8_t>(room.begin(), room.begin() + 3000), m2.data);
  b.uPriority = 4;
  b.uCode = 0xFFFF;
  b.uObjectId = 0;
  EXPECT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 0) << "nothing waits";
}

TEST(WjSessionOps, StreamFragmentsJoinAsFarAsTheReaderTakes) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  pr.b.node.take = false;
  std::vector<uint8_t> all = Bytes(4 * 1280, 9);
  ASSERT_EQ(SendMsg(pr.a.sock, pr.slot, Message{0, 5, 5, 0, 0, all}, 0, 2), 4 * 1280);
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, Message{0, 6, 5, 0, 0, Bytes(10, 1)}, 0, 2), 0);
  ASSERT_TRUE(pr.pipe.RunUntil([&] { return pr.a.sock.SendRemain(pr.slot, 0) == 16; }, 500)) << "all acknowledged";
  std::vector<uint8_t> room(3000);
  tagWJ_SK_BUF_S b{};
  b.pData = room.data();
  b.uLength = 3000;
  b.uCode = 0xFFFF;
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 2560) << "as many whole fragments as fit";
  std::vector<uint8_t> got(room.begin(), room.begin() + 2560);
  b.uLength = 3000;
  b.uCode = 0xFFFF;
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 2560) << "the run ends where the object changes";
  got.insert(got.end(), room.begin(), room.begin() + 2560);
  EXPECT_EQ(got, all);
  b.uLength = 3000;
  b.uObjectId = 0;
  b.uCode = 0xFFFF;
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 10);
  EXPECT_EQ(b.uObjectId, 6u);
}

// A peer whose session was accepted may flag its fragments as it likes: what a
// reader takes never runs past the length it gave, a message larger than that
// stays queued whole, and every payload byte comes out once and in order.
TEST(WjSessionOps, HostileFragmentFlagsNeverOverrunTheReader) {
  const uint8_t S = WJ_SK_FLAG_STREAM, L = WJ_SK_FLAG_LAST;
  struct Case {
    const char* name;
    std::vector<uint8_t> flags;
    uint32_t payload;  // bytes per fragment
    uint32_t room;     // the reader's length
    std::vector<int32_t> takes;  // results of the reads, in order, until nothing waits
  } cases[] = {
      {"plain, stream, plain, last", {0, S, 0, L}, 1280, 2560, {2560, 2560}},
      {"the same into a buffer one short", {0, S, 0, L}, 1280, 2559, {-6, -6}},
      {"stream first, then a plain message", {S, 0, L}, 1280, 2560, {1280, 2560}},
      {"two plain, two stream, last", {0, 0, S, S, L}, 1280, 4000, {3840, 1280, 1280}},
      {"stream run into a small reader", {S, S, S}, 1280, 2000, {1280, 1280, 1280}},
      {"stream run into an exact reader", {S, S, S}, 1280, 2560, {2560, 1280}},
      {"fragments larger than a sender cuts", {0, L}, 1312, 2623, {-6}},
      {"the same, exact", {0, L}, 1312, 2624, {2624}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pr;
    ASSERT_TRUE(pr.ok);
    pr.b.node.take = false;
    const uint32_t bStamp = Be32(OfType(pr.b.end.m_sent, WJ_SK_TYPE_INITR).back(), 8);
    std::vector<uint8_t> all;
    for (uint32_t k = 0; k < c.flags.size(); ++k) {
      std::vector<uint8_t> p(24);
      WJ_SK_DATA_S h{};
      h.flags = c.flags[k];
      h.priority = 1;
      h.recvStamp = bStamp;
      h.sequence = k;
      h.objectId = 7;
      h.code = 3;
      wjSkDataWrite(p.data(), 24, h);
      std::vector<uint8_t> body = Bytes(c.payload, 50 + k);
      p.insert(p.end(), body.begin(), body.end());
      all.insert(all.end(), body.begin(), body.end());
      pr.pipe.Hand(pr.a.end.m_self, pr.b.end.m_self, p);
    }
    pr.pipe.Pump();
    // The reader's buffer sits in a larger block whose tail must stay as it was.
    const uint32_t guard = 8192;
    std::vector<uint8_t> block(c.room + guard, 0xEE);
    std::vector<uint8_t> out;
    std::vector<int32_t> results;
    for (int n = 0; n < 10; ++n) {
      tagWJ_SK_BUF_S b{};
      b.pData = block.data();
      b.uLength = c.room;
      b.uCode = 0xFFFF;
      b.uPriority = 1;
      const int32_t before = pr.b.sock.ReceiveRemain(pr.bslot, 1);
      int32_t r = pr.b.sock.Receive(pr.bslot, b, 0);
      ASSERT_TRUE(std::all_of(block.begin() + c.room, block.end(), [](uint8_t v) { return v == 0xEE; }))
          << "written past the reader's length";
      if (r == 0) break;
      results.push_back(r);
      if (r < 0) {
        EXPECT_EQ(r, -6);
        EXPECT_EQ(pr.b.sock.ReceiveRemain(pr.bslot, 1), before) << "a message too large is not touched";
        EXPECT_GT(static_cast<uint32_t>(before), c.room);
        // A reader with room enough then takes it.
        std::vector<uint8_t> room(65536);
        b.pData = room.data();
        b.uLength = 65536;
        b.uCode = 0xFFFF;
        r = pr.b.sock.Receive(pr.bslot, b, 0);
        ASSERT_EQ(r, before);
        out.insert(out.end(), room.begin(), room.begin() + r);
        continue;
      }
      ASSERT_LE(static_cast<uint32_t>(r), c.room);
      out.insert(out.end(), block.begin(), block.begin() + r);
    }
    EXPECT_EQ(results, c.takes);
    EXPECT_EQ(out, all) << "every byte once, in order";
  }
}

// Packets too short for their type, down to none at all, are ignored: nothing
// is answered and the session carries on.
TEST(WjSessionOps, EmptyAndShortPacketsAreIgnored) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  const size_t before = pr.b.end.m_sent.size();
  struct Short {
    uint8_t type;
    size_t len;
  } shorts[] = {{0, 0}, {0, 1}, {WJ_SK_TYPE_DATA, 2}, {WJ_SK_TYPE_DATA, 23}, {WJ_SK_TYPE_INITQ, 139},
                {WJ_SK_TYPE_INITR, 139}, {WJ_SK_TYPE_ACK, 15}};
  for (const auto& s : shorts) {
    std::vector<uint8_t> p(s.len, 0);
    if (s.len > 1) p[1] = s.type;
    pr.pipe.Hand(pr.a.end.m_self, pr.b.end.m_self, p);
  }
  pr.pipe.Pump();
  EXPECT_EQ(pr.b.end.m_sent.size(), before);
  Message m{0, 1, 2, 3, 4, Bytes(3000, 8)};
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, m), 0);
  ASSERT_TRUE(pr.pipe.RunUntil([&] { return pr.b.node.got.size() == 1; }, 500));
  EXPECT_TRUE(pr.b.node.got[0] == m);
}

TEST(WjSessionOps, DeleteDiscardsQueuedFragments) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  pr.b.end.m_mute = true;
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, Message{0, 0, 0, 0, 0, Bytes(2600, 1)}, 0xAAAA), 0);  // 3 fragments
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, Message{3, 0, 0, 0, 0, Bytes(10, 1)}, 0xBBBB), 0);
  pr.pipe.Step();
  pr.a.sock.Delete(pr.slot);
  pr.pipe.Step();
  std::vector<uint32_t> handles;
  for (const auto& e : pr.a.node.events)
    if (e.code == WJ_SOCK_EVENT_DISCARD) handles.push_back(e.p1);
  EXPECT_EQ(handles, (std::vector<uint32_t>{0xAAAA, 0xAAAA, 0xAAAA, 0xBBBB}));
  EXPECT_TRUE(pr.a.end.m_peers.empty()) << "the manager's peer entry goes with the slot";
  EXPECT_EQ(pr.a.sock.SendRemain(pr.slot, 0), -4);
  // The slot is free again and takes a new cookie: the old handle names nothing.
  WJ_ADDR_S to = pr.b.end.m_self;
  EXPECT_GE(pr.a.sock.Add(&to, 0, 1), 0) << "the address can be opened again";
}

// An owner that deletes a session and opens the same address again before the
// dispatch thread freed the old slot gets a session that lives: the old one is
// freed (its fragments discarded), not handed out and then freed under it.
TEST(WjSessionOps, ReopenBeforeTheDeletedSlotIsFreed) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, Message{0, 0, 0, 0, 0, Bytes(10, 1)}, 0xCCCC), 0);
  pr.a.sock.Delete(pr.slot);
  WJ_ADDR_S to = pr.b.end.m_self;
  int32_t again = pr.a.sock.Add(&to, 0, 0x30000);
  ASSERT_GE(again, 0);
  pr.a.node.slots[0x30000] = static_cast<uint32_t>(again);
  const uint32_t connects = pr.a.node.connects;
  pr.pipe.Pump();
  EXPECT_EQ(pr.a.sock.SendRemain(static_cast<uint32_t>(again), 0), 16) << "the new session is in use";
  EXPECT_EQ(pr.a.node.Count(WJ_SOCK_EVENT_DISCARD), 1u);
  ASSERT_TRUE(pr.pipe.RunUntil([&] { return pr.a.node.connects > connects; }, 500));
  ASSERT_GT(SendMsg(pr.a.sock, static_cast<uint32_t>(again), Message{1, 2, 3, 0, 0, Bytes(2000, 2)}), 0);
  ASSERT_TRUE(pr.pipe.RunUntil([&] { return pr.b.node.got.size() == 1; }, 1000));
  EXPECT_EQ(pr.b.node.got[0].data, Bytes(2000, 2));
  EXPECT_EQ(pr.a.end.m_peers.size(), 1u);
}

TEST(WjSessionOps, NamesAndRestarts) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  size_t queries = CountType(pr.a.end.m_sent, WJ_SK_TYPE_INITQ);
  EXPECT_EQ(pr.a.sock.SetName(std::string(128, 'n').c_str()), 0u);
  EXPECT_EQ(pr.a.sock.SetName("a"), 1u) << "the same name";
  pr.pipe.RunUntil([] { return false; }, 20);
  EXPECT_EQ(CountType(pr.a.end.m_sent, WJ_SK_TYPE_INITQ), queries) << "no handshake restarted";
  EXPECT_EQ(pr.a.sock.SetName(std::string(127, 'n').c_str()), 1u);
  pr.pipe.RunUntil([] { return false; }, 20);
  EXPECT_GT(CountType(pr.a.end.m_sent, WJ_SK_TYPE_INITQ), queries);
  ASSERT_TRUE(pr.pipe.RunUntil([&] { return pr.a.node.connects >= 2; }, 500));
  char name[200];
  ASSERT_EQ(pr.b.sock.GetPeerName(pr.bslot, name, sizeof name), 1u);
  EXPECT_EQ(std::string(name), std::string(127, 'n'));
  // Messages still flow after the restart.
  ASSERT_GT(SendMsg(pr.a.sock, pr.slot, Message{0, 0, 0, 0, 0, Bytes(5000, 3)}), 0);
  EXPECT_TRUE(pr.pipe.RunUntil([&] { return pr.b.node.got.size() == 1; }, 1000));
}

// A tick wakes the dispatch thread only while a session waits on a timer: an
// idle layer sleeps through it, and a handshake still gets its resends.
TEST(WjSessionOps, TicksWakeTheDispatchOnlyForSessionsOnATimer) {
  Pipe pipe(1);
  Side a(pipe, 2, "a");
  ASSERT_TRUE(a.ok);
  pipe.Pump();
  a.sock.TakeWake();
  for (int k = 0; k < 20; ++k) {
    a.sock.Tick();
    EXPECT_EQ(a.sock.TakeWake(), 0u) << "tick " << k << " woke an idle layer";
    a.sock.DispPass();
  }
  // A peer that never answers: its handshake is on the init timer.
  WJ_ADDR_S silent = Addr(60, 7000);
  ASSERT_GE(a.sock.Add(&silent, 0, 1), 0);
  pipe.Pump();
  ASSERT_EQ(CountType(a.end.m_sent, WJ_SK_TYPE_INITQ), 1u);
  a.sock.TakeWake();
  for (int k = 0; k < 10; ++k) {
    a.sock.Tick();
    EXPECT_EQ(a.sock.TakeWake(), 1u) << "tick " << k << " left the handshake's timer uncounted";
    a.sock.DispPass();
  }
  EXPECT_EQ(CountType(a.end.m_sent, WJ_SK_TYPE_INITQ), 2u) << "the query again after ten ticks";
  // Given up after its time-out, the session leaves the timer and the layer sleeps again.
  for (uint32_t k = 0; k < a.sock.TimeOut() + 20; ++k) {
    a.sock.Tick();
    a.sock.DispPass();
  }
  a.sock.TakeWake();
  a.sock.Tick();
  EXPECT_EQ(a.sock.TakeWake(), 0u) << "a dropped handshake still wakes the layer";
}

// A peer's init query for a handle the layer does not know waits in the pending
// table until the node accepts or refuses it.
TEST(WjSessionOps, PendingSessions) {
  Pipe pipe(1);
  Side b(pipe, 3, "b");
  b.node.accept = false;
  WJ_SK_INIT_S q{};
  q.type = WJ_SK_TYPE_INITQ;
  q.sendStamp = 0x1234;
  std::strcpy(q.name, "x");
  std::vector<uint8_t> pkt(140);
  wjSkInitWrite(pkt.data(), 140, q);
  WJ_ADDR_S peer = Addr(50, 1);
  pipe.Hand(peer, b.end.m_self, pkt);
  pipe.Pump();
  ASSERT_EQ(b.node.Count(WJ_SOCK_EVENT_NEW), 1u);
  uint32_t h1 = b.node.events.back().p2;
  EXPECT_TRUE(b.end.m_sent.empty()) << "nothing is answered before the node accepts";
  WJ_ADDR_S out{};
  EXPECT_EQ(b.sock.Add(&out, h1, 1), -1) << "refused: the entry is gone";
  pipe.Hand(peer, b.end.m_self, pkt);
  pipe.Pump();
  ASSERT_EQ(b.node.Count(WJ_SOCK_EVENT_NEW), 2u);
  uint32_t h2 = b.node.events.back().p2;
  EXPECT_NE(h2, h1) << "a fresh entry with a new handle";
  // Accepted by hand: the address comes back and the query is answered.
  b.node.accept = true;
  pipe.Hand(peer, b.end.m_self, pkt);
  pipe.Pump();
  EXPECT_EQ(b.node.Count(WJ_SOCK_EVENT_NEW), 3u);
  auto replies = OfType(b.end.m_sent, WJ_SK_TYPE_INITR);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(Be32(replies[0], 4), 0x1234u) << "the reply names the peer's stamp";
  EXPECT_EQ(OfType(b.end.m_sent, WJ_SK_TYPE_INITQ).size(), 1u) << "and the own handshake starts";
  // A data packet from an unknown address is recorded too, and not answered.
  b.node.accept = false;
  size_t sent = b.end.m_sent.size();
  std::vector<uint8_t> data(30, 0);
  data[1] = WJ_SK_TYPE_DATA;
  pipe.Hand(Addr(51, 1), b.end.m_self, data);
  pipe.Pump();
  EXPECT_EQ(b.node.Count(WJ_SOCK_EVENT_NEW), 4u);
  EXPECT_EQ(b.end.m_sent.size(), sent);
}

TEST(WjSessionOps, SpoofedQueriesNeverLockOutARealPeer) {
  Pipe pipe(1);
  Side b(pipe, 3, "b");
  // The node never answers: every entry stays taken, as when its answer is lost.
  struct Silent : RecNode {
    uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                        uint32_t p2) override {
      if (code == WJ_SOCK_EVENT_NEW && hold) {
        events.push_back(Event{code, priority, msgCode, p0, p1, p2});
        return 1;  // accepted, yet no Add follows
      }
      return RecNode::SocketProc(code, priority, msgCode, p0, p1, p2);
    }
    bool hold = true;
  } node;
  node.sock = &b.sock;
  b.sock.Attach(&node);
  WJ_SK_INIT_S q{};
  q.type = WJ_SK_TYPE_INITQ;
  std::strcpy(q.name, "spoof");
  std::vector<uint8_t> pkt(140);
  for (uint32_t k = 0; k < 50; ++k) {
    q.sendStamp = 0x1000 + k;
    wjSkInitWrite(pkt.data(), 140, q);
    pipe.Hand(Addr(100 + k, 9), b.end.m_self, pkt);
    pipe.Pump();
  }
  // A real peer comes now, and repeats its query as it does every 500 ms.
  node.hold = false;
  Side a(pipe, 2, "a");
  ASSERT_GE(a.Open(b), 0);
  EXPECT_TRUE(pipe.RunUntil([&] { return a.node.connects > 0 && node.connects > 0; }, 2000));
}

TEST(WjSessionOps, LossReportAtOnceAndTheResendOfThatFragment) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  // Craft a's fragments into b by hand: sequence 1 before sequence 0.
  // b's own stamp is the sender stamp of its replies.
  uint32_t bStamp = Be32(OfType(pr.b.end.m_sent, WJ_SK_TYPE_INITR).back(), 8);
  auto make = [&](uint32_t seq, uint8_t flags) {
    std::vector<uint8_t> p(24 + 10, 0xCD);
    WJ_SK_DATA_S h{};
    h.flags = flags;
    h.priority = 2;
    h.recvStamp = bStamp;
    h.sequence = seq;
    wjSkDataWrite(p.data(), 24, h);
    return p;
  };
  size_t before = pr.b.end.m_sent.size();
  pr.pipe.Hand(pr.a.end.m_self, pr.b.end.m_self, make(1, WJ_SK_FLAG_LAST));
  ASSERT_EQ(pr.b.end.m_sent.size(), before + 1) << "answered at once, from the receiving thread";
  const auto& loss = pr.b.end.m_sent.back();
  ASSERT_EQ(loss[1], WJ_SK_TYPE_ACK);
  EXPECT_EQ(loss[2], WJ_SK_ACK_KIND_LOSS);
  EXPECT_EQ(loss[3], 2);
  EXPECT_EQ(Be32(loss, 8), 0u) << "the missing sequence";
  pr.pipe.Hand(pr.a.end.m_self, pr.b.end.m_self, make(0, WJ_SK_FLAG_LAST));
  const auto& ack = pr.b.end.m_sent.back();
  EXPECT_EQ(ack[2], WJ_SK_ACK_KIND_ACK) << "the hole is filled";
  EXPECT_EQ(Be32(ack, 8), 2u);
  EXPECT_EQ((ack[12] << 8) | ack[13], 14) << "both still wait for the reader";
  pr.pipe.Pump();
  EXPECT_EQ(pr.b.node.got.size(), 2u);
  // A duplicate without a request is not answered; beyond the queue it is.
  before = pr.b.end.m_sent.size();
  pr.pipe.Hand(pr.a.end.m_self, pr.b.end.m_self, make(0, WJ_SK_FLAG_LAST));
  EXPECT_EQ(pr.b.end.m_sent.size(), before);
  pr.pipe.Hand(pr.a.end.m_self, pr.b.end.m_self, make(1000000, WJ_SK_FLAG_LAST));
  EXPECT_EQ(pr.b.end.m_sent.size(), before + 1);
  pr.pipe.Pump();
  EXPECT_EQ(pr.b.node.got.size(), 2u) << "a far sequence number is never stored";

  // The sender side: a loss report makes it resend only that fragment, with the request flag.
  Pair sp;
  ASSERT_TRUE(sp.ok);
  sp.b.end.m_mute = true;
  ASSERT_GT(SendMsg(sp.a.sock, sp.slot, Message{1, 0, 0, 0, 0, Bytes(5 * 1280, 1)}), 0);
  uint32_t aStamp = Be32(OfType(sp.a.end.m_sent, WJ_SK_TYPE_INITR).back(), 8);
  auto ackOf = [&](uint8_t kind, uint32_t next, uint16_t free) {
    std::vector<uint8_t> p(16);
    wjSkAckWrite(p.data(), 16, WJ_SK_ACK_S{kind, 1, aStamp, next, free});
    return p;
  };
  sp.pipe.Step();
  sp.pipe.Hand(sp.b.end.m_self, sp.a.end.m_self, ackOf(0, 1, 16));  // first acknowledged, credit 2
  sp.pipe.RunUntil([] { return false; }, 5);
  size_t mark = sp.a.end.m_sent.size();
  sp.pipe.Hand(sp.b.end.m_self, sp.a.end.m_self, ackOf(1, 1, 0));  // sequence 1 is missing
  sp.pipe.RunUntil([] { return false; }, 5);
  std::vector<std::vector<uint8_t>> after(sp.a.end.m_sent.begin() + static_cast<long>(mark), sp.a.end.m_sent.end());
  auto data = OfType(after, WJ_SK_TYPE_DATA);
  ASSERT_EQ(data.size(), 1u) << "only the missing fragment, nothing new during the repair";
  EXPECT_EQ(Be32(data[0], 8), 1u);
  EXPECT_EQ(data[0][2] & 1, 1);
  // An acknowledgement beyond what was sent moves nothing.
  sp.pipe.Hand(sp.b.end.m_self, sp.a.end.m_self, ackOf(0, 500, 16));
  sp.pipe.RunUntil([] { return false; }, 5);
  EXPECT_EQ(sp.a.node.Count(WJ_SOCK_EVENT_ACK), 0u);
}

TEST(WjSessionOps, WindowUpdateAfterAFullReceiveQueue) {
  CWJSocket::CFG_S cfg{};
  cfg.v[CWJSocket::CFG_RECVQ + 0] = 4;
  Pair pr(&cfg);
  ASSERT_TRUE(pr.ok);
  pr.b.node.take = false;
  for (int k = 0; k < 6; ++k) ASSERT_GT(SendMsg(pr.a.sock, pr.slot, Message{0, 0, 0, 0, 0, Bytes(100, k)}), 0);
  ASSERT_TRUE(pr.pipe.RunUntil([&] { return pr.a.sock.SendRemain(pr.slot, 0) == 14; }, 1000))
      << "four taken by the peer, two wait for room";
  pr.pipe.RunUntil([] { return false; }, 50);
  auto acksOf = [&] { return OfType(pr.b.end.m_sent, WJ_SK_TYPE_ACK).size(); };
  size_t before = acksOf();
  pr.a.end.m_mute = true;  // a's further fragments do not reach b
  std::vector<uint8_t> room(200);
  tagWJ_SK_BUF_S b{};
  b.pData = room.data();
  b.uLength = 200;
  b.uCode = 0xFFFF;
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 100);
  pr.pipe.Pump();
  EXPECT_EQ(acksOf(), before + 1) << "one window update";
  // Repeated every 5 ticks while nothing arrives.
  for (int t = 0; t < 25; ++t) {
    pr.b.sock.Tick();
    pr.pipe.Pump();
  }
  EXPECT_EQ(acksOf(), before + 1 + 5);
  ASSERT_EQ(pr.b.sock.Receive(pr.bslot, b, 0), 100);
  pr.pipe.Pump();
  EXPECT_EQ(acksOf(), before + 1 + 5) << "the peer was not told the queue was full since";
  pr.a.end.m_mute = false;
  EXPECT_TRUE(pr.pipe.RunUntil([&] { return pr.a.node.Count(WJ_SOCK_EVENT_ACK) == 6; }, 3000));
}

TEST(WjSessionOps, SetRelayResolvesBeforeHandingOver) {
  Pipe pipe(1);
  Side a(pipe, 2, "a");
  EXPECT_EQ(a.sock.SetRelay(nullptr, 0), 1u);
  EXPECT_EQ(a.end.m_relayCalls, 0u) << "count 0 changes nothing";
  tagWJ_RELAY_INFO_S list[3] = {{0, 5, "127.0.0.9:443"}, {1, 6, "no such host.invalid:8000"}, {1, 7, "localhost:8000"}};
  EXPECT_EQ(a.sock.SetRelay(list, 3), 1u);
  ASSERT_EQ(a.end.m_relays.size(), 2u);
  EXPECT_EQ(a.end.m_relays[0].type, 0u);
  EXPECT_EQ(a.end.m_relays[0].load, 5u);
  EXPECT_EQ(a.end.m_relays[0].address.port, 443);
  EXPECT_EQ(a.end.m_relays[0].address.address[3], __builtin_bswap32(0x7F000009u));
  EXPECT_EQ(a.end.m_relays[1].load, 7u);
  EXPECT_EQ(a.end.m_relays[1].address.port, 8000);
  tagWJ_RELAY_INFO_S none[1] = {{0, 0, "not an address"}};
  EXPECT_EQ(a.sock.SetRelay(none, 1), 1u);
  EXPECT_TRUE(a.end.m_relays.empty()) << "an empty list reaches the manager";
}

TEST(WjSessionOps, ReportsOfTheManager) {
  Pair pr;
  ASSERT_TRUE(pr.ok);
  EXPECT_EQ(pr.a.sock.ReportPush(0xFFFFFF, 2), 1u);
  pr.pipe.Pump();
  const Event& e = pr.a.node.events.back();
  EXPECT_EQ(e.code, WJ_SOCK_EVENT_REPORT);
  EXPECT_EQ(e.p1, 2u);
  EXPECT_EQ(e.p2, 0xFFFFFFFFu) << "concerns no session";
}

TEST(WjSessionOps, InitializeAndClean) {
  Pipe pipe(1);
  PipeEnd end(&pipe, Addr(2, 1));
  RecNode node;
  {
    CWJSocket s;
    s.Attach(&node);
    CWJSocket::CFG_S cfg{};
    cfg.v[CWJSocket::CFG_SLOTS] = 3;
    cfg.v[CWJSocket::CFG_TRYTIME + 0] = 7;
    cfg.v[15] = 9;  // not taken
    cfg.v[CWJSocket::CFG_SIDE] = 5;
    s.SetConfig(cfg);
    s.UsePath(&end, true);
    end.m_initResult = 0;
    EXPECT_EQ(s.Initialize(), 0u);
    EXPECT_EQ(s.IsStarted(), 0u);
    end.m_initResult = 1;
    ASSERT_EQ(s.Initialize(), 1u);
    EXPECT_EQ(s.Initialize(), 0u) << "already started";
    EXPECT_EQ(end.m_cfg.tryTime[0], 7u);
    EXPECT_EQ(end.m_cfg.tryTime[4], 0u);
    EXPECT_EQ(end.m_cfg.serverMode, 1u);
    EXPECT_EQ(end.m_cfg.size, 3u);
    EXPECT_EQ(s.TimeOut(), 100u);
    ASSERT_EQ(s.SetName("n"), 1u);
    WJ_ADDR_S to = Addr(9, 9);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(s.Add(&to, 0, 0), 0) << "the same address reuses its slot";
    for (uint32_t k = 1; k < 3; ++k) {
      WJ_ADDR_S t = Addr(10 + k, 9);
      EXPECT_EQ(s.Add(&t, 0, 0), static_cast<int32_t>(k));
    }
    WJ_ADDR_S t = Addr(20, 9);
    EXPECT_EQ(s.Add(&t, 0, 0), -1) << "no free slot";
    EXPECT_EQ(s.Add(nullptr, 0, 0), -1);
    EXPECT_EQ(s.Reset(0), 0u);
    EXPECT_EQ(end.m_resets, 1u);
    EXPECT_GE(s.Add(&t, 0, 0), 0) << "every slot is free again";
  }
  // Started, cleaned and started again in one process.
  for (int round = 0; round < 3; ++round) {
    CWJSocket s;
    s.Attach(&node);
    s.UsePath(&end, true);
    ASSERT_EQ(s.Initialize(), 1u);
    s.Clean();
    EXPECT_EQ(s.IsStarted(), 0u);
  }
}

}  // namespace
