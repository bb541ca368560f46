/*
 * Keeps the session slots in one array and threads the lists through it by index, with -1 as the
 * end. Each slot has three links: one shared by the free and used lists, one for dispatch and one
 * for timers. The lists change under the session lock, while the flags, the tick count and the
 * timer mark are atomic and can be read without it.
 */
#include "p2p/transport/wjSession/wjSessTable.h"

#include <new>

CWJSessTable::CWJSessTable(CWJSessLock& lock) : m_Lock(lock) {}

CWJSessTable::~CWJSessTable() { delete[] m_pSock; }

// An earlier table must be released first, as its pointer is overwritten. The links are not set
// here, so each slot must be readied before a list call reads them.
bool CWJSessTable::Create(const WjSessLocked&, uint32_t count) {
  m_uCount = count;
  m_pSock = new (std::nothrow) SOCK_S[m_uCount];
  if (!m_pSock) {
    m_uCount = 0;
    return false;
  }
  m_FreeSlots = m_UsedSlots = m_DispList = m_TimerList = LIST_S{-1, -1};
  m_bTimers.store(false);
  return true;
}

// Channels are not deleted with the slots, so they must have been let go before.
void CWJSessTable::Release(const WjSessLocked&) {
  delete[] m_pSock;
  m_pSock = nullptr;
  m_uCount = 0;
  m_uFlags = 0;
  m_FreeSlots = m_UsedSlots = m_DispList = m_TimerList = LIST_S{-1, -1};
  m_bTimers.store(false);
}

void CWJSessTable::TakeFree(const WjSessLocked&, uint32_t i) { ListRemove(m_FreeSlots, &SOCK_S::lSlot, i); }

void CWJSessTable::PutFree(const WjSessLocked&, uint32_t i) { ListAppend(m_FreeSlots, &SOCK_S::lSlot, i); }

void CWJSessTable::PutUsed(const WjSessLocked&, uint32_t i) { ListAppend(m_UsedSlots, &SOCK_S::lSlot, i); }

void CWJSessTable::UsedToFree(const WjSessLocked&, uint32_t i) {
  // Both lists use lSlot: without the removal first, the append would see the link as on and do
  // nothing.
  ListRemove(m_UsedSlots, &SOCK_S::lSlot, i);
  ListAppend(m_FreeSlots, &SOCK_S::lSlot, i);
}

void CWJSessTable::DispRemove(const WjSessLocked&, uint32_t i) { ListRemove(m_DispList, &SOCK_S::lDisp, i); }

void CWJSessTable::TimerRemove(const WjSessLocked&, uint32_t i) { ListRemove(m_TimerList, &SOCK_S::lTimer, i); }

void CWJSessTable::ArmInitTimer(const WjSessLocked&, uint32_t i) {
  m_pSock[i].timerFlags |= T_INIT;
  ListAppend(m_TimerList, &SOCK_S::lTimer, i);
}

void CWJSessTable::ListAppend(LIST_S& l, LINK_S SOCK_S::*link, uint32_t i) {
  LINK_S& k = m_pSock[i].*link;
  // A slot already listed keeps its place, so repeated requests do not queue it twice.
  if (k.on) return;
  k.prev = l.tail;
  k.next = -1;
  k.on = 1;
  if (l.tail >= 0)
    (m_pSock[l.tail].*link).next = static_cast<int32_t>(i);
  else
    l.head = static_cast<int32_t>(i);
  l.tail = static_cast<int32_t>(i);
  if (&l == &m_TimerList) m_bTimers.store(true);
}

// The list passed must be the one the slot is on, or the wrong head or tail is changed. Removing 7
// from 3, 7, 9 joins 3 and 9.
void CWJSessTable::ListRemove(LIST_S& l, LINK_S SOCK_S::*link, uint32_t i) {
  LINK_S& k = m_pSock[i].*link;
  if (!k.on) return;
  if (k.prev >= 0)
    (m_pSock[k.prev].*link).next = k.next;
  else
    l.head = k.next;
  if (k.next >= 0)
    (m_pSock[k.next].*link).prev = k.prev;
  else
    l.tail = k.prev;
  k = LINK_S{-1, -1, 0};
  if (&l == &m_TimerList) m_bTimers.store(l.head >= 0);
}

void CWJSessTable::Request(const WjSessLocked& lk, uint32_t i, uint32_t flag) {
  SOCK_S& s = m_pSock[i];
  s.dispFlags |= flag;
  ListAppend(m_DispList, &SOCK_S::lDisp, i);
  m_uFlags.fetch_or(flag);
  m_Lock.SetWakeDue(lk, true);  // Request runs under the session lock: Unlock wakes
}

void CWJSessTable::SetChTimer(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t bit) {
  SOCK_S& s = m_pSock[i];
  s.chTimer[p] |= bit;
  s.timerMask = static_cast<uint16_t>(s.timerMask | (1u << p));
  s.timerFlags |= bit;
  ListAppend(m_TimerList, &SOCK_S::lTimer, i);
}

void CWJSessTable::ClearChTimer(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t bit) {
  SOCK_S& s = m_pSock[i];
  s.chTimer[p] &= ~bit;
  if (s.chTimer[p] == 0) s.timerMask = static_cast<uint16_t>(s.timerMask & ~(1u << p));
  // Channel bits in timerFlags go only when the last channel stops. With T_WIN on channel 0 and
  // T_LOSS on channel 1 the mask is 3 and the flags 5; clearing T_WIN leaves 2 and 5, clearing
  // T_LOSS then gives 0 and 0.
  if (s.timerMask == 0) s.timerFlags &= T_INIT;
  if (s.timerFlags == 0) ListRemove(m_TimerList, &SOCK_S::lTimer, i);
}

void CWJSessTable::ClearInitTimer(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_pSock[i];
  s.timerFlags &= ~static_cast<uint32_t>(T_INIT);
  // Running channel timers keep the session on the list.
  if (s.timerFlags == 0) ListRemove(m_TimerList, &SOCK_S::lTimer, i);
}

CWJSessTable::SOCK_S* CWJSessTable::Known(const WjSessLocked&, WjSessPathHandle handle, uint32_t* index) {
  uint32_t i = PathIndex(handle);
  // A free slot has a cookie too, so a match does not mean the slot is in use.
  if (i >= m_uCount || m_pSock[i].cookie != PathCookie(handle)) return nullptr;
  *index = i;
  return &m_pSock[i];
}
