// The packet path below the session layer.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSocketProc.h"

// What the session layer needs of the peer connection manager below it. The
// manager serves it in production; tests and fuzzers put a packet pipe there.
class IWJSocketPath {
 public:
  typedef CWJSocketProc::SOCK_PEER_S PEER_S;
  virtual uint32_t PathInitialize(CWJSocketProc::CFG_S& cfg) = 0;
  virtual void PathClean() = 0;
  virtual uint32_t PathReset() = 0;
  virtual PEER_S* PathAdd(const WJ_ADDR_S& peer, uint32_t session) = 0;
  virtual PEER_S* PathSearch(const WJ_ADDR_S& peer, uint32_t& session) = 0;
  virtual void PathDelete(PEER_S* peer) = 0;
  virtual int32_t PathSend(PEER_S* peer, const WJ_BUF_S& buf) = 0;
  virtual uint32_t PathCtrl(PEER_S* peer, uint32_t action) = 0;
  virtual uint32_t PathGetPeerAddr(PEER_S* peer, WJ_ADDR_S* out) = 0;
  virtual uint32_t PathSetRelay(const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count) = 0;
  virtual uint32_t PathSetAddr(const WJ_ADDR_S& local) = 0;
  virtual uint32_t PathGetAddr(WJ_ADDR_S& out, uint32_t which) = 0;
  virtual uint32_t PathSetProxy(const WJ_ADDR_S& proxy) = 0;
  virtual uint32_t PathSetPeerProxy(PEER_S* peer, const WJ_ADDR_S& proxy) = 0;
  virtual uint32_t PathGetPeerAddrInfo(PEER_S* peer, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                                       WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt) = 0;
  virtual uint32_t PathGetPrivate(uint32_t driver, uint32_t arg) = 0;

 protected:
  ~IWJSocketPath() {}
};
