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

#include "p2p/node/wjMonitorNode.h"
#include "p2p/transport/wjString.h"
#include "p2p/transport/wjThread.h"
#include "p2p/transport/wjTimer.h"

struct tagWJ_INIT_CFG_S;
struct tagWJ_INFO_S;
class CWJMonitor;

// Failures a test can ask for: the next n takes of an instance lock, or the
// next n message and event posts, fail.
struct WJ_MONITOR_FAULTS_S {
  std::atomic<uint32_t> lockFail{0};
  std::atomic<uint32_t> postFail{0};
};
extern WJ_MONITOR_FAULTS_S g_monitorFaults;

// Tests drive the monitors' clock by hand (CWJMonitor::Tick) while this is set:
// no 50 ms timer is added for instances made meanwhile.
extern std::atomic<uint32_t> g_monitorManualTick;

// Milliseconds of the wall clock, truncated to 32 bits, for log lines.
uint32_t wjMonitorStamp();

class CWJMonitorTimer : public IWJTimerProc {
 public:
  explicit CWJMonitorTimer(CWJMonitor* m) : m_pMonitor(m) {}
  void OnTimer(uint32_t timerId, uint32_t param) override;

 private:
  CWJMonitor* m_pMonitor;
};

class CWJMonitorThread : public CWJThread {
 public:
  explicit CWJMonitorThread(CWJMonitor* m) : m_pMonitor(m) {}
  ~CWJMonitorThread() override {}
  uint32_t Proc() override;

 private:
  CWJMonitor* m_pMonitor;
};

class CWJMonitor {
 public:
  enum : uint32_t {
    SESS_MAX = 32,
    NO_SESS = 0xFFFF,
    // Message codes.
    MSG_TIMER = 0,
    MSG_RESTART = 1,
    MSG_LOGIN_REPLY = 2,
    MSG_CALL_REPLY = 3,
    MSG_SERVER_NOTIFY = 4,
    MSG_PEER_NOTIFY = 5,
    MSG_PEER_SYNC = 6,
    MSG_PEER_REQUEST = 7,
    MSG_PEER_REPLY = 8,
    MSG_PEER_GETINFO = 9,
    MSG_DATA_SYNC = 10,
    MSG_DATA_EVENT = 11,
    MSG_STOP = 256,
    // Event record codes.
    EV_SESSION = 1,
    EV_SERVICE = 2,
    EV_STOP = 256,
    // Queue bounds for what peers can make arrive while the host or the
    // message thread is slow (resolving the server's name, say).
    MSG_PENDING_MAX = 4096,
    EV_PENDING_MAX = 4096,
    // Session flags.
    SF_DATA_SET = 1u << 0,
    SF_IN_STEP = 1u << 1,
    SF_WRITABLE = 0xFu << 8,
    SF_WAITING = 0xFu << 12,
    // A data event found the session out of step: logged once per stretch.
    SF_NO_SYNC_LOGGED = 1u << 16,
    // Session states.
    SS_FREE = 0,
    SS_OPENING = 1,
    SS_CONNECTED = 2,
  };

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
                       const char* t2 = nullptr, const char* t3 = nullptr);
  uint32_t SessMsgPost(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3);
  // Never blocks: a restart that cannot be queued is kept aside for the message thread.
  uint32_t Restart(uint32_t uDelay);
  // Node-thread entry of a GetInfo reply.
  void PeerGetInfo(const void* data, uint32_t size, uint32_t obj);

  bool IsLoggedIn() const { return m_bLogin.load(std::memory_order_acquire) != 0; }
  bool IsInitialised() const { return m_bInit.load(std::memory_order_acquire) != 0; }
  uint32_t Mode() const { return m_uMode.load(); }
  const char* SelfName() const { return m_cfg.self.c_str(); }
  CWJMonitorNode& NodeWrapper() { return m_node; }

  // One 50 ms tick of the monitor's clock (what the timer does).
  void Tick();
  // Tests: returns once every message posted so far has been handled (false
  // when the thread has gone or 20 s passed).
  bool WaitIdle();
  // Tests: the number of tick records waiting for wjEvent.
  uint32_t TicksQueued();
  // Tests: a wjEvent call sleeps until more ticks than have come (or an event).
  bool WaitsForTicks();
  // Tests: messages waiting for the message thread, events waiting for wjEvent.
  uint32_t MessagesQueued();
  uint32_t EventsQueued();

  uint32_t ThreadProc();

 private:
  friend class CWJMonitorTimer;

  struct CFG_S {
    WJ_STRING self, pass, server, relay, cls;
  };
  struct MSG_S {
    uint32_t code, p1, p2, p3;
    WJ_STRING t1, t2, t3;
  };
  struct EVT_S {
    uint32_t code, p1, p2, p3;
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
  bool PostFails();

  // Queues.
  MSG_S* TakeMessage();
  void FreeMessage(MSG_S* m);
  void DropMessages();
  void DropEvents();
  void WakeMessages();
  void WaitMessages();
  bool TakeEvent(EVT_S* e);
  uint32_t TakeTicks();
  // Sleeps until an event, a cleanup, or `ticks` ticks queued.
  void WaitEvents(uint32_t ticks);

  // Messages.
  void Dispatch(MSG_S& m);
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
  CWJMonitorTimer m_timerProc;
  CWJMonitorThread m_thread;
  CFG_S m_cfg;
  std::atomic<uint32_t> m_uMode{2};
  std::atomic<uint32_t> m_bInit{0};
  uint32_t m_uTimer = 0;
  std::atomic<uint32_t> m_bLogin{0};
  uint32_t m_uTickCount = 0;  // timer thread only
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

  // Message queue. A restart that could not be queued waits in m_uRestartAside
  // (delay + 1, 0 none).
  pthread_mutex_t m_msgLock;
  pthread_cond_t m_msgCond;
  bool m_msgSignalled = false;
  std::deque<MSG_S*> m_msgPending;
  std::vector<MSG_S*> m_msgFree;
  // What the node and remote peers post waits in a bounded queue; the first
  // message dropped in a stretch is logged, and the count when room returns.
  uint32_t m_uMsgDropped = 0;
  std::atomic<uint32_t> m_uRestartAside{0};
  std::atomic<uint64_t> m_uPosted{0}, m_uHandled{0};
  std::atomic<uint32_t> m_bThreadGone{0};

  // Sessions.
  std::vector<SESS_S> m_sess;
  std::deque<uint32_t> m_sessFree;
  std::vector<uint32_t> m_sessUsed;

  // Event queue. Ticks are only counted: a host that does not call wjEvent for
  // a while must not pile up one record per tick.
  pthread_mutex_t m_evLock;
  pthread_cond_t m_evCond;
  bool m_evSignalled = false;
  std::deque<EVT_S> m_evPending;
  uint32_t m_uEvDropped = 0;  // session events dropped on a full queue, this stretch
  uint32_t m_uTicks = 0;
  // The fewest queued ticks that end a sleeping wjEvent's time-out (0: none
  // sleeps on ticks). A tick short of it wakes nobody: each wait costs one
  // wake-up at its end, not one every 50 ms.
  uint32_t m_uTickWake = 0;
  uint32_t m_uInEvent = 0;  // wjEvent calls inside, under m_evLock

  uint32_t m_settings[6] = {128, 128, 256, 256, 0, 0};
};
