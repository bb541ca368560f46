/*
 * Runs the dispatch work in passes: under the session lock it steps the sessions on the dispatch
 * list, then the timers, then turns reports and pending sessions into events. The events are taken
 * as one batch and handed to the node after the lock is released. Global flags choose which parts
 * run. Each is cleared before its part starts, so work raised meanwhile stays marked, and Pass
 * returns it to the caller.
 */
#include "p2p/transport/wjSession/wjSessSteps.h"

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSendBatch.h"

CWJSessSteps::CWJSessSteps(CWJSessLock& lock, CWJSessTable& table, CWJSessEvents& events, CWJSessPending& pending,
                           CWJSessSlots& slots, CWJSessSend& send, CWJSessRecv& recv, CWJSessShake& shake,
                           IWJSocketPath* const& path, IWJSocketNode* const& node)
    : m_Lock(lock),
      m_Table(table),
      m_Events(events),
      m_Pending(pending),
      m_Slots(slots),
      m_Send(send),
      m_Recv(recv),
      m_Shake(shake),
      m_pPath(path),
      m_pNode(node) {}

uint32_t CWJSessSteps::Pass(uint32_t timeout) {
  const WjSessLocked* pk = nullptr;
  // Without the lock nothing is done, and the 0 returned reads the same as no work left.
  if (!(pk = m_Lock.Lock())) return 0;
  // The pass's datagrams go out together, before the lock is given back.
  CWJSendBatch sends;
  if (m_Table.Flags() & G_SESSIONS) {
    m_Table.ClearFlags(G_SESSIONS);
    for (int32_t n = m_Table.DispHead(*pk); n >= 0;) {
      uint32_t i = static_cast<uint32_t>(n);
      SOCK_S& s = m_Table.At(i);
      // Read before any step, because leaving the list resets the link to -1. A session appended
      // behind the last one is not reached in this walk, but its global flag stays set for the
      // next pass.
      n = s.lDisp.next;
      // A requested free overrides every other step. Free itself clears the flags and takes the
      // slot off the list.
      if (s.dispFlags & D_FREE) {
        if (s.inUse)
          m_Slots.Free(*pk, i, true);
        else {
          s.dispFlags = 0;
          m_Table.DispRemove(*pk, i);
        }
        continue;
      }
      // A slot that is not in use has no channels to step.
      if (!s.inUse) {
        s.dispFlags = 0;
        m_Table.DispRemove(*pk, i);
        std::memset(s.chDisp, 0, sizeof s.chDisp);
        continue;
      }
      if (s.dispFlags & D_EST) {
        // Cleared before the step, so a new request made inside it survives.
        s.dispFlags &= ~static_cast<uint32_t>(D_EST);
        m_Shake.StepEstablished(*pk, i);
      }
      if (s.dispFlags & D_INIT) {
        s.dispFlags &= ~static_cast<uint32_t>(D_INIT);
        m_Shake.StepInitStart(*pk, i);
      }
      if (s.dispFlags & D_REPLY) {
        s.dispFlags &= ~static_cast<uint32_t>(D_REPLY);
        m_Shake.StepInitReply(*pk, i);
      }
      // The next four steps lose their flag only when they return true. False keeps the bit, and
      // with it the session's place on the list.
      if ((s.dispFlags & D_ACK) && m_Send.StepAck(*pk, i)) s.dispFlags &= ~static_cast<uint32_t>(D_ACK);
      if ((s.dispFlags & D_RECV) && m_Recv.Step(*pk, i)) s.dispFlags &= ~static_cast<uint32_t>(D_RECV);
      if ((s.dispFlags & D_LOSS) && m_Send.StepLoss(*pk, i)) s.dispFlags &= ~static_cast<uint32_t>(D_LOSS);
      if ((s.dispFlags & D_SEND) && m_Send.StepSend(*pk, i)) s.dispFlags &= ~static_cast<uint32_t>(D_SEND);
      if (s.dispFlags & D_READ) {
        s.dispFlags &= ~static_cast<uint32_t>(D_READ);
        m_Recv.StepRead(*pk, i);
      }
      if (s.dispFlags & D_DROP) {
        s.dispFlags &= ~static_cast<uint32_t>(D_DROP);
        m_Shake.StepDrop(*pk, i);
      }
      if (s.dispFlags == 0) {
        m_Table.DispRemove(*pk, i);
        std::memset(s.chDisp, 0, sizeof s.chDisp);
      } else {
        // With D_INIT and D_SEND set (0x101), if StepInitStart requests nothing and StepSend
        // returns false, 0x1 is left and goes back into the global flags.
        m_Table.SetFlags(s.dispFlags);
      }
    }
  }
  if (m_Table.Flags() & G_TIMER) {
    m_Table.ClearFlags(G_TIMER);
    for (int32_t n = m_Table.TimerHead(*pk); n >= 0;) {
      uint32_t i = static_cast<uint32_t>(n);
      // StepTimer may take the session off the timer list, which resets this link.
      n = m_Table.At(i).lTimer.next;
      StepTimer(*pk, i, timeout);
    }
  }
  if (m_Table.Flags() & G_REPORT) {
    m_Table.ClearFlags(G_REPORT);
    StepReports(*pk);
  }
  if (m_Table.Flags() & G_PENDING) {
    m_Table.ClearFlags(G_PENDING);
    m_Pending.Announce(*pk, m_Events);
  }
  // Taken last, so that events pushed by any part of this pass are in the batch.
  CWJSessEvents::EVENT_S* events = m_Events.Take(*pk);
  sends.Close();
  m_Lock.Unlock(*pk);
  Deliver(events);
  return m_Table.Flags();
}

