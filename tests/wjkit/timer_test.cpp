#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "p2p/transport/wjTimer.h"
#include "p2p/transport/wjUtil.h"

namespace {

// Polls until pred holds; the bound only keeps a broken build from hanging.
template <typename P>
bool WaitFor(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

struct NoOp : IWJTimerProc {
  void OnTimer(uint32_t, uint32_t) override {}
};

// Counts timer passes: with period 0 it is called on every pass.
struct PassCounter : IWJTimerProc {
  void OnTimer(uint32_t, uint32_t) override { ++passes; }
  std::atomic<uint32_t> passes{0};
};

// Records the pass number of every call.
struct Recorder : IWJTimerProc {
  explicit Recorder(const PassCounter& c) : counter(c) {}
  void OnTimer(uint32_t id, uint32_t param) override {
    std::lock_guard<std::mutex> lock(m);
    at.push_back(counter.passes.load());
    lastId = id;
    lastParam = param;
  }
  std::vector<uint32_t> Calls() {
    std::lock_guard<std::mutex> lock(m);
    return at;
  }
  const PassCounter& counter;
  std::mutex m;
  std::vector<uint32_t> at;
  uint32_t lastId = 0, lastParam = 0;
};

// Runs the service for one scope. Declared after the callback objects, it
// stops the service before they are destroyed.
struct Running {
  explicit Running(uint32_t slots) : ok(wjTimerInit(slots) == 1) {}
  ~Running() { wjTimerClean(); }
  bool ok;
};

class WjTimer : public ::testing::Test {
 protected:
  void TearDown() override { wjTimerClean(); }
};

TEST_F(WjTimer, SlotsIdsAndStaleIds) {
  NoOp proc;
  EXPECT_EQ(wjTimerAdd(1000000, &proc, 0), 0u) << "before the service starts";
  ASSERT_EQ(wjTimerInit(3), 1u);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 8; ++i) {
    uint32_t id = wjTimerAdd(1000000, &proc, 0);
    ASSERT_NE(id, 0u) << "at least 8 slots";
    EXPECT_EQ(id >> 16, static_cast<uint32_t>(i)) << "lowest free slot";
    EXPECT_NE(id & 0xFFFF, 0u);
    ids.push_back(id);
  }
  EXPECT_EQ(wjTimerAdd(1000000, &proc, 0), 0u) << "the ninth";
  wjTimerDelete(ids[3]);
  uint32_t again = wjTimerAdd(1000000, &proc, 0);
  EXPECT_EQ(again >> 16, 3u);
  EXPECT_NE(again, ids[3]);
  wjTimerDelete(ids[3]);  // stale: must not free the slot's new timer
  EXPECT_EQ(wjTimerAdd(1000000, &proc, 0), 0u);
  wjTimerDelete(0x00FF0001);  // index beyond the table
  wjTimerClean();
  EXPECT_EQ(wjTimerAdd(1000000, &proc, 0), 0u) << "after clean";
}

TEST_F(WjTimer, RoomForSixtyFourInstancesAndTheProcess) {
  NoOp proc;
  ASSERT_EQ(wjTimerInit(WJ_TIMER_SLOTS), 1u);
  std::set<uint32_t> ids;
  // Each instance holds its session layer's timer and its own.
  for (uint32_t i = 0; i < 64 * 2 + WJ_TIMER_PROCESS_SLOTS; ++i) {
    uint32_t id = wjTimerAdd(1000000, &proc, i);
    ASSERT_NE(id, 0u) << "timer " << i;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u * 2 + WJ_TIMER_PROCESS_SLOTS);
}

TEST_F(WjTimer, PeriodsCountInPassesOfTenMilliseconds) {
  PassCounter counter;
  Recorder r50(counter), r15(counter), r10(counter);
  Running service(16);
  ASSERT_TRUE(service.ok);
  ASSERT_NE(wjTimerAdd(0, &counter, 0), 0u);
  uint32_t id50 = wjTimerAdd(50, &r50, 0x5050);
  ASSERT_NE(id50, 0u);
  ASSERT_NE(wjTimerAdd(15, &r15, 0), 0u);
  ASSERT_NE(wjTimerAdd(10, &r10, 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return r50.Calls().size() >= 4; }));
  auto gaps = [](const std::vector<uint32_t>& at) {
    std::set<uint32_t> g;
    for (size_t i = 1; i < at.size(); ++i) g.insert(at[i] - at[i - 1]);
    return g;
  };
  EXPECT_EQ(gaps(r50.Calls()), std::set<uint32_t>{5});
  EXPECT_EQ(gaps(r15.Calls()), std::set<uint32_t>{2}) << "15 ms fires on every second pass";
  EXPECT_EQ(gaps(r10.Calls()), std::set<uint32_t>{1});
  EXPECT_GE(r50.Calls()[0], 5u) << "first call when elapsed reaches the period";
  std::lock_guard<std::mutex> lock(r50.m);
  EXPECT_EQ(r50.lastId, id50);
  EXPECT_EQ(r50.lastParam, 0x5050u);
}

// Records when it was called, on the monotonic clock.
struct Stamps : IWJTimerProc {
  void OnTimer(uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(m);
    at.push_back(std::chrono::steady_clock::now());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return at.size();
  }
  std::chrono::steady_clock::time_point First() {
    std::lock_guard<std::mutex> lock(m);
    return at.front();
  }
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> at;
};

