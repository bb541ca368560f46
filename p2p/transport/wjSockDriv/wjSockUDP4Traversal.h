// Introductions and hole punching of the UDP/IPv4 driver: what a send does for a
// peer behind another public address (the external proxy exchange, connect
// messages and port sweeps) or behind the same NAT (the proxy exchange and
// connect messages to the LAN address), the handlers of those messages, the
// relaying of the introductions and the keep-alive of the holes.
//
// A message that moves a hole is taken only from the node that may speak for it:
// introductions from the init proxy or the node that introduced the hole, hole
// addresses from the peer's own public IPv4 address (or its known LAN address).
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Holes.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

class CWJUdp4Sock;
class CWJUdp4NatDetect;
class CWJUdp4Server;

class CWJUdp4Traversal {
 public:
  using HOLE_S = CWJUdp4Holes::HOLE_S;
  enum : uint32_t {
    // A peer names how many consecutive ports we fire at; each costs a datagram.
    kSweepMax = 32,
  };

  CWJUdp4Traversal(CWJUdp4Sock& sock, CWJUdp4Holes& holes, CWJUdp4NatDetect& detect, CWJUdp4Server& server);
  CWJUdp4Traversal(const CWJUdp4Traversal&) = delete;
  CWJUdp4Traversal& operator=(const CWJUdp4Traversal&) = delete;

  // Where a send to peer goes: bit 0 send, bit 1 with the tunnel header, bit 2 with the
  // holes' short time-to-live; dest the address to send to. Behind the same public
  // address (Priv) or another one (Pub).
  uint32_t SendStatusPriv(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& peer, const tagWJ_ADDR_IPv4_S* via,
                          tagWJ_ADDR_IPv4_S* dest);
  uint32_t SendStatusPub(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& peer, const tagWJ_ADDR_IPv4_S* via,
                         uint32_t pathFlag, tagWJ_ADDR_IPv4_S* dest);
  // The external proxy request again for every hole still without a hole address.
  void ResendExtProxy(const CWJUdp4Lock& lock);
  // Once a second: idle holes go, a symmetric NAT's holes are kept open.
  void Timer();

  // The handlers; without the mutex: they take it around their hole work.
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

 private:
  void SendExtProxy(const CWJUdp4Lock& lock, HOLE_S* hole, const tagWJ_ADDR_IPv4_S& to,
                    const tagWJ_ADDR_IPv4_S* addrs, uint32_t n);
  void SendExtCnnt(const CWJUdp4Lock& lock, HOLE_S* hole, const tagWJ_ADDR_IPv4_S* addrs, uint32_t n);
  void SendCnnt(const CWJUdp4Lock& lock, HOLE_S* hole, bool toMain);
  void SendProxyRequest(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& via, const tagWJ_ADDR_IPv4_S& target);
  // True when from may speak for the introductions of hole (or of a new one).
  bool IsIntroducer(const CWJUdp4Lock& lock, const tagWJ_ADDR_IPv4_S& from, const HOLE_S* hole);

  CWJUdp4Sock& m_Sock;
  CWJUdp4Holes& m_Holes;
  CWJUdp4NatDetect& m_Detect;
  CWJUdp4Server& m_Server;
};
