// Extension drivers, their instances and events, and the context hook.
#include <gtest/gtest.h>

#include <thread>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {

// Write, Read and Ctrl return 11, 12 and 13, so a test can tell which driver call a result came
// through.
class FakeDriver : public IWJExtDriver, public Recording {
 public:
  explicit FakeDriver(Board& b) : Recording(b) {}
  void Delete() override {}
  // The log holds numbers only, so the pointer is logged as 1 if it is the expected driver and 0
  // if not.
  void Depend(IWJBase* other, uint32_t index) override { Log("Depend", {other == dependOn ? 1u : 0u, index}); }
  uint32_t Initialize(void*, IWJExtProc* p, uint32_t size) override {
    proc = p;
    Log("Initialize", {size});
    return initOk;
  }
  void Clean() override { Log("Clean", {}); }
  // The fourth logged value is 1 only if both strings arrive intact and in order. The instance is
  // written whatever openOk says.
  uint32_t Open(uint32_t* instance, const char* a, const char* b, uint32_t value, uint32_t ext,
                uint32_t zero) override {
    Log("Open", {value, ext, zero, std::string(a) == "one" && std::string(b) == "two"});
    *instance = openInstance;
    return openOk;
  }
  void Close(uint32_t instance, uint32_t value) override { Log("Close", {instance, value}); }
  uint32_t Write(uint32_t instance, uint32_t a, const void*, uint32_t* size, uint32_t b) override {
    Log("Write", {instance, a, *size, b});
    return 11;
  }
  uint32_t Read(uint32_t instance, uint32_t a, void*, uint32_t* size, uint32_t b) override {
    Log("Read", {instance, a, *size, b});
    return 12;
  }
  uint32_t Ctrl(uint32_t instance, uint32_t code, const void*, uint32_t inSize, void*, uint32_t*) override {
    Log("Ctrl", {instance, code, inSize});
    return 13;
  }
  // Null until Initialize runs; tests post events through it afterwards.
  IWJExtProc* proc = nullptr;
  IWJBase* dependOn = nullptr;
  // 0x600 is the driver's own instance number, which lets the tests tell it from the handle
  // ExtOpen returns.
  uint32_t initOk = 1, openOk = 1, openInstance = 0x600;
};

TEST(NodeExtend, SlotsDependAndLifecycle) {
  KitLog log;
  NodeRig rig;
  FakeDriver d0(rig.board), d1(rig.board);
  d0.dependOn = &d1;
  // Each refused call differs from the accepted one below in a single argument: slot 16, size
  // 65535, size 0, then a null driver.
  EXPECT_EQ(rig.node->AttachExtend(&d0, 16, 8), 0u);
  EXPECT_EQ(rig.node->AttachExtend(&d0, 3, 65535), 0u);
  EXPECT_EQ(rig.node->AttachExtend(&d0, 3, 0), 0u);
  EXPECT_EQ(rig.node->AttachExtend(nullptr, 3, 8), 0u);
  EXPECT_EQ(rig.node->AttachExtend(&d0, 3, 8), 1u);
  // A taken slot stays with its driver; d1 has to go to slot 5.
  EXPECT_EQ(rig.node->AttachExtend(&d1, 3, 8), 0u);
  EXPECT_EQ(rig.node->AttachExtDepend(3, 5), 0u);  // slot 5 empty
  EXPECT_EQ(rig.node->AttachExtend(&d1, 5, 9), 1u);
  EXPECT_EQ(rig.node->AttachExtDepend(3, 5), 1u);
  EXPECT_EQ(rig.node->AttachExtDepend(3, 16), 0u);
  // Of three attempts only the accepted one reaches d0: 1 means the pointer was d1, and 5 is its
  // slot.
  EXPECT_EQ(d0.Calls("Depend"), (std::vector<Call>{{"Depend", {1, 5}}}));
  ASSERT_TRUE(rig.Start());
  EXPECT_EQ(d0.Calls("Initialize"), (std::vector<Call>{{"Initialize", {8}}}));
  EXPECT_EQ(d1.Calls("Initialize"), (std::vector<Call>{{"Initialize", {9}}}));
  rig.node->Clean();
  EXPECT_EQ(d0.Count("Clean"), 1u);
  EXPECT_EQ(d1.Count("Clean"), 1u);

  // A driver that returns 0 from Initialize fails the whole start, and the class's OnInitialize is
  // not called.
  NodeRig failing;
  FakeDriver bad(failing.board);
  bad.initOk = 0;
  failing.node->AttachExtend(&bad, 0, 1);
  EXPECT_FALSE(failing.Start());
  EXPECT_TRUE(log.Has("Node: Initialize: Initialize extend module failed!"));
  EXPECT_EQ(failing.cls.Count("OnInitialize"), 0u);
}

