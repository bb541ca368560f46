// One monitor instance behind an instance handle: its node (through the node
// wrapper), its 32 sessions, a message thread that runs every reaction to the
// node and the clock under the instance lock, a 50 ms timer, the node's
// start/stop/restart cycle, and the event queue that wjEvent reads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorFaults.h"
#include "p2p/node/wjMonitorMsgs.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorThread.h"
#include "p2p/node/wjMonitorTimer.h"
#include "p2p/transport/wjString.h"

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
  int Event(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout);
  int EventBody(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout);
  int Self(char* lpszSelf, uint32_t uSize);
  int Open(const char* lpszCameraID, uint32_t* puSessID);
  void Close(uint32_t uSessID);
  int Write(uint32_t uSessID, const void* lpData, uint32_t uDataLen, uint32_t uPriority);
  int Read(uint32_t uSessID, void* lpBuf, uint32_t uBufLen, uint32_t* puPrio);
  int Pend(uint32_t uSessID, uint32_t uPriority);
  int Info(uint32_t uSessID, tagWJ_INFO_S* pInfo);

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
  void PeerGetInfo(const void* data, uint32_t size, uint32_t obj);

  bool IsLoggedIn() const { return m_bLogin.load(std::memory_order_acquire) != 0; }
  bool IsInitialised() const { return m_bInit.load(std::memory_order_acquire) != 0; }
  uint32_t Mode() const { return m_uMode.load(); }
  const char* SelfName() const { return m_cfg.self.c_str(); }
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
  struct CFG_S {
    WJ_STRING self, pass, server, relay, cls;
  };
  struct SESS_S {
    uint16_t cookie;
    uint16_t state;
    uint32_t idle;
    WJ_STRING peerName, dataName;
    uint32_t data, peer;
    uint32_t flags;
    uint32_t pending[4];
    uint32_t through;
    uint32_t reported;
    WJ_STRING addr, addr2, info;
    // Camera: seconds a connected session has been out of step.
    uint32_t unsync;
  };

  bool Lock();
  void Unlock() { pthread_mutex_unlock(&m_lock); }

  // Messages.
  void Dispatch(CWJMonitorMsgs::MSG_S& m);
  void MsgTimer();
  void MsgRestart(uint32_t uDelay);
  void MsgLoginReply(uint32_t uResult);
  void MsgCallReply(uint32_t uResult);
  void MsgServerNotify(const char* text);
  void MsgPeerNotify(uint32_t peer, const char* text);
  void MsgPeerSync(uint32_t peer, uint32_t action, uint32_t flag);
  void MsgPeerRequest(const char* text, uint32_t peer, uint32_t handle);
  void MsgPeerReply(const char* text, uint32_t result, uint32_t param, uint32_t peer);
  void MsgPeerGetInfo(uint32_t peer, const char* text);
  void MsgDataSync(uint32_t data, uint32_t action);
  void MsgDataEvent(uint32_t data, uint32_t method, uint32_t priority);
  uint32_t NodeStart();
  void NodeStop(uint32_t uPauseMs);
  void TimerClient();
  void TimerCamera();
  void TimerServerInfo();

  // Sessions.
  uint32_t SessID(uint32_t index) const { return (index << 16) | m_sess[index].cookie; }
  uint32_t SessLive(uint32_t id) const;  // index, or NO_SESS
  uint32_t SessByPeerName(const char* name) const;
  uint32_t SessByData(uint32_t data) const;
  uint32_t SessAlloc(const char* name);
  void SessFree(uint32_t index);
  uint32_t SessSetData(uint32_t index, const char* name);
  void SessDropData(SESS_S& s);
  void SessClose(uint32_t index);
  void SessOffline(uint32_t index);
  uint32_t SessEventPost(uint32_t index, uint32_t event);
  uint32_t SessCheckPeer(uint32_t index);
  uint32_t SessCheckStatus(uint32_t index);
  int SessConnected(uint32_t uSessID, uint32_t* index, IWJNode** node);
  uint32_t SessSendText(uint32_t index, const char* what, uint32_t kind, uint32_t method);
  uint32_t SessSendOpen(uint32_t index);
  uint32_t SessSendClose(uint32_t index);
  uint32_t SessSendActive(uint32_t index);
  void SessReplyOpen(const char* params, uint32_t sessId);
  uint32_t SessRequestOpen(const char* params, uint32_t peer, WJ_STRING* dataName);
  uint32_t SessRequestClose(uint32_t peer);
  uint32_t MsgSessEvent(uint32_t id, uint32_t event, uint32_t priority, uint32_t* puSessID, uint32_t* puEvent,
                        uint32_t* puPrio);
  uint32_t PeerCheckInfo(uint32_t peer);
  void PeerForceSync(uint32_t peer);
  void PeerGetInfoRequest(uint32_t peer);
  uint32_t DataRemain(const SESS_S& s, uint32_t direction, uint32_t priority, uint32_t* count);
  void Answer(uint32_t handle, uint32_t result, const char* text);
  uint32_t CallRequest(uint32_t uMethod, const char* text, uint32_t uParam);

  CWJMonitorNode m_node;
  CWJMonitorMsgs m_msgs;
  CWJMonitorEvents m_events;
  CWJMonitorTimer m_timer;
  CWJMonitorThread m_thread;
  CFG_S m_cfg;
  std::atomic<uint32_t> m_uMode{2};
  std::atomic<uint32_t> m_bInit{0};
  std::atomic<uint32_t> m_bLogin{0};
  uint32_t m_uOpenTimeout = 10;
  uint32_t m_uRestartCount = 0;
  uint32_t m_uRetry = 0;
  pthread_mutex_t m_lock;
  bool m_bThread = false;

  // Own connection information.
  uint32_t m_uThrough = 0;
  uint32_t m_uReportCount = 0;
  uint32_t m_bReported = 0;
  WJ_STRING m_strAddr, m_strAddr2;

  // Sessions.
  std::vector<SESS_S> m_sess;
  std::deque<uint32_t> m_sessFree;
  std::vector<uint32_t> m_sessUsed;

  uint32_t m_settings[6] = {128, 128, 256, 256, 0, 0};
};
