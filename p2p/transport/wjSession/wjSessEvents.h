// The session layer's up-calls waiting for the dispatch thread (events), and the
// manager's reports waiting to become events. Records are kept on free lists
// and reused, so steady traffic allocates none.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSession/wjSessLocked.h"

class CWJSessEvents {
 public:
  struct EVENT_S {
    EVENT_S* next;
    uint8_t code;
    uint8_t priority;
    uint16_t msgCode;
    uint32_t p0, p1, p2;
    uint32_t slot;
  };

  CWJSessEvents() = default;
  ~CWJSessEvents() { Clean(); }
  CWJSessEvents(const CWJSessEvents&) = delete;
  CWJSessEvents& operator=(const CWJSessEvents&) = delete;

  // Queued behind the others; dropped when no record can be had.
  void Push(const WjSessLocked& lk, uint8_t code, uint8_t priority, uint16_t msgCode, uint32_t p0, uint32_t p1,
            uint32_t p2, uint32_t slot);
  // Takes the whole queue.
  EVENT_S* Take(const WjSessLocked& lk);
  // A delivered batch (first to last) back to the free list.
  void Recycle(const WjSessLocked& lk, EVENT_S* first, EVENT_S* last);
  // A batch that cannot go back (the lock failed).
  static void Delete(EVENT_S* batch);
  // The last event queued, to tell whether a step queued any.
  const EVENT_S* Tail(const WjSessLocked&) const { return m_Events.tail; }

  // A report of the manager's, for the next pass; false when no record can be had.
  bool Report(const WjSessLocked& lk, uint32_t slot, uint32_t code);
  // The oldest report waiting, taken; false when none.
  bool TakeReport(const WjSessLocked& lk, uint32_t* slot, uint32_t* code);

  // Every record goes (the layer stops).
  void Clean();

 private:
  struct REPORT_S {
    REPORT_S* next;
    uint32_t slot;
    uint32_t code;
  };
  template <typename T>
  struct QUEUE_S {
    T* head;
    T* tail;
  };
  template <typename T>
  static void DeleteAll(T* first);

  QUEUE_S<EVENT_S> m_Events{nullptr, nullptr};
  EVENT_S* m_pFreeEvents = nullptr;
  QUEUE_S<REPORT_S> m_Reports{nullptr, nullptr};
  REPORT_S* m_pFreeReports = nullptr;
};