TEST(NodeExtend, InstancesOpenCloseAndPassCallsThrough) {
  NodeRig rig;
  FakeDriver drv(rig.board);
  rig.node->AttachExtend(&drv, 2, 8);
  ASSERT_TRUE(rig.Start());
  uint32_t e = 0, empty = 0, r[8] = {}, size = 5;
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    // 44 goes on to the driver's Open, but 0xC0 does not: there the driver gets the new handle
    // instead.
    e = p->ExtOpen(2, "one", "two", 44, 0xC0, 4);
    empty = p->ExtOpen(9, "one", "two", 0, 0, 4);  // no driver: can only be closed
    r[0] = p->ExtWrite(e, 1, "abcde", &size, 2);
    r[1] = p->ExtRead(e, 3, nullptr, &size, 4);
    r[2] = p->ExtCtrl(e, 5, nullptr, 6, nullptr, nullptr);
    r[3] = p->ExtWrite(empty, 1, "abcde", &size, 2);
    r[4] = p->ExtClose(empty, 0);
    r[5] = p->ExtClose(empty, 0);
    r[6] = p->ExtClose(e, 77);
    r[7] = p->ExtWrite(e, 1, "abcde", &size, 2);
  });
  ASSERT_NE(e, 0u);
  ASSERT_NE(empty, 0u);
  // The driver learns the node's handle e here, which it needs to name the instance when it posts
  // events.
  EXPECT_EQ(drv.Calls("Open"), (std::vector<Call>{{"Open", {44, e, 0, 1}}}));
  EXPECT_EQ(r[0], 11u);
  EXPECT_EQ(r[1], 12u);
  EXPECT_EQ(r[2], 13u);
  // The node has swapped its handle e for the driver's 0x600; the 5 is read through the size
  // pointer.
  EXPECT_EQ(drv.Calls("Write").at(0), (Call{"Write", {0x600, 1, 5, 2}}));
  EXPECT_EQ(r[3], 0u);
  EXPECT_EQ(r[4], 1u);
  EXPECT_EQ(r[5], 0u);
  EXPECT_EQ(r[6], 1u);
  // Closing the driverless instance succeeds once but calls no driver, so the only Close is the
  // one with 77.
  EXPECT_EQ(drv.Calls("Close"), (std::vector<Call>{{"Close", {0x600, 77}}}));
  EXPECT_EQ(r[7], 0u);
  drv.openInstance = 0;  // a driver that opens nothing
  uint32_t none = 9;
  // Open still returns 1 here, yet an instance number of 0 is enough to make ExtOpen fail.
  rig.Under([&] { none = rig.Proc()->ExtOpen(2, "one", "two", 0, 0, 4); });
  EXPECT_EQ(none, 0u);
  rig.node->Clean();  // before the driver goes
}

