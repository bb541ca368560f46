// The handshake of the sessions and the stamps that tell whose a packet is:
// the own query and the peer's, the replies and the new counts they begin, the
// own restarts and the challenges of a query under an unknown stamp, the end
// of a session whose peer stays silent, and which fragments and
// acknowledgements count. A stamp is all it goes by: it never takes a packet
// for the peer's by what it carries, nor counts on the peer's timing.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjSession/wjSessPending.h"
#include "p2p/transport/wjSession/wjSessRecv.h"
#include "p2p/transport/wjSession/wjSessSend.h"
#include "p2p/transport/wjSession/wjSessTable.h"
#include "p2p/transport/wjSession/wjSessTypes.h"
#include "p2p/transport/wjString.h"

class CWJSessShake : private WjSessTypes {
 public:
  CWJSessShake(CWJSessLock& lock, CWJSessTable& table, CWJSessEvents& events, CWJSessPending& pending,
               CWJSessSend& send, CWJSessRecv& recv, IWJSocketPath* const& path);
  CWJSessShake(const CWJSessShake&) = delete;
  CWJSessShake& operator=(const CWJSessShake&) = delete;

  // The name this side gives in its handshakes; a new one restarts every
  // session in use under a stamp of its own. False when it is the same.
  bool SetName(const WjSessLocked& lk, const char* name);
  void ClearName(const WjSessLocked& lk);

  // The stamps of a slot: the first one (Add, free).
  void StampsInit(SOCK_S& s);
  // An own restart of the handshake; newStamp: under a stamp of its own.
  void Restart(const WjSessLocked& lk, uint32_t i, bool newStamp);

  // Packets in (socket thread): true when the packet counted.
  bool Init(const WjSessLocked& lk, const WJ_ADDR_S& src, const uint8_t* pkt, uint32_t len, WjSessPathHandle handle);
  bool Data(const WjSessLocked& lk, const WJ_ADDR_S& src, const uint8_t* pkt, uint32_t len, WjSessPathHandle handle);
  bool Ack(const WjSessLocked& lk, const uint8_t* pkt, uint32_t len, WjSessPathHandle handle);

  // Steps (dispatch thread).
  void StepInitStart(const WjSessLocked& lk, uint32_t i);
  void StepInitReply(const WjSessLocked& lk, uint32_t i);
  void StepEstablished(const WjSessLocked& lk, uint32_t i);
  void StepDrop(const WjSessLocked& lk, uint32_t i);
  // One tick of the handshake's timer; true while the own query is out, when
  // the channels' timers have nothing to count.
  bool TimerTick(const WjSessLocked& lk, uint32_t i, uint32_t timeout);

 private:
  void NewStamp(SOCK_S& s);
  // The order of making of one of the session's stamps; 0 for none of them.
  static uint32_t StampGen(const SOCK_S& s, uint32_t stamp);
  // The order of making of the stamp a fragment or acknowledgement names when
  // it counts (made at or after fromGen); 0 when it does not.
  uint32_t Counts(const WjSessLocked& lk, uint32_t i, uint32_t stamp, uint32_t fromGen);
  // A query under a stamp this side does not know: perhaps a stranger,
  // perhaps the peer anew. Answered, now and then, by an own restart.
  void Challenge(const WjSessLocked& lk, uint32_t i);
  bool RestartDue(const SOCK_S& s) const;
  int32_t SendInit(const WjSessLocked& lk, uint32_t i, uint8_t type);
  // What a packet from an unknown peer leaves in the pending table.
  void Pend(const WjSessLocked& lk, const WJ_ADDR_S& addr, uint16_t kind, uint32_t stamp);

  CWJSessLock& m_Lock;
  CWJSessTable& m_Table;
  CWJSessEvents& m_Events;
  CWJSessPending& m_Pending;
  CWJSessSend& m_Send;
  CWJSessRecv& m_Recv;
  IWJSocketPath* const& m_pPath;
  WJ_STRING m_Name;
};
