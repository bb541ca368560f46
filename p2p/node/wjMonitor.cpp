// The monitor instance: start and clean-up, the message thread's loop, wjEvent,
// and the node's start/stop/restart cycle.
#include "p2p/node/wjMonitor.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "p2p/wj.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjNode/wjNodeExt.h"
#include "p2p/transport/wjUtil.h"

WJ_MONITOR_FAULTS_S g_monitorFaults;
std::atomic<uint32_t> g_monitorManualTick{0};

bool wjMonitorTakeFault(std::atomic<uint32_t>& n) {
  uint32_t v = n.load();
  while (v > 0)
    if (n.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

uint32_t wjMonitorStamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

CWJMonitor::CWJMonitor() : m_timer(m_msgs, m_events), m_thread(this) {
  m_node.Attach(this);
  pthread_mutex_init(&m_lock, nullptr);
}

CWJMonitor::~CWJMonitor() {
  if (m_bInit || m_bThread || m_timer.Started()) Cleanup();
  pthread_mutex_destroy(&m_lock);
}

bool CWJMonitor::Lock() {
  if (wjMonitorTakeFault(g_monitorFaults.lockFail)) return false;
  return pthread_mutex_lock(&m_lock) == 0;
}

int CWJMonitor::Initialize(uint32_t uMode, const char* lpszUser, const char* lpszPass, const char* lpszSvrAddr,
                           const char* lpszRelayList, const tagWJ_INIT_CFG_S* pInitCfg) {
  char self[WJ_MON_NAME_SIZE];
  int n = (uMode <= 1 && lpszUser) ? std::snprintf(self, sizeof self, "%s%s", uMode == 1 ? "_CMR_" : "_CLT_", lpszUser)
                                   : -1;
  // A name that does not fit its field is refused, never cut.
  if (uMode > 1 || !lpszUser || !lpszPass || !lpszSvrAddr || !lpszRelayList || !pInitCfg || n < 0 ||
      static_cast<uint32_t>(n) >= sizeof self) {
    dprintf_level(0, "CWJMonitor::Initialize, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  dprintf_level(0, "CWJMonitor::Initialize, lpszUser=%s, lpszSvrAddr=%s, lpszRelayList=%s", lpszUser, lpszSvrAddr,
                lpszRelayList);
  const uint32_t* cfg = reinterpret_cast<const uint32_t*>(pInitCfg);
  for (int i = 0; i < 4; ++i)
    if (cfg[i]) m_settings[i] = cfg[i];
  m_settings[4] = cfg[4];
  m_settings[5] = cfg[5];
  m_uOpenTimeout = cfg[4] ? cfg[4] : 10;

  if (!m_timer.Start()) {
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  if (!Lock()) {
    // The timer would otherwise fire on an object its owner is about to free.
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  m_uMode = uMode;
  m_sess.assign(SESS_MAX, SESS_S());
  m_sessFree.clear();
  m_sessUsed.clear();
  for (uint32_t i = 0; i < SESS_MAX; ++i) {
    SESS_S& s = m_sess[i];
    s.cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    s.state = SS_FREE;
    s.idle = s.data = s.peer = s.flags = s.through = s.reported = s.unsync = 0;
    std::memset(s.pending, 0, sizeof s.pending);
    m_sessFree.push_back(i);
  }
  m_cfg.self.assign(self);
  m_cfg.pass.assign(lpszPass);
  m_cfg.server.assign(lpszSvrAddr);
  m_cfg.relay.assign(lpszRelayList);
  m_cfg.cls.assign(uMode == 1 ? "wjCamera" : "wjClient");
  m_bInit = 1;
  m_bLogin = 0;
  m_uRetry = 0;
  Unlock();

  m_msgs.SetGone(0);
  if (!m_thread.Start(50)) {
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  m_bThread = true;
  if (!Restart(0)) {
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  return 0;
}

void CWJMonitor::Cleanup() {
  dprintf_level(0, "CWJMonitor::Cleanup");
  m_bInit = 0;
  m_bLogin = 0;
  // A waiting wjEvent sees the cleared flag even when this record cannot be queued.
  SessMsgPost(EV_STOP, 0, 0, 0);
  m_events.Stop();
  if (m_bThread) {
    for (int i = 0; i < 8 && !PostMessage(MSG_STOP, 0, 0, 0); ++i) {
    }
    // The thread also leaves on the cleared flag, so a stop that could not be
    // queued does not keep it waiting.
    m_msgs.Wake();
    m_thread.WaitForTermination();
    m_bThread = false;
    dprintf_level(0, "CWJMonitor::Cleanup, message thread stop");
  }
  m_timer.Stop();
  pthread_mutex_lock(&m_lock);
  m_uMode = 2;
  NodeStop(50);
  dprintf_level(0, "CWJMonitor::Cleanup, Node stop");
  m_cfg.self.assign("");
  m_cfg.pass.assign("");
  m_cfg.server.assign("");
  m_cfg.relay.assign("");
  m_cfg.cls.assign("");
  m_sess.clear();
  m_sessFree.clear();
  m_sessUsed.clear();
  pthread_mutex_unlock(&m_lock);
  m_events.Drop();
  m_msgs.Clear();
  dprintf_level(0, "CWJMonitor::Cleanup finish");
}

bool CWJMonitor::WaitIdle() {
  if (!m_msgs.WaitHandled()) return false;
  // The record goes back to the free list after its handler; take the lock once
  // so that the handler's effects are visible.
  pthread_mutex_lock(&m_lock);
  pthread_mutex_unlock(&m_lock);
  return true;
}

// --- thread and timer

uint32_t CWJMonitor::ThreadProc() {
  wjContextNotify(&m_node, 0, 0);
  while (m_bInit) {
    uint32_t aside = m_msgs.TakeAside();
    if (aside) {
      if (!Lock()) break;
      MsgRestart(aside - 1);
      Unlock();
      continue;
    }
    CWJMonitorMsgs::MSG_S* m = m_msgs.Take();
    if (!m) {
      m_msgs.Wait(m_bInit);
      continue;
    }
    if (!Lock()) {
      m_msgs.Free(m);
      break;
    }
    uint32_t code = m->code;
    Dispatch(*m);
    Unlock();
    m_msgs.Free(m);
    if (code > MSG_DATA_EVENT) break;
  }
  m_msgs.SetGone(1);
  wjContextNotify(&m_node, 1, 0);
  return 0;
}

void CWJMonitor::Dispatch(CWJMonitorMsgs::MSG_S& m) {
  switch (m.code) {
    case MSG_TIMER: MsgTimer(); break;
    case MSG_RESTART: MsgRestart(m.p1); break;
    case MSG_LOGIN_REPLY: MsgLoginReply(m.p1); break;
    case MSG_CALL_REPLY: MsgCallReply(m.p1); break;
    case MSG_SERVER_NOTIFY: MsgServerNotify(m.t1.c_str()); break;
    case MSG_PEER_NOTIFY: MsgPeerNotify(m.p1, m.t1.c_str()); break;
    case MSG_PEER_SYNC: MsgPeerSync(m.p1, m.p2, m.p3); break;
    case MSG_PEER_REQUEST: MsgPeerRequest(m.t1.c_str(), m.p1, m.p2); break;
    case MSG_PEER_REPLY: MsgPeerReply(m.t1.c_str(), m.p1, m.p2, m.p3); break;
    case MSG_PEER_GETINFO: MsgPeerGetInfo(m.p1, m.t1.c_str()); break;
    case MSG_DATA_SYNC: MsgDataSync(m.p1, m.p2); break;
    case MSG_DATA_EVENT: MsgDataEvent(m.p1, m.p2, m.p3); break;
    default: break;
  }
}

void CWJMonitor::MsgTimer() {
  if (m_uRestartCount) {
    if (--m_uRestartCount == 0 && !NodeStart()) Restart(5);
  }
  uint32_t mode = m_uMode;
  if (mode == 0) TimerClient();
  else if (mode == 1) TimerCamera();
}

void CWJMonitor::MsgRestart(uint32_t uDelay) {
  NodeStop(30);
  if (uDelay) {
    dprintf_level(0, "Monitor::MsgRestart, uDelay=%u", uDelay);
    m_uRestartCount = uDelay;
    return;
  }
  // A start that fails at once (an unresolvable server, say) waits as after
  // any failed start instead of retrying in a busy loop.
  if (!NodeStart()) {
    dprintf_level(0, "Monitor::MsgRestart, uDelay=%u", 5u);
    m_uRestartCount = 5;
  }
}

void CWJMonitor::MsgLoginReply(uint32_t uResult) {
  if (uResult == 0) {
    if (!m_bLogin) {
      SessMsgPost(EV_SERVICE, 0, WJ_EVENT_LOGIN, 0);
      m_bLogin = 1;
    }
    m_uRetry = 0;
    IWJNode* node = m_node.Node();
    if (node && m_node.ServerObject()) {
      uint32_t r = node->ObjectRequest(m_node.ServerObject(), 38, nullptr, 0, 0xFFFF0000u);
      if (static_cast<int32_t>(r) > 0) dprintf_level(0, "MonitorNode: PeerGetInfo: iErr=%d", static_cast<int>(r));
    }
    for (uint32_t i : std::vector<uint32_t>(m_sessUsed)) {
      m_sess[i].idle = 0;
      SessCheckStatus(i);
    }
    return;
  }
  dprintf_level(0, "Monitor::MsgLoginReply, uErr=%u", uResult);
  bool timeout = uResult == 11 || uResult == 12 || uResult == 14;
  if (timeout) wjLogOut(3, "Monitor: LoginReply, Login timeout or network error.");
  uint32_t step = (timeout && m_uMode == 0) ? 5 : 10;
  Restart(step * m_uRetry);
  if (m_uRetry < 60) ++m_uRetry;
}

void CWJMonitor::MsgCallReply(uint32_t uResult) {
  if (uResult && m_bLogin && (uResult == 11 || uResult == 12)) Restart(1);
}

void CWJMonitor::MsgServerNotify(const char* text) {
  if (!m_bLogin) return;
  dprintf_level(0, "Monitor: MsgServerNotify, Msg=%s", text);
  char cmd[WJ_MON_NAME_SIZE];
  if (wjMonitorCommand(text, cmd, sizeof cmd) && std::strcmp(cmd, "Restart") == 0) Restart(1);
}

void CWJMonitor::MsgPeerNotify(uint32_t peer, const char* text) {
  if (!m_bLogin) return;
  char cmd[WJ_MON_NAME_SIZE];
  if (!wjMonitorCommand(text, cmd, sizeof cmd) || std::strcmp(cmd, "Active") != 0) return;
  for (uint32_t i : m_sessUsed)
    if (m_sess[i].peer == peer) m_sess[i].idle = 0;
}

uint32_t CWJMonitor::NodeStart() {
  dprintf_level(0, "Monitor: NodeStart");
  m_msgs.Drop();
  m_events.Drop();
  WJ_ADDR_S svr{};
  uint32_t isName = 0;
  if (!wjDomainToAddr(m_cfg.server.c_str(), WJ_IPVER_NONE, &svr, &isName)) {
    dprintf_level(0, "Monitor: NodeStart: Parse server addr failed. SvrAddr=%s", m_cfg.server.c_str());
    return 0;
  }
  tagWJ_RELAY_INFO_S relay[WJ_MON_RELAY_MAX];
  uint32_t count = wjMonitorParseRelay(m_cfg.relay.c_str(), relay, WJ_MON_RELAY_MAX);
  if (count == 0) {
    const uint16_t ports[2] = {443, 8000};
    for (uint32_t i = 0; i < 2; ++i) {
      WJ_ADDR_S a = svr;
      a.port = ports[i];
      std::memset(&relay[i], 0, sizeof relay[i]);
      relay[i].type = i;
      relay[i].load = 0;
      wjAddrToStr(&a, relay[i].addr, sizeof relay[i].addr);
    }
    count = 2;
  }
  if (!m_node.Initialize(SESS_MAX, "wjMonitorSvr", svr, m_cfg.cls.c_str(), relay, count, m_settings)) {
    dprintf_level(0, "Monitor: NodeStart: Init node failed");
    return 0;
  }
  if (!m_node.Login(m_cfg.self.c_str(), m_cfg.pass.c_str(), "")) {
    dprintf_level(0, "Monitor: NodeStart: Login failed");
    NodeStop(0);
    return 0;
  }
  dprintf_level(0, "Monitor: NodeStart success");
  return 1;
}

void CWJMonitor::NodeStop(uint32_t uPauseMs) {
  dprintf_level(0, "Monitor: NodeStop");
  if (m_bLogin) {
    SessMsgPost(EV_SERVICE, 0, WJ_EVENT_LOGOUT, 0);
    m_bLogin = 0;
  }
  if (m_node.Node()) m_node.Logout();
  if (uPauseMs) wjSleep(uPauseMs);
  m_node.Clean();
  // The node's objects are gone with it: every session is opening again, so
  // that writes and reads answer "not connected" instead of asking a stale
  // handle, and the next data object in step reports a connect.
  for (uint32_t i : m_sessUsed) {
    SESS_S& s = m_sess[i];
    s.data = s.peer = 0;
    s.dataName.assign("");
    s.flags = 0;
    if (s.state == SS_CONNECTED) s.state = SS_OPENING;
  }
  m_strAddr.assign("");
  m_strAddr2.assign("");
  m_uThrough = 0;
  m_uReportCount = 0;
  m_bReported = 0;
}

// --- wjEvent

int CWJMonitor::Event(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout) {
  m_events.Enter();
  int r = EventBody(puSessID, puEvent, puPrio, uTimeout);
  m_events.Leave();
  return r;
}

int CWJMonitor::EventBody(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout) {
  if (!puSessID || !puEvent || !puPrio) {
    dprintf_level(0, "WJMonitor::Event, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  if (!m_bInit) {
    dprintf_level(0, "WJMonitor::Event, iErr=WJ_ERROR_INIT");
    return WJ_ERROR_INIT;
  }
  bool first = true;
  uint32_t ticks = 0;
  for (;;) {
    bool reported = false;
    CWJMonitorEvents::EVT_S e;
    while (!reported && m_events.Take(&e)) {
      if (e.code == EV_SERVICE) {
        if (!Lock()) continue;
        if (e.p2 == WJ_EVENT_LOGOUT || (e.p2 == WJ_EVENT_LOGIN && m_bLogin)) {
          *puEvent = e.p2;
          reported = true;
        }
        Unlock();
      } else if (e.code == EV_SESSION) {
        if (!Lock()) continue;
        reported = MsgSessEvent(e.p1, e.p2, e.p3, puSessID, puEvent, puPrio) != 0;
        Unlock();
      } else {
        dprintf_level(1, "CWJMonitor::Event, iErr=%d", WJ_ERROR_INIT);
        return WJ_ERROR_INIT;
      }
    }
    if (!reported && !m_bInit) return WJ_ERROR_INIT;
    if (!reported) {
      // Ticks queued before this call do not count.
      uint32_t t = m_events.TakeTicks();
      if (!first && uTimeout) {
        ticks += t;
        if (static_cast<uint64_t>(ticks) * 50 > uTimeout) return WJ_ERROR_TIMEOUT;
      }
    }
    if (!reported && *puSessID && Lock()) {
      uint32_t i = SessLive(*puSessID);
      if (i != NO_SESS && m_sess[i].state == SS_CONNECTED) {
        uint32_t mask = *puPrio < 4 ? (1u << (8 + *puPrio)) : SF_WRITABLE;
        if (m_sess[i].flags & mask) {
          // Reported once: the next write event sets it again.
          m_sess[i].flags &= ~mask;
          *puEvent = WJ_EVENT_WRITE;
          reported = true;
        }
      }
      Unlock();
    }
    if (reported) {
      dprintf_level(1, "CWJMonitor::Event, uSessIDNow=%u, uEventNow=%u, uPrio=%u, uStamp=%u", *puSessID, *puEvent,
                    *puPrio, wjMonitorStamp());
      return 0;
    }
    // Ticks that end the time-out: count × 50 > uTimeout. Without a time-out
    // ticks wake nobody.
    uint32_t need = UINT32_MAX;
    if (uTimeout) {
      const uint32_t total = uTimeout / 50 + 1;
      need = total > ticks ? total - ticks : 1;
    }
    m_events.Wait(need, m_bInit);
    first = false;
  }
}

int CWJMonitor::Self(char* lpszSelf, uint32_t uSize) {
  if (!lpszSelf || m_cfg.self.size() >= uSize) {
    dprintf_level(0, "WJMonitor::Self, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  std::memcpy(lpszSelf, m_cfg.self.c_str(), m_cfg.self.size() + 1);
  return 0;
}
