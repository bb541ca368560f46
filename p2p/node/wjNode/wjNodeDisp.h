// The node thread's dispatch: the word of bits that says what work waits, the
// event that wakes the thread, the objects that asked to be dispatched and the
// notify events queued for their classes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLocked.h"
#include "p2p/node/wjNode/wjNodeObjects.h"
#include "p2p/transport/wjHandle.h"

class CWJNodeDisp {
 public:
  // Dispatch word bits.
  enum : uint32_t {
    OBJECT = 1,
    TICK = 2,
    RESULT = 4,
    HANDLE = 8,
    NOTIFY = 16,
    EXTDRV = 32,
    EXTEVENT = 64,
  };

  explicit CWJNodeDisp(CWJNodeObjects& objects);
  ~CWJNodeDisp();
  CWJNodeDisp(const CWJNodeDisp&) = delete;
  CWJNodeDisp& operator=(const CWJNodeDisp&) = delete;

  // Any thread.
  void Wake();
  void SetBits(uint32_t bits) { m_word.fetch_or(bits, std::memory_order_acq_rel); }
  // Sets the bits and wakes the thread for them.
  void Post(uint32_t bits) {
    SetBits(bits);
    Wake();
  }
  bool TakeBit(uint32_t bit) { return (m_word.fetch_and(~bit, std::memory_order_acq_rel) & bit) != 0; }
  bool Pending() const { return m_word.load(std::memory_order_acquire) != 0; }
  // The node thread: waits to be woken; false when the event could not be made.
  bool Wait();
  // At start: no bits set, notify units kept up to `bound`.
  void Start(uint32_t notifyBound);
  // At stop, threads ended: every notify event freed, no object listed.
  void Stop();

  // An object asks for its class's OnDisp with these bits.
  uint32_t ObjDisp(const WjNodeLocked& locked, WjObjHandle object, uint32_t mask);
  // One pass over the objects listed when it began; true when some asked again.
  bool RunObjects(const WjNodeLocked& locked);
  uint32_t Notify(const WjNodeLocked& locked, WjObjHandle object, uint32_t code, uint32_t param0, uint32_t param1);
  void RunNotify(const WjNodeLocked& locked);

 private:
  struct NOTIFY_S {
    tagWJ_NODE_S link;
    uint32_t object;
    uint32_t code;
    uint32_t param0;
    uint32_t param1;
  };
  void FreeNotify(NOTIFY_S* e);

  CWJNodeObjects& m_objects;
  std::atomic<uint32_t> m_word{0};
  struct {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t signalled;
    uint32_t waiting;
    bool valid;
  } m_event;
  tagWJ_NODE_LIST_S m_dispList;
  tagWJ_NODE_LIST_S m_notifyQueue, m_notifyFree;
  uint32_t m_notifyAlloc = 0, m_notifyBound = 0;
};
