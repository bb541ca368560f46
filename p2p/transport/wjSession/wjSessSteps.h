// The dispatch thread's work: one pass over the sessions with steps requested
// (in the order the steps depend on), the timer step of every session on the
// timer list, the manager's reports and the pending sessions turned into
// events, and the events delivered to the node outside the lock.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessIf.h"
#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjSession/wjSessPending.h"
#include "p2p/transport/wjSession/wjSessRecv.h"
#include "p2p/transport/wjSession/wjSessSend.h"
#include "p2p/transport/wjSession/wjSessShake.h"
#include "p2p/transport/wjSession/wjSessSlots.h"
#include "p2p/transport/wjSession/wjSessTable.h"
#include "p2p/transport/wjSession/wjSessTypes.h"

class CWJSessSteps : private WjSessTypes {
 public:
  CWJSessSteps(CWJSessLock& lock, CWJSessTable& table, CWJSessEvents& events, CWJSessPending& pending,
               CWJSessSlots& slots, CWJSessSend& send, CWJSessRecv& recv, CWJSessShake& shake,
               IWJSocketPath* const& path, IWJSocketNode* const& node);
  CWJSessSteps(const CWJSessSteps&) = delete;
  CWJSessSteps& operator=(const CWJSessSteps&) = delete;

  // One pass (it takes the lock itself); timeout: the ticks a session waits
  // for its peer. The global flags left for the next pass.
  uint32_t Pass(uint32_t timeout);
  // A report of the manager's for the next pass; false when none can be queued.
  bool Report(const WjSessLocked& lk, uint32_t slot, uint32_t code);

 private:
  void StepReports(const WjSessLocked& lk);
  void StepTimer(const WjSessLocked& lk, uint32_t i, uint32_t timeout);
  // Without the lock: a refusal is acted on before the next event goes out.
  void Deliver(CWJSessEvents::EVENT_S* batch);

  CWJSessLock& m_Lock;
  CWJSessTable& m_Table;
  CWJSessEvents& m_Events;
  CWJSessPending& m_Pending;
  CWJSessSlots& m_Slots;
  CWJSessSend& m_Send;
  CWJSessRecv& m_Recv;
  CWJSessShake& m_Shake;
  IWJSocketPath* const& m_pPath;
  IWJSocketNode* const& m_pNode;
};
