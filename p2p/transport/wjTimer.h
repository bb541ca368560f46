// The kit's one timer service: a thread that passes over a fixed table of slots
// every 10 ms and calls periodic callbacks. Every pass counts as 10 ms; passes
// in which no timer is due are made in one, so the thread sleeps until the
// next due timer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjThread.h"

class IWJTimerProc {
 public:
  virtual void OnTimer(uint32_t timerId, uint32_t param) = 0;

 protected:
  ~IWJTimerProc() {}
};

// Slots for the most kit instances that may run at once, each with its session
// layer's timer and its own, plus room for the process's own timers.
enum : uint32_t {
  WJ_TIMER_MAX_INSTANCES = 64,
  WJ_TIMER_PER_INSTANCE = 2,
  WJ_TIMER_PROCESS_SLOTS = 8,
  WJ_TIMER_SLOTS = WJ_TIMER_MAX_INSTANCES * WJ_TIMER_PER_INSTANCE + WJ_TIMER_PROCESS_SLOTS,
};

class CWJTimerImp : public CWJThread {
 public:
  CWJTimerImp();
  ~CWJTimerImp() override;

  uint32_t Init(uint32_t slots);
  void Clean();
  uint32_t Add(uint32_t periodMs, IWJTimerProc* proc, uint32_t param);
  // Returns only when no callback of that timer runs any more (unless called
  // from that callback itself). So the caller must not hold a lock that the
  // callback takes: it would wait for a callback that waits for it.
  void Delete(uint32_t id);
  uint32_t Proc() override;
  // Tests: passes the thread has made (merged passes count once).
  uint32_t PassesMade() const { return m_passes.load(std::memory_order_relaxed); }

 private:
  struct Slot {
    uint16_t inUse;
    uint16_t cookie;
    IWJTimerProc* proc;
    uint32_t param;
    uint32_t period;
    uint32_t elapsed;
    uint32_t last;
    uint16_t fresh;  // added since the thread began its wait
  };

  // One pass standing for `passes` passes of 10 ms (none of which had a timer due).
  void Pass(uint32_t passes);
  // Passes until the first timer is due, at least 1 and at most 30.
  uint32_t PassesToNext();
  // Waits `ms` milliseconds, less when a timer is added or the service stops
  // (the kick count is no longer `seen`); returns the whole 10 ms passes that
  // went by (at most `passes`).
  uint32_t Wait(uint32_t seen, uint32_t passes, uint32_t ms);
  void Kick();

  Slot* m_slots;
  uint32_t m_count;
  pthread_mutex_t m_mutex;
  pthread_cond_t m_idle;      // signalled when a callback returns
  std::atomic<uint32_t> m_kick{0};  // counts timers added and stops: wakes a waiting thread
  int64_t m_running;          // slot whose callback runs now, -1 for none
  std::atomic<uint32_t> m_run;
  std::atomic<uint32_t> m_passes{0};
};

extern CWJTimerImp s_theTimer;

uint32_t wjTimerInit(uint32_t slots);
void wjTimerClean();
uint32_t wjTimerAdd(uint32_t periodMs, IWJTimerProc* proc, uint32_t param);
void wjTimerDelete(uint32_t id);
