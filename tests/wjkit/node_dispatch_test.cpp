// The node thread: objects asking for dispatch, notify events, and the three
// ways between the owner and a class (request, reply, extension request).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <type_traits>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {

TEST(NodeDispatch, AClassThatAsksAgainIsCalledAgainWithoutANewEvent) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  std::atomic<int> left{2};
  rig.cls.onDisp = [&](uint32_t, uint32_t mask) -> uint32_t { return left-- > 0 ? mask << 1 : 0; };
  uint32_t r = 0;
  rig.Under([&] { r = rig.Proc()->ObjDisp(rig.driver, 5); });
  EXPECT_EQ(r, 1u);
  ASSERT_TRUE(rig.cls.WaitCount("OnDisp", 3));
  rig.Barrier();
  rig.Barrier();
  EXPECT_EQ(rig.cls.Calls("OnDisp"),
            (std::vector<Call>{{"OnDisp", {100, 5}}, {"OnDisp", {100, 10}}, {"OnDisp", {100, 20}}}));
  uint32_t bad = 9;
  rig.Under([&] { bad = rig.Proc()->ObjDisp(rig.driver + 1, 1); });
  EXPECT_EQ(bad, 0u);
}

TEST(NodeDispatch, MasksAskedForMeanwhileAreKept) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t other = rig.node->ObjectAdd("other", 4, 0, 0);
  // While the driver is served it asks for `other`, which gets its own call.
  rig.cls.onDisp = [&](uint32_t inst, uint32_t) -> uint32_t {
    if (inst == 100) rig.Proc()->ObjDisp(other, 8);
    return 0;
  };
  rig.Under([&] {
    rig.Proc()->ObjDisp(rig.driver, 1);
    rig.Proc()->ObjDisp(rig.driver, 2);
  });
  ASSERT_TRUE(rig.cls.WaitCall({"OnDisp", {101, 8}}));
  EXPECT_EQ(rig.cls.Calls("OnDisp").at(0), (Call{"OnDisp", {100, 3}}));
}

TEST(NodeDispatch, NotifyEventsReachOnlyLiveObjects) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t gone = rig.node->ObjectAdd("gone", 4, 0, 0);
  uint32_t r[3] = {};
  rig.Under([&] {
    r[0] = rig.Proc()->ObjNotify(gone, 300, 1, 2);
    r[1] = rig.Proc()->ObjNotify(rig.driver, 301, 3, 4);
    r[2] = rig.Proc()->ObjNotify(0x5555, 302, 0, 0);
    rig.Proc()->ObjDelete(gone);
  });
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(r[2], 0u);
  ASSERT_TRUE(rig.cls.WaitCall({"OnNotify", {100, 301, 3, 4}}));
  rig.Barrier();
  for (const auto& c : rig.cls.Calls("OnNotify")) EXPECT_NE(c.v[1], 300u);
}

TEST(NodeHandleQueue, RequestsAnsweredNowLaterOrNever) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  // -1: the owner answers later through ObjectExtReply.
  rig.owner.requestResult = -1;
  rig.Under([&] { rig.Proc()->ObjExtRequest(rig.driver, 41, "ask", 3, 7, 9, 0); });
  ASSERT_TRUE(rig.owner.WaitCall({"OnExtRequest", {rig.driver, 41, 3, 7, 9}}));
  rig.Barrier();
  EXPECT_EQ(rig.cls.Count("OnExtReply"), 0u);
  EXPECT_EQ(rig.node->ObjectExtReply(rig.driver, 13, "late", 4, 7), 0u);
  EXPECT_EQ(rig.cls.Calls("OnExtReply").at(0), (Call{"OnExtReply", {100, 13, 4, 7, 1}}));
  EXPECT_EQ(rig.cls.extReplyData.at(0), "late");
  EXPECT_EQ(rig.node->ObjectExtReply(rig.driver + 1, 13, "late", 4, 7), WJ_NODE_ERR_OBJECT);

  // 0 with handle 0: no result at all; 0 with handle 7: a result on the next pass;
  // a positive answer also counts as a failure and is logged.
  rig.cls.Clear();
  rig.owner.requestResult = 0;
  rig.Under([&] { rig.Proc()->ObjExtRequest(rig.driver, 1, "a", 1, 0, 0, 0); });
  rig.Under([&] { rig.Proc()->ObjExtRequest(rig.driver, 2, "b", 1, 7, 0, 0); });
  ASSERT_TRUE(rig.cls.WaitCall({"OnExtReply", {100, 0, 0, 7, 0}}));
  rig.owner.requestResult = 3;
  rig.Under([&] { rig.Proc()->ObjExtRequest(rig.driver, 3, "c", 1, 8, 0, 0); });
  ASSERT_TRUE(rig.cls.WaitCall({"OnExtReply", {100, 3, 0, 8, 0}}));
  rig.Barrier();
  EXPECT_EQ(rig.cls.Count("OnExtReply"), 2u);
  EXPECT_TRUE(log.Has("Node::DispHandle, Call OnExtRequest failed, iErr=3"));
}

