// The TCP tunnel: one connection to the relay, which may pass an HTTP proxy with CONNECT.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelBase.h"
#include "p2p/transport/wjUtil.h"

class CWJSocketTunnelTCP : public CWJSocketTunnelBase {
 public:
  uint32_t Open(WJ_ADDR_S& relay) override;
  void Close() override;
  uint32_t Connected(uint32_t socket, uint32_t param) override;
  int32_t Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) override;
  uint32_t Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t param) override;
  uint32_t GetSocketList(uint32_t* list, uint32_t& count) override;
  void TimerProc(uint32_t tick) override;

 private:
  void RequestStep();
  WJ_TUNNEL_CONN_S* UploadConn() override;
  WJ_TUNNEL_CONN_S m_conn;
};
