// The node's clock: the session layer's timer calls, counted into 100 ms ticks
// and seconds, and the tick at which the node thread must next run its tick work.
// Written by the session layer's timer thread, read anywhere: every count is atomic.
#pragma once

#include <atomic>
#include <cstdint>

class CWJNodeClock {
 public:
  // One timer call of the session layer (every 50 ms); true when a tick is due
  // that the node thread must serve.
  bool Timer(uint32_t stamp) {
    m_lastStamp.store(stamp, std::memory_order_relaxed);
    uint32_t calls = m_timerCalls.fetch_add(1, std::memory_order_relaxed) + 1;
    if (calls % 2 != 0) return false;
    uint32_t ticks = m_ticks.fetch_add(1, std::memory_order_relaxed) + 1;
    if (ticks % 10 == 0) m_seconds.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int32_t>(ticks - m_tickDue.load(std::memory_order_acquire)) >= 0;
  }
  uint32_t Calls() const { return m_timerCalls.load(std::memory_order_relaxed); }
  uint32_t Stamp() const { return m_lastStamp.load(std::memory_order_relaxed); }
  uint32_t Ticks() const { return m_ticks.load(std::memory_order_relaxed); }
  uint32_t Seconds() const { return m_seconds.load(std::memory_order_relaxed); }
  // Ticks before `due` wake nobody.
  void Plan(uint32_t due) { m_tickDue.store(due, std::memory_order_release); }
  // Something counts from the next tick on: wake for it.
  void Soon() { Plan(Ticks()); }
  void CountRun() { m_tickRuns.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Runs() const { return m_tickRuns.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_timerCalls{0};
  std::atomic<uint32_t> m_ticks{0};
  std::atomic<uint32_t> m_tickDue{0};
  std::atomic<uint32_t> m_tickRuns{0};
  std::atomic<uint32_t> m_seconds{0};
  std::atomic<uint32_t> m_lastStamp{0};
};
