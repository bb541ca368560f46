// The monitor instance's front: start and clean-up of its parts, the message
// thread's loop, and each message to the part it is for.
#include "p2p/node/wjMonitor.h"

#include <sys/time.h>

#include <cstdio>

#include "p2p/node/wjMonitorText.h"
#include "p2p/node/wjNode/wjNodeExt.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

WJ_MONITOR_FAULTS_S g_monitorFaults;
std::atomic<uint32_t> g_monitorManualTick{0};

// Takes one from the counter and tells whether there was one to take. A failed exchange reloads v
// with the current value, so threads competing for the last one cannot both get it, and the count
// never wraps below zero.
bool wjMonitorTakeFault(std::atomic<uint32_t>& n) {
  uint32_t v = n.load();
  while (v > 0)
    if (n.compare_exchange_weak(v, v - 1)) return true;
  return false;
}

uint32_t wjMonitorStamp() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // Multiplied in 64 bits, as seconds times 1000 would overflow before the cut. The 32-bit result
  // wraps about every 49.7 days.
  return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

// Members are built in the order the class declares them, not in the order of this list. Each part
// refers only to members declared above it, and destruction runs in reverse, so a declaration that
// is moved must keep that order.
CWJMonitor::CWJMonitor()
    : m_table(m_node, m_events),
      m_info(m_lock, m_state, m_node, m_table, m_msgs),
      m_cycle(m_state, m_node, m_table, m_info, m_msgs, m_events),
      m_open(m_lock, m_state, m_node, m_table, m_info),
      m_data(m_lock, m_state, m_node, m_table, m_events),
      m_eventRead(m_lock, m_state, m_node, m_table, m_events),
      m_timers(m_state, m_table, m_info),
      m_timer(m_msgs, m_events),
      m_thread(this) {
  m_node.Attach(this);
}

CWJMonitor::~CWJMonitor() {
  // Covers an owner that never called Cleanup, and a start that got only as far as the timer or
  // the thread.
  if (m_state.Initialised() || m_bThread || m_timer.Started()) Cleanup();
}

