#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/View.h"

using namespace std::chrono_literals;

TEST(RunLoop, RunsPostedTasksInOrderOnThePumpingThread) {
  orv::RunLoop loop;
  loop.BindToCurrentThread();
  std::vector<int> order;
  std::thread::id ran;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i) loop.Post([&order, i] { order.push_back(i); });
    loop.Post([&ran] { ran = std::this_thread::get_id(); });
  });
  poster.join();
  EXPECT_EQ(loop.PumpOnce(), 6);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ran, std::this_thread::get_id());
  EXPECT_EQ(loop.PumpOnce(), 0);
}

TEST(RunLoop, DelayedTasksWaitAndCanBeCancelled) {
  orv::RunLoop loop;
  bool late = false, soon = false, cancelled = false;
  loop.PostDelayed(1h, [&] { late = true; });
  uint64_t id = loop.PostDelayed(1ms, [&] { cancelled = true; });
  loop.Cancel(id);
  loop.PostDelayed(1ms, [&] { soon = true; });
  EXPECT_TRUE(loop.PumpUntil([&] { return soon; }, 10s));
  EXPECT_FALSE(late);
  EXPECT_FALSE(cancelled);
}

TEST(RunLoop, QuitEndsRunFromAnotherThread) {
  orv::RunLoop loop;
  std::atomic<bool> ran{false};
  std::thread t([&] {
    loop.Post([&] { ran = true; });
    loop.Quit();
  });
  loop.Run();
  t.join();
  loop.PumpOnce();
  EXPECT_TRUE(ran);
}

TEST(GlobalQueue, RunsTasksOnWorkerThreadsConcurrently) {
  std::atomic<int> inside{0}, most{0}, done{0};
  std::thread::id self = std::this_thread::get_id();
  std::atomic<bool> elsewhere{true};
  for (int i = 0; i < 4; ++i) {
    orv::DispatchGlobal([&] {
      if (std::this_thread::get_id() == self) elsewhere = false;
      int now = ++inside;
      int m = most.load();
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      // Hold until all four are inside: only concurrent workers get past this.
      while (most.load() < 4 && done.load() == 0) std::this_thread::yield();
      --inside;
      ++done;
    });
  }
  orv::DrainGlobalQueue();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(most.load(), 4);
  EXPECT_TRUE(elsewhere);
}

TEST(ViewHost, FlexibleSubviewsFollowTheirSuperviewAndLayOut) {
  struct Counting : orv::View {
    int layouts = 0;
    void LayoutSubviews() override { ++layouts; }
  };
  orv::View host;
  host.SetFrame({10, 20, 400, 300});
  Counting child, fixed;
  host.AddSubview(&child);
  host.AddSubview(&fixed);
  child.SetFrame({0, 0, 400, 300});
  child.SetAutoresizingMask(orv::kAutoresizeFlexibleWidth | orv::kAutoresizeFlexibleHeight);
  ASSERT_EQ(child.AutoresizingMask(), 18u);
  fixed.SetFrame({5, 5, 50, 50});
  int before = child.layouts;
  host.SetFrame({10, 20, 640, 360});
  EXPECT_EQ(child.Frame(), (orv::Rect{0, 0, 640, 360}));
  EXPECT_EQ(child.layouts, before + 1);
  EXPECT_EQ(fixed.Frame(), (orv::Rect{5, 5, 50, 50}));
  EXPECT_EQ(child.Bounds(), (orv::Rect{0, 0, 640, 360}));
  EXPECT_EQ(fixed.FrameInRoot(), (orv::Rect{15, 25, 50, 50}));
  child.RemoveFromSuperview();
  EXPECT_EQ(child.Superview(), nullptr);
  ASSERT_EQ(host.Subviews().size(), 1u);
  EXPECT_EQ(host.Subviews()[0], &fixed);
}

TEST(ViewHost, DestroyedViewsLeaveNoDanglingLinks) {
  orv::View host;
  auto* child = new orv::View();
  orv::View grandchild;
  host.AddSubview(child);
  child->AddSubview(&grandchild);
  delete child;
  EXPECT_TRUE(host.Subviews().empty());
  EXPECT_EQ(grandchild.Superview(), nullptr);
}
