// Fixed-size ring queue of the session layer's send and receive channels.
// Positions count from the head; the receive side may write past the tail to
// hold fragments that arrived early, and the gap joins the queue.
#pragma once

#include <cassert>
#include <cstdint>
#include <new>

template <typename T>
class wjTQue {
 public:
  wjTQue() : m_uHead(0), m_uTail(0), m_uSize(0), m_uLap(0), m_pQueue(nullptr) {}
  ~wjTQue() { Release(); }
  wjTQue(const wjTQue&) = delete;
  wjTQue& operator=(const wjTQue&) = delete;

  // False when the array cannot be allocated; a second Create or a size of 0 is a
  // programming error and fails too.
  bool Create(uint32_t uSize) {
    assert(m_pQueue == 0);
    assert(uSize >= 1);
    if (m_pQueue != nullptr || uSize < 1) return false;
    m_pQueue = new (std::nothrow) T[uSize]();
    if (!m_pQueue) return false;
    m_uSize = uSize;
    m_uHead = m_uTail = m_uLap = 0;
    return true;
  }

  // Frees the array; the owner has returned the elements first.
  void Release() {
    delete[] m_pQueue;
    m_pQueue = nullptr;
    m_uHead = m_uTail = m_uSize = m_uLap = 0;
  }

  bool IsCreated() const { return m_pQueue != nullptr; }
  uint32_t Size() const { return m_uSize; }
  uint32_t Head() const { return m_uHead; }
  uint32_t Tail() const { return m_uTail; }
  uint32_t Lap() const { return m_uLap; }
  uint32_t Count() const { return m_uLap ? m_uSize - m_uHead + m_uTail : m_uTail - m_uHead; }
  uint32_t Free() const { return m_uSize - Count(); }

  // False when full.
  bool Push(const T& x) {
    assert(m_pQueue != 0);
    if (!m_pQueue || Free() < 1) return false;
    m_pQueue[m_uTail] = x;
    if (++m_uTail == m_uSize) {
      m_uTail = 0;
      m_uLap = 1;
    }
    return true;
  }

  // False when empty. The slot is cleared so that a later look past the tail
  // never finds an element that has already left.
  bool Pop(T* out) {
    assert(m_pQueue != 0);
    if (!m_pQueue || Count() < 1) return false;
    if (out) *out = m_pQueue[m_uHead];
    m_pQueue[m_uHead] = T();
    if (++m_uHead == m_uSize) {
      m_uHead = 0;
      m_uLap = 0;
    }
    return true;
  }

  // Keeps the first n positions (n <= Count()); the caller has returned the
  // elements beyond them. Their slots are cleared, as Pop clears its own.
  void Truncate(uint32_t n) {
    assert(m_pQueue != 0);
    if (!m_pQueue || n > Count()) return;
    for (uint32_t k = n; k < Count(); ++k) m_pQueue[(m_uHead + k) % m_uSize] = T();
    const uint32_t end = m_uHead + n;
    m_uTail = end >= m_uSize ? end - m_uSize : end;
    m_uLap = end >= m_uSize ? 1 : 0;
  }

  // Position i (i < Size()) counted from the head; past the tail it reads an empty slot.
  T Get(uint32_t i) const {
    assert(m_pQueue != 0);
    if (!m_pQueue || i >= m_uSize) return T();
    return m_pQueue[(m_uHead + i) % m_uSize];
  }

  // Writes position i (i < Size()); at or past the count the tail moves to just
  // after it, so the positions in between join the queue (as empty slots).
  bool Set(uint32_t i, const T& x) {
    assert(m_pQueue != 0);
    if (!m_pQueue || i >= m_uSize) return false;
    uint32_t slot = (m_uHead + i) % m_uSize;
    m_pQueue[slot] = x;
    if (i >= Count()) {
      uint32_t end = m_uHead + i + 1;  // at most head + size
      if (end >= m_uSize) {
        m_uTail = end - m_uSize;
        m_uLap = 1;
      } else {
        m_uTail = end;
      }
    }
    return true;
  }

 private:
  uint32_t m_uHead;
  uint32_t m_uTail;
  uint32_t m_uSize;
  uint32_t m_uLap;  // the tail has wrapped past the end and the head has not
  T* m_pQueue;
};
