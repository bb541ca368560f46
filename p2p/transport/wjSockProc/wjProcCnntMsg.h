// The connect messages the connection manager receives (byte 1 0x41-0x7F) and
// answers. A client answers requests, takes replies that move a peer's path, and
// acts on what its server forwards; a server only forwards connect messages
// between the clients it knows and answers MainRequests, within a budget a second.
// Every method needs the manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockProc/wjProcAdmit.h"
#include "p2p/transport/wjSockProc/wjProcDrivers.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcMsgPort.h"
#include "p2p/transport/wjSockProc/wjProcPath.h"
#include "p2p/transport/wjSockProc/wjProcPeers.h"
#include "p2p/transport/wjSockProc/wjProcServers.h"
#include "p2p/transport/wjSocketProcMsg.h"

class CWJProcCnntMsg {
 public:
  using PEER_S = CWJProcPeers::PEER_S;
  // MainRequests a server answers a second.
  enum : uint32_t { kMainRequestBudget = 64 };

  CWJProcCnntMsg(CWJProcEnv& env, CWJProcDrivers& drivers, CWJProcPeers& peers, CWJProcServers& servers,
                 CWJProcPath& path, CWJProcAdmit& admit, CWJProcMsgPort& port)
      : m_Env(env), m_Drivers(drivers), m_Peers(peers), m_Servers(servers), m_Path(path), m_Admit(admit),
        m_Port(port), m_uMainRequests(0) {}
  CWJProcCnntMsg(const CWJProcCnntMsg&) = delete;
  CWJProcCnntMsg& operator=(const CWJProcCnntMsg&) = delete;

  // A connect message of length bytes from from on type t.
  void Dispatch(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, uint8_t* msg, uint32_t length);
  // The one-second step: the server's budget of MainRequests is whole again.
  void Tick(const CWJProcLocked& held) {
    if (m_Env.Server()) m_uMainRequests = 0;
  }

 private:
  bool SendMsg(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& to, WJ_CNNT_MSG& m, uint32_t pathFlag);
  void Server(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m);
  void RequestDown(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m);
  void Reply(const CWJProcLocked& held, uint32_t t, const WJ_ADDR_S& from, WJ_CNNT_MSG& m);

  static constexpr uint32_t kMoveWindow = CWJProcPath::kMoveWindow;

  CWJProcEnv& m_Env;
  CWJProcDrivers& m_Drivers;
  CWJProcPeers& m_Peers;
  CWJProcServers& m_Servers;
  CWJProcPath& m_Path;
  CWJProcAdmit& m_Admit;
  CWJProcMsgPort& m_Port;
  uint32_t m_uMainRequests;
};
