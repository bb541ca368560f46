// The send side of the sessions: per session and priority the queue of
// fragments the owner's messages became, sent as window and credit allow,
// let go once acknowledged (with the owner told), repaired on a loss report
// and probed while unanswered; and the new count once the peer answered a
// query of this side's. The queues sit in the slot's channels.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessIf.h"
#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjSession/wjSessTable.h"
#include "p2p/transport/wjSession/wjSessTypes.h"

class CWJSessSend : private WjSessTypes {
 public:
  // minWin: the configured least window, read where it is used.
  CWJSessSend(CWJSessLock& lock, CWJSessTable& table, CWJSessEvents& events, CWJSocketBufPool& pool,
              IWJSocketPath* const& path, const uint16_t& minWin);
  ~CWJSessSend();
  CWJSessSend(const CWJSessSend&) = delete;
  CWJSessSend& operator=(const CWJSessSend&) = delete;

  // Room for the buffers of one message, as many as the largest of the queue
  // sizes given per priority; false when it cannot be had.
  bool Create(const WjSessLocked& lk, const uint16_t* sizes);
  void Release(const WjSessLocked& lk);
  // The queues of session i in the channels its slot was given; false when
  // any cannot be had (the caller lets the channels go, with what was made).
  bool Open(const WjSessLocked& lk, uint32_t i, const uint16_t* sizes);
  // The queues of session i go, with the fragments in them.
  void Close(const WjSessLocked& lk, uint32_t i);
  // The counts of a session whose queues were just made or that is freed.
  void Init(const WjSessLocked& lk, uint32_t i);
  // A discard event for every fragment still queued (the session goes).
  void Discard(const WjSessLocked& lk, uint32_t i);

  // The owner's message queued whole as fragments (Send); the session is in use.
  int32_t Send(const WjSessLocked& lk, uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options);
  // Free places in priority p's queue.
  int32_t Remain(const WjSessLocked& lk, uint32_t slot, uint32_t p);
  // Every priority with something queued may send again; false when none has.
  bool Resume(const WjSessLocked& lk, uint32_t i);
  // An acknowledgement or loss report that counts for the send side.
  bool Ack(const WjSessLocked& lk, uint32_t i, const WJ_SK_ACK_S& a);
  // The peer counts from 0 again: what it acknowledged goes, the rest anew.
  void NewCount(const WjSessLocked& lk, uint32_t i);

  // Every fragment transmitted was acknowledged; any was, in this count; a
  // fragment of some priority waits to be sent for the first time.
  static bool AllAcked(const SOCK_S& s);
  static bool SendCounted(const SOCK_S& s);
  static bool Unsent(const SOCK_S& s);

  // Steps (dispatch thread); true when done.
  bool StepAck(const WjSessLocked& lk, uint32_t i);
  bool StepLoss(const WjSessLocked& lk, uint32_t i);
  bool StepSend(const WjSessLocked& lk, uint32_t i);
  // One tick of priority p's probe and loss timers; true while either runs.
  bool TimerTick(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t timeout);
  void TimerStop(const WjSessLocked& lk, uint32_t i, uint32_t p);

 private:
  void ChInit(SEND_CH_S& c);
  void Transmit(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t pos, bool ackRequest);
  void RearmSend(const WjSessLocked& lk, uint32_t i);
  void AckHere(const WjSessLocked& lk, uint32_t i);

  CWJSessLock& m_Lock;
  CWJSessTable& m_Table;
  CWJSessEvents& m_Events;
  CWJSocketBufPool& m_Pool;
  IWJSocketPath* const& m_pPath;
  const uint16_t& m_uMinWin;
  // Buffers of one message, taken before any is queued so that a failure
  // part-way queues nothing.
  BUF_S** m_pWork = nullptr;
  uint32_t m_uWork = 0;
};
