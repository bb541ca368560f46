// The WebSocket tunnel: a place in the driver's tunnel slots that never connects.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjUtil.h"

// Fills the tunnel interface with calls that do nothing or return 0: Open reports failure, Send
// accepts no bytes and GetSocketList leaves both list and count untouched. It keeps no state, so
// the calls may come in any order.
class CWJSocketTunnelWebSock : public IWJSocketTunnel {
 public:
  uint32_t Open(WJ_ADDR_S&) override { return 0; }
  void Close() override {}
  uint32_t Connected(uint32_t, uint32_t) override { return 0; }
  int32_t Send(WJ_BUF_S&, WJ_ADDR_S&) override { return 0; }
  uint32_t Receive(WJ_BUF_S&, WJ_ADDR_S&, uint32_t, uint32_t) override { return 0; }
  uint32_t GetMainAddr(uint32_t, WJ_ADDR_S&) override { return 0; }
  uint32_t GetSocketList(uint32_t*, uint32_t&) override { return 0; }
  void TimerProc(uint32_t) override {}
};
