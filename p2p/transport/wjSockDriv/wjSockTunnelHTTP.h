// The HTTP tunnel: a GET connection down and a POST connection up, bound by the relay's
// cookie; both may pass an HTTP proxy with CONNECT.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelBase.h"
#include "p2p/transport/wjUtil.h"

class CWJSocketTunnelHTTP : public CWJSocketTunnelBase {
 public:
  CWJSocketTunnelHTTP();
  uint32_t Open(WJ_ADDR_S& relay) override;
  void Close() override;
  uint32_t Connected(uint32_t socket, uint32_t param) override;
  int32_t Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) override;
  uint32_t Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t param) override;
  uint32_t GetSocketList(uint32_t* list, uint32_t& count) override;
  void TimerProc(uint32_t tick) override;
  void Cookie(uint32_t out[2]);

 private:
  // -1 failed, 0 waiting, 1 moved on.
  int RequestStep();
  int AnswerStep(uint32_t socket);
  void CloseAll();
  WJ_TUNNEL_CONN_S* UploadConn() override;
  WJ_TUNNEL_CONN_S m_down, m_up;
  bool m_getSent, m_getAnswered, m_postSent;
  uint32_t m_cookie[2];
};
