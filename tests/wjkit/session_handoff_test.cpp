// Which thread does the session layer's work: an acknowledgement is acted on
// by the thread that reads it, and the dispatch thread is asked to deliver only
// when a message became whole, to send only when a fragment waits to go out.
// Over the in-memory pipe, where "the socket thread" is the pipe handing
// packets over and "a pass" is DispPass.
#include <gtest/gtest.h>

#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

size_t DataSent(const Side& s) { return CountType(s.end.m_sent, WJ_SK_TYPE_DATA); }

// Hands over every due packet, again and again, without running any pass.
void DeliverOnly(Pipe& pipe, int rounds) {
  for (int k = 0; k < rounds; ++k) pipe.Deliver();
}

// The credit a fresh session starts with lets one fragment out; each
// acknowledgement lets the next one out from the thread that read it, so a
// message crosses without a single pass of the sender's dispatch.
TEST(WjSessionHandoff, AcknowledgementSendsTheNextFragmentWithoutAPass) {
  struct Case {
    uint32_t priority;
    size_t bytes;
  };
  for (const Case c : {Case{0, 3 * 1280}, Case{2, 4 * 1280 + 7}, Case{3, 6 * 1280}}) {
    SCOPED_TRACE(c.priority);
    Pipe pipe(5);
    Side a(pipe, 2, "a"), b(pipe, 3, "b");
    const uint32_t slot = static_cast<uint32_t>(a.Open(b));
    ASSERT_TRUE(pipe.RunUntil([&] { return a.node.connects && b.node.connects; }, 200));
    // Settled: nothing in flight, nothing left for a pass.
    pipe.RunUntil([&] { return pipe.InFlight() == 0; }, 50);
    pipe.SetFaults(Faults{0, 0, 0, 0});  // handed over as soon as sent
    const size_t before = DataSent(a);
    const size_t frags = (c.bytes + 1279) / 1280;
    Message m{c.priority, 9, 3, 0, 0, Bytes(c.bytes, 77)};
    ASSERT_GT(SendMsg(a.sock, slot, m), 0);
    a.sock.DispPass();  // the owner's send is the dispatch thread's to transmit
    const size_t first = DataSent(a) - before;
    ASSERT_GE(first, 1u);
    ASSERT_LT(first, frags) << "the fresh credit let the whole message out at once";
    DeliverOnly(pipe, 4 * static_cast<int>(frags));
    EXPECT_EQ(DataSent(a) - before, frags);
    // And what went out that way is the message, whole and once.
    ASSERT_TRUE(pipe.RunUntil([&] { return !b.node.got.empty(); }, 200));
    ASSERT_EQ(b.node.got.size(), 1u);
    EXPECT_EQ(b.node.got[0], m);
  }
}

// A whole message that the owner has not taken is announced once; fragments
// arriving behind it, whole messages or not, announce nothing new. Once the
// owner takes it, the next one is announced, and so on down the queue.
TEST(WjSessionHandoff, WholeMessageWaitingIsAnnouncedOnceUntilTaken) {
  for (const size_t bytes : {size_t{2 * 1280}, size_t{3 * 1280 - 5}}) {
    SCOPED_TRACE(bytes);
    Pipe pipe(9);
    Side a(pipe, 2, "a"), b(pipe, 3, "b");
    const uint32_t slot = static_cast<uint32_t>(a.Open(b));
    ASSERT_TRUE(pipe.RunUntil([&] { return a.node.connects && b.node.connects; }, 200));
    b.node.take = false;
    std::vector<Message> sent;
    for (uint32_t k = 0; k < 4; ++k) {
      sent.push_back(Message{1, 5, static_cast<uint16_t>(k), 0, 0, Bytes(bytes, 40 + k)});
      ASSERT_GT(SendMsg(a.sock, slot, sent.back()), 0);
    }
    const uint32_t bslot = b.node.slots.begin()->second;
    // Every fragment has arrived when the last message is whole behind the others.
    ASSERT_TRUE(pipe.RunUntil(
        [&] {
          return a.sock.SendRemain(slot, 1) == 16 && b.sock.ReceiveRemain(bslot, 1) > 0;
        },
        2000));
    pipe.RunUntil([&] { return pipe.InFlight() == 0; }, 50);
    EXPECT_EQ(b.node.Count(WJ_SOCK_EVENT_RECEIVE), 1u);
    // The owner takes the first by hand; from then on it takes each one it is told of.
    b.node.take = true;
    std::vector<uint8_t> room(65536);
    tagWJ_SK_BUF_S r{};
    r.uCode = 0xFFFF;
    r.uPriority = 1;
    r.uLength = static_cast<uint32_t>(room.size());
    r.pData = room.data();
    ASSERT_EQ(b.sock.Receive(bslot, r, 0), static_cast<int32_t>(bytes));
    ASSERT_TRUE(pipe.RunUntil([&] { return b.node.got.size() == 3; }, 200));
    pipe.RunUntil([&] { return pipe.InFlight() == 0; }, 50);
    EXPECT_EQ(b.node.Count(WJ_SOCK_EVENT_RECEIVE), 4u);
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(b.node.got[k], sent[k + 1]) << k;
  }
}

