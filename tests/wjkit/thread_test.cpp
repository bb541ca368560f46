/*
 * Tests CWJThread and its message queue, then the log under several writers. The queue is used
 * with and without a running thread, and a thread object is started again after it ended. The
 * privilege test runs in a forked child, so its limits, user id and log setup die with it and the
 * result comes back as an exit code.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/KitTestHome.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjThread.h"

namespace {

// A thread that drains its queue until a quit message and records what it got.
class QueueThread : public CWJThread {
 public:
  uint32_t Proc() override {
    uint32_t code, p1, p2, p3;
    while (GetMessage(&code, &p1, &p2, &p3)) got.push_back(code + p1 + p2 + p3);
    return 0;
  }
  // Filled by the thread without a lock, so the test may read it after WaitForTermination has
  // returned, not before.
  std::vector<uint32_t> got;
};

class FlagThread : public CWJThread {
 public:
  uint32_t Proc() override {
    ran = true;
    return 0;
  }
  std::atomic<bool> ran{false};
};

TEST(WjThread, MessagesInOrderUntilQuit) {
  QueueThread t;
  // Posting before Start shows that the queue exists without the thread and keeps its messages.
  // Each sum is i + 1 + 2 + 3, hence the i + 6 below.
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(t.PostMessage(i, 1, 2, 3), 1u);
  ASSERT_EQ(t.Start(50), 1u);
  // Queued behind the hundred messages, so they must be handled before the loop ends.
  t.PostMessage(0xFFFF, 0, 0, 0);
  t.WaitForTermination();
  EXPECT_FALSE(t.IsStarted());
  ASSERT_EQ(t.got.size(), 100u);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(t.got[i], i + 6);
  uint32_t code = 0;
  EXPECT_EQ(t.PeekMessage(&code, nullptr, nullptr, nullptr), 0u) << "the quit message was consumed";
}

TEST(WjThread, QueueWithoutThread) {
  QueueThread t;
  t.WaitForTermination();  // never started: returns at once
  t.PostMessage(7, 8, 9, 10);
  uint32_t c = 0, a = 0, b = 0, d = 0;
  ASSERT_EQ(t.PeekMessage(&c, &a, &b, &d), 1u);
  EXPECT_EQ(c + a + b + d, 34u);
  // Peeking left the message in place, so there is one to take here; null pointers skip the values
  // not wanted.
  ASSERT_EQ(t.GetMessage(&c, nullptr, nullptr, nullptr), 1u);
  // A code above 0xFFFF ends the loop as well: GetMessage returns 0 but still hands out the code.
  t.PostMessage(0x12345, 0, 0, 0);
  EXPECT_EQ(t.GetMessage(&c, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(c, 0x12345u);
  EXPECT_EQ(t.PeekMessage(&c, nullptr, nullptr, nullptr), 0u);
}

TEST(WjThread, RestartsAfterTermination) {
  FlagThread t;
  for (int round = 0; round < 3; ++round) {
    t.ran = false;
    ASSERT_EQ(t.Start(50), 1u);
    t.WaitForTermination();
    EXPECT_TRUE(t.ran);
  }
}

std::vector<std::string>& Lines() {
  static std::vector<std::string> l;
  return l;
}
void Collect(uint32_t, const char* line) { Lines().push_back(line); }

// An ordinary user may not ask for the round-robin policy: the thread runs
// anyway, with one log line for the whole process.
TEST(WjThread, WithoutPrivilegeFallsBackToTheDefaultPolicy) {
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit none = {0, 0};
    // The limit alone does not bind root, so root also becomes nobody below. The group goes first,
    // because after setuid the process may no longer change it.
    setrlimit(RLIMIT_RTPRIO, &none);
    if (geteuid() == 0) {
      struct passwd* nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(77);
    }
    if (!wjLogInit(65535, "/tmp", "fallback") || !wjLogExt(Collect)) _exit(10);
    for (int i = 0; i < 3; ++i) {
      FlagThread t;
      if (!t.Start(50)) _exit(1);
      t.WaitForTermination();
      if (!t.ran) _exit(2);
    }
    int fallback = 0;
    for (const auto& l : Lines())
      if (l.find("Thread::Start") != std::string::npos && l.find("default policy") != std::string::npos) ++fallback;
    // _exit keeps the child from running the exit handlers and the remaining tests it inherited
    // from the parent.
    _exit(fallback == 1 ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1/2: thread did not run, 3: not exactly one log line";
}

}  // namespace

namespace {

std::atomic<int> g_whole{0}, g_broken{0};
void CountLine(uint32_t, const char* line) {
  std::string l(line);
  // A whole line ends in CR LF and still has its "worker" text; a torn one fails either check and
  // counts as broken.
  bool ok = l.size() > 4 && l.compare(l.size() - 2, 2, "\r\n") == 0 && l.find("worker") != std::string::npos;
  (ok ? g_whole : g_broken)++;
}

TEST(WjLogThreads, LinesFromManyThreadsArriveWhole) {
  kittest::TempDir dir;
  ASSERT_EQ(wjLogInit(65535, dir.path().c_str(), "threads"), 1u);
  ASSERT_EQ(wjLogExt(CountLine), 1u);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) wjLogOut(static_cast<uint32_t>(i % 4), "worker %d line %d", t, i);
    });
  for (auto& w : workers) w.join();
  // Comes after the joins, so no worker is still logging. The 800 expected are 4 threads times 200
  // lines.
  s_theLog.Clean();
  EXPECT_EQ(g_whole, 800);
  EXPECT_EQ(g_broken, 0);
}

}  // namespace
