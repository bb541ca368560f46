/*
 * Runs posted work in two ways: on a loop that one thread pumps, or on a pool of detached workers.
 * Post and PostDelayed only queue under the loop's mutex and wake its condition variable; PumpOnce
 * moves what is due into a local batch and runs it after unlocking. Run and PumpUntil repeat
 * PumpOnce. The pool has its own lock and counts, shared by Dispatch, Work and Drain.
 */
#include "platform/RunLoop.h"

#include <algorithm>

namespace orv {
namespace {

thread_local RunLoop* t_boundLoop = nullptr;

class GlobalQueue {
 public:
  static GlobalQueue& Instance() {
    // Never destroyed: worker threads may outlive static destruction at exit.
    static GlobalQueue* q = new GlobalQueue();
    return *q;
  }
  // A notified worker stays counted in idle_ until it wakes, but its task is still queued too, so
  // the two balance: with one idle worker, a second quick task makes 2 > 1 and starts another.
  void Dispatch(RunLoop::Task task) {
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    ++pending_;
    // A worker for every task that no idle worker will take, up to the pool's size.
    if (tasks_.size() > idle_ && workers_.size() < kMaxWorkers) {
      workers_.emplace_back([this] { Work(); });
      workers_.back().detach();
    }
    cv_.notify_one();
  }
  // pending_ covers queued and running tasks, so an empty queue is not enough. A task must not
  // call this, since its own count would never fall.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    doneCv_.wait(lock, [this] { return pending_ == 0; });
  }

 private:
  static constexpr size_t kMaxWorkers = 8;
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !tasks_.empty(); });
      --idle_;
      RunLoop::Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // Destroys the captures while unlocked, so their destructors may dispatch again, and before
      // pending_ drops, so Drain returns only after they are gone.
      task = nullptr;
      lock.lock();
      if (--pending_ == 0) doneCv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_, doneCv_;
  std::deque<RunLoop::Task> tasks_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  size_t pending_ = 0;
};

}  // namespace

RunLoop::RunLoop() = default;

RunLoop::~RunLoop() {
  if (t_boundLoop == this) t_boundLoop = nullptr;
}

RunLoop& RunLoop::Main() {
  static RunLoop* loop = [] {
    RunLoop* l = new RunLoop();
    l->BindToCurrentThread();
    return l;
  }();
  return *loop;
}

RunLoop& RunLoop::Current() {
  if (t_boundLoop) return *t_boundLoop;
  return Main();
}

void RunLoop::BindToCurrentThread() {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
  t_boundLoop = this;
}

bool RunLoop::IsBoundToCurrentThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

void RunLoop::Post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  cv_.notify_all();
}

uint64_t RunLoop::PostDelayed(std::chrono::milliseconds delay, Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = nextId_++;
  timers_.emplace(Clock::now() + delay, Timed{id, std::move(task)});
  cv_.notify_all();
  return id;
}

void RunLoop::Cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return;
    }
  }
}

// The caller holds mutex_. Due timers go first, earliest first, then the posted tasks in order.
bool RunLoop::TakeDue(std::vector<Task>* out) {
  auto now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    out->push_back(std::move(timers_.begin()->second.task));
    timers_.erase(timers_.begin());
  }
  while (!tasks_.empty()) {
    out->push_back(std::move(tasks_.front()));
    tasks_.pop_front();
  }
  return !out->empty();
}

int RunLoop::PumpOnce(std::chrono::milliseconds wait) {
  std::vector<Task> due;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto deadline = Clock::now() + wait;
    while (!TakeDue(&due) && !quit_) {
      auto until = deadline;
      if (!timers_.empty()) until = std::min(until, timers_.begin()->first);
      if (Clock::now() >= deadline) break;
      cv_.wait_until(lock, until);
    }
  }
  // Run unlocked, so a task may call Post, Cancel or Quit. What it posts waits for the next pump,
  // and a timer already in this batch can no longer be cancelled.
  for (auto& t : due) t();
  return static_cast<int>(due.size());
}

bool RunLoop::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return done();
    // Slices of at most 10 ms let done() be asked again even when its condition changes without a
    // post.
    PumpOnce(std::min(left, std::chrono::milliseconds(10)));
  }
  return true;
}

void RunLoop::Run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) {
        // Consumed here, so Run can be called again; a Quit made before Run ends it at once.
        quit_ = false;
        return;
      }
    }
    PumpOnce(std::chrono::milliseconds(100));
  }
}

void RunLoop::Quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
  cv_.notify_all();
}

void DispatchMain(RunLoop::Task task) { RunLoop::Main().Post(std::move(task)); }

void DispatchGlobal(RunLoop::Task task) { GlobalQueue::Instance().Dispatch(std::move(task)); }

void DrainGlobalQueue() { GlobalQueue::Instance().Drain(); }

}  // namespace orv
