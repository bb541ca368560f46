// Driver of address type 0: session packets and connect messages as UDP
// datagrams over one IPv4 socket, plus the driver's own control datagrams
// (codes 0x80-0x96) for NAT detection, introductions and hole punching, and the
// hole table of direct paths to other clients.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Holes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Out.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Server.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"


struct WJ_UDP4_NAT_S;

class CWJSocketUDP4 : public IWJSocketDriv, private IWJUdp4Out {
 public:
  enum : uint32_t {
    kRecvSize = 2048,
    kMinDatagram = 5,
    kTunnelHeader = 12,
    kWireAddr = 8,
    kHoleTTL = CWJUdp4Holes::kHoleTTL,
    kServerInterval = 60,
    kNatKeepDefault = 10,
    // A peer names how many consecutive ports we fire at; each costs a datagram.
    kSweepMax = 32,
    kHoleMax = CWJUdp4Holes::kHoleMax,
    kHolesPerSource = CWJUdp4Holes::kHolesPerSource,
  };
  // Address classes.
  enum : uint32_t {
    CLASS_NONE = CWJUdp4Sock::CLASS_NONE,
    CLASS_PUBLIC = CWJUdp4Sock::CLASS_PUBLIC,
    CLASS_PRIVATE = CWJUdp4Sock::CLASS_PRIVATE,
  };
  // Hole flags.
  enum : uint32_t {
    HOLE_PRIVATE = CWJUdp4Holes::HOLE_PRIVATE,
    HOLE_PUBLIC_IP = CWJUdp4Holes::HOLE_PUBLIC_IP,
    HOLE_TUNNEL = CWJUdp4Holes::HOLE_TUNNEL,
    HOLE_NATINFO = CWJUdp4Holes::HOLE_NATINFO,
  };
  using HOLE_S = CWJUdp4Holes::HOLE_S;

  // An external proxy named by the init proxy, and what it saw of this node.
  struct PXY_SLOT_S {
    tagWJ_ADDR_IPv4_S addr;
    tagWJ_ADDR_IPv4_S seen;
    uint32_t state;  // bit 0: the proxy did not answer
    uint32_t tick;
    uint32_t tries;  // requests sent without an answer
  };

  CWJSocketUDP4();
  ~CWJSocketUDP4() override;
  CWJSocketUDP4(const CWJSocketUDP4&) = delete;
  CWJSocketUDP4& operator=(const CWJSocketUDP4&) = delete;

