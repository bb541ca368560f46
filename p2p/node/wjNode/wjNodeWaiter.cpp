// Waiters.
#include "p2p/node/wjNode/wjNodeWaiter.h"

#include <cstddef>
#include <new>

#include "p2p/node/wjNode/wjNodeIf.h"
#include "p2p/transport/wjUtil.h"

// Times waits in ticks and tells the dispatcher about those that run out. Alloc puts a unit on the
// used list, Run counts it up once per tick, and either Finish or the timeout in Run moves it to
// the free list for a later Alloc. Callers hold a handle of index and cookie, which Unit checks on
// every use. Create must come before Alloc can succeed.
CWJNodeWaiters::CWJNodeWaiters(CWJNodeDisp& disp, CWJNodeClock& clock) : m_disp(disp), m_clock(clock) {
  wjListInit(m_free);
  wjListInit(m_used);
}

bool CWJNodeWaiters::Create(uint32_t count) {
  m_count = count;
  m_made = 0;
  m_units = new (std::nothrow) WAITER_S[m_count];
  if (!m_units) m_count = 0;
  return m_units != nullptr;
}

void CWJNodeWaiters::Destroy() {
  wjListInit(m_free);
  wjListInit(m_used);
  delete[] m_units;
  m_units = nullptr;
  m_count = m_made = 0;
}

uint32_t CWJNodeWaiters::Alloc(const WjNodeLocked&, WjObjHandle object, uint32_t seconds, uint32_t param0,
                               uint32_t param1) {
  if (object.IsNone()) return 0;
  WAITER_S* w = Take();
  if (!w) return 0;
  w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
  w->object = object.Raw();
  // Ten ticks count as one second: 3 seconds give 30, so the 30th Run fires. With 0 seconds the
  // next Run fires.
  w->timeout = seconds * 10u;
  w->elapsed = 0;
  w->param0 = param0;
  w->param1 = param1;
  wjListAppend(m_used, &w->link);
  m_clock.Soon();
  // Index in the high half, cookie in the low: unit 2 with cookie 0x1234 gives 0x00021234. An
  // index must therefore fit 16 bits.
  return (static_cast<uint32_t>(w - m_units) << 16) | w->cookie;
}

CWJNodeWaiters::WAITER_S* CWJNodeWaiters::Take() {
  if (m_units && m_made < m_count) {
    WAITER_S* w = &m_units[m_made++];
    *w = WAITER_S{};
    w->cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    return w;
  }
  tagWJ_NODE_S* head = wjListTakeFirst(m_free);
  return head ? wjListOwner<WAITER_S>(head, offsetof(WAITER_S, link)) : nullptr;
}

CWJNodeWaiters::WAITER_S* CWJNodeWaiters::Unit(uint32_t waiter) {
  uint32_t index = waiter >> 16;
  if (!m_units || index >= m_made) return nullptr;
  WAITER_S* w = &m_units[index];
  return w->cookie == (waiter & 0xFFFFu) && w->link.list == &m_used ? w : nullptr;
}

void CWJNodeWaiters::FreeUnit(WAITER_S* w) {
  w->object = w->timeout = w->elapsed = w->param0 = w->param1 = 0;
  w->cookie = static_cast<uint16_t>(wjGetCookieShort(w->cookie));
  wjListAppend(m_free, &w->link);
}

uint32_t CWJNodeWaiters::Finish(const WjNodeLocked&, uint32_t waiter, uint32_t* param0, uint32_t* param1) {
  WAITER_S* w = Unit(waiter);
  if (!w) return 0;
  if (param0) *param0 = w->param0;
  if (param1) *param1 = w->param1;
  // Saved first, since FreeUnit zeroes the field.
  uint32_t object = w->object;
  FreeUnit(w);
  return object;
}

uint32_t CWJNodeWaiters::Get(const WjNodeLocked&, uint32_t waiter, uint32_t* object, uint32_t* param0,
                             uint32_t* param1) {
  WAITER_S* w = Unit(waiter);
  if (!w) return 0;
  if (object) *object = w->object;
  if (param0) *param0 = w->param0;
  if (param1) *param1 = w->param1;
  return 1;
}

void CWJNodeWaiters::Run(const WjNodeLocked& locked) {
  for (tagWJ_NODE_S* n = m_used.head; n;) {
    // Read ahead, because FreeUnit links this unit into the free list and changes where its next
    // leads.
    tagWJ_NODE_S* next = n->next;
    WAITER_S* w = wjListOwner<WAITER_S>(n, offsetof(WAITER_S, link));
    if (++w->elapsed >= w->timeout) {
      m_disp.Notify(locked, WjObjHandle::FromRaw(w->object), WJ_NOTIFY_WAITER, w->param0, w->param1);
      FreeUnit(w);
    }
    n = next;
  }
}
