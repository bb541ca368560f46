// The session layer's table of slots: one record per session, with the lists
// that run through it (free and used slots, sessions with steps requested,
// sessions with timers running), the global step flags that tell the dispatch
// thread what to look at, and the tick count every wait is measured in.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjSession/wjSessTypes.h"

class CWJSessTable : private WjSessTypes {
 public:
  using WjSessTypes::SOCK_S;

  explicit CWJSessTable(CWJSessLock& lock);
  ~CWJSessTable();
  CWJSessTable(const CWJSessTable&) = delete;
  CWJSessTable& operator=(const CWJSessTable&) = delete;

  // count slots on no list (the caller readies each and puts it on the free list);
  // false when they cannot be had.
  bool Create(const WjSessLocked& lk, uint32_t count);
  // The slots go; every list is empty and no flag is left.
  void Release(const WjSessLocked& lk);
  bool Made() const { return m_pSock != nullptr; }
  uint32_t Count() const { return m_uCount; }
  SOCK_S& At(uint32_t i) { return m_pSock[i]; }
  // The slot of a session handle (index and cookie), in use or not; null when none.
  SOCK_S* Known(const WjSessLocked& lk, WjSessPathHandle handle, uint32_t* index);

  // Free and used slots.
  int32_t FreeHead(const WjSessLocked&) const { return m_FreeSlots.head; }
  void TakeFree(const WjSessLocked& lk, uint32_t i);
  void PutFree(const WjSessLocked& lk, uint32_t i);
  void PutUsed(const WjSessLocked& lk, uint32_t i);
  void UsedToFree(const WjSessLocked& lk, uint32_t i);
  int32_t UsedHead(const WjSessLocked&) const { return m_UsedSlots.head; }

  // A step for the dispatch thread: the session's flag, its place on the list,
  // the global flag, and a wake once the lock goes.
  void Request(const WjSessLocked& lk, uint32_t i, uint32_t flag);
  int32_t DispHead(const WjSessLocked&) const { return m_DispList.head; }
  void DispRemove(const WjSessLocked& lk, uint32_t i);

  // Timers: per channel, and the handshake's; a session is on the timer list
  // while any runs.
  void SetChTimer(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t bit);
  void ClearChTimer(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t bit);
  void ArmInitTimer(const WjSessLocked& lk, uint32_t i);
  void ClearInitTimer(const WjSessLocked& lk, uint32_t i);
  int32_t TimerHead(const WjSessLocked&) const { return m_TimerList.head; }
  void TimerRemove(const WjSessLocked& lk, uint32_t i);
  // Whether any session is on the timer list, for the timer thread, which does
  // not take the session lock: with none, a tick has nothing to count.
  bool AnyTimer() const { return m_bTimers.load(); }

  // The global flags (the same bits as a session's mark a pass over the list).
  uint32_t Flags() const { return m_uFlags.load(); }
  void SetFlags(uint32_t f) { m_uFlags.fetch_or(f); }
  void ClearFlags(uint32_t f) { m_uFlags.fetch_and(~f); }

  // Timer ticks since start, every one counted (the dispatch thread sleeps
  // through those no session needs; what waits for a time counts in them all).
  uint32_t Now() const { return m_uTickNo.load(); }
  void Tick() { m_uTickNo.fetch_add(1); }

 private:
  void ListAppend(LIST_S& l, LINK_S SOCK_S::*link, uint32_t i);
  void ListRemove(LIST_S& l, LINK_S SOCK_S::*link, uint32_t i);

  CWJSessLock& m_Lock;
  SOCK_S* m_pSock = nullptr;
  uint32_t m_uCount = 0;
  LIST_S m_FreeSlots{-1, -1};
  LIST_S m_UsedSlots{-1, -1};
  LIST_S m_DispList{-1, -1};
  LIST_S m_TimerList{-1, -1};
  std::atomic<bool> m_bTimers{false};
  std::atomic<uint32_t> m_uFlags{0};
  std::atomic<uint32_t> m_uTickNo{0};
};