// A caller whose message does not fit tries again; each try gives the channel
// a fresh credit, and while a queued fragment is still unsent the try asks
// the dispatch thread to send it. Once everything queued is out and only the
// acknowledgement is awaited, a try has nothing for that thread to do and
// wakes nothing.
TEST(WjSessionHandoff, RefusedSendWakesTheDispatchOnlyForUnsentFragments) {
  for (const uint32_t priority : {0u, 3u}) {
    SCOPED_TRACE(priority);
    Pipe pipe(4);
    CWJSocket::CFG_S cfg{};
    for (uint32_t p = 0; p < 4; ++p) cfg.v[CWJSocket::CFG_SENDQ + p] = 4;
    Side a(pipe, 2, "a", &cfg), b(pipe, 3, "b");
    const uint32_t slot = static_cast<uint32_t>(a.Open(b));
    ASSERT_TRUE(pipe.RunUntil([&] { return a.node.connects && b.node.connects; }, 200));
    pipe.RunUntil([&] { return pipe.InFlight() == 0; }, 50);
    pipe.SetFaults(Faults{1000, 0, 1, 1});  // from now on no acknowledgement comes back
    const size_t before = DataSent(a);
    ASSERT_GT(SendMsg(a.sock, slot, Message{priority, 1, 1, 0, 0, Bytes(4 * 1280, 3)}), 0);
    const Message more{priority, 1, 1, 0, 0, Bytes(10, 4)};
    for (int k = 0; k < 10 && DataSent(a) - before < 4; ++k) {
      a.sock.DispPass();
      if (DataSent(a) - before == 4) break;
      a.sock.TakeWake();
      ASSERT_EQ(SendMsg(a.sock, slot, more), 0);
      EXPECT_EQ(a.sock.TakeWake(), 1u) << "an unsent fragment was left for no one";
    }
    ASSERT_EQ(DataSent(a) - before, 4u);
    a.sock.TakeWake();
    ASSERT_EQ(SendMsg(a.sock, slot, more), 0);
    EXPECT_EQ(a.sock.TakeWake(), 0u) << "a try with everything out woke the dispatch thread";
    a.sock.DispPass();
    EXPECT_EQ(DataSent(a) - before, 4u);
  }
}

// A reader that takes a message out of a queue the peer was told is full
// sends the window update itself, at once: no pass of the dispatch thread
// stands between the read and the sender going on.
TEST(WjSessionHandoff, ReadFromAFullQueueSendsTheWindowUpdateAtOnce) {
  for (const uint32_t priority : {1u, 2u}) {
    SCOPED_TRACE(priority);
    Pipe pipe(6);
    CWJSocket::CFG_S cfg{};
    for (uint32_t p = 0; p < 4; ++p) cfg.v[CWJSocket::CFG_RECVQ + p] = 4;
    Side a(pipe, 2, "a"), b(pipe, 3, "b", &cfg);
    const uint32_t slot = static_cast<uint32_t>(a.Open(b));
    ASSERT_TRUE(pipe.RunUntil([&] { return a.node.connects && b.node.connects; }, 200));
    b.node.take = false;
    for (uint32_t k = 0; k < 4; ++k)
      ASSERT_GT(SendMsg(a.sock, slot, Message{priority, 2, 7, 0, 0, Bytes(1000, k)}), 0);
    const uint32_t bslot = b.node.slots.begin()->second;
    ASSERT_TRUE(pipe.RunUntil([&] { return a.sock.SendRemain(slot, priority) == 16; }, 2000));
    pipe.RunUntil([&] { return pipe.InFlight() == 0; }, 50);
    const size_t acks = CountType(b.end.m_sent, WJ_SK_TYPE_ACK);
    std::vector<uint8_t> room(4096);
    tagWJ_SK_BUF_S r{};
    r.uCode = 0xFFFF;
    r.uPriority = priority;
    r.uLength = static_cast<uint32_t>(room.size());
    r.pData = room.data();
    ASSERT_EQ(b.sock.Receive(bslot, r, 0), 1000);
    ASSERT_EQ(CountType(b.end.m_sent, WJ_SK_TYPE_ACK), acks + 1);
    const auto& update = b.end.m_sent.back();
    ASSERT_EQ(update[1], WJ_SK_TYPE_ACK);
    EXPECT_EQ((update[12] << 8) | update[13], 1) << "the update tells of the one slot now free";
  }
}

}  // namespace
