// The monitor instance: start and clean-up, the message thread and its queue,
// the event queue and wjEvent, the 50 ms timer, and the node's
// start/stop/restart cycle.
#include "p2p/node/wjMonitor.h"

#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "p2p/wj.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjNode/wjNodeExt.h"
#include "p2p/transport/wjUtil.h"

WJ_MONITOR_FAULTS_S g_monitorFaults;
std::atomic<uint32_t> g_monitorManualTick{0};

namespace {

bool TakeFault(std::atomic<uint32_t>& n) {
  uint32_t v = n.load();
  while (v > 0)
    if (n.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

}  // namespace

uint32_t wjMonitorStamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

void CWJMonitorTimer::OnTimer(uint32_t, uint32_t) { m_pMonitor->Tick(); }

uint32_t CWJMonitorThread::Proc() { return m_pMonitor->ThreadProc(); }

CWJMonitor::CWJMonitor() : m_timerProc(this), m_thread(this) {
  m_node.Attach(this);
  pthread_mutex_init(&m_lock, nullptr);
  pthread_mutex_init(&m_msgLock, nullptr);
  pthread_cond_init(&m_msgCond, nullptr);
  pthread_mutex_init(&m_evLock, nullptr);
  pthread_cond_init(&m_evCond, nullptr);
}

CWJMonitor::~CWJMonitor() {
  if (m_bInit || m_bThread || m_uTimer) Cleanup();
  for (MSG_S* m : m_msgPending) delete m;
  for (MSG_S* m : m_msgFree) delete m;
  pthread_cond_destroy(&m_evCond);
  pthread_mutex_destroy(&m_evLock);
  pthread_cond_destroy(&m_msgCond);
  pthread_mutex_destroy(&m_msgLock);
  pthread_mutex_destroy(&m_lock);
}

bool CWJMonitor::Lock() {
  if (TakeFault(g_monitorFaults.lockFail)) return false;
  return pthread_mutex_lock(&m_lock) == 0;
}

bool CWJMonitor::PostFails() { return TakeFault(g_monitorFaults.postFail); }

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

  if (!g_monitorManualTick.load()) {
    m_uTimer = wjTimerAdd(50, &m_timerProc, 0);
    if (!m_uTimer) {
      Cleanup();
      return WJ_ERROR_SYSTEM;
    }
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

  m_bThreadGone = 0;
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
  pthread_mutex_lock(&m_evLock);
  m_evSignalled = true;
  pthread_cond_broadcast(&m_evCond);
  // A wjEvent woken by this returns before the instance goes.
  while (m_uInEvent) pthread_cond_wait(&m_evCond, &m_evLock);
  pthread_mutex_unlock(&m_evLock);
  if (m_bThread) {
    for (int i = 0; i < 8 && !PostMessage(MSG_STOP, 0, 0, 0); ++i) {
    }
    // The thread also leaves on the cleared flag, so a stop that could not be
    // queued does not keep it waiting.
    WakeMessages();
    m_thread.WaitForTermination();
    m_bThread = false;
    dprintf_level(0, "CWJMonitor::Cleanup, message thread stop");
  }
  if (m_uTimer) {
    wjTimerDelete(m_uTimer);
    m_uTimer = 0;
  }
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
  pthread_mutex_lock(&m_evLock);
  m_evPending.clear();
  m_uTicks = 0;
  pthread_mutex_unlock(&m_evLock);
  pthread_mutex_lock(&m_msgLock);
  for (MSG_S* m : m_msgPending) delete m;
  for (MSG_S* m : m_msgFree) delete m;
  m_msgPending.clear();
  m_msgFree.clear();
  pthread_mutex_unlock(&m_msgLock);
  m_uRestartAside = 0;
  dprintf_level(0, "CWJMonitor::Cleanup finish");
}

// --- queues

uint32_t CWJMonitor::PostMessage(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, const char* t1,
                                 const char* t2, const char* t3) {
  if (PostFails() || pthread_mutex_lock(&m_msgLock) != 0) return 0;
  // Timer, restart and stop are the monitor's own and always find room.
  const bool own = code == MSG_TIMER || code == MSG_RESTART || code == MSG_STOP;
  if (!own && m_msgPending.size() >= MSG_PENDING_MAX) {
    bool first = m_uMsgDropped++ == 0;
    pthread_mutex_unlock(&m_msgLock);
    if (first) dprintf_level(0, "CWJMonitor::PostMessage, queue full, message %u dropped", code);
    return 0;
  }
  uint32_t dropped = own ? 0 : m_uMsgDropped;
  if (!own) m_uMsgDropped = 0;
  MSG_S* m = nullptr;
  if (!m_msgFree.empty()) {
    m = m_msgFree.back();
    m_msgFree.pop_back();
  } else {
    m = new (std::nothrow) MSG_S;
  }
  if (!m) {
    pthread_mutex_unlock(&m_msgLock);
    return 0;
  }
  m->code = code;
  m->p1 = p1;
  m->p2 = p2;
  m->p3 = p3;
  m->t1.assign(t1 ? t1 : "");
  m->t2.assign(t2 ? t2 : "");
  m->t3.assign(t3 ? t3 : "");
  bool wasEmpty = m_msgPending.empty();
  m_msgPending.push_back(m);
  ++m_uPosted;
  if (wasEmpty) {
    m_msgSignalled = true;
    pthread_cond_signal(&m_msgCond);
  }
  pthread_mutex_unlock(&m_msgLock);
  if (dropped) dprintf_level(0, "CWJMonitor::PostMessage, room again, %u messages dropped", dropped);
  return 1;
}

CWJMonitor::MSG_S* CWJMonitor::TakeMessage() {
  if (pthread_mutex_lock(&m_msgLock) != 0) return nullptr;
  MSG_S* m = nullptr;
  if (!m_msgPending.empty()) {
    m = m_msgPending.front();
    m_msgPending.pop_front();
  }
  pthread_mutex_unlock(&m_msgLock);
  return m;
}

void CWJMonitor::FreeMessage(MSG_S* m) {
  m->code = MSG_STOP;
  m->p1 = m->p2 = m->p3 = 0;
  m->t1.assign("");
  m->t2.assign("");
  m->t3.assign("");
  pthread_mutex_lock(&m_msgLock);
  m_msgFree.push_back(m);
  ++m_uHandled;
  pthread_mutex_unlock(&m_msgLock);
}

void CWJMonitor::DropMessages() {
  for (MSG_S* m = TakeMessage(); m; m = TakeMessage()) FreeMessage(m);
}

void CWJMonitor::WakeMessages() {
  pthread_mutex_lock(&m_msgLock);
  m_msgSignalled = true;
  pthread_cond_signal(&m_msgCond);
  pthread_mutex_unlock(&m_msgLock);
}

void CWJMonitor::WaitMessages() {
  pthread_mutex_lock(&m_msgLock);
  while (!m_msgSignalled && m_msgPending.empty() && m_bInit && !m_uRestartAside) pthread_cond_wait(&m_msgCond, &m_msgLock);
  m_msgSignalled = false;
  pthread_mutex_unlock(&m_msgLock);
}

uint32_t CWJMonitor::SessMsgPost(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (PostFails() || pthread_mutex_lock(&m_evLock) != 0) return 0;
  bool wake = m_evPending.empty();
  uint32_t dropped = 0;
  if (code == 0) {
    if (m_uTicks != UINT32_MAX) ++m_uTicks;
    wake = m_uTickWake && m_uTicks >= m_uTickWake;
    if (wake) m_uTickWake = 0;
  } else if (code == EV_SESSION && m_evPending.size() >= EV_PENDING_MAX) {
    bool first = m_uEvDropped++ == 0;
    pthread_mutex_unlock(&m_evLock);
    if (first) dprintf_level(0, "CWJMonitor::SessMsgPost, event queue full, session %u event %u dropped", p1, p2);
    return 0;
  } else {
    if (code == EV_SESSION) {
      dropped = m_uEvDropped;
      m_uEvDropped = 0;
    }
    try {
      m_evPending.push_back(EVT_S{code, p1, p2, p3});
    } catch (...) {
      pthread_mutex_unlock(&m_evLock);
      return 0;
    }
  }
  if (wake) {
    m_evSignalled = true;
    pthread_cond_broadcast(&m_evCond);
  }
  pthread_mutex_unlock(&m_evLock);
  if (dropped) dprintf_level(0, "CWJMonitor::SessMsgPost, room again, %u events dropped", dropped);
  return 1;
}

bool CWJMonitor::TakeEvent(EVT_S* e) {
  pthread_mutex_lock(&m_evLock);
  bool got = !m_evPending.empty();
  if (got) {
    *e = m_evPending.front();
    m_evPending.pop_front();
  }
  pthread_mutex_unlock(&m_evLock);
  return got;
}

uint32_t CWJMonitor::TakeTicks() {
  pthread_mutex_lock(&m_evLock);
  uint32_t t = m_uTicks;
  m_uTicks = 0;
  pthread_mutex_unlock(&m_evLock);
  return t;
}

uint32_t CWJMonitor::TicksQueued() {
  pthread_mutex_lock(&m_evLock);
  uint32_t t = m_uTicks;
  pthread_mutex_unlock(&m_evLock);
  return t;
}

uint32_t CWJMonitor::MessagesQueued() {
  pthread_mutex_lock(&m_msgLock);
  uint32_t n = static_cast<uint32_t>(m_msgPending.size());
  pthread_mutex_unlock(&m_msgLock);
  return n;
}

uint32_t CWJMonitor::EventsQueued() {
  pthread_mutex_lock(&m_evLock);
  uint32_t n = static_cast<uint32_t>(m_evPending.size());
  pthread_mutex_unlock(&m_evLock);
  return n;
}

bool CWJMonitor::WaitsForTicks() {
  pthread_mutex_lock(&m_evLock);
  bool waits = m_uTickWake != 0;
  pthread_mutex_unlock(&m_evLock);
  return waits;
}

void CWJMonitor::WaitEvents(uint32_t ticks) {
  pthread_mutex_lock(&m_evLock);
  while (!m_evSignalled && m_evPending.empty() && m_uTicks < ticks && m_bInit) {
    if (!m_uTickWake || ticks < m_uTickWake) m_uTickWake = ticks;
    pthread_cond_wait(&m_evCond, &m_evLock);
  }
  m_evSignalled = false;
  pthread_mutex_unlock(&m_evLock);
}

void CWJMonitor::DropEvents() {
  pthread_mutex_lock(&m_evLock);
  m_evPending.clear();
  m_uTicks = 0;
  pthread_mutex_unlock(&m_evLock);
}

bool CWJMonitor::WaitIdle() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint64_t want = m_uPosted.load();
  while (m_uHandled.load() < want || m_uRestartAside.load()) {
    if (m_bThreadGone.load() || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
    uint32_t aside = m_uRestartAside.exchange(0);
    if (aside) {
      if (!Lock()) break;
      MsgRestart(aside - 1);
      Unlock();
      continue;
    }
    MSG_S* m = TakeMessage();
    if (!m) {
      WaitMessages();
      continue;
    }
    if (!Lock()) {
      FreeMessage(m);
      break;
    }
    uint32_t code = m->code;
    Dispatch(*m);
    Unlock();
    FreeMessage(m);
    if (code > MSG_DATA_EVENT) break;
  }
  m_bThreadGone = 1;
  wjContextNotify(&m_node, 1, 0);
  return 0;
}

void CWJMonitor::Tick() {
  if (++m_uTickCount >= 20) {
    m_uTickCount = 0;
    PostMessage(MSG_TIMER, 0, 0, 0);
  }
  SessMsgPost(0, 0, 0, 0);
}

void CWJMonitor::Dispatch(MSG_S& m) {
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

uint32_t CWJMonitor::Restart(uint32_t uDelay) {
  if (PostMessage(MSG_RESTART, uDelay, 0, 0)) return 1;
  // Neither the message thread nor the node thread may wait for room: the
  // request is kept aside (the shortest delay wins) and the thread woken.
  uint32_t want = uDelay + 1, cur = m_uRestartAside.load();
  while ((cur == 0 || want < cur) && !m_uRestartAside.compare_exchange_weak(cur, want)) {
  }
  WakeMessages();
  return 1;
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
  DropMessages();
  DropEvents();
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
  pthread_mutex_lock(&m_evLock);
  ++m_uInEvent;
  pthread_mutex_unlock(&m_evLock);
  int r = EventBody(puSessID, puEvent, puPrio, uTimeout);
  pthread_mutex_lock(&m_evLock);
  if (--m_uInEvent == 0) pthread_cond_broadcast(&m_evCond);
  pthread_mutex_unlock(&m_evLock);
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
    EVT_S e;
    while (!reported && TakeEvent(&e)) {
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
      uint32_t t = TakeTicks();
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
    WaitEvents(need);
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
