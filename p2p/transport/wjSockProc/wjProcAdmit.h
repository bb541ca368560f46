// Who the connection manager hears from where. Anybody can send from any source
// and write any address into a relay wrapper or a connect message: a wrapper
// counts only from the relays and servers this node uses, a connected peer's path
// moves only where the peer is proven to be, and the fast connects that packets
// and connect messages in a peer's name make us send are limited per peer and
// second. Every method needs the manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockProc/wjProcDrivers.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcPath.h"
#include "p2p/transport/wjSockProc/wjProcPeers.h"
#include "p2p/transport/wjSockProc/wjProcServers.h"

class CWJProcAdmit {
 public:
  using PEER_S = CWJProcPeers::PEER_S;
  enum : uint32_t {
    // Fast connects a second that connect messages in one peer's name make us send: a
    // peer that follows the connect messages asks on every path each second while its
    // introduction runs; anybody else's requests in its name cost no more than these.
    kAskPerSecond = 8,
  };

  CWJProcAdmit(CWJProcEnv& env, CWJProcDrivers& drivers, CWJProcPeers& peers, CWJProcServers& servers,
               CWJProcPath& path)
      : m_Env(env), m_Drivers(drivers), m_Peers(peers), m_Servers(servers), m_Path(path) {}
  CWJProcAdmit(const CWJProcAdmit&) = delete;
  CWJProcAdmit& operator=(const CWJProcAdmit&) = delete;

  // A relay wrapper names its sender itself: only relays and servers this node uses may send one.
  bool IsTrustedRelay(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& from);
  // from reaches us through a relay: a relay type, or a relay host of our list.
  bool IsRelayPath(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& from);
  // A connected peer's path moves to (type, from) only where the peer is proven to
  // be: its own main address, or the relay address our proxy introduced for it.
  bool MayMove(const CWJProcLocked& held, PEER_S* peer, uint32_t type, const WJ_ADDR_S& from);
  // A connected peer asked from off its path (or was introduced there): asks it
  // back there once both agree, so that its answer may move the path.
  void MoveAsk(const CWJProcLocked& held, PEER_S* peer);
  // A ConnectRequest to destination on type for the peer address.
  void SendFast(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& peer, const WJ_ADDR_S& dest,
                uint32_t pathFlag);
  // The fast connect a session packet of a peer not yet connected asks for: anybody
  // can send those in the peer's name, so at most one a second per peer.
  void SendFastFor(const CWJProcLocked& held, PEER_S* peer, uint32_t type, const WJ_ADDR_S& dest);
  // The fast connect a connect message in the name of a peer not yet connected asks for.
  void SendFastAsked(const CWJProcLocked& held, PEER_S* peer, uint32_t type, const WJ_ADDR_S& dest,
                     uint32_t pathFlag);

 private:
  static constexpr uint32_t kMoveWindow = CWJProcPath::kMoveWindow;

  CWJProcEnv& m_Env;
  CWJProcDrivers& m_Drivers;
  CWJProcPeers& m_Peers;
  CWJProcServers& m_Servers;
  CWJProcPath& m_Path;
};
