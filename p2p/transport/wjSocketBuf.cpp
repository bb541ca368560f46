/*
 * Hands out fragment buffers and takes them back, going to the heap only when a size class has no
 * free record. BufAlloc moves a record to its class's used list, BufFree returns it, and BufClean
 * empties both. The capacity gives a record's class and its list field the list it is on, so both
 * must stay untouched outside.
 */
#include "p2p/transport/wjSocketBuf.h"

#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"

CWJSocketBufPool::CWJSocketBufPool() : m_free(), m_used() {}

CWJSocketBufPool::~CWJSocketBufPool() { BufClean(); }

void CWJSocketBufPool::ListAppend(List& l, BUF_S* b) {
  b->next = nullptr;
  b->prev = l.tail;
  b->list = &l;
  if (l.tail)
    l.tail->next = b;
  else
    l.head = b;
  l.tail = b;
  ++l.count;
}

void CWJSocketBufPool::ListRemove(List& l, BUF_S* b) {
  if (b->prev)
    b->prev->next = b->next;
  else
    l.head = b->next;
  if (b->next)
    b->next->prev = b->prev;
  else
    l.tail = b->prev;
  b->next = b->prev = nullptr;
  b->list = nullptr;
  --l.count;
}

CWJSocketBufPool::BUF_S* CWJSocketBufPool::BufAlloc(const void* data, uint32_t length, uint32_t raw) {
  uint32_t need = length + (raw ? 0u : static_cast<uint32_t>(kFragHeader));
  // length is tested by itself because the sum can wrap: 0xFFFFFFF0 plus 24 gives 8.
  if (length > kMaxNeed || need > kMaxNeed) return nullptr;
  // Rounds up to whole classes: 100 bytes with the header need 124, plus 96 makes 220, so capacity
  // is 256 and c is 0.
  uint32_t capacity = (need + kSlack + kClassBytes - 1) / kClassBytes * kClassBytes;
  uint32_t c = capacity / kClassBytes - 1;

  BUF_S* b = m_free[c].head;
  if (b) {
    ListRemove(m_free[c], b);
  } else {
    b = new (std::nothrow) BUF_S;
    if (!b) {
      wjLogOut(1, "Socket::BufAlloc: no free buffer.");
      return nullptr;
    }
    // Only new records are zeroed; a reused one keeps its old data bytes.
    std::memset(b, 0, sizeof *b);
    b->buf.data = new (std::nothrow) uint8_t[capacity];
    if (!b->buf.data) {
      delete b;
      return nullptr;
    }
    b->buf.capacity = capacity;
  }
  b->sendHandle = 0;
  b->buf.offset = raw ? static_cast<uint32_t>(kHeadRoom) : static_cast<uint32_t>(kHeadRoom + kFragHeader);
  b->buf.length = 0;
  b->buf.extra = 0;
  if (data) {
    std::memcpy(b->buf.data + b->buf.offset, data, length);
    b->buf.length = length;
  }
  ListAppend(m_used[c], b);
  return b;
}

void CWJSocketBufPool::BufFree(BUF_S* b) {
  if (!b) return;
  uint32_t capacity = b->buf.capacity;
  if (capacity == 0 || capacity % kClassBytes != 0 || capacity / kClassBytes > kClasses) return;
  uint32_t c = capacity / kClassBytes - 1;
  b->buf.offset = 0;
  b->buf.length = 0;
  b->buf.extra = 0;
  if (b->list != &m_used[c]) return;
  ListRemove(m_used[c], b);
  ListAppend(m_free[c], b);
}

void CWJSocketBufPool::BufClean() {
  for (uint32_t c = 0; c < kClasses; ++c) {
    // Used records go too, so nobody may still hold one.
    for (List* l : {&m_free[c], &m_used[c]}) {
      while (BUF_S* b = l->head) {
        ListRemove(*l, b);
        delete[] b->buf.data;
        delete b;
      }
    }
  }
}

uint32_t CWJSocketBufPool::BufUsedCount(uint32_t c) const { return c < kClasses ? m_used[c].count : 0; }
uint32_t CWJSocketBufPool::BufFreeCount(uint32_t c) const { return c < kClasses ? m_free[c].count : 0; }
