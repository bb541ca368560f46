// wjEvent of a monitor instance: the queued records that still hold when they
// are read, a write mark of the watched session, and the time-out counted in
// the clock's ticks.
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"
#include "p2p/node/wjMonitorSessTable.h"

class CWJMonitorEvents;
class CWJMonitorLock;
class CWJMonitorNode;
class CWJMonitorState;

class CWJMonitorEventRead : public CWJMonitorCodes {
 public:
  CWJMonitorEventRead(CWJMonitorLock& lock, CWJMonitorState& state, CWJMonitorNode& node, CWJMonitorSessTable& table,
                      CWJMonitorEvents& events)
      : m_lock(lock), m_state(state), m_node(node), m_table(table), m_events(events) {}
  CWJMonitorEventRead(const CWJMonitorEventRead&) = delete;
  CWJMonitorEventRead& operator=(const CWJMonitorEventRead&) = delete;

  // The whole call; the instance is not cleaned up while one is inside.
  int Event(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout);

 private:
  int Body(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout);
  // Whether a queued session event still holds; 1 with the outputs set.
  uint32_t SessEvent(const WjMonitorLocked& locked, uint32_t id, uint32_t event, uint32_t priority,
                     uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio);
  // A write mark of the session *puSessID at *puPrio (4: any), taken.
  bool TakeWriteMark(const WjMonitorLocked& locked, uint32_t id, uint32_t prio);
  uint32_t DataRemain(const CWJMonitorSessTable::SESS_S& s, uint32_t direction, uint32_t priority, uint32_t* count);

  CWJMonitorLock& m_lock;
  CWJMonitorState& m_state;
  CWJMonitorNode& m_node;
  CWJMonitorSessTable& m_table;
  CWJMonitorEvents& m_events;
};
