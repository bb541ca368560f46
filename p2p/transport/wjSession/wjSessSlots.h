// The life of the session slots: readied when the table is made, taken for a
// peer's address (or the session the path already holds for it) with their
// channels, queues and rings, and freed with what they held.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSession/wjSessPending.h"
#include "p2p/transport/wjSession/wjSessRecv.h"
#include "p2p/transport/wjSession/wjSessSend.h"
#include "p2p/transport/wjSession/wjSessShake.h"
#include "p2p/transport/wjSession/wjSessTable.h"
#include "p2p/transport/wjSession/wjSessTypes.h"

class CWJSessSlots : private WjSessTypes {
 public:
  // sendSizes, recvSizes: the configured queue and ring sizes per priority.
  CWJSessSlots(CWJSessTable& table, CWJSessPending& pending, CWJSessSend& send, CWJSessRecv& recv, CWJSessShake& shake,
               IWJSocketPath* const& path, const uint16_t* sendSizes, const uint16_t* recvSizes);
  CWJSessSlots(const CWJSessSlots&) = delete;
  CWJSessSlots& operator=(const CWJSessSlots&) = delete;

  // Every slot of a table just made readied and on the free list.
  void Ready(const WjSessLocked& lk);
  // The session for addr (Add): the one in use for it, or a free slot taken
  // with its channels; pe, when given, is the pending entry it answers and is
  // done with. The slot, or WJ_SK_ERR_FAILED.
  int32_t Add(const WjSessLocked& lk, const WJ_ADDR_S& addr, CWJSessPending::PEND_S* pe, uint32_t peerParam);
  // events: the owner is told of every fragment left unsent.
  void Free(const WjSessLocked& lk, uint32_t i, bool events);
  void FreeAll(const WjSessLocked& lk);
  // Every slot in use lets its channels go (the layer stops).
  void ReleaseAll(const WjSessLocked& lk);

 private:
  void ChannelsInit(const WjSessLocked& lk, uint32_t i);
  // The channels, queues and rings of a slot being taken; false (nothing
  // kept) when any cannot be had.
  bool QueuesCreate(const WjSessLocked& lk, uint32_t i);
  void QueuesRelease(const WjSessLocked& lk, uint32_t i);

  CWJSessTable& m_Table;
  CWJSessPending& m_Pending;
  CWJSessSend& m_Send;
  CWJSessRecv& m_Recv;
  CWJSessShake& m_Shake;
  IWJSocketPath* const& m_pPath;
  const uint16_t* m_pSendSizes;
  const uint16_t* m_pRecvSizes;
};