int CWJMonitor::Initialize(uint32_t uMode, const char* lpszUser, const char* lpszPass, const char* lpszSvrAddr,
                           const char* lpszRelayList, const tagWJ_INIT_CFG_S* pInitCfg) {
  char self[WJ_MON_NAME_SIZE];
  // Mode 1 with user "cam" gives "_CMR_cam". snprintf returns the length the whole name needs, so
  // a result of sizeof self or more means that it was cut; -1 stands for arguments that were not
  // usable.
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
  m_state.TakeSettings(pInitCfg);
  if (!m_timer.Start()) {
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  {
    CWJMonitorLock::Guard g(m_lock);
    if (!g) {
      // The timer would otherwise fire on an object its owner is about to free.
      Cleanup();
      return WJ_ERROR_SYSTEM;
    }
    m_state.SetMode(uMode);
    m_table.Reset(g.Token());
    m_state.Set(uMode, self, lpszPass, lpszSvrAddr, lpszRelayList);
    // Must be set before the thread starts, because ThreadProc leaves its loop as soon as it finds
    // the flag down.
    m_state.SetInitialised(1);
    m_state.SetLoggedIn(0);
    m_cycle.Reset();
  }
  // ThreadProc sets this mark when it leaves. Clearing it before the start keeps it from wiping
  // the mark of a thread that has already ended.
  m_msgs.SetGone(0);
  if (!m_thread.Start(50)) {
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  m_bThread = true;
  // Only hands the node's start to the message thread. Success here does not mean logged in: that
  // is reported later as WJ_EVENT_LOGIN.
  if (!Restart(0)) {
    Cleanup();
    return WJ_ERROR_SYSTEM;
  }
  return 0;
}

void CWJMonitor::Cleanup() {
  dprintf_level(0, "CWJMonitor::Cleanup");
  // Both flags go down first: ThreadProc and a waiting Event end on the former, and with the
  // latter cleared NodeStop posts no logout event further down.
  m_state.SetInitialised(0);
  m_state.SetLoggedIn(0);
  // A waiting wjEvent sees the cleared flag even when this record cannot be queued.
  m_events.Post(EV_STOP, 0, 0, 0);
  m_events.Stop();
  if (m_bThread) {
    for (int i = 0; i < 8 && !PostMessage(MSG_STOP, 0, 0, 0); ++i) {
    }
    // The thread also leaves on the cleared flag, so a stop that could not be
    // queued does not keep it waiting.
    m_msgs.Wake();
    // Waited for without the instance lock, which the thread may still need to finish the message
    // in hand. It must be gone before NodeStop, or a queued restart could bring the node up again.
    m_thread.WaitForTermination();
    m_bThread = false;
    dprintf_level(0, "CWJMonitor::Cleanup, message thread stop");
  }
  m_timer.Stop();
  {
    CWJMonitorLock::Guard g(m_lock, CWJMonitorLock::ALWAYS);
    m_state.SetMode(2);
    // Comes before the table is cleared, since NodeStop still tells the table that the node's
    // objects are gone.
    m_cycle.NodeStop(g.Token(), 50);
    dprintf_level(0, "CWJMonitor::Cleanup, Node stop");
    m_state.Clear();
    m_table.Clear(g.Token());
  }
  m_events.Drop();
  m_msgs.Clear();
  dprintf_level(0, "CWJMonitor::Cleanup finish");
}

bool CWJMonitor::WaitIdle() {
  if (!m_msgs.WaitHandled()) return false;
  // The record goes back to the free list after its handler; take the lock once
  // so that the handler's effects are visible.
  CWJMonitorLock::Guard g(m_lock, CWJMonitorLock::ALWAYS);
  return true;
}

uint32_t CWJMonitor::ThreadProc() {
  wjContextNotify(&m_node, 0, 0);
  while (m_state.Initialised()) {
    uint32_t aside = m_msgs.TakeAside();
    // The value kept aside is the delay plus one, so that 0 can mean none: a delay of 0 arrives as
    // 1, one of 5 as 6.
    if (aside) {
      CWJMonitorLock::Guard g(m_lock);
      if (!g) break;
      m_cycle.MsgRestart(g.Token(), aside - 1);
      continue;
    }
    CWJMonitorMsgs::MSG_S* m = m_msgs.Take();
    if (!m) {
      m_msgs.Wait(m_state.Running());
      continue;
    }
    // Copied because the record is given back before the code is tested below.
    const uint32_t code = m->code;
    {
      CWJMonitorLock::Guard g(m_lock);
      if (!g) {
        m_msgs.Free(m);
        break;
      }
      Dispatch(g.Token(), *m);
    }
    m_msgs.Free(m);
    // Codes above the last ordinary message, such as MSG_STOP, end the thread.
    if (code > MSG_DATA_EVENT) break;
  }
  m_msgs.SetGone(1);
  wjContextNotify(&m_node, 1, 0);
  return 0;
}

// Runs with the instance lock held, also for the handlers that are not passed the token. Object
// handles travel as raw 32-bit values in p1 or p3 and are turned back into handles here. MSG_STOP
// falls to the default, as ThreadProc acts on it after the call.
void CWJMonitor::Dispatch(const WjMonitorLocked& locked, const CWJMonitorMsgs::MSG_S& m) {
  switch (m.code) {
    case MSG_TIMER:
      m_cycle.Timer(locked);
      m_timers.Run(locked);
      break;
    case MSG_RESTART: m_cycle.MsgRestart(locked, m.p1); break;
    case MSG_LOGIN_REPLY: m_cycle.MsgLoginReply(locked, m.p1); break;
    case MSG_CALL_REPLY: m_cycle.MsgCallReply(m.p1); break;
    case MSG_SERVER_NOTIFY: m_cycle.MsgServerNotify(m.t1.c_str()); break;
    case MSG_PEER_NOTIFY: m_open.MsgPeerNotify(locked, WjObjHandle::FromRaw(m.p1), m.t1.c_str()); break;
    case MSG_PEER_SYNC: m_open.MsgPeerSync(locked, WjObjHandle::FromRaw(m.p1), m.p2, m.p3); break;
    case MSG_PEER_REQUEST: m_open.MsgPeerRequest(locked, m.t1.c_str(), WjObjHandle::FromRaw(m.p1), m.p2); break;
    case MSG_PEER_REPLY: m_open.MsgPeerReply(locked, m.t1.c_str(), m.p1, m.p2, WjObjHandle::FromRaw(m.p3)); break;
    case MSG_PEER_GETINFO: m_info.MsgPeerGetInfo(locked, WjObjHandle::FromRaw(m.p1), m.t1.c_str()); break;
    case MSG_DATA_SYNC: m_data.MsgDataSync(locked, WjObjHandle::FromRaw(m.p1), m.p2); break;
    case MSG_DATA_EVENT: m_data.MsgDataEvent(locked, WjObjHandle::FromRaw(m.p1), m.p2, m.p3); break;
    default: break;
  }
}
