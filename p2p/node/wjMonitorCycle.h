// The node's start, stop and restart cycle of a monitor instance: the start
// from the instance's names and relays, the log-in and its retries with their
// waits, and what the server's replies and notices ask of the cycle.
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"

class CWJMonitorEvents;
class CWJMonitorInfo;
class CWJMonitorMsgs;
class CWJMonitorNode;
class CWJMonitorSessTable;
class CWJMonitorState;

class CWJMonitorCycle : public CWJMonitorCodes {
 public:
  CWJMonitorCycle(CWJMonitorState& state, CWJMonitorNode& node, CWJMonitorSessTable& table, CWJMonitorInfo& info,
                  CWJMonitorMsgs& msgs, CWJMonitorEvents& events)
      : m_state(state), m_node(node), m_table(table), m_info(info), m_msgs(msgs), m_events(events) {}
  CWJMonitorCycle(const CWJMonitorCycle&) = delete;
  CWJMonitorCycle& operator=(const CWJMonitorCycle&) = delete;

  // Before the log-in: the retries start from no wait.
  void Reset() { m_uRetry = 0; }
  // Once a second: a restart whose wait has run out starts the node.
  void Timer(const WjMonitorLocked& locked);
  void MsgRestart(const WjMonitorLocked& locked, uint32_t uDelay);
  void MsgLoginReply(const WjMonitorLocked& locked, uint32_t uResult);
  void MsgCallReply(uint32_t uResult);
  void MsgServerNotify(const char* text);
  void NodeStop(const WjMonitorLocked& locked, uint32_t uPauseMs);

 private:
  uint32_t NodeStart(const WjMonitorLocked& locked);

  CWJMonitorState& m_state;
  CWJMonitorNode& m_node;
  CWJMonitorSessTable& m_table;
  CWJMonitorInfo& m_info;
  CWJMonitorMsgs& m_msgs;
  CWJMonitorEvents& m_events;
  uint32_t m_uRestartCount = 0;
  uint32_t m_uRetry = 0;
};
