// What the node and its classes need of the session layer below them: its
// operations as a table, so that the node runs over the real layer or over a
// test's stand-in, and the records that cross between the two.
#pragma once

#include <cstdint>

#include "wjAddr.h"

class CWJNode;

// One message to send or receive on a session.
struct tagWJ_SK_BUF_S {
  uint32_t send;      // send handle, returned in acknowledgement and discard up-calls
  uint32_t object;    // remote object id (receive: filter, 0 = any)
  uint16_t code;      // message code (receive: filter, 0xFFFF = any)
  uint16_t param;
  uint32_t priority;  // 0-3 (receive: 4 = the lowest-numbered with a message)
  uint32_t extra;
  uint32_t length;    // bytes to send, or the capacity of the receive buffer
  void* data;
  uint32_t out;       // free send slots after queueing, or fragments left on receive
};

struct tagWJ_RELAY_INFO_S {
  uint32_t type;
  uint32_t load;
  char address[128];
};

// The session layer's 19 configuration values; 0 keeps the layer's default.
struct WJ_SOCK_CFG_S {
  uint16_t value[19];
};

// Up-call codes of the session layer.
enum : uint32_t {
  WJ_SOCK_EVENT_REPORT = 0,
  WJ_SOCK_EVENT_NEW = 1,
  WJ_SOCK_EVENT_CONNECT = 2,
  WJ_SOCK_EVENT_ACK = 3,
  WJ_SOCK_EVENT_RECEIVE = 4,
  WJ_SOCK_EVENT_DISCARD = 5,
};

// The session layer's operations. The layer calls the node back through
// CWJNode::SocketProc, SocketTimer and SocketThreadStatus, never under a lock of
// its own.
class IWJNodeSocket {
 public:
  virtual ~IWJNodeSocket() {}
  virtual void Attach(CWJNode* node) = 0;
  virtual void SetConfig(const WJ_SOCK_CFG_S& cfg) = 0;
  virtual uint32_t Initialize() = 0;
  virtual void Clean() = 0;
  virtual uint32_t Reset(uint32_t value) = 0;
  virtual uint32_t SetAddr(const WJ_ADDR_S* address) = 0;
  virtual uint32_t GetAddr(WJ_ADDR_S* address, uint32_t which) = 0;
  virtual uint32_t SetProxy(const WJ_ADDR_S* address) = 0;
  virtual uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count) = 0;
  virtual void* GetSocketPrivate(uint32_t driver) = 0;
  virtual uint32_t SetName(const char* name) = 0;
  virtual int32_t Add(WJ_ADDR_S* address, uint32_t pending, uint32_t peerParam) = 0;
  virtual void Delete(uint32_t slot) = 0;
  virtual int32_t Send(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options) = 0;
  virtual int32_t Receive(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t unused) = 0;
  virtual int32_t SendRemain(uint32_t slot, uint32_t priority) = 0;
  virtual int32_t ReceiveRemain(uint32_t slot, uint32_t priority) = 0;
  virtual uint32_t SetPeerParam(uint32_t slot, uint32_t value) = 0;
  virtual uint32_t SetPeerProxy(uint32_t slot, const WJ_ADDR_S* address) = 0;
  virtual uint32_t GetPeerName(uint32_t slot, char* buf, uint32_t size) = 0;
  virtual uint32_t GetPeerAddrInfo(uint32_t slot, uint32_t* through, WJ_ADDR_S* local, WJ_ADDR_S* remote,
                                   WJ_ADDR_S* tunnelLocal, WJ_ADDR_S* tunnelRemote, WJ_ADDR_S* privateRemote) = 0;
  virtual uint32_t GetPeerAddr(uint32_t slot, WJ_ADDR_S* address) = 0;
  virtual uint32_t Search(const WJ_ADDR_S* address) = 0;
};
