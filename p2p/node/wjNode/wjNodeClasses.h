// The node's 16 class slots and their timers.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"
#include "p2p/node/wjNode/wjNodeClock.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLocked.h"

class CWJNodeClasses {
 public:
  enum : uint32_t { SLOTS = 16 };
  explicit CWJNodeClasses(CWJNodeClock& clock);
  CWJNodeClasses(const CWJNodeClasses&) = delete;
  CWJNodeClasses& operator=(const CWJNodeClasses&) = delete;

  uint32_t Attach(IWJBase* cls, uint32_t classId, uint32_t size);
  // The class in a slot, null when none is attached there.
  IWJClass* Of(uint32_t classId) const { return classId < SLOTS ? m_slots[classId].cls : nullptr; }
  // Initialises every attached class; false at the first that refuses.
  bool InitializeAll(void* context, IWJClassProc* proc, uint32_t flag);
  void CleanAll();

  uint32_t SetTimer(const WjNodeLocked& locked, uint32_t classId, uint32_t seconds);
  // Fires the timers that are due. A timer that a class sets or clears from
  // inside OnTimer takes effect from the next tick.
  void RunTimers(const WjNodeLocked& locked);
  // The earliest tick at which a timer fires, or `due` when none is earlier.
  uint32_t Earliest(const WjNodeLocked& locked, uint32_t due) const;

 private:
  struct CLASS_S {
    tagWJ_NODE_S link;  // timer list
    IWJClass* cls;
    uint32_t period;
    uint32_t due;  // the tick at which it fires next
    uint16_t size;
    uint16_t initialised;
  };

  CWJNodeClock& m_clock;
  CLASS_S m_slots[SLOTS];
  tagWJ_NODE_LIST_S m_timers;
};
