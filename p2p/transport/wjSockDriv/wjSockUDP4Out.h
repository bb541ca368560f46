// Where every datagram of the UDP/IPv4 driver leaves: the driver itself, so that a
// test may take the datagrams instead of sending them.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

class IWJUdp4Out {
 public:
  // One datagram, with its own time-to-live when ttl is non-zero.
  virtual int32_t SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) = 0;

 protected:
  ~IWJUdp4Out() = default;
};