TEST(NodeHandleQueue, RepliesCarryTheirDataWholeAndTextsWithoutALength) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  std::string big(300, 'r');
  std::string biggest(65535, 'z');
  std::string tooBig(65536, 'y');
  uint32_t r[5] = {};
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    r[0] = p->ObjReply(rig.driver, 0, big.data(), 300, 11, 0);
    r[1] = p->ObjReply(rig.driver, 12, "(Error){12}", 11, 12, 1);
    r[2] = p->ObjReply(rig.driver, 0, biggest.data(), 65535, 13, 0);
    r[3] = p->ObjReply(rig.driver, 0, tooBig.data(), 65536, 14, 0);
    r[4] = p->ObjReply(rig.driver, 0, nullptr, 5, 15, 0);
  });
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(r[2], 1u);
  // A 16-bit length would cut it: refused instead.
  EXPECT_EQ(r[3], 0u);
  EXPECT_TRUE(log.Has("Node: Object reply: Data of 65536 bytes is too long!"));
  EXPECT_EQ(r[4], 0u);
  ASSERT_TRUE(rig.owner.WaitCount("OnReply", 3));
  auto replies = rig.owner.Calls("OnReply");
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], (Call{"OnReply", {rig.driver, 0, 300, 11}}));
  EXPECT_EQ(replies[1], (Call{"OnReply", {rig.driver, 12, 0, 12}}));  // a text: size 0
  EXPECT_EQ(replies[2], (Call{"OnReply", {rig.driver, 0, 65535, 13}}));
  EXPECT_EQ(rig.owner.replyData[0], big);
  EXPECT_EQ(rig.owner.replyData[2], biggest);

  uint32_t q = 1;
  rig.Under([&] { q = rig.Proc()->ObjExtRequest(rig.driver, 1, tooBig.data(), 65536, 0, 0, 0); });
  EXPECT_EQ(q, 0u);
  EXPECT_TRUE(log.Has("Node::ObjExtRequest: Data of 65536 bytes is too long!"));
}

TEST(NodeHandleQueue, ABurstIsDeliveredInOrderWithASmallPool) {
  NodeRig rig;
  WJ_CFG_S cfg{};
  cfg.word[4] = 1;
  cfg.word[18] = 1;
  ASSERT_TRUE(rig.Start(&cfg));
  rig.Under([&] {
    for (uint32_t i = 0; i < 10; ++i) rig.Proc()->ObjExtRequest(rig.driver, i, "0123456789", i, 0, 0, 0);
  });
  ASSERT_TRUE(rig.owner.WaitCount("OnExtRequest", 10));
  auto calls = rig.owner.Calls("OnExtRequest");
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(calls[i].v[1], i);
    EXPECT_EQ(rig.owner.requestData[i], std::string("0123456789", i));
  }
}

