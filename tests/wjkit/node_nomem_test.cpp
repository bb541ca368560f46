// Allocations that fail: every step that can run out of memory leaves the node
// as it was, and a class that accepted an object hears when it is dropped.
#include <gtest/gtest.h>

#include <new>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {
// Armed on one thread: the n-th following non-throwing allocation there fails.
thread_local int t_failIn = -1;
void* MaybeFail(size_t n, bool array) noexcept {
  if (t_failIn >= 0 && t_failIn-- == 0) return nullptr;
  try {
    return array ? ::operator new[](n) : ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void FailAfter(int n) { t_failIn = n; }
}  // namespace

void* operator new(size_t n, const std::nothrow_t&) noexcept { return MaybeFail(n, false); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return MaybeFail(n, true); }

namespace {

TEST(NodeNoMemory, AnObjectThatCannotBeCompletedIsHandedBackToItsClass) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  struct Case {
    int failAt;
    const char* line;
  } cases[] = {
      {0, "Node: Add object: Alloc object list failed!"},   // the peer list
      {1, "Node: Add object: Assign object name failed!"},  // the name
  };
  for (const auto& c : cases) {
    rig.cls.Clear();
    FailAfter(c.failAt);
    EXPECT_EQ(rig.node->ObjectAdd("alpha", 4, 0, 0), 0u) << c.failAt;
    FailAfter(-1);
    EXPECT_TRUE(log.Has(c.line));
    auto calls = rig.cls.Calls();
    ASSERT_EQ(calls.size(), 2u) << c.failAt;
    EXPECT_EQ(calls[0].what, "OnAdd");
    EXPECT_EQ(calls[1].what, "OnDelete");  // the instance it accepted is given back
    EXPECT_EQ(rig.node->ObjectGetID("alpha"), 0u);
  }
  EXPECT_NE(rig.node->ObjectAdd("alpha", 4, 0, 0), 0u);
}

TEST(NodeNoMemory, QueuesAndUnitsThatCannotBeHadChangeNothing) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t peer = rig.node->ObjectAdd("peer", 0, 0, 0);
  uint32_t r[4] = {9, 9, 9, 9}, first = 9, again = 0, failed = 0;
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    FailAfter(0);
    r[0] = p->ObjNotify(rig.driver, 300, 0, 0);
    FailAfter(1);  // the unit, then its buffer
    r[1] = p->ObjReply(rig.driver, 0, "data", 4, 0, 0);
    FailAfter(1);  // the peer list, then the results
    failed = p->MCastAlloc(rig.driver, 1, 1, &peer, 1, 0, 3, 0);
    FailAfter(-1);
    p->ObjGetInfo(rig.driver, nullptr, nullptr, nullptr, &first);
    again = p->MCastAlloc(rig.driver, 1, 1, &peer, 1, 0, 3, 0);
  });
  EXPECT_EQ(r[0], 0u);
  EXPECT_TRUE(log.Has("Node: Object notify: New notify event failed!"));
  EXPECT_EQ(r[1], 0u);
  EXPECT_TRUE(log.Has("Node: Object reply: No free handle unit!"));
  EXPECT_EQ(failed, 0u);
  EXPECT_TRUE(log.Has("Node: Alloc mcast: Attach result list failed!"));
  EXPECT_EQ(first, 0u);  // not left in the object's list
  EXPECT_EQ(again >> 16, 0u);  // the unit went back to the head of the free list
  rig.Barrier();
  EXPECT_EQ(rig.owner.Count("OnReply"), 0u);
  EXPECT_EQ(rig.cls.Count("OnNotify"), 1u);  // only the creation
}

TEST(NodeMCast, FreeUnitsAreTakenFromTheHeadAndReturnedToTheTail) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t peer = rig.node->ObjectAdd("peer", 0, 0, 0);
  uint32_t m[4] = {}, w[3] = {};
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    m[0] = p->MCastAlloc(rig.driver, 1, 1, &peer, 1, 0, 3, 0);
    m[1] = p->MCastAlloc(rig.driver, 1, 1, &peer, 1, 0, 3, 0);
    p->MCastFree(m[0]);
    m[2] = p->MCastAlloc(rig.driver, 1, 1, &peer, 1, 0, 3, 0);
    m[3] = p->MCastAlloc(rig.driver, 1, 1, &peer, 1, 0, 3, 0);
    w[0] = p->WaiterAlloc(rig.driver, 5, 0, 0);
    p->WaiterFinish(w[0], nullptr, nullptr);
    w[1] = p->WaiterAlloc(rig.driver, 5, 0, 0);
  });
  EXPECT_EQ(m[0] >> 16, 0u);
  EXPECT_EQ(m[1] >> 16, 1u);
  EXPECT_EQ(m[2] >> 16, 2u);
  EXPECT_EQ(m[3] >> 16, 3u);
  EXPECT_EQ(w[0] >> 16, 0u);
  EXPECT_EQ(w[1] >> 16, 1u);
}

}  // namespace