TEST_F(WjTimer, PassesWithNoTimerDueAreMadeInOne) {
  Stamps slow;
  Running service(8);
  ASSERT_TRUE(service.ok);
  ASSERT_NE(wjTimerAdd(200, &slow, 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return slow.Count() >= 1; }));
  uint32_t passes = s_theTimer.PassesMade();
  ASSERT_TRUE(WaitFor([&] { return slow.Count() >= 5; }));
  // Twenty passes a call counted one by one; one a call when merged.
  EXPECT_LE(s_theTimer.PassesMade() - passes, 8u);

  // A timer added while the thread sleeps counts from its own start: its
  // first call comes two 10 ms passes after it, not at the sleeper's wake.
  Stamps fast;
  ASSERT_TRUE(WaitFor([&] { return slow.Count() >= 6; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto added = std::chrono::steady_clock::now();
  ASSERT_NE(wjTimerAdd(20, &fast, 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return fast.Count() >= 3; }));
  EXPECT_GE(fast.First() - added, std::chrono::milliseconds(8));
  wjTimerClean();
}

// A callback that is still running when its timer is deleted.
struct SlowCallback final : IWJTimerProc {
  void OnTimer(uint32_t, uint32_t) override {
    ++calls;
    if (calls == 1) {
      entered = true;
      // Stay inside until the deleter is on its way, then a while longer.
      WaitFor([&] { return deleting.load(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    }
  }
  std::atomic<int> calls{0};
  std::atomic<bool> entered{false}, deleting{false}, finished{false};
};

TEST_F(WjTimer, DeleteWaitsForTheRunningCallbackAndNoneFollows) {
  PassCounter counter;
  Running service(8);
  ASSERT_TRUE(service.ok);
  ASSERT_NE(wjTimerAdd(0, &counter, 0), 0u);
  auto* slow = new SlowCallback;
  uint32_t id = wjTimerAdd(0, slow, 0);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([&] { return slow->entered.load(); }));
  slow->deleting = true;
  wjTimerDelete(id);
  EXPECT_TRUE(slow->finished) << "delete returned while the callback still ran";
  int callsAtDelete = slow->calls;
  uint32_t passAtDelete = counter.passes;
  ASSERT_TRUE(WaitFor([&] { return counter.passes >= passAtDelete + 5; }));
  EXPECT_EQ(slow->calls, callsAtDelete) << "a callback after delete returned";
  delete slow;  // what the owner does next; ASan sees any late call
  ASSERT_TRUE(WaitFor([&] { return counter.passes >= passAtDelete + 10; }));
}

struct SelfDeleting : IWJTimerProc {
  void OnTimer(uint32_t id, uint32_t) override {
    ++calls;
    wjTimerDelete(id);  // from its own callback: must not wait for itself
  }
  std::atomic<int> calls{0};
};

TEST_F(WjTimer, CallbackMayDeleteItsOwnTimer) {
  PassCounter counter;
  SelfDeleting self;
  Running service(8);
  ASSERT_TRUE(service.ok);
  ASSERT_NE(wjTimerAdd(0, &counter, 0), 0u);
  ASSERT_NE(wjTimerAdd(20, &self, 0), 0u);
  ASSERT_TRUE(WaitFor([&] { return self.calls == 1; }));
  uint32_t pass = counter.passes;
  ASSERT_TRUE(WaitFor([&] { return counter.passes >= pass + 5; }));
  EXPECT_EQ(self.calls, 1);
}

TEST_F(WjTimer, ServiceSurvivesCleanAndStartAgain) {
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(wjTimerInit(8), 1u) << round;
    PassCounter counter;
    uint32_t id = wjTimerAdd(0, &counter, 0);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return counter.passes >= 3; })) << round;
    wjTimerClean();
    uint32_t after = counter.passes;
    wjTimerDelete(id);  // after clean: ignored
    EXPECT_EQ(counter.passes, after) << "no callback after clean returned";
  }
}

// When the timer thread cannot be started (here: no thread may be made), the
// service is not running, and no timer is taken that nothing would ever call.
TEST_F(WjTimer, NoThreadNoTimers) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0) _exit(77);
      if (setrlimit(RLIMIT_NPROC, &none) != 0 || setuid(nobody->pw_uid) != 0) _exit(77);
    } else if (setrlimit(RLIMIT_NPROC, &none) != 0) {
      _exit(77);
    }
    NoOp proc;
    if (wjTimerInit(8) != 0) _exit(77);  // threads could still be made here
    _exit(wjTimerAdd(1000, &proc, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot forbid new threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a timer was added to a service without a thread";
}

TEST_F(WjTimer, AddAndDeleteFromManyThreads) {
  PassCounter counter;
  Running service(WJ_TIMER_SLOTS);
  ASSERT_TRUE(service.ok);
  ASSERT_NE(wjTimerAdd(0, &counter, 0), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      PassCounter mine;
      for (int i = 0; i < 50; ++i) {
        uint32_t id = wjTimerAdd(0, &mine, 0);
        if (!id) ++failures;
        std::this_thread::yield();
        wjTimerDelete(id);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
