// The session layer as the connection manager calls it, always without the
// manager's mutex.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjUtil.h"

class IWJSocketSink {
 public:
  // A session-layer packet from source for the session handle (0: no known peer).
  virtual void SockEventData(WJ_ADDR_S& source, WJ_BUF_S& packet, uint32_t sessionHandle) = 0;
  // A path to the peer of the session handle came up.
  virtual void SockEventConnect(uint32_t sessionHandle, uint32_t param) = 0;
  // A report for a session slot (0xFFFFFF: all of them); code 2: the own address changed.
  virtual uint32_t ReportPush(uint32_t slot, uint32_t code) = 0;
  // The socket thread started (1) or ended (0).
  virtual void SocketThreadStatus(uint32_t started) = 0;

 protected:
  ~IWJSocketSink() {}
};
