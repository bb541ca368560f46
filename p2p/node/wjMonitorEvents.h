// The event queue of a monitor instance that wjEvent reads: session and service
// records, bounded, and the clock's ticks, only counted, so that a host that
// does not call wjEvent for a while does not pile up one record per tick.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>

#include "p2p/node/wjMonitorCodes.h"

class CWJMonitorEvents : public CWJMonitorCodes {
 public:
  struct EVT_S {
    uint32_t code, p1, p2, p3;
  };

  CWJMonitorEvents();
  ~CWJMonitorEvents();
  CWJMonitorEvents(const CWJMonitorEvents&) = delete;
  CWJMonitorEvents& operator=(const CWJMonitorEvents&) = delete;

  // Code 0 counts one tick.
  uint32_t Post(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);
  bool Take(EVT_S* e);
  uint32_t TakeTicks();
  // Sleeps until an event, a wake, `running` cleared, or `ticks` ticks queued.
  void Wait(uint32_t ticks, const std::atomic<uint32_t>& running);
  // Records and ticks dropped.
  void Drop();

  // A wjEvent call comes in and goes out.
  void Enter();
  void Leave();
  // Wakes every waiting wjEvent and returns once none is inside.
  void Stop();

  // Tests.
  uint32_t Ticks();
  uint32_t Count();
  bool WaitsForTicks();

 private:
  pthread_mutex_t m_evLock;
  pthread_cond_t m_evCond;
  bool m_evSignalled = false;
  std::deque<EVT_S> m_evPending;
  uint32_t m_uEvDropped = 0;  // session events dropped on a full queue, this stretch
  uint32_t m_uTicks = 0;
  // The fewest queued ticks that end a sleeping wjEvent's time-out (0: none
  // sleeps on ticks). A tick short of it wakes nobody: each wait costs one
  // wake-up at its end, not one every 50 ms.
  uint32_t m_uTickWake = 0;
  uint32_t m_uInEvent = 0;  // wjEvent calls inside, under m_evLock
};