TEST(NodeExtend, EventsPostedFromAnyThreadReachTheClassOnTheNodeThread) {
  NodeRig rig;
  FakeDriver drv(rig.board);
  rig.node->AttachExtend(&drv, 0, 8);
  ASSERT_TRUE(rig.Start());
  uint32_t e = 0, closed = 0;
  rig.Under([&] {
    // The fifth argument comes back as the last value of OnExtend, so 0xC7 and 0xC8 tell the two
    // instances apart.
    e = rig.Proc()->ExtOpen(0, "one", "two", 0, 0xC7, 4);
    closed = rig.Proc()->ExtOpen(0, "one", "two", 0, 0xC8, 4);
  });
  // A driver's own thread posts; an instance closed before the node takes the
  // event over loses it.
  std::thread poster([&] {
    for (uint32_t i = 0; i < 50; ++i) drv.proc->OnEvent(e, i, 2, 3);
  });
  poster.join();
  rig.Under([&] {
    rig.Proc()->ExtPostEvent(closed, 9, 9, 9);
    rig.Proc()->ExtClose(closed, 0);
  });
  // The wait ends at the fiftieth event; the barriers after it give a stray one from the closed
  // instance time to show up before the count is checked.
  ASSERT_TRUE(rig.cls.WaitCount("OnExtend", 50));
  rig.Barrier();
  rig.Barrier();
  auto ev = rig.cls.Calls("OnExtend");
  ASSERT_EQ(ev.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(ev[i], (Call{"OnExtend", {e, i, 2, 3, 0xC7}}));
  rig.node->Clean();
  EXPECT_EQ(drv.proc->OnEvent(e, 1, 2, 3), 0u);
}

class Hook : public IWJContextProc, public Recording {
 public:
  explicit Hook(Board& b) : Recording(b) {}
  uint32_t Notify(void* context, uint32_t stop, uint32_t thread) override {
    Log("Notify", {context == expect ? 1u : 0u, stop, thread});
    return 1;
  }
  uint32_t SetParam(void*, uint32_t a, uint32_t b) override { return a + b; }
  // The comma operator stores a in *b first and then returns 5.
  uint32_t GetParam(void*, uint32_t a, uint32_t* b) override { return *b = a, 5; }
  void* expect = nullptr;
};

TEST(NodeContextHook, OneHookAtATimeHearsTheThreads) {
  Board board;
  Hook a(board), b(board);
  uint32_t v = 0;
  EXPECT_EQ(wjContextGetParam(nullptr, 1, &v), 0u);
  EXPECT_EQ(wjContextSetProc(&a), 1u);
  EXPECT_EQ(wjContextSetProc(&b), 0u);
  // An installed hook blocks even itself; it must be cleared with null before another can be set.
  EXPECT_EQ(wjContextSetProc(&a), 0u);
  EXPECT_EQ(wjContextSetParam(nullptr, 2, 3), 5u);
  EXPECT_EQ(wjContextGetParam(nullptr, 4, &v), 5u);
  EXPECT_EQ(v, 4u);
  EXPECT_EQ(wjContextSetProc(nullptr), 1u);
  EXPECT_EQ(wjContextSetProc(&b), 1u);
  {
    NodeRig rig;
    b.expect = &rig.board;
    ASSERT_TRUE(rig.Start());
    // Waiting here fixes the order, so this entry is in the log before the socket thread's.
    ASSERT_TRUE(b.WaitCall({"Notify", {1, 0, 0}}));
    // The status arrives inverted as the stop flag: 1 is logged as {1, 0, 1} and 0 as {1, 1, 1}.
    rig.node->SocketThreadStatus(1);
    rig.node->SocketThreadStatus(0);
    // Clean runs while b is still installed, so the closing {1, 1, 0} is heard too.
    rig.node->Clean();
  }
  EXPECT_EQ(wjContextSetProc(nullptr), 1u);
  auto calls = b.Calls("Notify");
  EXPECT_EQ(calls, (std::vector<Call>{{"Notify", {1, 0, 0}}, {"Notify", {1, 0, 1}}, {"Notify", {1, 1, 1}},
                                      {"Notify", {1, 1, 0}}}));
}

}  // namespace
