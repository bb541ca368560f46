// Connection information of a monitor instance and its sessions: GetInfo
// answers become one markup text each, kept for wjInfo, reported once to the
// server and announced with WJ_EVENT_INFO; a session without a path goes
// offline.
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjString.h"

struct tagWJ_INFO_S;
class CWJMonitorLock;
class CWJMonitorMsgs;
class CWJMonitorNode;
class CWJMonitorSessTable;
class CWJMonitorState;

class CWJMonitorInfo : public CWJMonitorCodes {
 public:
  CWJMonitorInfo(CWJMonitorLock& lock, CWJMonitorState& state, CWJMonitorNode& node, CWJMonitorSessTable& table,
                 CWJMonitorMsgs& msgs)
      : m_lock(lock), m_state(state), m_node(node), m_table(table), m_msgs(msgs) {}
  CWJMonitorInfo(const CWJMonitorInfo&) = delete;
  CWJMonitorInfo& operator=(const CWJMonitorInfo&) = delete;

  // Node-thread entry of a GetInfo reply: its text goes to the message thread.
  void PeerGetInfo(const void* data, uint32_t size, uint32_t obj);
  void MsgPeerGetInfo(const WjMonitorLocked& locked, WjObjHandle peer, const char* text);
  // wjInfo: it takes the instance lock.
  int Info(uint32_t uSessID, tagWJ_INFO_S* pInfo);
  // A call to the server; 2 when its text cannot be made.
  uint32_t CallRequest(uint32_t uMethod, const char* text, uint32_t uParam);
  // Once a second: the server's view of the instance, until it is reported.
  void Timer(const WjMonitorLocked& locked);
  // The node went: the instance's own information with it.
  void Reset(const WjMonitorLocked& locked);

 private:
  CWJMonitorLock& m_lock;
  CWJMonitorState& m_state;
  CWJMonitorNode& m_node;
  CWJMonitorSessTable& m_table;
  CWJMonitorMsgs& m_msgs;

  // Own connection information.
  uint32_t m_uThrough = 0;
  uint32_t m_uReportCount = 0;
  uint32_t m_bReported = 0;
  WJ_STRING m_strAddr, m_strAddr2;
};
