// The message queue of a monitor instance: what the node, the clock and the
// host post for the message thread, bounded for what peers can make arrive, a
// restart kept aside when it finds no room, and the counts that tell a test
// when everything posted has been handled.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "p2p/node/wjMonitorCodes.h"
#include "p2p/transport/wjString.h"

class CWJMonitorMsgs : public CWJMonitorCodes {
 public:
  struct MSG_S {
    uint32_t code, p1, p2, p3;
    WJ_STRING t1, t2, t3;
  };

  CWJMonitorMsgs();
  ~CWJMonitorMsgs();
  CWJMonitorMsgs(const CWJMonitorMsgs&) = delete;
  CWJMonitorMsgs& operator=(const CWJMonitorMsgs&) = delete;

  uint32_t Post(uint32_t code, uint32_t p1, uint32_t p2, uint32_t p3, const char* t1, const char* t2, const char* t3);
  // Never blocks: a restart that cannot be queued is kept aside for the message thread.
  uint32_t Restart(uint32_t uDelay);
  // The restart kept aside as delay + 1 (0: none), taken away.
  uint32_t TakeAside() { return m_uRestartAside.exchange(0); }
  MSG_S* Take();
  // Back to the free list once handled.
  void Free(MSG_S* m);
  void Drop();
  void Wake();
  // Sleeps until a message, a wake, a restart aside, or `running` cleared.
  void Wait(const std::atomic<uint32_t>& running);
  // Every record freed and nothing kept aside.
  void Clear();
  uint32_t Queued();

  // The message thread has left.
  void SetGone(uint32_t gone) { m_bThreadGone = gone; }
  // Returns once every message posted so far has been handled (false when the
  // thread has gone or 20 s passed).
  bool WaitHandled();

 private:
  pthread_mutex_t m_msgLock;
  pthread_cond_t m_msgCond;
  bool m_msgSignalled = false;
  std::deque<MSG_S*> m_msgPending;
  std::vector<MSG_S*> m_msgFree;
  // What the node and remote peers post waits in a bounded queue; the first
  // message dropped in a stretch is logged, and the count when room returns.
  uint32_t m_uMsgDropped = 0;
  // A restart that could not be queued waits here (delay + 1, 0 none).
  std::atomic<uint32_t> m_uRestartAside{0};
  std::atomic<uint64_t> m_uPosted{0}, m_uHandled{0};
  std::atomic<uint32_t> m_bThreadGone{0};
};
