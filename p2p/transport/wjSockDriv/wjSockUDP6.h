// Driver of address type 3: the node's packets as UDP datagrams over one IPv6
// socket, with no traversal and no timer work of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "p2p/transport/wjSockDriv.h"

class CWJSocketUDP6 : public IWJSocketDriv {
 public:
  enum : uint32_t { kRecvSize = 2048 };

  CWJSocketUDP6();
  ~CWJSocketUDP6() override;
  CWJSocketUDP6(const CWJSocketUDP6&) = delete;
  CWJSocketUDP6& operator=(const CWJSocketUDP6&) = delete;

  uint32_t GetPrivate(uint32_t arg) override;
  uint32_t Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t on) override;
  int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) override;
  uint32_t GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* tunnelLcl, WJ_ADDR_S* tunnelRmt,
                       WJ_ADDR_S* privateRmt) override;
  void Tunnel(const WJ_ADDR_S* peer, const WJ_ADDR_S* seenFrom, const WJ_ADDR_S* ownSeen) override;
  void Delete(const WJ_ADDR_S* peer) override;
  uint32_t SetInitProxy(const WJ_ADDR_S* addr) override;
  uint32_t SetLocalAddr(const WJ_ADDR_S* addr) override;
  void SelectProc(uint32_t socket, uint32_t events, uint32_t param, uint32_t nowMs) override;
  void MessageProc(uint32_t command, uint32_t p1, uint32_t p2) override;
  void TimerProc(uint32_t nowMs) override;

  uint32_t GetLocalAddr(WJ_ADDR_S* out);
  int Socket() const { return m_hSocket.load(); }

 private:
  uint32_t SockOpen();
  void SockClose();

  IWJSocketProc* m_pProc;
  uint32_t m_uServer;
  std::atomic<uint32_t> m_uEnable;
  // Opened and closed under the manager's mutex, read on the socket thread.
  std::atomic<int> m_hSocket;
  std::mutex m_Mutex;  // the local address, written by the manager and read on the socket thread
  WJ_ADDR_S m_AddrLocal;
  WJ_BUF_S m_RecvBuf;
};
