// The node's waiters: an object's wait of some seconds, told to its class as a
// notify event when it runs out unless finished before.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeClock.h"
#include "p2p/node/wjNode/wjNodeDisp.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLocked.h"
#include "p2p/transport/wjHandle.h"

class CWJNodeWaiters {
 public:
  CWJNodeWaiters(CWJNodeDisp& disp, CWJNodeClock& clock);
  ~CWJNodeWaiters() { Destroy(); }
  CWJNodeWaiters(const CWJNodeWaiters&) = delete;
  CWJNodeWaiters& operator=(const CWJNodeWaiters&) = delete;

  // Takes the table for `count` waiters; false when memory runs out.
  bool Create(uint32_t count);
  void Destroy();

  // A waiter's handle, 0 when none could be had.
  uint32_t Alloc(const WjNodeLocked& locked, WjObjHandle object, uint32_t seconds, uint32_t param0, uint32_t param1);
  // Ends a live waiter: its object (raw), with its parameters; 0 for none.
  uint32_t Finish(const WjNodeLocked& locked, uint32_t waiter, uint32_t* param0, uint32_t* param1);
  // Reads a live waiter without finishing it: 1 with its object and parameters, else 0.
  uint32_t Get(const WjNodeLocked& locked, uint32_t waiter, uint32_t* object, uint32_t* param0, uint32_t* param1);
  // One tick: waiters that ran out are told and freed.
  void Run(const WjNodeLocked& locked);
  bool Counting(const WjNodeLocked& locked) const { return !wjListEmpty(m_used); }

 private:
  struct WAITER_S {
    tagWJ_NODE_S link;
    uint16_t cookie;
    uint32_t object;
    uint32_t timeout;
    uint32_t elapsed;
    uint32_t param0;
    uint32_t param1;
  };
  WAITER_S* Unit(uint32_t waiter);
  WAITER_S* Take();
  void FreeUnit(WAITER_S* w);

  CWJNodeDisp& m_disp;
  CWJNodeClock& m_clock;
  // Taken whole at start, each unit made when first handed out (those up to m_made).
  WAITER_S* m_units = nullptr;
  uint32_t m_count = 0;
  uint32_t m_made = 0;
  tagWJ_NODE_LIST_S m_free, m_used;
};
