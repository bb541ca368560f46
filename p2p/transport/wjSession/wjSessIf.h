// What the session layer and its node say to each other: the message descriptor,
// the result codes, the up-call codes and the node's interface.
#pragma once

#include <cstdint>

// Message descriptor of Send and Receive.
struct tagWJ_SK_BUF_S {
  uint32_t hSend;      // Send: carried back in the acknowledgement and discard events; Receive: written 0
  uint32_t uObjectId;  // Receive: non-zero filters the next message; written back
  uint16_t uCode;      // Receive: below 0xFFFF filters the next message; written back
  uint16_t uParam;
  uint32_t uPriority;  // Send: 0-3 (larger: 3); Receive: 0-3, or 4+ for the first complete one
  uint32_t uExtra;
  uint32_t uLength;    // Send: bytes to send; Receive: capacity of pData
  void* pData;
  uint32_t uFree;      // out: free send slots after queueing / fragments left in order
};

// Failures of Add, Send, Receive and the remain queries, whose other results are
// a slot, a count or bytes. The node hands them on to its classes unchanged.
enum : int32_t {
  WJ_SK_ERR_FAILED = -1,  // the lock failed, or Add: not started, no address or pending session, no room
  WJ_SK_ERR_CODE = -2,    // Receive: the next message carries another code
  WJ_SK_ERR_OBJECT = -3,  // Receive: the next message is for another object
  WJ_SK_ERR_PARAM = -4,   // no such session or priority, or a message larger than the whole queue
  WJ_SK_ERR_CLOSED = -5,  // not started, the session is gone, or its next message cannot be taken
  WJ_SK_ERR_SIZE = -6,    // Receive: the reader's buffer is smaller than the next message
};

// Up-call codes (first argument of IWJSocketNode::SocketProc).
enum : uint32_t {
  WJ_SOCK_EVENT_REPORT = 0,   // p1 1: session dropped, 2: own address changed; p2 peer parameter
  WJ_SOCK_EVENT_NEW = 1,      // p2 pending handle; result 0 refuses the session
  WJ_SOCK_EVENT_CONNECT = 2,  // p2 peer parameter
  WJ_SOCK_EVENT_ACK = 3,      // p0 bytes, p1 send handle, p2 peer parameter
  WJ_SOCK_EVENT_RECEIVE = 4,  // p0 object id, p1 extra, p2 peer parameter; result 0 drops it
  WJ_SOCK_EVENT_DISCARD = 5,  // p1 send handle
};

// What the session layer calls in its node, always without its own lock.
class IWJSocketNode {
 public:
  // On the dispatch thread (codes above).
  virtual uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                              uint32_t p2) = 0;
  // Every 50 ms on the timer thread.
  virtual void SocketTimer(uint32_t nowMs) = 0;
  // The dispatch thread or the manager's socket thread started (1) or ended (0).
  virtual void SocketThreadStatus(uint32_t started) = 0;

 protected:
  ~IWJSocketNode() {}
};
