// The once-a-second work of a monitor instance's sessions: keep-alives, checks
// while opening, and drops of sessions that stay silent or out of step, by the
// client's rules or the camera's.
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"

class CWJMonitorInfo;
class CWJMonitorSessTable;
class CWJMonitorState;

class CWJMonitorSessTimers : public CWJMonitorCodes {
 public:
  CWJMonitorSessTimers(CWJMonitorState& state, CWJMonitorSessTable& table, CWJMonitorInfo& info)
      : m_state(state), m_table(table), m_info(info) {}
  CWJMonitorSessTimers(const CWJMonitorSessTimers&) = delete;
  CWJMonitorSessTimers& operator=(const CWJMonitorSessTimers&) = delete;

  // One second, by the rules of the instance's mode.
  void Run(const WjMonitorLocked& locked);

 private:
  void Client(const WjMonitorLocked& locked);
  void Camera(const WjMonitorLocked& locked);

  CWJMonitorState& m_state;
  CWJMonitorSessTable& m_table;
  CWJMonitorInfo& m_info;
};
