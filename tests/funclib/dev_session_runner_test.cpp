// The device-session runner against a stand-in link that stalls, drops and closes where a test
// says: each fault the three sessions met when each had its own thread, queue and flags, shown
// once here (a stop answered by the next run, a watch asked while a run ends, a leave cut short
// by a streaming device, a stop while connecting, a caller holding what the session's report
// needs, a link that fails at every step).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Funclib/Session/DevLink.h"
#include "Funclib/Session/DevSessionRunner.h"

namespace {

using orv::DevSessionRunner;
using orv::IDevLink;
using Clock = std::chrono::steady_clock;

bool WaitFor(const std::function<bool()>& pred, int ms = 20000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate a test opens: the session's thread waits at it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> l(m_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(l, [this] { return open_; });
  }
  bool Waiting() {
    std::lock_guard<std::mutex> l(m_);
    return waiting_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false, waiting_ = false;
};

// The stand-in link: what each connect attempt does, and what the waits of a connection give.
class StandInLink : public IDevLink {
 public:
  enum Attempt { kConnects, kRefuses, kStallsUntilStopped };
  enum Waits { kSilent, kStreams, kClosesAtOnce };

  std::mutex mu;
  std::deque<Attempt> attempts;  // empty: connects
  Waits waits = kSilent;
  int connects = 0, refusals = 0, cancelled = 0, closes = 0;
  std::atomic<bool> connecting{false};

  int Connect(const std::function<bool()>& keepGoing) override {
    Attempt a;
    {
      std::lock_guard<std::mutex> l(mu);
      a = attempts.empty() ? kConnects : attempts.front();
      if (!attempts.empty()) attempts.pop_front();
    }
    if (a == kStallsUntilStopped) {
      connecting = true;
      while (keepGoing()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard<std::mutex> l(mu);
      ++cancelled;
      return -8;
    }
    std::lock_guard<std::mutex> l(mu);
    if (a == kRefuses) {
      ++refusals;
      return -10;
    }
    ++connects;
    connected_ = true;
    return 0;
  }
  bool Connected() const override { return connected_; }
  int Wait(int ms, int wakeFd, int) override {
    Waits w;
    {
      std::lock_guard<std::mutex> l(mu);
      w = waits;
    }
    if (w == kClosesAtOnce) return kClosed;
    if (w == kStreams) return kReadable;
    pollfd p{wakeFd, POLLIN, 0};
    ::poll(&p, 1, ms);
    return kNothing;
  }
  int Read(void*, int len) override { return len; }
  int Write(const void*, int len) override { return len; }
  void Close() override {
    std::lock_guard<std::mutex> l(mu);
    ++closes;
    connected_ = false;
  }

 private:
  std::atomic<bool> connected_{false};
};

// A session in the shape of the real ones: connect with back-off, hand the device back after
// too many failures, one wait on its link per pass. Its state is plain fields: the runner is the
// only thing that keeps it whole.
class TestSession : public orv::IDevSessionHandler {
 public:
  explicit TestSession(StandInLink* link) : link_(link) {}
  ~TestSession() override {
    runner.Stop();
    runner.Join();
  }

  DevSessionRunner runner{this, 204800};
  // What the handlers did (read through Call, or after the thread is gone).
  int runsBegun = 0, runsEnded = 0, handBacks = 0, lostLinks = 0, passes = 0;
  bool watching = false;
  std::vector<std::string> sent;
  std::vector<uint64_t> watchRuns;  // the run each watch's start went out in
  uint64_t stopRun = 0;
  std::function<void()> onHandBack;  // the owner's side of a hand-back (outside the state)
  Gate* endGate = nullptr;           // OnRunEnd waits here when set
  Gate* passGate = nullptr;          // the next pass waits here when set
  DevSessionRunner::Backoff backoff{20, 3, {}};

