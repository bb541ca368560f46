// Opening and closing a monitor instance's sessions, on both sides: the
// client's wjOpen and the camera's answer, the session texts that peers call
// with, wjClose, and what a peer's keep-alive and sync tell of its session.
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorLocked.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjString.h"

class CWJMonitorInfo;
class CWJMonitorLock;
class CWJMonitorNode;
class CWJMonitorSessTable;
class CWJMonitorState;

class CWJMonitorSessOpen : public CWJMonitorCodes {
 public:
  CWJMonitorSessOpen(CWJMonitorLock& lock, CWJMonitorState& state, CWJMonitorNode& node, CWJMonitorSessTable& table,
                     CWJMonitorInfo& info)
      : m_lock(lock), m_state(state), m_node(node), m_table(table), m_info(info) {}
  CWJMonitorSessOpen(const CWJMonitorSessOpen&) = delete;
  CWJMonitorSessOpen& operator=(const CWJMonitorSessOpen&) = delete;

  // wjOpen and wjClose: they take the instance lock.
  int Open(const char* lpszCameraID, uint32_t* puSessID);
  void Close(uint32_t uSessID);

  // Messages of the message thread.
  void MsgPeerReply(const WjMonitorLocked& locked, const char* text, uint32_t result, uint32_t param, WjObjHandle peer);
  void MsgPeerRequest(const WjMonitorLocked& locked, const char* text, WjObjHandle peer, uint32_t handle);
  void MsgPeerNotify(const WjMonitorLocked& locked, WjObjHandle peer, const char* text);
  void MsgPeerSync(const WjMonitorLocked& locked, WjObjHandle peer, uint32_t action, uint32_t flag);

 private:
  // The client's side.
  void ReplyOpen(const WjMonitorLocked& locked, const char* params, uint32_t sessId);
  // The camera's side.
  void Answer(uint32_t handle, uint32_t result, const char* text);
  uint32_t RequestOpen(const WjMonitorLocked& locked, const char* params, WjObjHandle peer, WJ_STRING* dataName);
  uint32_t RequestClose(const WjMonitorLocked& locked, WjObjHandle peer);

  CWJMonitorLock& m_lock;
  CWJMonitorState& m_state;
  CWJMonitorNode& m_node;
  CWJMonitorSessTable& m_table;
  CWJMonitorInfo& m_info;
};
