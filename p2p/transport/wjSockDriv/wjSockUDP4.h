// Driver of address type 0: session packets and connect messages as UDP
// datagrams over one IPv4 socket, plus the driver's own control datagrams
// (codes 0x80-0x96) for NAT detection, introductions and hole punching, and the
// hole table of direct paths to other clients.
//
// This class is the driver's front to the connection manager (IWJSocketDriv): it
// reads the socket, tells control datagrams from data, and hands each to the part
// it belongs to, all over one socket (CWJUdp4Sock): the hole table
// (CWJUdp4Holes), introductions and hole punching (CWJUdp4Traversal), NAT
// detection (CWJUdp4NatDetect) and server mode (CWJUdp4Server).
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Detect.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Holes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Out.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Server.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Sock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Traversal.h"

class CWJSocketUDP4 : public IWJSocketDriv, private IWJUdp4Out {
 public:
  enum : uint32_t {
    kRecvSize = 2048,
    kMinDatagram = 5,
    kTunnelHeader = 12,
    kWireAddr = 8,
    kHoleTTL = CWJUdp4Holes::kHoleTTL,
    kServerInterval = 60,
    kNatKeepDefault = CWJUdp4NatDetect::kNatKeepDefault,
    kSweepMax = CWJUdp4Traversal::kSweepMax,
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
  void ActControl(uint8_t code, const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ActDataTunnel(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void DataProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, const tagWJ_ADDR_IPv4_S* realSource);

  static bool SameAddr(const tagWJ_ADDR_IPv4_S& a, const tagWJ_ADDR_IPv4_S& b) {
    return CWJUdp4Sock::SameAddr(a, b);
  }
  static tagWJ_ADDR_IPv4_S FromAddr(const WJ_ADDR_S& a) { return CWJUdp4Sock::FromAddr(a); }
  static WJ_ADDR_S ToAddr(const tagWJ_ADDR_IPv4_S& a) { return CWJUdp4Sock::ToAddr(a); }

  // The parts, over the one socket; each knows the others it asks.
  CWJUdp4Sock m_Sock;
  CWJUdp4Holes m_Holes;
  CWJUdp4Server m_Server;
  CWJUdp4NatDetect m_Detect;
  CWJUdp4Traversal m_Trav;
  WJ_BUF_S m_RecvBuf;
};