  // Requests, as the sessions' callers make them.
  int AddWatch() {
    return runner.Call([this] {
      watching = true;
      sent.push_back("start");
      watchRuns.push_back(runner.Run());
      return link_->Connected() ? 0 : -112;
    });
  }
  int StopWatch() {
    return runner.Call([this] {
      if (!watching) return 0;
      watching = false;
      sent.push_back("stop");
      stopRun = runner.Run();
      runner.Stop();
      return 0;
    });
  }
  // The device's answer to the stop, whenever it comes.
  void StopAnswered() {
    runner.Post([this] {
      if (!watching) runner.EndRun(stopRun);
    });
  }
  template <class T>
  T Get(T TestSession::*field) {
    T out{};
    runner.Call([&] {
      out = this->*field;
      return 0;
    });
    return out;
  }

  void OnRunBegin() override {
    ++runsBegun;
    // A watch that was on when the last run ended goes out again in this one.
    if (watching) {
      sent.push_back("start");
      watchRuns.push_back(runner.Run());
    }
  }
  void OnRunEnd() override {
    ++runsEnded;
    if (endGate) endGate->Pass();
  }
  bool OnPass() override {
    ++passes;
    if (passGate) {
      Gate* g = passGate;
      passGate = nullptr;
      g->Pass();
    }
    if (!link_->Connected()) {
      switch (runner.Connect(*link_, backoff)) {
        case DevSessionRunner::kConnected: break;
        case DevSessionRunner::kRetry: return true;
        case DevSessionRunner::kStopped: return false;
        case DevSessionRunner::kGiveUp:
          ++handBacks;
          if (onHandBack) runner.Outside(onHandBack);
          return false;
      }
    }
    if (runner.WaitLink(*link_, 50, IDevLink::kReadable) == IDevLink::kClosed) {
      ++lostLinks;
      link_->Close();
    }
    return true;
  }

