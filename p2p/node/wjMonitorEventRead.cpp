/*
 * Gives the caller one event per call. Body drains the queued records, discarding those that the
 * present log-in or session state no longer bears out, then looks for a write mark on the watched
 * session, and otherwise sleeps until woken and starts over. *puSessID and *puPrio are therefore
 * inputs as well as outputs: they name the session and priority to watch. Session state is read
 * and changed only under the instance lock, which is not held during the sleep.
 */
#include "p2p/node/wjMonitorEventRead.h"

#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorLock.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorState.h"
#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

int CWJMonitorEventRead::Event(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout) {
  m_events.Enter();
  // Body returns from many places; as a function of its own it lets a single Leave match the Enter
  // on every path.
  int r = Body(puSessID, puEvent, puPrio, uTimeout);
  m_events.Leave();
  return r;
}

int CWJMonitorEventRead::Body(uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout) {
  if (!puSessID || !puEvent || !puPrio) {
    dprintf_level(0, "WJMonitor::Event, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  if (!m_state.Initialised()) {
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
        CWJMonitorLock::Guard g(m_lock);
        if (!g) continue;
        // A login record is stale if the instance has been logged out since; a logout is reported
        // in any case.
        if (e.p2 == WJ_EVENT_LOGOUT || (e.p2 == WJ_EVENT_LOGIN && m_state.LoggedIn())) {
          *puEvent = e.p2;
          reported = true;
        }
      } else if (e.code == EV_SESSION) {
        CWJMonitorLock::Guard g(m_lock);
        if (!g) continue;
        reported = SessEvent(g.Token(), e.p1, e.p2, e.p3, puSessID, puEvent, puPrio) != 0;
      } else {
        // Any other code, such as the EV_STOP that Cleanup posts, ends the call.
        dprintf_level(1, "CWJMonitor::Event, iErr=%d", WJ_ERROR_INIT);
        return WJ_ERROR_INIT;
      }
    }
    // Tested once the queue is empty, so the call also ends when no stop record could be queued.
    if (!reported && !m_state.Initialised()) return WJ_ERROR_INIT;
    if (!reported) {
      // Ticks queued before this call do not count.
      uint32_t t = m_events.TakeTicks();
      if (!first && uTimeout) {
        ticks += t;
        // The time must be exceeded, not just reached: with uTimeout 100, two ticks make 100 and
        // the wait goes on, the third makes 150 and ends it. The product is taken in 64 bits so
        // that it cannot wrap.
        if (static_cast<uint64_t>(ticks) * 50 > uTimeout) return WJ_ERROR_TIMEOUT;
      }
    }
    // Reached only when no queued record was reported, so queued events go ahead of write marks.
    // Session 0 means that none is watched.
    if (!reported && *puSessID) {
      CWJMonitorLock::Guard g(m_lock);
      if (g && TakeWriteMark(g.Token(), *puSessID, *puPrio)) {
        *puEvent = WJ_EVENT_WRITE;
        reported = true;
      }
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
      // Agrees with the test above: 100 / 50 + 1 gives 3 ticks. Those already counted are taken
      // off.
      const uint32_t total = uTimeout / 50 + 1;
      need = total > ticks ? total - ticks : 1;
    }
    m_events.Wait(need, m_state.Running());
    first = false;
  }
}

bool CWJMonitorEventRead::TakeWriteMark(const WjMonitorLocked& locked, uint32_t id, uint32_t prio) {
  uint32_t i = m_table.Live(locked, id);
  if (i == NO_SESS || m_table.At(locked, i).state != SS_CONNECTED) return false;
  CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
  // Priority 2 selects bit 10. A value of 4 or more selects all four write marks, and a single
  // report then clears them together and leaves *puPrio as the caller passed it.
  uint32_t mask = prio < 4 ? (1u << (8 + prio)) : SF_WRITABLE;
  if (!(s.flags & mask)) return false;
  // Reported once: the next write event sets it again.
  s.flags &= ~mask;
  return true;
}

uint32_t CWJMonitorEventRead::DataRemain(const CWJMonitorSessTable::SESS_S& s, uint32_t direction, uint32_t priority,
                                         uint32_t* count) {
  IWJNode* node = m_node.Node();
  if (!node) return WJ_NODE_ERR_FAILED;
  WJ_DATA_REMAIN_S r{direction, priority, 0};
  uint32_t e = node->ObjectRequest(s.data.Raw(), WJ_DATA_METHOD_REMAIN, &r, sizeof r, 0);
  // Only a result that is positive as a signed number counts as a failure; *count is then left
  // untouched.
  if (static_cast<int32_t>(e) > 0) {
    dprintf_level(0, "CWJMonitorNode::DataRemain, iErr=%d", static_cast<int>(e));
    return e;
  }
  *count = r.out;
  return 0;
}

// The outputs are written only once the event is known to hold. When this returns 0, Body still
// needs *puSessID and *puPrio as the caller's choice of session to watch.
uint32_t CWJMonitorEventRead::SessEvent(const WjMonitorLocked& locked, uint32_t id, uint32_t event, uint32_t priority,
                                        uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio) {
  if (!m_state.LoggedIn()) return 0;
  uint32_t i = m_table.Live(locked, id);
  if (i == NO_SESS) {
    // Id 0 belongs to no session, yet an information event under it is passed on.
    if (id == 0 && event == WJ_EVENT_INFO) {
      *puSessID = 0;
      *puEvent = WJ_EVENT_INFO;
      return 1;
    }
    return 0;
  }
  CWJMonitorSessTable::SESS_S& s = m_table.At(locked, i);
  switch (event) {
    case WJ_EVENT_CONNECT:
      if (s.state != SS_CONNECTED) return 0;
      break;
    case WJ_EVENT_CLOSE:
    case WJ_EVENT_OFFLINE:
    case WJ_EVENT_INFO:
      if (s.state == SS_FREE) return 0;
      break;
    case WJ_EVENT_WRITE:
    case WJ_EVENT_READ: {
      bool write = event == WJ_EVENT_WRITE;
      if (s.state != SS_CONNECTED) {
        dprintf_level(0, write ? "CWJMonitor::MsgSessEvent, Write event. No connected"
                               : "CWJMonitor::MsgSessEvent, Read event. No connected");
        return 0;
      }
      // A larger priority would reach into foreign flags: a read at 4 would test bit 16, which is
      // SF_NO_SYNC_LOGGED.
      if (priority > 3) return 0;
      // Write marks take bits 8 to 11 and read marks 12 to 15, so a read at priority 2 tests bit
      // 14.
      uint32_t bit = 1u << ((write ? 8 : 12) + priority);
      if (!(s.flags & bit)) return 0;
      uint32_t count = 0;
      // A mark with nothing behind it is stale and is cleared without a report. A read mark that
      // is reported stays set, unlike a write mark.
      if (DataRemain(s, write ? 1 : 0, priority, &count) != 0 || count < 1) {
        s.flags &= ~bit;
        return 0;
      }
      // A write mark is reported once; the next write event sets it again.
      if (write) s.flags &= ~bit;
      *puPrio = priority;
      break;
    }
    default:
      return 0;
  }
  *puSessID = id;
  *puEvent = event;
  return 1;
}
