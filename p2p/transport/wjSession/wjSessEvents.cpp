/*
 * Keeps two first-in, first-out linked queues, each with its own free list. A record comes from
 * the free list or the heap, joins at the tail and leaves at the head: events as one whole chain
 * through Take, reports singly with their values copied out. The token parameters make callers
 * hold the session lock; Delete and Clean ask for none.
 */
#include "p2p/transport/wjSession/wjSessEvents.h"

#include <new>

void CWJSessEvents::Push(const WjSessLocked&, uint8_t code, uint8_t priority, uint16_t msgCode, uint32_t p0,
                         uint32_t p1, uint32_t p2, uint32_t slot) {
  EVENT_S* e = m_pFreeEvents;
  if (e)
    m_pFreeEvents = e->next;
  else
    e = new (std::nothrow) EVENT_S;
  if (!e) return;
  *e = EVENT_S{nullptr, code, priority, msgCode, p0, p1, p2, slot};
  if (m_Events.tail)
    m_Events.tail->next = e;
  else
    m_Events.head = e;
  m_Events.tail = e;
}

CWJSessEvents::EVENT_S* CWJSessEvents::Take(const WjSessLocked&) {
  EVENT_S* batch = m_Events.head;
  // Clearing both ends detaches the chain: the caller now owns it, and the next Push starts a new
  // queue.
  m_Events.head = m_Events.tail = nullptr;
  return batch;
}

// Splices the chain in without walking it, so last must be reachable from first and neither may be
// null.
void CWJSessEvents::Recycle(const WjSessLocked&, EVENT_S* first, EVENT_S* last) {
  last->next = m_pFreeEvents;
  m_pFreeEvents = first;
}

template <typename T>
void CWJSessEvents::DeleteAll(T* first) {
  while (T* e = first) {
    first = e->next;
    delete e;
  }
}

void CWJSessEvents::Delete(EVENT_S* batch) { DeleteAll(batch); }

bool CWJSessEvents::Report(const WjSessLocked&, uint32_t slot, uint32_t code) {
  REPORT_S* r = m_pFreeReports;
  if (r)
    m_pFreeReports = r->next;
  else
    r = new (std::nothrow) REPORT_S;
  if (!r) return false;
  *r = REPORT_S{nullptr, slot, code};
  if (m_Reports.tail)
    m_Reports.tail->next = r;
  else
    m_Reports.head = r;
  m_Reports.tail = r;
  return true;
}

bool CWJSessEvents::TakeReport(const WjSessLocked&, uint32_t* slot, uint32_t* code) {
  REPORT_S* r = m_Reports.head;
  if (!r) return false;
  m_Reports.head = r->next;
  // Without this, the next Report would link its record behind one already on the free list.
  if (!m_Reports.head) m_Reports.tail = nullptr;
  *slot = r->slot;
  *code = r->code;
  r->next = m_pFreeReports;
  m_pFreeReports = r;
  return true;
}

// The pointers are reset so that a second call, such as the destructor's, finds nothing to delete.
// A batch already taken is not reached from here.
void CWJSessEvents::Clean() {
  DeleteAll(m_Events.head);
  DeleteAll(m_pFreeEvents);
  m_Events = QUEUE_S<EVENT_S>{nullptr, nullptr};
  m_pFreeEvents = nullptr;
  DeleteAll(m_Reports.head);
  DeleteAll(m_pFreeReports);
  m_Reports = QUEUE_S<REPORT_S>{nullptr, nullptr};
  m_pFreeReports = nullptr;
}
