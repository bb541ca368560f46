// Sessions a peer asked for that this side has not added yet, by the peer's
// address: a bounded table whose handles (index and cookie) the node is told in
// a new-session event, and gives back to take the session (Add) or refuse it.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessIf.h"
#include "p2p/transport/wjSession/wjSessLocked.h"

// An entry of the pending table as the node is told of it: index and cookie.
using WjSessPendHandle = WjHandle<struct WjSessPendHandleTag>;

class CWJSessPending {
 public:
  struct PEND_S {
    WJ_ADDR_S addr;
    uint16_t inUse;
    uint16_t cookie;
    uint16_t announced;
    uint16_t kind;  // 1: the peer's query waits for an answer
    uint32_t stamp;
    uint32_t order;  // when it was last recorded: the oldest goes first when all are taken
  };

  CWJSessPending() = default;
  ~CWJSessPending() { Release(); }
  CWJSessPending(const CWJSessPending&) = delete;
  CWJSessPending& operator=(const CWJSessPending&) = delete;

  // A table of count entries, each with a cookie of its own; false when it cannot be had.
  bool Create(const WjSessLocked& lk, uint32_t count);
  void Release();

  // What a packet from an unknown peer leaves; false when the table has no room.
  bool Record(const WjSessLocked& lk, const WJ_ADDR_S& addr, uint16_t kind, uint32_t stamp);
  // The entry of a handle the node was given; null when it is not (or no longer) one.
  PEND_S* Find(const WjSessLocked& lk, WjSessPendHandle handle);
  // The entry is done with (taken or refused): its handle is no longer one.
  void Free(const WjSessLocked& lk, PEND_S* e);
  // The node refused the session of that handle.
  void Refuse(const WjSessLocked& lk, WjSessPendHandle handle);
  // A new-session event for every entry not yet told.
  void Announce(const WjSessLocked& lk, CWJSessEvents& events);

 private:
  static WjSessPendHandle Handle(uint32_t k, uint16_t cookie) { return WjSessPendHandle::FromRaw((k << 16) | cookie); }
  // The entry a handle names by its index (null when beyond the table), whatever its cookie.
  PEND_S* At(WjSessPendHandle handle, uint16_t* cookie);

  PEND_S* m_pPend = nullptr;
  uint32_t m_uPendCount = 0;
  uint32_t m_uPendOrder = 0;
};
