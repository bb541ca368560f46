// What the session layer does with one peer of the connection manager: enters it
// (and starts its connect procedure), finds it, lets it go, sets its proxy and its
// session, reads its path, and sends on that path. Every method needs the
// manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjHandle.h"
#include "p2p/transport/wjSockProc/wjProcAdmit.h"
#include "p2p/transport/wjSockProc/wjProcBackCnnt.h"
#include "p2p/transport/wjSockProc/wjProcDrivers.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcMsgPort.h"
#include "p2p/transport/wjSockProc/wjProcPath.h"
#include "p2p/transport/wjSockProc/wjProcPeers.h"
#include "p2p/transport/wjSockProc/wjProcServers.h"
#include "p2p/transport/wjUtil.h"

class CWJProcPeerOps {
 public:
  using PEER_S = CWJProcPeers::PEER_S;

  // Where a peer's path is, as the session layer reads it.
  struct PATH_INFO_S {
    uint32_t through;     // the driver's code for how the path goes
    WJ_ADDR_S addrRmt;    // the peer's main address
    WJ_ADDR_S tunnelLcl;  // the path's ends
    WJ_ADDR_S tunnelRmt;
    WJ_ADDR_S proxy;
    WJ_ADDR_S privateRmt;
  };

  CWJProcPeerOps(CWJProcEnv& env, CWJProcDrivers& drivers, CWJProcPeers& peers, CWJProcServers& servers,
                 CWJProcBackCnnt& back, CWJProcPath& path, CWJProcAdmit& admit, CWJProcMsgPort& port)
      : m_Env(env), m_Drivers(drivers), m_Peers(peers), m_Servers(servers), m_Back(back), m_Path(path),
        m_Admit(admit), m_Port(port) {}
  CWJProcPeerOps(const CWJProcPeerOps&) = delete;
  CWJProcPeerOps& operator=(const CWJProcPeerOps&) = delete;

  // The peer of addr for session, a new record where there was none; null when
  // there is no room for one.
  PEER_S* Add(const CWJProcLocked& held, const WJ_ADDR_S& addr, WjSessionHandle session);
  // The record goes, and its driver forgets the peer.
  void Delete(const CWJProcLocked& held, PEER_S* peer);
  // 1 when the socket thread was asked to connect through the new proxy, 0 when
  // the path stays (or the request could not be posted).
  uint32_t SetProxy(const CWJProcLocked& held, PEER_S* peer, const WJ_ADDR_S& proxy);
  // false while the peer has no path or type to read.
  bool PathInfo(const CWJProcLocked& held, PEER_S* peer, PATH_INFO_S* out);
  // What the driver took (-1: nothing sent); a peer without a path has its
  // connect procedure asked for instead.
  int32_t Send(const CWJProcLocked& held, PEER_S* peer, const WJ_BUF_S& buf);

 private:
  static constexpr uint32_t kMoveWindow = CWJProcPath::kMoveWindow;

  CWJProcEnv& m_Env;
  CWJProcDrivers& m_Drivers;
  CWJProcPeers& m_Peers;
  CWJProcServers& m_Servers;
  CWJProcBackCnnt& m_Back;
  CWJProcPath& m_Path;
  CWJProcAdmit& m_Admit;
  CWJProcMsgPort& m_Port;
};
