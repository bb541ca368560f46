// The monitor's two queues on their own: what their bounds refuse and what
// always finds room, a restart kept aside when its post fails, the ticks that
// are only counted, and the waits that end on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorFaults.h"
#include "p2p/node/wjMonitorMsgs.h"

namespace {

// Drives CWJMonitorMsgs and CWJMonitorEvents directly, without a monitor or a node. Messages go in
// by Post or Restart, come out by Take and must be handed back with Free, which the handled-wait
// depends on; event records are copied out instead. The cases share one global, the post-fault
// counter in g_monitorFaults, armed just before the post that is to fail. Blocking calls run on a
// second thread while the test thread supplies what ends them.
class MonitorQueue : public ::testing::Test, public CWJMonitorCodes {
 protected:
  // The fault counter outlives the fixture; a failure still armed would hit the first post of the
  // next case.
  void TearDown() override { g_monitorFaults.postFail = 0; }

  static uint32_t Post(CWJMonitorMsgs& q, uint32_t code, uint32_t p1 = 0, const char* t1 = nullptr) {
    return q.Post(code, p1, 0, 0, t1, nullptr, nullptr);
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then goes on with fewer
  // messages taken.
  static void TakeAndFree(CWJMonitorMsgs& q, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      CWJMonitorMsgs::MSG_S* m = q.Take();
      ASSERT_TRUE(m);
      q.Free(m);
    }
  }
  // Polls every millisecond for up to 20 seconds, so a slow machine only delays a case; the steady
  // clock keeps the deadline clear of changes to the system time.
  template <typename P>
  static bool Eventually(P pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(MonitorQueue, AFullMessageQueueRefusesWhatPeersCauseButNotTheMonitorsOwn) {
  CWJMonitorMsgs q;
  // p1 carries the posting order, so the first message taken below must show 0.
  for (uint32_t i = 0; i < MSG_PENDING_MAX; ++i) ASSERT_EQ(Post(q, MSG_PEER_NOTIFY, i, "Active?"), 1u);
  const struct {
    uint32_t code, taken;
  } cases[] = {{MSG_PEER_NOTIFY, 0}, {MSG_PEER_REQUEST, 0}, {MSG_DATA_EVENT, 0}, {MSG_LOGIN_REPLY, 0},
               {MSG_TIMER, 1},       {MSG_RESTART, 1},      {MSG_STOP, 1}};
  for (const auto& c : cases) EXPECT_EQ(Post(q, c.code), c.taken) << "code " << c.code;
  EXPECT_EQ(q.Queued(), MSG_PENDING_MAX + 3u);

  // First in, first out, with the texts carried.
  CWJMonitorMsgs::MSG_S* m = q.Take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, static_cast<uint32_t>(MSG_PEER_NOTIFY));
  EXPECT_EQ(m->p1, 0u);
  EXPECT_TRUE(m->t1 == "Active?");
  q.Free(m);
  // Room only once the queue is below its bound again.
  TakeAndFree(q, 2);
  EXPECT_EQ(Post(q, MSG_PEER_NOTIFY), 0u);
  TakeAndFree(q, 1);
  EXPECT_EQ(Post(q, MSG_PEER_NOTIFY), 1u);
  EXPECT_EQ(q.Queued(), static_cast<uint32_t>(MSG_PENDING_MAX));
  q.Drop();
  EXPECT_EQ(q.Queued(), 0u);
  EXPECT_EQ(q.Take(), nullptr);
}

TEST_F(MonitorQueue, ARestartWhosePostFailsWaitsAsideAndTheShortestDelayWins) {
  const struct {
    std::vector<uint32_t> delays;
    // Stored one higher so that 0 can mean nothing is kept: delays 7, 3, 9 give 8, 4, 10, and the
    // least, 4, stays. A delay of 0 is kept as 1.
    uint32_t aside;  // delay + 1
  } cases[] = {{{7}, 8}, {{7, 3, 9}, 4}, {{5, 0, 2}, 1}, {{0}, 1}};
  for (const auto& c : cases) {
    CWJMonitorMsgs q;
    for (uint32_t d : c.delays) {
      // Armed anew for each restart, since one failed post uses it up.
      g_monitorFaults.postFail = 1;
      EXPECT_EQ(q.Restart(d), 1u);  // never refused
    }
    EXPECT_EQ(q.Queued(), 0u);
    EXPECT_EQ(q.TakeAside(), c.aside);
    // Taking the restart also clears it, so it is acted on once.
    EXPECT_EQ(q.TakeAside(), 0u);
  }
  // With room it is an ordinary message.
  CWJMonitorMsgs q;
  EXPECT_EQ(q.Restart(6), 1u);
  EXPECT_EQ(q.TakeAside(), 0u);
  CWJMonitorMsgs::MSG_S* m = q.Take();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, static_cast<uint32_t>(MSG_RESTART));
  EXPECT_EQ(m->p1, 6u);
  q.Free(m);
}

TEST_F(MonitorQueue, HandledOnlyOnceEveryPostIsFreedAndNothingWaitsAside) {
  CWJMonitorMsgs q;
  EXPECT_TRUE(q.WaitHandled());
  ASSERT_EQ(Post(q, MSG_TIMER), 1u);
  ASSERT_EQ(Post(q, MSG_TIMER), 1u);
  std::atomic<bool> handled{false};
  // The waiter may start before, between or after the two frees; the answer must be true in each
  // order.
  std::thread waiter([&] { handled = q.WaitHandled(); });
  TakeAndFree(q, 2);
  waiter.join();
  EXPECT_TRUE(handled);

  // A message left when the thread has gone is never handled.
  ASSERT_EQ(Post(q, MSG_TIMER), 1u);
  // Without this the next wait would block, as the posted message is still not freed.
  q.SetGone(1);
  EXPECT_FALSE(q.WaitHandled());
  TakeAndFree(q, 1);
  // A restart kept aside counts as not handled either.
  g_monitorFaults.postFail = 1;
  q.Restart(1);
  EXPECT_FALSE(q.WaitHandled());
  q.SetGone(0);
  EXPECT_EQ(q.TakeAside(), 2u);
  EXPECT_TRUE(q.WaitHandled());
}

TEST_F(MonitorQueue, TheMessageWaitEndsOnAMessageAWakeAnAsideOrTheEnd) {
  const struct {
    const char* what;
    int how;
  } cases[] = {{"message", 0}, {"wake", 1}, {"aside", 2}, {"end", 3}};
  for (const auto& c : cases) {
    CWJMonitorMsgs q;
    std::atomic<uint32_t> running{1};
    std::atomic<bool> done{false};
    // Nothing holds the switch back until the waiter is inside Wait, so a cause that comes first,
    // even a bare wake, must still end it.
    std::thread waiter([&] {
      q.Wait(running);
      done = true;
    });
    switch (c.how) {
      case 0: Post(q, MSG_PEER_NOTIFY); break;
      case 1: q.Wake(); break;
      case 2:
        g_monitorFaults.postFail = 1;
        q.Restart(3);
        break;
      default:
        // Cleared before the wake, so the woken thread already sees the end.
        running = 0;
        q.Wake();
        break;
    }
    EXPECT_TRUE(Eventually([&] { return done.load(); })) << c.what;
    waiter.join();
  }
}

TEST_F(MonitorQueue, EventsBoundSessionRecordsOnlyAndCountTicks) {
  CWJMonitorEvents q;
  for (uint32_t i = 0; i < EV_PENDING_MAX; ++i) ASSERT_EQ(q.Post(EV_SESSION, i, 1, 0), 1u);
  EXPECT_EQ(q.Post(EV_SESSION, 99, 1, 0), 0u);
  // The instance's own records always find room; ticks take none.
  EXPECT_EQ(q.Post(EV_SERVICE, 0, 2, 0), 1u);
  EXPECT_EQ(q.Post(EV_STOP, 0, 0, 0), 1u);
  // Code 0 is a tick: it raises Ticks but not Count, which stays at the bound plus the service and
  // stop records.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(q.Post(0, 0, 0, 0), 1u);
  EXPECT_EQ(q.Count(), EV_PENDING_MAX + 2u);
  EXPECT_EQ(q.Ticks(), 100u);
  EXPECT_EQ(q.TakeTicks(), 100u);
  EXPECT_EQ(q.Ticks(), 0u);

  CWJMonitorEvents::EVT_S e{};
  ASSERT_TRUE(q.Take(&e));
  EXPECT_EQ(e.code, static_cast<uint32_t>(EV_SESSION));
  EXPECT_EQ(e.p1, 0u);
  // A failed post leaves the queue as it was.
  g_monitorFaults.postFail = 1;
  EXPECT_EQ(q.Post(EV_SERVICE, 0, 2, 0), 0u);
  // One of the MAX + 2 records was taken, and the failed post added none.
  EXPECT_EQ(q.Count(), EV_PENDING_MAX + 1u);
  q.Drop();
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_FALSE(q.Take(&e));
}

TEST_F(MonitorQueue, AnEventWaitEndsOnItsOwnTickCountAndNotBefore) {
  CWJMonitorEvents q;
  std::atomic<uint32_t> running{1};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    q.Wait(3, running);
    done = true;
  });
  // Ticks are posted only once the wait is registered, so all three fall within it.
  ASSERT_TRUE(Eventually([&] { return q.WaitsForTicks(); }));
  q.Post(0, 0, 0, 0);
  q.Post(0, 0, 0, 0);
  // Two ticks wake nobody: the wait still stands.
  EXPECT_TRUE(q.WaitsForTicks());
  q.Post(0, 0, 0, 0);
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  waiter.join();
  EXPECT_FALSE(q.WaitsForTicks());
  // The wait counts ticks without consuming them; TakeTicks does that.
  EXPECT_EQ(q.Ticks(), 3u);
}

TEST_F(MonitorQueue, StopReturnsOnlyOnceEveryEventCallHasLeft) {
  CWJMonitorEvents q;
  std::atomic<uint32_t> running{1};
  std::atomic<bool> left{false};
  std::thread caller([&] {
    q.Enter();
    // No tick is posted in this case, so only the stop can end this wait.
    q.Wait(UINT32_MAX, running);
    // Widens the gap between waking and leaving, so a Stop that returned too early would find left
    // still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before Leave, because Stop may return as soon as the call has left.
    left = true;
    q.Leave();
  });
  ASSERT_TRUE(Eventually([&] { return q.WaitsForTicks(); }));
  running = 0;
  q.Stop();
  EXPECT_TRUE(left);
  caller.join();
}

}  // namespace
