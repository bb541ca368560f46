// The node thread's loop and the session layer's timer.
#include "p2p/node/wjNode/wjNode.h"

#include "p2p/transport/wjLog.h"

uint32_t CWJNodeThread::Proc() { return m_pNode->ThreadProc(); }

uint32_t CWJNode::ThreadProc() {
  // Named so that a process can tell its node threads from its others.
  pthread_setname_np(pthread_self(), "wjNode");
  wjContextNotify(m_context, 0, 0);
  const char* why = nullptr;
  for (;;) {
    if (!Running()) break;
    if (!m_disp.Wait()) {
      why = "DispProc: m_EventDisp.Wait fail";
      break;
    }
    if (!Running()) {
      why = "DispProc: Disable, exist";
      break;
    }
    {
      CWJNodeLock::Guard g(m_lock);
      if (!g) {
        why = "DispProc: m_SectDisp.Wait fail";
        break;
      }
      DispPass(g.Token());
    }
    if (TakeBit(DISP_EXTDRV)) DispExtDrv();
    if (TakeBit(DISP_HANDLE)) m_handles.RunQueue(m_proc, m_lock);
  }
  if (why) wjLogOut(0, "%s", why);
  wjContextNotify(m_context, 1, 0);
  return 0;
}

// One pass of the node thread's work under the lock.
void CWJNode::DispPass(const WjNodeLocked& locked) {
  if (TakeBit(DISP_RESULT)) m_handles.RunResults(locked);
  if (TakeBit(DISP_EXTEVENT)) DispExtEvent();
  if (TakeBit(DISP_OBJECT) && m_disp.RunObjects(locked)) SetBits(DISP_OBJECT);
  if (TakeBit(DISP_TICK)) {
    m_classes.RunTimers(locked);
    m_mcast.RunTimeouts(locked);
    m_waiters.Run(locked);
    TickPlan(locked);
    m_clock.CountRun();
  }
  if (TakeBit(DISP_NOTIFY)) m_disp.RunNotify(locked);
  if (m_disp.Pending()) Wake();
}

void CWJNode::SocketTimer(uint32_t stamp) {
  if (!Running()) return;
  if (m_clock.Timer(stamp)) {
    SetBits(DISP_TICK);
    Wake();
  }
}