  uint32_t GetPrivate(uint32_t arg) override;
  uint32_t Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t on) override;
  int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) override;
  uint32_t GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* local, WJ_ADDR_S* remote,
                       WJ_ADDR_S* privateRemote) override;
  void Tunnel(const WJ_ADDR_S* peer, const WJ_ADDR_S* seenFrom, const WJ_ADDR_S* ownSeen) override;
  void Delete(const WJ_ADDR_S* peer) override;
  uint32_t SetInitProxy(const WJ_ADDR_S* addr) override;
  uint32_t SetLocalAddr(const WJ_ADDR_S* addr) override;
  void SelectProc(uint32_t socket, uint32_t mask, uint32_t param, uint32_t nowMs) override;
  void MessageProc(uint32_t kind, uint32_t a, uint32_t b) override;
  void TimerProc(uint32_t nowMs) override;

  // The public address (0 when unknown).
  uint32_t GetLocalAddr(WJ_ADDR_S* out);
  int Socket() const { return m_Sock.Fd(); }
  uint32_t Tick() const { return m_Sock.Tick(); }
  uint32_t HoleCount() const { return m_Holes.Count(); }
  // Own address as bound (address and port).
  WJ_ADDR_S LocalAddr();
  static uint32_t AddrClass(uint32_t ipNetOrder) { return CWJUdp4Sock::AddrClass(ipNetOrder); }
  // Path code of a NAT type word.
  static uint32_t ThroughOf(uint32_t natType);

 protected:
  // One datagram with its own time-to-live when ttl is non-zero. Every datagram
  // of the driver leaves through here (a test may take them instead).
  int32_t SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) override;
  uint32_t CheckPubAddr();
  // Puts the tunnel header in front of the payload when the head room allows;
  // returns the descriptor to send.
  WJ_BUF_S TunnelHeader(const WJ_BUF_S& buf);

  // Receiving: one datagram read from the socket, with its source.
  void Dispatch(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ControlProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ActDataTunnel(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void DataProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, const tagWJ_ADDR_IPv4_S* realSource);

  // The holes kept open (the timer's part).
  void HoleTimer();

  // NAT detection, introductions and hole punching: the handlers of the control
  // codes and the steps the data path asks of them.
  void RequestPubAddr();
  void SendLoopRequest();
  uint32_t HoleSendStatusPriv(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& peer, const tagWJ_ADDR_IPv4_S* via,
                              tagWJ_ADDR_IPv4_S* dest);
  uint32_t HoleSendStatusPub(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& peer, const tagWJ_ADDR_IPv4_S* via,
                             uint32_t pathFlag, tagWJ_ADDR_IPv4_S* dest);
  void HelperUpdateNatPort(const tagWJ_ADDR_IPv4_S& seen);

  // Introductions and hole punching (the token: the mutex held).
  void HoleSendExtProxy(const CWJUdp4Lock& lock, HOLE_S* hole, const tagWJ_ADDR_IPv4_S& to,
                        const tagWJ_ADDR_IPv4_S* addrs, uint32_t n);
  uint32_t HelperFillCnntLocal(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& reference, tagWJ_ADDR_IPv4_S* out,
                               uint32_t max);
  void HoleSendExtCnnt(const CWJUdp4Lock& lock, HOLE_S* hole, const tagWJ_ADDR_IPv4_S* addrs, uint32_t n);
  void HoleSendCnnt(const CWJUdp4Lock& lock, HOLE_S* hole, bool toMain);
  void SendProxyRequest(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& via, const tagWJ_ADDR_IPv4_S& target);
  // The external proxy request again for every hole still without a hole address.
  void HoleResendExtProxy(const CWJUdp4Lock& lock);
  // True when from may speak for the introductions of hole (or of a new one).
  bool IsIntroducer(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& from, const HOLE_S* hole);
  // Without the mutex: they take it around their hole work.
  void ActProxyRequestDown(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActProxyReplyDown(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActCnntRequest(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActCnntReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActExtPxyRequestDown(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActExtPxyReplyDown(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActExtCnntRequest(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActExtCnntReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActExtHoleRequest(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActExtHoleReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  // Relays of the introductions.
  void RelayProxy(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void RelayExtPxy(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  // The node knows the address as a peer it may relay to.
  bool RelayTargetKnown(const tagWJ_ADDR_IPv4_S& to);

  void NatKeepStep();
  void ExtLoopStep();
  void DetectClean();
  void ActControl(uint8_t code, const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ActLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs);
  void ActExtLoopRequest(const tagWJ_ADDR_IPv4_S& from);
  void ActExtLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActExtFullConeForward(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActExtFullConeNotify(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void SendExtLoopRequest();
  uint32_t HelperCheckNatInfo();
  uint32_t DetectInit(uint32_t nowMs);
  int32_t DetectReceive();
  void DetectTimerProc(uint32_t nowMs);

  static bool SameAddr(const tagWJ_ADDR_IPv4_S& a, const tagWJ_ADDR_IPv4_S& b) {
    return CWJUdp4Sock::SameAddr(a, b);
  }
  static tagWJ_ADDR_IPv4_S FromAddr(const WJ_ADDR_S& a) { return CWJUdp4Sock::FromAddr(a); }
  static sockaddr_in SockAddr(const tagWJ_ADDR_IPv4_S& a) { return CWJUdp4Sock::SockAddr(a); }
  static WJ_ADDR_S ToAddr(const tagWJ_ADDR_IPv4_S& a) { return CWJUdp4Sock::ToAddr(a); }

  CWJUdp4Sock m_Sock;
  CWJUdp4Holes m_Holes;
  CWJUdp4Server m_Server;
  uint32_t m_uLoopTries;
  uint32_t m_uLoopTick;
  PXY_SLOT_S m_Pxy[3];
  uint32_t m_uNatPending;
  uint32_t m_uNatKeep;
  uint32_t m_uNatType;
  uint32_t m_uNatSymRoute;
  uint32_t m_uNatSameIP;
  uint32_t m_uNatPortStart;
  uint32_t m_uNatPortRange;
  WJ_BUF_S m_RecvBuf;
  // NatKeep measurement (client).
  int m_hDetect;
  uint32_t m_uDetectWait;
  uint32_t m_uDetectStart;
  uint32_t m_uDetectSeq;
};
