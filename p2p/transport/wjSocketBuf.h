// The session layer's fragment buffers: pooled records in eight size classes of
// 256 to 2048 bytes, never freed while the layer runs, so steady traffic
// allocates nothing. Used only under the session layer's lock.
#pragma once

#include <cstdint>

#include "p2p/transport/wjUtil.h"

class CWJSocketBufPool {
 public:
  enum : uint32_t {
    kClasses = 8,
    kClassBytes = 256,
    kMaxNeed = 1336,       // largest fragment with its header, or largest received packet
    kHeadRoom = 64,        // room for the headers of the layers below
    kFragHeader = 24,      // the session fragment header, written in front of the payload
    kSlack = 96,
  };

  struct BUF_S {
    BUF_S* next;
    BUF_S* prev;
    void* list;            // owning list, null when on none
    uint32_t sendHandle;   // message the fragment belongs to; 0 for received fragments
    WJ_BUF_S buf;
  };

  CWJSocketBufPool();
  virtual ~CWJSocketBufPool();
  CWJSocketBufPool(const CWJSocketBufPool&) = delete;
  CWJSocketBufPool& operator=(const CWJSocketBufPool&) = delete;

  // A buffer with a copy of length bytes of data (when data is given) at the payload
  // offset: 64 for a received packet (raw non-zero), 88 for a message fragment. Null
  // when the fragment is too long or memory runs out.
  BUF_S* BufAlloc(const void* data, uint32_t length, uint32_t raw);
  // Back to its class's free list; a buffer of a foreign capacity, or one that is
  // not on its class's used list, is left alone.
  void BufFree(BUF_S* b);
  // Frees every record and data block.
  void BufClean();

  uint32_t BufUsedCount(uint32_t c) const;
  uint32_t BufFreeCount(uint32_t c) const;

 private:
  struct List {
    BUF_S* head;
    BUF_S* tail;
    uint32_t count;
  };
  static void ListAppend(List& l, BUF_S* b);
  static void ListRemove(List& l, BUF_S* b);

  List m_free[kClasses];
  List m_used[kClasses];
};
