// The seam between the peer connection manager and its transport drivers: the
// address types, the driver interface the manager calls down, the manager
// interface the drivers call up, and the tunnel interface of the relay driver.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjUtil.h"

// Paths a peer's packets may take; 6 means none.
enum : uint32_t {
  WJ_ADDR_TYPE_UDP4 = 0,
  WJ_ADDR_TYPE_TUNNEL4 = 1,
  WJ_ADDR_TYPE_TUNNEL4_V6 = 2,
  WJ_ADDR_TYPE_UDP6 = 3,
  WJ_ADDR_TYPE_TUNNEL6 = 4,
  WJ_ADDR_TYPE_TUNNEL6_V4 = 5,
  WJ_ADDR_TYPE_NONE = 6,
  WJ_ADDR_TYPE_MAX = 6,
};

// Socket events a driver asks the socket thread to watch for.
enum : uint32_t { WJ_SOCK_EVENT_READ = 1, WJ_SOCK_EVENT_WRITE = 2 };

// Path code when a peer has no path.
enum : uint32_t { WJ_THROUGH_NONE = 65535 };

// One resolved relay server.
struct tagWJ_SOCK_RELAY_INFO_S {
  uint32_t type;  // tunnel kind: 0 TCP, 1 HTTP, 2 WebSocket
  uint32_t load;
  WJ_ADDR_S address;
};

// Up-calls of the drivers into the manager.
class IWJSocketProc {
 public:
  // The driver's own address on type is now address, or lost (null).
  virtual void OnAddrUpdate(uint32_t type, const WJ_ADDR_S* address) = 0;
  // Watch socket for the driver of type (events: bit 0 readable, bit 1 writable; 0 stops).
  virtual void OnSetSock(uint32_t type, uint32_t socket, uint32_t events, uint32_t param) = 0;
  // A received packet; non-zero when interval is non-zero and at least interval seconds
  // have passed since the last non-zero result for that peer.
  virtual uint32_t OnData(uint32_t type, const WJ_ADDR_S* from, const WJ_BUF_S* buf, uint32_t interval) = 0;
  // The next relay of a kind at index start or later; the index after it, 0 for none.
  virtual uint32_t OnGetRelay(uint32_t ipVersion, uint32_t start, uint32_t relayType, WJ_ADDR_S* out) = 0;
  // Posts a 16-byte message to the socket thread; 1 when the message socket took it.
  virtual uint32_t OnPostMessage(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2) = 0;
  // A direct path to the peer works (action non-zero) or cannot work (0).
  virtual void OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) = 0;

  virtual ~IWJSocketProc() {}
};

// A transport driver as the manager uses it.
class IWJSocketDriv {
 public:
  virtual uint32_t GetPrivate(uint32_t arg) = 0;
  virtual uint32_t Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) = 0;
  virtual void Clean() = 0;
  virtual uint32_t Enable(uint32_t type, uint32_t on) = 0;
  // Bytes sent, or a negative value; via is the peer's proxy or null.
  virtual int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) = 0;
  // Non-zero when the driver knows the peer; every output may be null.
  virtual uint32_t GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* tunnelLcl, WJ_ADDR_S* tunnelRmt,
                               WJ_ADDR_S* privateRmt) = 0;
  virtual void Tunnel(const WJ_ADDR_S* peer, const WJ_ADDR_S* seenFrom, const WJ_ADDR_S* ownSeen) = 0;
  virtual void Delete(const WJ_ADDR_S* peer) = 0;
  virtual uint32_t SetInitProxy(const WJ_ADDR_S* addr) = 0;
  virtual uint32_t SetLocalAddr(const WJ_ADDR_S* addr) = 0;
  // On the socket thread: a watched socket is readable (1) and/or writable (2).
  virtual void SelectProc(uint32_t socket, uint32_t events, uint32_t param, uint32_t nowMs) = 0;
  // On the socket thread: a message the driver posted to its own type.
  virtual void MessageProc(uint32_t command, uint32_t p1, uint32_t p2) = 0;
  // On the socket thread, once a second.
  virtual void TimerProc(uint32_t nowMs) = 0;

  virtual ~IWJSocketDriv() {}
};

// Results of IWJSocketTunnel::Receive; WJ_TUNNEL_MORE is added when another whole
// frame is already buffered.
enum : uint32_t {
  WJ_TUNNEL_GONE = 0,
  WJ_TUNNEL_NOTHING = 1,
  WJ_TUNNEL_DATA4 = 2,
  WJ_TUNNEL_DATA6 = 3,
  WJ_TUNNEL_ADDR4 = 4,
  WJ_TUNNEL_ADDR6 = 5,
  WJ_TUNNEL_MORE = 0x10000,
};

// One relay tunnel kind, driven by the relay driver on the socket thread (Send from
// the sending thread).
class IWJSocketTunnel {
 public:
  virtual uint32_t Open(WJ_ADDR_S& relay) = 0;
  virtual void Close() = 0;
  virtual uint32_t Connected(uint32_t socket, uint32_t param) = 0;
  // Bytes sent, or 0.
  virtual int32_t Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) = 0;
  virtual uint32_t Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t param) = 0;
  // side 0 IPv4, 1 IPv6.
  virtual uint32_t GetMainAddr(uint32_t side, WJ_ADDR_S& out) = 0;
  virtual uint32_t GetSocketList(uint32_t* list, uint32_t& count) = 0;
  virtual void TimerProc(uint32_t tick) = 0;

  virtual ~IWJSocketTunnel() {}
};
