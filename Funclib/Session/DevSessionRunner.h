// The machinery of one device session, written once for the direct, command and peer-to-peer
// sessions: its thread, its one request queue, start, stop and wake, the back-off between
// connection attempts and the watchdog of its media. The session class keeps only its protocol
// handlers; its state has one holder at a time and needs no lock of its own.
//
// Who holds the session's state:
// - The session's thread, while it runs a pass of its loop. Between its waits it serves the
//   requests that came, in the order they came.
// - A caller's thread, only while the session's thread is away from the state: before its first
//   run, after its last, or while it reports to its owner (messages, frames, handing the device
//   back; see Outside). The caller then serves the queue itself, so that a caller holding a lock
//   the report needs (the cloud client's list) is never waited for by the thread it waits for.
//
// What another thread (the FC_ layer, the cloud client, a test) may do with a session: Start,
// Stop, Join, Wake; Call a request and have its result; Post a request and go on; read Running
// and ThreadAlive. Everything else a session shows (its authentication state, whether it
// watches, its recording's path) is a Call: the answer of its state at that point of its order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/Net.h"

namespace orv {

class IDevLink;

// The session's side, called on whichever thread holds the state.
class IDevSessionHandler {
 public:
  // A run begins (Start, or a Start while the last run was ending) / has ended.
  virtual void OnRunBegin() {}
  virtual void OnRunEnd() {}
  // One pass of the session's loop; false ends the run.
  virtual bool OnPass() = 0;

 protected:
  virtual ~IDevSessionHandler() = default;
};

class DevSessionRunner {
 public:
  // Posted requests that may wait at once; a post beyond them is refused.
  static constexpr size_t kMaxPosted = 1024;

  DevSessionRunner(IDevSessionHandler* handler, size_t stackSize);
  // Stops and waits for the thread: the owner calls Join in its own destructor first, while its
  // state still stands.
  ~DevSessionRunner();
  DevSessionRunner(const DevSessionRunner&) = delete;
  DevSessionRunner& operator=(const DevSessionRunner&) = delete;

  /* ---- From any thread ---- */
  // 0 a run starts: a new thread, or, when the thread is ending its run, the same thread runs
  // again (never waited for: the caller may hold what the ending run needs). Nothing while a run
  // goes on. Else the thread library's error.
  int Start();
  // The run ends at its next check; a run due after it is cancelled. Requests still come through.
  void Stop();
  // Waits until the thread has ended. Never from the session's own thread.
  void Join();
  // A run is going on and was not asked to end.
  bool Running() const;
  bool ThreadAlive() const;
  // Runs request with the session's state, after those before it, and gives its result.
  int Call(const std::function<int()>& request);
  // Queues request and returns; false (nothing queued) when kMaxPosted wait already.
  bool Post(std::function<void()> request);
  // Ends the thread's current wait.
  void Wake();
  // The calling thread is the session's own (a report it makes, a handler).
  bool OnSessionThread() const;
  // The calling thread holds the session's state now: a request may run at once.
  bool Holding() const;
  // Runs once the thread has ended and let go of the runner: a session released on its own
  // thread is deleted there. Only while the thread is alive; `last` may delete the runner.
  void AtExit(std::function<void()> last);

  /* ---- On the thread that holds the state ---- */
  // Serves waiting requests; true while the run goes on.
  bool KeepRunning();
  // This run's number: the first run is 1, a run started again counts on.
  uint64_t Run() const;
  // Ends run `run` only: an answer that comes after the next run began ends nothing.
  void EndRun(uint64_t run);
  // The descriptor a link's wait also watches (readable when requests wait or a stop came).
  int WakeFd() const { return m_wake.get(); }
  // Waits on the link for what `want` names (or a wake), then serves what came meanwhile; the
  // link's result.
  int WaitLink(IDevLink& link, int ms, int want);
  // Waits ms (the back-off after a failed connect), serving requests; false when the run ended.
  bool Pause(int ms);
  // Waits until done() says true or ms have passed, whatever happens meanwhile: step (one
  // bounded wait of the session's, at most the milliseconds it is given) runs in between and a
  // step that returns at once (a streaming device) does not shorten it. Requests are served;
  // a stop does not cut it short (it is how a leaving session lets its last words arrive).
  // true when done() said so.
  bool Linger(int ms, const std::function<bool()>& done, const std::function<void(int)>& step);
  // Runs report with the state handed to callers for its length (the thread is away): a
  // message, a frame, the device handed back to the owner. The session's state must be whole
  // before it; after it, the session looks again at what it relies on.
  void Outside(const std::function<void()>& report);

  // Connection attempts of one run, and the pause after each failed one.
  struct Backoff {
    int pauseMs = 1000;
    int maxFailures = 5;  // in one run; then the run gives up on the device
    std::function<bool()> alsoWhile;  // optional: a bound of the attempt's own (a clock)
  };
  enum ConnectOutcome { kConnected, kRetry, kGiveUp, kStopped };
  // One attempt through link (its waits end at a stop), then, when it failed, the pause.
  // kRetry after a failure and the pause; kGiveUp at the run's maxFailures-th failure (no pause);
  // kStopped when the run ended meanwhile (nothing to hand back). `failed` (optional) is told
  // the link's code of each failure at once, before the stop is looked at.
  ConnectOutcome Connect(IDevLink& link, const Backoff& b, const std::function<void(int)>& failed = {});
  int ConnectFailures() const { return m_connectFailures; }

  // A fuzzer or test drives the session's handlers on its own thread: the run counts as going
  // on without a thread.
  void RunWithoutThreadForTest() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_run = true;
  }

 private:
  struct Request {
    std::function<void()> fn;
    bool* done;  // a Call's flag; null for a post
  };
  enum class Holder { kNone, kThread, kCaller };

  static void* ThreadProc(void* arg);
  // The thread's life; what AtExit asked for.
  std::function<void()> ThreadMain();
  // The thread takes the state (waits for a caller serving the queue) / leaves it.
  void Enter(std::unique_lock<std::mutex>& lock);
  void Leave(std::unique_lock<std::mutex>& lock);
  void ServeLocked(std::unique_lock<std::mutex>& lock);
  // Takes the first request and runs it with the lock released; a Call's waiter is told.
  void RunFirst(std::unique_lock<std::mutex>& lock);
  // A caller serves the queue while the thread is away, until *done (or the queue is empty).
  void ServeAsCaller(std::unique_lock<std::mutex>& lock, const bool* done);
  void Signal();
  void Drain();

  IDevSessionHandler* m_handler;
  size_t m_stackSize;
  UniqueFd m_wake;

  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Request> m_queue;
  size_t m_posted = 0;
  Holder m_holder = Holder::kNone;
  bool m_threadAway = true;  // no thread, or it is between runs or reporting
  bool m_alive = false;
  bool m_run = false;
  bool m_restart = false;
  uint64_t m_runNo = 0;
  int m_connectFailures = 0;  // the thread's own
  std::function<void()> m_atExit;
};

// The media watchdog: a silence of `limit` seconds on the SDK clock, acted on once per silence.
class DevWatchdog {
 public:
  void Feed(int32_t now) { m_last = now; }
  int32_t Last() const { return m_last; }
  // true once the silence reached limit (and counts anew from now).
  bool Silent(int32_t now, int32_t limit) {
    if (now - m_last < limit) return false;
    m_last = now;
    return true;
  }

 private:
  int32_t m_last = 0;
};

}  // namespace orv
