// The receive side of the sessions: per session and priority the ring of
// fragments in the peer's order, with the in-order run at its head; fragments
// placed and acknowledged as they come, whole messages announced, taken by the
// owner or refused, the window updates the reader's takes allow, and the
// peer's new counts. A session's rings are made when its slot is taken.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessIf.h"
#include "p2p/transport/wjSession/wjSessLocked.h"
#include "p2p/transport/wjSession/wjSessTable.h"
#include "p2p/transport/wjSession/wjSessTypes.h"

class CWJSessRecv : private WjSessTypes {
 public:
  CWJSessRecv(CWJSessTable& table, CWJSessEvents& events, CWJSocketBufPool& pool, IWJSocketPath* const& path);
  CWJSessRecv(const CWJSessRecv&) = delete;
  CWJSessRecv& operator=(const CWJSessRecv&) = delete;

  // The rings of session i, of the sizes given per priority, in the channels
  // its slot was given; false when any cannot be had (the caller lets the
  // channels go, with the rings made so far).
  bool Open(const WjSessLocked& lk, uint32_t i, const uint16_t* sizes);
  // The rings of session i go, with the fragments in them.
  void Close(const WjSessLocked& lk, uint32_t i);
  // The counts of a session whose rings were just made or that starts anew.
  void Init(const WjSessLocked& lk, uint32_t i);

  // A fragment that counts, placed (and acknowledged as the peer asks).
  bool Data(const WjSessLocked& lk, uint32_t i, const WJ_SK_DATA_S& h, const uint8_t* pkt, uint32_t len);
  // The peer counts its fragments to this side from 0 again.
  void Restart(const WjSessLocked& lk, uint32_t i);
  // The owner's take of the next message (Receive).
  int32_t Receive(const WjSessLocked& lk, uint32_t slot, tagWJ_SK_BUF_S& buf);
  // Size of the next complete message of p (the first fragment's size for a
  // stream run); 0 when none is complete.
  uint32_t Check(const WjSessLocked& lk, uint32_t i, uint32_t p);
  // The owner refused the message its receive event announced.
  void Drop(const WjSessLocked& lk, uint32_t i, uint32_t p, uint16_t code, uint32_t objectId);

  // Steps (dispatch thread): the receive event of the next whole message, and
  // what a take leaves to do; Step is true when done.
  bool Step(const WjSessLocked& lk, uint32_t i);
  void StepRead(const WjSessLocked& lk, uint32_t i);
  // One tick of priority p's window timer; true while a window update is owed.
  bool TimerTick(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t timeout);
  void TimerStop(const WjSessLocked& lk, uint32_t i, uint32_t p) { Ch(i, p).updTicks = 0; }

 private:
  RECV_CH_S& Ch(uint32_t i, uint32_t p) { return m_Table.At(i).ch->recv[p]; }
  void Reset(const WjSessLocked& lk, uint32_t i, uint32_t p);
  void SendAck(const WjSessLocked& lk, uint32_t i, uint32_t p, uint8_t kind, uint16_t free);
  // True when a message ends within the first n fragments of the in-order run.
  bool Whole(const RECV_CH_S& r, uint32_t n) const;
  bool MessageSpan(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t room, uint32_t* frags, uint32_t* bytes,
                   bool* bad);
  bool Span(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t room, uint32_t* frags, uint32_t* bytes);
  bool MessageWaiting(const WjSessLocked& lk, uint32_t i, uint32_t p);
  void SetRead(const WjSessLocked& lk, uint32_t i, uint32_t p);

  CWJSessTable& m_Table;
  CWJSessEvents& m_Events;
  CWJSocketBufPool& m_Pool;
  IWJSocketPath* const& m_pPath;
};