// The flag is raised only when the report was queued.
bool CWJSessSteps::Report(const WjSessLocked& lk, uint32_t slot, uint32_t code) {
  if (!m_Events.Report(lk, slot, code)) return false;
  m_Table.SetFlags(G_REPORT);
  return true;
}

void CWJSessSteps::StepReports(const WjSessLocked& lk) {
  uint32_t slot = 0, code = 0;
  while (m_Events.TakeReport(lk, &slot, &code)) {
    // Looked up when the report is served, not when it was made: a slot freed in between gives
    // 0xFFFFFFFF, and one taken again gives the new session's value.
    uint32_t param = slot < m_Table.Count() ? m_Table.At(slot).peerParam : 0xFFFFFFFFu;
    m_Events.Push(lk, WJ_SOCK_EVENT_REPORT, 4, 0, 0, code, param, slot);
  }
}

// Counts a tick as idle only when some channel's timer reports itself active; otherwise idleTicks
// stays as it is.
void CWJSessSteps::StepTimer(const WjSessLocked& lk, uint32_t i, uint32_t timeout) {
  SOCK_S& s = m_Table.At(i);
  if (!s.inUse) return;
  if (m_Shake.TimerTick(lk, i, timeout)) return;
  bool active = false;
  for (uint32_t p = 0; p < 4; ++p) {
    if (!(s.timerMask & (1u << p))) continue;
    if ((s.chTimer[p] & T_WIN) && m_Recv.TimerTick(lk, i, p, timeout)) active = true;
    if (m_Send.TimerTick(lk, i, p, timeout)) active = true;
  }
  if (!active) return;
  s.idleTicks += 1;
  if (s.idleTicks % 10 == 0) m_pPath->PathCtrl(s.peer, 0);
  // With a timeout of 100, PathCtrl is called at 10, 20 and so on up to 100, and the drop is
  // requested at 101. As idleTicks has 16 bits, the timeout must stay below 65535.
  if (s.idleTicks > timeout) {
    for (uint32_t p = 0; p < 4; ++p) {
      if (!(s.timerMask & (1u << p))) continue;
      // Clears only channel p's bit in timerMask, so the loop still finds the channels after it.
      m_Table.ClearChTimer(lk, i, p, T_WIN | T_LOSS | T_UNACK);
      m_Recv.TimerStop(lk, i, p);
      m_Send.TimerStop(lk, i, p);
    }
    // The session walk of this pass is over, so StepDrop runs in the next one.
    m_Table.Request(lk, i, D_DROP);
    s.idleTicks = 0;
    wjLogOut(3, "CWJSessSteps::DispTimer: Common try timeout, Sock=%u", i);
  }
}

void CWJSessSteps::Deliver(CWJSessEvents::EVENT_S* batch) {
  const WjSessLocked* pk = nullptr;
  // The queue is taken whole (by the pass, under its own lock) and its records
  // go back to the free list under the lock that takes the next batch, instead
  // of two lock round trips per event; a refusal is still acted on before the
  // next event is delivered.
  while (batch) {
    CWJSessEvents::EVENT_S* last = nullptr;
    for (CWJSessEvents::EVENT_S* e = batch; e; e = e->next) {
      last = e;
      // Without a node the answer is 0, which refuses new sessions and received messages. For
      // other events the answer is ignored.
      uint32_t r = m_pNode ? m_pNode->SocketProc(e->code, e->priority, e->msgCode, e->p0, e->p1, e->p2) : 0;
      if (r != 0 || (e->code != WJ_SOCK_EVENT_NEW && e->code != WJ_SOCK_EVENT_RECEIVE)) continue;
      if (!(pk = m_Lock.Lock())) continue;
      if (e->code == WJ_SOCK_EVENT_NEW) m_Pending.Refuse(*pk, WjSessPendHandle::FromRaw(e->p2));
      if (e->code == WJ_SOCK_EVENT_RECEIVE) m_Recv.Drop(*pk, e->slot, e->priority, e->msgCode, e->p0);
      m_Lock.Unlock(*pk);
    }
    if (!(pk = m_Lock.Lock())) {
      // The records cannot go back to the free list without the lock, so they are deleted.
      CWJSessEvents::Delete(batch);
      return;
    }
    m_Events.Recycle(*pk, batch, last);
    // Picks up events queued during delivery; the loop ends once none are left.
    batch = m_Events.Take(*pk);
    m_Lock.Unlock(*pk);
  }
}
