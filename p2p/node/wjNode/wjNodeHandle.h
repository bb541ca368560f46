// The node's queue to its owner: requests and replies of objects that have no
// callbacks of their own, copied into handle units that the node thread hands
// to the owner without the node lock, and the results of the owner's answers on
// their way back to the classes. The queue is bounded: while the owner is held
// up, what peers keep sending is dropped here.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/node/wjNode/wjNodeDisp.h"
#include "p2p/node/wjNode/wjNodeIf.h"
#include "p2p/node/wjNode/wjNodeList.h"
#include "p2p/node/wjNode/wjNodeLock.h"
#include "p2p/node/wjNode/wjNodeObjects.h"
#include "p2p/transport/wjHandle.h"

class CWJNodeHandles {
 public:
  // Data that travels through the queue keeps its length in 16 bits.
  enum : uint32_t { DATA_MAX = 0xFFFF };
  // Units alive at once (queued for the owner's thread or kept free).
  enum : uint32_t { UNITS_MAX = 2048 };

  CWJNodeHandles(CWJNodeObjects& objects, CWJNodeDisp& disp, const std::atomic<uint32_t>& running);
  ~CWJNodeHandles();
  CWJNodeHandles(const CWJNodeHandles&) = delete;
  CWJNodeHandles& operator=(const CWJNodeHandles&) = delete;

  // At start: units beyond `bound` are freed when they come back.
  void Start(uint32_t bound);
  // At stop, threads ended.
  void ClearResults();
  void ClearQueue();
  // Units alive (queued for the owner or kept free).
  uint32_t Units();

  // A class's request to the object's owner: 1 when taken.
  uint32_t ExtRequest(const WjNodeLocked& locked, WjObjHandle object, uint32_t method, const void* data,
                      uint32_t size, uint32_t handle, uint32_t param, uint32_t textFlag);
  // A class's reply to the object's owner: 1 when taken.
  uint32_t Reply(const WjNodeLocked& locked, WjObjHandle object, uint32_t error, const void* data, uint32_t size,
                 uint32_t param, uint32_t textFlag);
  // The owner's answers to their classes.
  void RunResults(const WjNodeLocked& locked);
  // The node thread without the lock: hands every queued unit to the owner.
  void RunQueue(IWJNodeProc* owner, CWJNodeLock& lock);

 private:
  // One queued request (kind 0) or reply (kind 1) for the owner.
  struct HANDLE_S {
    tagWJ_NODE_S link;
    uint32_t kind;
    uint32_t object;
    uint32_t method;  // or the reply's error
    uint32_t handle;  // or the reply's param
    uint32_t param;
    uint32_t capacity;
    uint16_t length;
    char* buffer;
  };
  struct RESULT_S {
    tagWJ_NODE_S link;
    uint32_t object;
    uint32_t result;
    uint32_t handle;
  };

  HANDLE_S* Alloc();
  // Units refused for the bound since the queue last had room (0: not full).
  uint32_t Dropping();
  void Free(HANDLE_S* h);
  // Copies the data (and a NUL after it) into a unit and queues it for the node
  // thread; null when no unit or buffer could be had.
  HANDLE_S* Queue(uint32_t kind, uint32_t object, uint32_t a, const void* data, uint32_t size, uint32_t b,
                  uint32_t param, uint32_t textFlag);
  void ResultAdd(const WjNodeLocked& locked, uint32_t object, uint32_t handle, uint32_t result);

  CWJNodeObjects& m_objects;
  CWJNodeDisp& m_disp;
  const std::atomic<uint32_t>& m_running;
  pthread_mutex_t m_mutex;  // the queue and its free units, shared with the owner's side
  tagWJ_NODE_LIST_S m_queue, m_free;
  uint32_t m_alloc = 0, m_bound = 0;
  uint32_t m_dropped = 0;
  tagWJ_NODE_LIST_S m_resultQueue, m_resultFree;  // under the node lock
};
