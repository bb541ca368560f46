// The 50 ms clock of a monitor instance: every tick is counted for wjEvent's
// time-outs, every twentieth is a second for the message thread.
#pragma once

#include <cstdint>

#include "p2p/transport/wjTimer.h"

class CWJMonitorEvents;
class CWJMonitorMsgs;

class CWJMonitorTimer : public IWJTimerProc {
 public:
  CWJMonitorTimer(CWJMonitorMsgs& msgs, CWJMonitorEvents& events) : m_msgs(msgs), m_events(events) {}
  CWJMonitorTimer(const CWJMonitorTimer&) = delete;
  CWJMonitorTimer& operator=(const CWJMonitorTimer&) = delete;

  // Adds the timer unless tests drive the clock by hand; false when it cannot be added.
  bool Start();
  void Stop();
  bool Started() const { return m_uTimer != 0; }
  // One tick (what the timer does).
  void Tick();
  void OnTimer(uint32_t timerId, uint32_t param) override;

 private:
  CWJMonitorMsgs& m_msgs;
  CWJMonitorEvents& m_events;
  uint32_t m_uTimer = 0;
  uint32_t m_uTickCount = 0;  // timer thread only
};
