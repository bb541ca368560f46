// The relay driver: carries the relay address types (1, 2, 4, 5) through one relay
// server at a time, trying the tunnel kinds (TCP, HTTP, WebSocket) and the relays of
// the manager's list in turn, each within its time limit, and reports the node's own
// address as the relay sees it.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelHTTP.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelTCP.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelWebSock.h"

class CWJSocketTCP : public IWJSocketDriv {
 public:
  enum : uint32_t { kSlotNone = 3, kVerNone = 2 };
  enum : uint32_t { ST_OPENING = 1, ST_CONNECTED = 2, ST_OWN4 = 4, ST_OWN6 = 8 };

  CWJSocketTCP();
  ~CWJSocketTCP() override;

  uint32_t GetPrivate(uint32_t) override { return 0; }
  uint32_t Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t on) override;
  int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) override;
  uint32_t GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* tunnelLcl, WJ_ADDR_S* tunnelRmt,
                       WJ_ADDR_S* privateRmt) override;
  void Tunnel(const WJ_ADDR_S*, const WJ_ADDR_S*, const WJ_ADDR_S*) override {}
  void Delete(const WJ_ADDR_S*) override {}
  uint32_t SetInitProxy(const WJ_ADDR_S*) override { return 1; }
  uint32_t SetLocalAddr(const WJ_ADDR_S*) override { return 1; }
  void SelectProc(uint32_t socket, uint32_t events, uint32_t param, uint32_t nowMs) override;
  void MessageProc(uint32_t command, uint32_t p1, uint32_t p2) override;
  void TimerProc(uint32_t nowMs) override;

  // Read by tests.
  uint32_t CurrentSlot() const { return m_uCurrent.load(); }
  uint32_t TryingSlot() const { return m_uTrying.load(); }
  uint32_t RelayIPVer() const { return m_uRelayVer.load(); }
  // The through code of a slot for the sides that are on.
  static uint32_t Through(uint32_t slot, bool v4Side);

 private:
  struct SLOT_S {
    IWJSocketTunnel* tunnel;
    uint32_t state;
    uint32_t limit;
  };
  // Table type of the tunnel sockets and the address type of each side.
  uint32_t SockType() const;
  uint32_t SideType(uint32_t side) const;
  uint32_t TryStep();
  void TimerStep();
  void ConnectStep(uint32_t s);
  void OwnAddrStep(uint32_t t);
  void SlotClean(uint32_t s);
  void TunnelClose();

  IWJSocketProc* m_pProc;
  uint32_t m_uServer;
  std::atomic<uint32_t> m_uRelayVer;
  std::atomic<uint32_t> m_uSide[2];  // IPv4 side, IPv6 side
  uint32_t m_uTick;
  uint32_t m_uRelayIndex;
  std::atomic<uint32_t> m_uCurrent;
  std::atomic<uint32_t> m_uTrying;
  uint32_t m_uTryStart;
  SLOT_S m_Slot[3];
  CWJSocketTunnelTCP m_TunnelTCP;
  CWJSocketTunnelHTTP m_TunnelHTTP;
  CWJSocketTunnelWebSock m_TunnelWS;
};
