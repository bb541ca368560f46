// One monitor instance behind an instance handle: the front that the function
// interface calls, over its parts. The instance lock (CWJMonitorLock) is held by
// every reaction of the message thread to the node and the clock; the parts:
// what it was made with and where it stands (CWJMonitorState), the message
// queue (CWJMonitorMsgs), the event queue (CWJMonitorEvents) and wjEvent
// (CWJMonitorEventRead), the 50 ms clock (CWJMonitorTimer), the node's
// start/stop/restart cycle (CWJMonitorCycle), the 32 sessions
// (CWJMonitorSessTable) with their opening and closing (CWJMonitorSessOpen),
// their data (CWJMonitorSessData) and their once-a-second work
// (CWJMonitorSessTimers), and connection information (CWJMonitorInfo).
#pragma once

#include <cstdint>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorCycle.h"
#include "p2p/node/wjMonitorEventRead.h"
#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorFaults.h"
#include "p2p/node/wjMonitorInfo.h"
#include "p2p/node/wjMonitorLock.h"
#include "p2p/node/wjMonitorMsgs.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorSessData.h"
#include "p2p/node/wjMonitorSessOpen.h"
#include "p2p/node/wjMonitorSessTable.h"
#include "p2p/node/wjMonitorSessTimers.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/node/wjMonitorThread.h"
#include "p2p/node/wjMonitorTimer.h"

struct tagWJ_INIT_CFG_S;
struct tagWJ_INFO_S;

class CWJMonitor : public CWJMonitorCodes {
 public:
  CWJMonitor();
  virtual ~CWJMonitor();
  CWJMonitor(const CWJMonitor&) = delete;
  CWJMonitor& operator=(const CWJMonitor&) = delete;

  int Initialize(uint32_t uMode, const char* lpszUser, const char* lpszPass, const char* lpszSvrAddr,
                 const char* lpszRelayList, const tagWJ_INIT_CFG_S* pInitCfg);
  void Cleanup();
  int Event(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout) {
    return m_eventRead.Event(puSessID, puEvent, puPrio, uTimeout);
  }
  int Self(char* lpszSelf, uint32_t uSize) { return m_state.CopySelf(lpszSelf, uSize); }
  int Open(const char* lpszCameraID, uint32_t* puSessID) { return m_open.Open(lpszCameraID, puSessID); }
  void Close(uint32_t uSessID) { m_open.Close(uSessID); }
  int Write(uint32_t uSessID, const void* lpData, uint32_t uDataLen, uint32_t uPriority) {
    return m_data.Write(uSessID, lpData, uDataLen, uPriority);
  }
  int Read(uint32_t uSessID, void* lpBuf, uint32_t uBufLen, uint32_t* puPrio) {
    return m_data.Read(uSessID, lpBuf, uBufLen, puPrio);
  }
  int Pend(uint32_t uSessID, uint32_t uPriority) { return m_data.Pend(uSessID, uPriority); }
  int Info(uint32_t uSessID, tagWJ_INFO_S* pInfo) { return m_info.Info(uSessID, pInfo); }

  uint32_t PostMessage(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, const char* t1 = nullptr,
                       const char* t2 = nullptr, const char* t3 = nullptr) {
    return m_msgs.Post(code, p1, p2, p3, t1, t2, t3);
  }
  uint32_t SessMsgPost(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
    return m_events.Post(code, p1, p2, p3);
  }
  // Never blocks: a restart that cannot be queued is kept aside for the message thread.
  uint32_t Restart(uint32_t uDelay) { return m_msgs.Restart(uDelay); }
  // Node-thread entry of a GetInfo reply.
  void PeerGetInfo(const void* data, uint32_t size, uint32_t obj) { m_info.PeerGetInfo(data, size, obj); }

  bool IsLoggedIn() const { return m_state.LoggedIn(); }
  CWJMonitorNode& NodeWrapper() { return m_node; }

  // One 50 ms tick of the monitor's clock (what the timer does).
  void Tick() { m_timer.Tick(); }
  // Tests: returns once every message posted so far has been handled (false
  // when the thread has gone or 20 s passed).
  bool WaitIdle();
  // Tests: the number of tick records waiting for wjEvent.
  uint32_t TicksQueued() { return m_events.Ticks(); }
  // Tests: a wjEvent call sleeps until more ticks than have come (or an event).
  bool WaitsForTicks() { return m_events.WaitsForTicks(); }
  // Tests: messages waiting for the message thread, events waiting for wjEvent.
  uint32_t MessagesQueued() { return m_msgs.Queued(); }
  uint32_t EventsQueued() { return m_events.Count(); }

  uint32_t ThreadProc();

 private:
  // One message to the part it is for.
  void Dispatch(const WjMonitorLocked& locked, const CWJMonitorMsgs::MSG_S& m);

  CWJMonitorNode m_node;
  CWJMonitorLock m_lock;
  CWJMonitorState m_state;
  CWJMonitorMsgs m_msgs;
  CWJMonitorEvents m_events;
  CWJMonitorSessTable m_table;
  CWJMonitorInfo m_info;
  CWJMonitorCycle m_cycle;
  CWJMonitorSessOpen m_open;
  CWJMonitorSessData m_data;
  CWJMonitorEventRead m_eventRead;
  CWJMonitorSessTimers m_timers;
  CWJMonitorTimer m_timer;
  CWJMonitorThread m_thread;
  bool m_bThread = false;
};