// An object given its own callback by a class is answered on the spot.
TEST(NodeHandleQueue, AnObjectWithItsOwnCallbackIsCalledDirectly) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  Board other;
  FakeOwner own(other);
  uint32_t obj = 0, r[3] = {};
  own.requestResult = 0;
  rig.Under([&] {
    obj = rig.Proc()->ObjAdd("own", 4, 0, 0, &own);
    r[0] = rig.Proc()->ObjExtRequest(obj, 5, "x", 1, 21, 2, 0);
    r[1] = rig.Proc()->ObjReply(obj, 4, "y", 1, 3, 0);
  });
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(own.Calls(), (std::vector<Call>{{"OnExtRequest", {obj, 5, 1, 21, 2}}, {"OnReply", {obj, 4, 1, 3}}}));
  // Its answer reaches the class without waiting for other work.
  ASSERT_TRUE(rig.cls.WaitCall({"OnExtReply", {101, 0, 0, 21, 0}}));
  own.requestResult = 6;
  rig.Under([&] { r[2] = rig.Proc()->ObjExtRequest(obj, 5, "x", 1, 22, 2, 0); });
  EXPECT_EQ(r[2], 0u);
  EXPECT_EQ(rig.owner.Count("OnExtRequest") + rig.owner.Count("OnReply"), 0u);
}

// The owner's callbacks run without the node lock, so they may call the node.
TEST(NodeHandleQueue, TheOwnerMayCallTheNodeFromItsCallbacks) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  std::atomic<uint32_t> found{0};
  rig.owner.onRequest = [&](uint32_t, uint32_t, uint32_t) {
    found = rig.node->ObjectGetID("driver");
    rig.node->ObjectRequest(rig.driver, 77, nullptr, 0, 0);
  };
  rig.Under([&] { rig.Proc()->ObjExtRequest(rig.driver, 1, "", 0, 0, 0, 1); });
  ASSERT_TRUE(rig.cls.WaitCall({"OnRequest", {100, 77, 0, 0}}));
  EXPECT_EQ(found.load(), rig.driver);
}

// The token that the node's tables ask for cannot be made, copied or moved by
// code that does not hold the lock: only the lock hands one out.
static_assert(!std::is_default_constructible<WjNodeLocked>::value, "a token is made only by the lock");
static_assert(!std::is_copy_constructible<WjNodeLocked>::value, "a token is never copied");
static_assert(!std::is_move_constructible<WjNodeLocked>::value, "a token is never moved");

// Owner calls, ticks and session up-calls from their own threads at once.
TEST(NodeLocks, OwnerTimerAndSessionThreadsMeetOnlyThroughTheNodeLock) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t peer = rig.node->ObjectAdd("peer", 0, 0, 0);
  uint32_t target = rig.node->ObjectAdd("target", 4, peer, 0);
  rig.owner.requestResult = 0;
  rig.cls.onNotify = [&](uint32_t, uint32_t code, uint32_t, uint32_t) {
    if (code == 500) rig.Proc()->ObjExtRequest(rig.driver, 2, "n", 1, 3, 0, 0);
  };
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    for (uint32_t i = 0; !stop; ++i) rig.node->SocketTimer(i);
  });
  std::thread session([&] {
    while (!stop) rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 1, 6, target, 0, 0);
  });
  // Runs until the session thread has been through as often as the owner. The
  // owner lets the node catch up now and then: on a loaded machine it could
  // otherwise queue more requests than the handle queue's bound, which drops them.
  int rounds = 0;
  for (; rounds < 300 || rig.cls.Count("OnReceive") < 300; ++rounds) {
    if (rounds % 256 == 255) {
      ASSERT_TRUE(rig.cls.WaitCount("OnExtReply", static_cast<size_t>(rounds)));
    }
    rig.Under([&] { rig.Proc()->ObjNotify(rig.driver, 500, 0, 0); });
    rig.node->ObjectGetID("target");
  }
  ASSERT_TRUE(rig.cls.WaitCount("OnExtReply", static_cast<size_t>(rounds)));
  stop = true;
  timer.join();
  session.join();
}

}  // namespace
