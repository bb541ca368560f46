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
    if (TakeBit(DISP_EXTDRV)) m_ext.MoveEvents();
    if (TakeBit(DISP_HANDLE)) m_handles.RunQueue(m_proc, m_lock);
  }
  if (why) wjLogOut(0, "%s", why);
  wjContextNotify(m_context, 1, 0);
  return 0;
}

// One pass of the node thread's work under the lock.
void CWJNode::DispPass(const WjNodeLocked& locked) {
  if (TakeBit(DISP_RESULT)) m_handles.RunResults(locked);
  if (TakeBit(DISP_EXTEVENT)) m_ext.RunEvents(locked);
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

void CWJNode::SocketThreadStatus(uint32_t started) { wjContextNotify(m_context, started ? 0 : 1, 1); }

uint32_t CWJNode::AttachExtend(IWJBase* driver, uint32_t index, uint32_t size) {
  return m_ext.Attach(driver, index, size);
}

uint32_t CWJNode::AttachExtDepend(uint32_t index, uint32_t other) { return m_ext.Depend(index, other); }
