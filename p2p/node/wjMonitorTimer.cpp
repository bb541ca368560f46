/*
 * Start arms a timer whose callback runs Tick; under manual ticking it reports success with no
 * timer, so Tick must be called by hand and Stop has nothing to delete.
 */
#include "p2p/node/wjMonitorTimer.h"

#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorFaults.h"
#include "p2p/node/wjMonitorMsgs.h"

bool CWJMonitorTimer::Start() {
  if (g_monitorManualTick.load()) return true;
  m_uTimer = wjTimerAdd(50, this, 0);
  return m_uTimer != 0;
}

void CWJMonitorTimer::Stop() {
  if (!m_uTimer) return;
  wjTimerDelete(m_uTimer);
  m_uTimer = 0;
}

void CWJMonitorTimer::Tick() {
  // The twentieth tick posts and restarts the count: 20 x 50 ms is one second.
  if (++m_uTickCount >= 20) {
    m_uTickCount = 0;
    m_msgs.Post(CWJMonitorMsgs::MSG_TIMER, 0, 0, 0, nullptr, nullptr, nullptr);
  }
  m_events.Post(0, 0, 0, 0);
}

void CWJMonitorTimer::OnTimer(uint32_t, uint32_t) { Tick(); }
