// Which thread does the session layer's work: an acknowledgement is acted on
// by the thread that reads it, and the dispatch thread is asked to deliver only
// when a message became whole. Over the in-memory pipe, where "the socket
// thread" is the pipe handing packets over and "a pass" is DispPass.
#include <gtest/gtest.h>

#include "support/SessionPipe.h"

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

}  // namespace
