// Wakes a decode thread that waits for frames as soon as the intake queues one, instead of letting
// every frame that arrives at an idle thread wait out a sleep.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CFrameSignal {
 public:
  uint64_t Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seq;
  }
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      ++m_seq;
    }
    m_cv.notify_all();
  }
  // Waits at most `ms` for a notification after `seen`.
  void Wait(uint64_t seen, int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_seq != seen; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_seq = 0;
};
