// NAT detection and keep-alive of the UDP/IPv4 driver (client): the loop exchange
// with the init proxy, the external proxies' observations and the classification of
// the own NAT, the full-cone test and the NatKeep measurement on a socket of its
// own. Its NAT state is guarded by the socket's mutex: other parts read it only
// through the lock token.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

class CWJUdp4Sock;
class CWJUdp4Holes;
class CWJUdp4Traversal;

class CWJUdp4NatDetect {
 public:
  enum : uint32_t { kNatKeepDefault = 10 };

  // An external proxy named by the init proxy, and what it saw of this node.
  struct PXY_SLOT_S {
    tagWJ_ADDR_IPv4_S addr;
    tagWJ_ADDR_IPv4_S seen;
    uint32_t state;  // bit 0: the proxy did not answer
    uint32_t tick;
    uint32_t tries;  // requests sent without an answer
  };

  CWJUdp4NatDetect(CWJUdp4Sock& sock, CWJUdp4Holes& holes, CWJUdp4Traversal& traversal);
  ~CWJUdp4NatDetect();
  CWJUdp4NatDetect(const CWJUdp4NatDetect&) = delete;
  CWJUdp4NatDetect& operator=(const CWJUdp4NatDetect&) = delete;

  // Everything learnt goes (the driver is cleaned).
  void Clean();
  // The socket opened (ask at once) or closed (the next loop request waits its interval).
  void Opened(const CWJUdp4Lock& lock);
  void Closed(const CWJUdp4Lock& lock);
  // Data to the init proxy keeps the mapping open as a loop request would.
  void ServerSeen(const CWJUdp4Lock& lock);

  // The own NAT as known now; and what a peer should aim at to reach us, as seen from
  // reference (the peer's address).
  WJ_UDP4_NAT_S& Nat(const CWJUdp4Lock& lock);
  uint32_t FillCnntLocal(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& reference, tagWJ_ADDR_IPv4_S* out,
                         uint32_t max);

  // The timer's steps: the loop request when due, the external loop requests with the
  // classification, the NatKeep measurement.
  void RequestPubAddr();
  void ExtLoopStep();
  void KeepStep();
  void SendLoopRequest();
  // The own NAT information goes with the next loop request (sent now).
  void SendNatInfo();
  // A public address that a peer or a relay saw: a symmetric NAT's next port.
  void UpdateNatPort(const tagWJ_ADDR_IPv4_S& seen);
  // True when the classification changed (and was sent to the init proxy).
  uint32_t CheckNatInfo();

  // The handlers of the control codes.
  void ActLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs);
  void ActExtLoopRequest(const tagWJ_ADDR_IPv4_S& from);
  void ActExtLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActExtFullConeForward(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActExtFullConeNotify(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);

  // What the tests look at (socket thread).
  uint32_t NatType() const { return m_Nat.natType; }
  uint32_t SymRoute() const { return m_Nat.symRoute; }
  uint32_t NatKeep() const { return m_Nat.natKeep; }
  uint32_t Pending() const { return m_uNatPending; }
  int DetectFd() const { return m_hDetect; }

 private:
  void SendExtLoopRequest();
  uint32_t DetectInit(uint32_t nowMs);
  int32_t DetectReceive();
  void DetectTimerProc(uint32_t nowMs);
  void DetectClean();

  CWJUdp4Sock& m_Sock;
  CWJUdp4Holes& m_Holes;
  CWJUdp4Traversal& m_Trav;
  uint32_t m_uLoopTries;
  uint32_t m_uLoopTick;
  PXY_SLOT_S m_Pxy[3];
  uint32_t m_uNatPending;
  WJ_UDP4_NAT_S m_Nat;
  // NatKeep measurement.
  int m_hDetect;
  uint32_t m_uDetectWait;
  uint32_t m_uDetectStart;
  uint32_t m_uDetectSeq;
};
