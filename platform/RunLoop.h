// The application's run loop and dispatch queues: a loop per thread that runs posted tasks and
// timers (the main thread's loop is the application's), and a global queue served by a small
// pool of worker threads. Tests pump a loop by hand instead of running it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace orv {

class RunLoop {
 public:
  using Task = std::function<void()>;

  RunLoop();
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The loop of the main thread. It is bound to the first thread that asks for it.
  static RunLoop& Main();
  // The loop bound to the calling thread, else the main loop.
  static RunLoop& Current();
  // Binds this loop to the calling thread (Main() binds itself; other threads may make their own).
  void BindToCurrentThread();
  bool IsBoundToCurrentThread() const;

  // Safe from any thread. Tasks run in the order posted; a delayed task runs no earlier than its delay.
  void Post(Task task);
  // Returns an id that Cancel() takes.
  uint64_t PostDelayed(std::chrono::milliseconds delay, Task task);
  void Cancel(uint64_t id);

  // Runs tasks until Quit() is called.
  void Run();
  void Quit();
  // Runs every task that is due now, waiting at most `wait` for the first one. Returns the number run.
  int PumpOnce(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // Pumps until `done()` holds or `limit` has passed; returns done(). For tests and shutdown paths.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timed {
    uint64_t id;
    Task task;
  };
  bool TakeDue(std::vector<Task>* out);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, Timed> timers_;
  uint64_t nextId_ = 1;
  bool quit_ = false;
  std::thread::id owner_;
};

// Runs a task on the main thread's loop.
void DispatchMain(RunLoop::Task task);

// The global queue: tasks run concurrently on a pool of worker threads, started on first use.
void DispatchGlobal(RunLoop::Task task);
// Waits until every task given to the global queue so far has finished (tests, shutdown).
void DrainGlobalQueue();

}  // namespace orv
