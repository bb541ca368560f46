// The data of a monitor instance's connected sessions: a data object coming
// into and out of step, its write and read events, and wjWrite, wjRead and
// wjPend.
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"
#include "p2p/transport/wjHandle.h"

class CWJMonitorEvents;
class CWJMonitorLock;
class CWJMonitorNode;
class CWJMonitorSessTable;
class CWJMonitorState;
class IWJNode;

class CWJMonitorSessData : public CWJMonitorCodes {
 public:
  CWJMonitorSessData(CWJMonitorLock& lock, CWJMonitorState& state, CWJMonitorNode& node, CWJMonitorSessTable& table,
                     CWJMonitorEvents& events)
      : m_lock(lock), m_state(state), m_node(node), m_table(table), m_events(events) {}
  CWJMonitorSessData(const CWJMonitorSessData&) = delete;
  CWJMonitorSessData& operator=(const CWJMonitorSessData&) = delete;

  // Messages of the message thread.
  void MsgDataSync(const WjMonitorLocked& locked, WjObjHandle data, uint32_t action);
  void MsgDataEvent(const WjMonitorLocked& locked, WjObjHandle data, uint32_t method, uint32_t priority);

  // wjWrite, wjRead and wjPend: they take the instance lock.
  int Write(uint32_t uSessID, const void* lpData, uint32_t uDataLen, uint32_t uPriority);
  int Read(uint32_t uSessID, void* lpBuf, uint32_t uBufLen, uint32_t* puPrio);
  int Pend(uint32_t uSessID, uint32_t uPriority);

 private:
  // The connected session that a write or a read names, with the node to reach it.
  int Connected(const WjMonitorLocked& locked, uint32_t uSessID, uint32_t* index, IWJNode** node);

  CWJMonitorLock& m_lock;
  CWJMonitorState& m_state;
  CWJMonitorNode& m_node;
  CWJMonitorSessTable& m_table;
  CWJMonitorEvents& m_events;
};