 private:
  StandInLink* link_;
};

class DevSessionRunnerTest : public ::testing::Test {
 protected:
  StandInLink link_;
};

// The device's answer to a stop may come after the owner started the next run for the next
// watch (the connection is kept from one run to the next): it ends the run that sent the stop,
// never the next one, whether the thread was still ending or had gone.
TEST_F(DevSessionRunnerTest, AStopAnsweredByTheNextRunEndsNothing) {
  for (bool threadStillEnding : {true, false}) {
    SCOPED_TRACE(threadStillEnding ? "the thread was still ending" : "the thread had gone");
    TestSession s(&link_);
    Gate end;
    ASSERT_EQ(0, s.runner.Start());
    s.AddWatch();
    // The stop goes out; its answer is held back.
    if (threadStillEnding) {
      s.runner.Call([&] {
        s.endGate = &end;
        return 0;
      });
    }
    EXPECT_EQ(0, s.StopWatch());
    if (threadStillEnding) {
      ASSERT_TRUE(WaitFor([&] { return end.Waiting(); }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return !s.runner.ThreadAlive(); }));
    }
    // The next login and watch, then the late answer.
    ASSERT_EQ(0, s.runner.Start());
    if (threadStillEnding) {
      EXPECT_TRUE(s.runner.ThreadAlive());
      end.Open();
    }
    s.AddWatch();
    s.StopAnswered();
    // The next run goes on and has sent its watch's start in its own run.
    int passes = s.Get(&TestSession::passes);
    ASSERT_TRUE(WaitFor([&] { return s.Get(&TestSession::passes) > passes + 20; }));
    EXPECT_TRUE(s.runner.Running());
    std::vector<uint64_t> runs = s.Get(&TestSession::watchRuns);
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(2u, runs.back());
    EXPECT_EQ(1u, s.Get(&TestSession::stopRun));
    s.runner.Call([&] {
      s.endGate = nullptr;
      return 0;
    });
    s.runner.Stop();
    s.runner.Join();
  }
}

// A watch asked right after a stop, while the stopped run is still ending, is neither lost nor
// answered by the ending run alone: it is served in order, and the next run carries it out.
TEST_F(DevSessionRunnerTest, AWatchAskedWhileTheRunEndsIsCarriedOutByTheNextRun) {
  TestSession s(&link_);
  Gate end;
  ASSERT_EQ(0, s.runner.Start());
  s.AddWatch();
  s.runner.Call([&] {
    s.endGate = &end;
    return 0;
  });
  s.StopWatch();
  ASSERT_TRUE(WaitFor([&] { return end.Waiting(); }));
  ASSERT_EQ(0, s.runner.Start());  // the session-making call comes first, as the cloud client does
  auto watch = std::async(std::launch::async, [&] { return s.AddWatch(); });
  end.Open();
  ASSERT_EQ(std::future_status::ready, watch.wait_for(std::chrono::seconds(20)));
  ASSERT_TRUE(WaitFor([&] { return s.Get(&TestSession::runsBegun) == 2; }));
  EXPECT_TRUE(s.runner.Running());
  EXPECT_TRUE(s.Get(&TestSession::watching));
  std::vector<std::string> sent = s.Get(&TestSession::sent);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ("start", sent[0]);
  EXPECT_EQ("stop", sent[1]);
  EXPECT_EQ("start", sent.back());
  s.runner.Call([&] {
    s.endGate = nullptr;
    return 0;
  });
  s.runner.Stop();
}

// A leaving session waits for its stop's answer counted in time: a device that goes on
// streaming makes every wait return at once and must not cut the wait short; an answer ends it
// early; a stop does not end it.
TEST_F(DevSessionRunnerTest, ALingerCountsTimeNotWaits) {
  struct Case {
    const char* name;
    int answerAfterSteps;  // 0: never
    bool stopDuring;
  } cases[] = {{"streaming, never answered", 0, false},
               {"streaming, answered after 50 waits", 50, false},
               {"stopped while lingering", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevSessionRunner r(nullptr, 0);
    r.RunWithoutThreadForTest();
    int steps = 0;
    auto start = Clock::now();
    bool answered = r.Linger(
        400, [&] { return c.answerAfterSteps && steps >= c.answerAfterSteps; },
        [&](int left) {
          EXPECT_GT(left, 0);
          EXPECT_LE(left, 400);
          ++steps;  // returns at once: the device streams
          if (c.stopDuring && steps == 10) r.Stop();
        });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (c.answerAfterSteps) {
      EXPECT_TRUE(answered);
      EXPECT_EQ(c.answerAfterSteps, steps);
    } else {
      EXPECT_FALSE(answered);
      EXPECT_GE(took, 400);
      EXPECT_GT(steps, 20);  // twenty waits were once the whole linger
    }
  }
}

// A stop while the link connects ends the attempt, the run ends, and nothing is handed back.
TEST_F(DevSessionRunnerTest, AStopWhileConnectingEndsTheAttemptWithoutAHandBack) {
  link_.attempts = {StandInLink::kStallsUntilStopped};
  TestSession s(&link_);
  bool handedBack = false;
  s.onHandBack = [&] { handedBack = true; };
  ASSERT_EQ(0, s.runner.Start());
  ASSERT_TRUE(WaitFor([&] { return link_.connecting.load(); }));
  // A request while the connect waits is served by the waiting connect.
  EXPECT_EQ(-112, s.AddWatch());
  s.runner.Stop();
  s.runner.Join();
  EXPECT_EQ(1, link_.cancelled);
  EXPECT_EQ(0, s.handBacks);
  EXPECT_FALSE(handedBack);
  EXPECT_EQ(0, s.runner.ConnectFailures());
}

// A link that refuses, or connects and closes at once, is tried again after the back-off; the
// run's last allowed failure hands the device back once, and the run ends.
TEST_F(DevSessionRunnerTest, ALinkFailingAtEachStepIsTriedAgainThenHandedBackOnce) {
  struct Case {
    const char* name;
    std::deque<StandInLink::Attempt> attempts;
    StandInLink::Waits waits;
    int connects, lostLinks;
  } cases[] = {
      {"refused every time", {StandInLink::kRefuses, StandInLink::kRefuses, StandInLink::kRefuses}, StandInLink::kSilent,
       0, 0},
      {"refused, connected and closed, refused twice",
       {StandInLink::kRefuses, StandInLink::kConnects, StandInLink::kRefuses, StandInLink::kRefuses},
       StandInLink::kClosesAtOnce, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInLink link;
    link.attempts = c.attempts;
    link.waits = c.waits;
    TestSession s(&link);
    int handBacks = 0;
    s.onHandBack = [&] { ++handBacks; };
    ASSERT_EQ(0, s.runner.Start());
    s.runner.Join();
    EXPECT_EQ(1, s.handBacks);
    EXPECT_EQ(1, handBacks);
    EXPECT_EQ(3, link.refusals);
    EXPECT_EQ(c.connects, link.connects);
    EXPECT_EQ(c.lostLinks, s.lostLinks);
    EXPECT_FALSE(s.runner.Running());
  }
}

// The session hands its device back to an owner whose lock a caller holds while it calls into
// the session (the cloud client's list): the caller's request is served while the thread is
// away, instead of each waiting for the other.
TEST_F(DevSessionRunnerTest, ACallerHoldingWhatTheHandBackNeedsIsServedMeanwhile) {
  link_.attempts = {StandInLink::kRefuses};
  std::mutex list;
  TestSession s(&link_);
  s.backoff = {0, 1, {}};
  Gate inHandBack;
  bool ownerDone = false;
  s.onHandBack = [&] {
    inHandBack.Pass();
    std::lock_guard<std::mutex> l(list);
    ownerDone = true;
  };
  std::unique_lock<std::mutex> held(list);
  inHandBack.Open();
  ASSERT_EQ(0, s.runner.Start());
  ASSERT_TRUE(WaitFor([&] { return inHandBack.Waiting(); }));
  auto watch = std::async(std::launch::async, [&] { return s.AddWatch(); });
  ASSERT_EQ(std::future_status::ready, watch.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(-112, watch.get());
  held.unlock();
  s.runner.Join();
  EXPECT_TRUE(ownerDone);
  EXPECT_TRUE(s.watching);
}

// Requests are served in the order they came, on the session's thread while it runs and on the
// caller's before and after; posts wait in a bounded queue, calls from the session's own
// handlers run at once.
TEST_F(DevSessionRunnerTest, RequestsAreServedInOrderByWhoeverHoldsTheState) {
  TestSession s(&link_);
  std::vector<int> order;
  std::vector<pthread_t> by;
  auto note = [&](int i) {
    order.push_back(i);
    by.push_back(pthread_self());
  };
  // No thread yet: the caller serves.
  EXPECT_EQ(7, s.runner.Call([&] {
    note(0);
    return 7;
  }));
  ASSERT_TRUE(s.runner.Post([&] { note(1); }));
  EXPECT_TRUE(pthread_equal(by[0], pthread_self()));
  EXPECT_TRUE(pthread_equal(by[1], pthread_self()));

  Gate pass;
  s.passGate = &pass;
  ASSERT_EQ(0, s.runner.Start());
  ASSERT_TRUE(WaitFor([&] { return pass.Waiting(); }));
  // The thread is in a pass: posts queue up to the bound, the one beyond is refused.
  size_t taken = 0;
  for (size_t i = 0; i < DevSessionRunner::kMaxPosted + 1; ++i)
    if (s.runner.Post([&, i] { note(static_cast<int>(2 + i)); })) ++taken;
  EXPECT_EQ(DevSessionRunner::kMaxPosted, taken);
  pthread_t sessionThread{};
  auto call = std::async(std::launch::async, [&] {
    return s.runner.Call([&] {
      sessionThread = pthread_self();
      // A request that asks the session again runs at once, not after itself.
      return s.runner.Call([] { return 5; });
    });
  });
  pass.Open();
  ASSERT_EQ(std::future_status::ready, call.wait_for(std::chrono::seconds(20)));
  EXPECT_EQ(5, call.get());
  ASSERT_EQ(2 + DevSessionRunner::kMaxPosted, order.size());
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(static_cast<int>(i), order[i]);
  for (size_t i = 2; i < by.size(); ++i) EXPECT_TRUE(pthread_equal(by[i], sessionThread));
  EXPECT_FALSE(pthread_equal(sessionThread, pthread_self()));
  s.runner.Stop();
  s.runner.Join();
  // After the last run: the caller again.
  ASSERT_TRUE(s.runner.Post([&] { note(-1); }));
  EXPECT_TRUE(pthread_equal(by.back(), pthread_self()));
}

// A stop never waits for the thread, however long its pass takes (a device that takes nothing
// holds a send for its whole bound); the run ends at its next check.
TEST_F(DevSessionRunnerTest, AStopReturnsWhileAPassIsHeld) {
  TestSession s(&link_);
  Gate pass;
  s.passGate = &pass;
  ASSERT_EQ(0, s.runner.Start());
  ASSERT_TRUE(WaitFor([&] { return pass.Waiting(); }));
  auto stop = std::async(std::launch::async, [&] { s.runner.Stop(); });
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(20)));
  EXPECT_TRUE(s.runner.ThreadAlive());
  pass.Open();
  s.runner.Join();
  EXPECT_EQ(1, s.runsEnded);
}

// A session released from its own report (the registry's callback logs the device out and
// lets it go) cannot wait for its own thread: it is deleted by that thread once the thread has
// let go of the runner, and a report in progress finishes first.
TEST_F(DevSessionRunnerTest, ASessionReleasedOnItsOwnThreadIsDeletedByItAsItLeaves) {
  link_.attempts = {StandInLink::kRefuses};
  std::atomic<bool> deleted{false};
  struct Released : TestSession {
    Released(StandInLink* l, std::atomic<bool>* d) : TestSession(l), flag(d) {}
    ~Released() override { *flag = true; }
    std::atomic<bool>* flag;
  };
  Released* s = new Released(&link_, &deleted);
  s->backoff = {0, 1, {}};
  bool stillThere = false;
  s->onHandBack = [&] {
    s->runner.Stop();
    EXPECT_TRUE(s->runner.OnSessionThread());
    s->runner.AtExit([s] { delete s; });
    stillThere = !deleted;
  };
  ASSERT_EQ(0, s->runner.Start());
  ASSERT_TRUE(WaitFor([&] { return deleted.load(); }));
  EXPECT_TRUE(stillThere);
}

/* ---- The TCP link ---------------------------------------------------------------------------- */

TEST(DevLinks, TheTcpLinkConnectsReadsWritesAndTellsARefusalFromAnUnknownName) {
  int srv = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(srv, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a));
  socklen_t al = sizeof a;
  ASSERT_EQ(0, ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &al));
  int port = ntohs(a.sin_port);

