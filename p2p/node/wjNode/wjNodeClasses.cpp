// Class slots and class timers.
#include "p2p/node/wjNode/wjNodeClasses.h"

#include <cstddef>
#include <cstdlib>

// Keeps up to 16 attached classes in fixed slots and calls OnTimer for those that set a period,
// counted in the clock's 100 ms ticks. Attach fills a slot, InitializeAll marks the classes that
// accept, and CleanAll cleans just the marked ones. SetTimer lists a slot, RunTimers fires what is
// due, and Earliest gives the tick to plan for.
CWJNodeClasses::CWJNodeClasses(CWJNodeClock& clock) : m_clock(clock), m_slots() { wjListInit(m_timers); }

uint32_t CWJNodeClasses::Attach(IWJBase* cls, uint32_t classId, uint32_t size) {
  if (!cls || size == 0 || size > 65534 || classId >= SLOTS || m_slots[classId].cls) return 0;
  m_slots[classId].cls = static_cast<IWJClass*>(cls);
  m_slots[classId].size = static_cast<uint16_t>(size);
  m_slots[classId].initialised = 0;
  return 1;
}

bool CWJNodeClasses::InitializeAll(void* context, IWJClassProc* proc, uint32_t flag) {
  for (CLASS_S& c : m_slots) {
    if (!c.cls) continue;
    if (!c.cls->OnInitialize(context, proc, c.size, flag)) return false;
    c.initialised = 1;
  }
  return true;
}

void CWJNodeClasses::CleanAll() {
  for (CLASS_S& c : m_slots) {
    if (c.cls && c.initialised) {
      c.cls->OnClean();
      c.initialised = 0;
    }
  }
}

uint32_t CWJNodeClasses::SetTimer(const WjNodeLocked&, uint32_t classId, uint32_t seconds) {
  if (!Of(classId)) return 0;
  CLASS_S& c = m_slots[classId];
  c.period = seconds * 10u;
  // The first wait is spread over the last second of the period.
  c.due = m_clock.Ticks() + c.period - static_cast<uint32_t>(std::rand()) % 10u;
  if (seconds && c.link.list != &m_timers) wjListAppend(m_timers, &c.link);
  else if (!seconds && c.link.list == &m_timers) wjListRemove(&c.link);
  if (seconds) m_clock.Soon();
  return 1;
}

void CWJNodeClasses::RunTimers(const WjNodeLocked&) {
  tagWJ_NODE_LIST_S pass;
  wjListInit(pass);
  wjListSplice(pass, m_timers);
  uint32_t seconds = m_clock.Seconds();
  uint32_t now = m_clock.Ticks();
  while (tagWJ_NODE_S* n = wjListTakeFirst(pass)) {
    CLASS_S* c = wjListOwner<CLASS_S>(n, offsetof(CLASS_S, link));
    if (!c->period) continue;
    // The signed difference survives a wrap of the counter: now 2 and due 0xFFFFFFFE give 4, so
    // the timer fires.
    if (static_cast<int32_t>(now - c->due) >= 0) {
      // Set before OnTimer, so that a SetTimer call inside it overrides this due tick.
      c->due = now + c->period;
      c->cls->OnTimer(seconds);
    }
    // OnTimer may have listed the slot again through SetTimer, or cleared its period.
    if (c->period && !c->link.list) wjListAppend(m_timers, &c->link);
  }
}

uint32_t CWJNodeClasses::Earliest(const WjNodeLocked&, uint32_t due) const {
  for (tagWJ_NODE_S* n = m_timers.head; n; n = n->next) {
    const CLASS_S* c = wjListOwner<CLASS_S>(n, offsetof(CLASS_S, link));
    if (c->period && static_cast<int32_t>(c->due - due) < 0) due = c->due;
  }
  return due;
}
