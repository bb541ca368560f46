// Wakes a decode thread that waits for frames as soon as the intake queues one, instead of letting
// every frame that arrives at an idle thread wait out a sleep.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CFrameSignal {
 public:
  uint64_t Seen() const { return m_seq.load(); }
  // Cheap while nobody waits (a busy decode thread): no lock and no wake-up per frame.
  void Notify() {
    m_seq.fetch_add(1);
    if (m_waiters.load() == 0) return;
    // Taking the mutex orders this against a waiter that is between its test and its sleep.
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_cv.notify_all();
  }
  // Waits at most `ms` for a notification after `seen`.
  void Wait(uint64_t seen, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_waiters.fetch_add(1);  // before the test of the count: a notifier then sees the waiter
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_seq.load() != seen; });
    m_waiters.fetch_sub(1);
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::atomic<uint64_t> m_seq{0};
  std::atomic<int> m_waiters{0};
};