  orv::TcpDevLink::Options o;
  o.connectSteps = 20;
  orv::TcpDevLink link(o);
  // Nobody listens yet: refused.
  link.SetTarget("127.0.0.1", port);
  EXPECT_EQ(orv::TcpDevLink::kRefused, link.Connect([] { return true; }));
  EXPECT_FALSE(link.Connected());
  ASSERT_EQ(0, ::listen(srv, 1));
  ASSERT_EQ(0, link.Connect([] { return true; }));
  int peer = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(3, link.Write("abc", 3));
  char buf[8];
  ASSERT_EQ(3, ::recv(peer, buf, sizeof buf, 0));
  EXPECT_EQ(IDevLink::kNothing, link.Wait(20, -1, IDevLink::kReadable));
  ASSERT_EQ(2, ::send(peer, "xy", 2, 0));
  EXPECT_TRUE(link.Wait(5000, -1, IDevLink::kReadable) & IDevLink::kReadable);
  EXPECT_EQ(2, link.Read(buf, sizeof buf));
  EXPECT_EQ(0, link.Read(buf, sizeof buf));
  ::close(peer);
  EXPECT_TRUE(link.Wait(5000, -1, IDevLink::kReadable) & IDevLink::kReadable);
  EXPECT_EQ(-1, link.Read(buf, sizeof buf));
  link.Close();
  // A name that does not resolve, and a connect its keep-going test ends.
  link.SetTarget("no-such-host.invalid", port);
  EXPECT_EQ(orv::TcpDevLink::kUnreachable, link.Connect([] { return true; }));
  EXPECT_TRUE(link.ResolveFailed());
  ::close(srv);
}

}  // namespace
