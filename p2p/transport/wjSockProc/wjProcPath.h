// The connection manager's connect procedure: the main record (the path to this
// node's proxy, and with it the node's main address) and each peer's record, the
// address types each tries in turn for its try time, the drivers' address updates
// and connect results, the stale-path check and the path-upgrade probe.
//
// In server mode every peer is reached directly on the main type and the try and
// the timer are done at once. A client tries the address types of its proxy's
// family in turn, each for its try time, with the connect messages through the
// proxy. Every method needs the manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockProc/wjProcDrivers.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcMsgPort.h"
#include "p2p/transport/wjSockProc/wjProcPeers.h"
#include "p2p/transport/wjSockProc/wjProcServers.h"

class CWJProcPath {
 public:
  using PEER_S = CWJProcPeers::PEER_S;
  // Try and Timer: 1 while the attempt is pending, 0 when it is done.
  enum : uint32_t { CNNT_DONE = 0, CNNT_PENDING = 1 };
  enum : uint32_t {
    // Seconds an introduction or an ask from off the path stays good for a move.
    kMoveWindow = 10,
    // Seconds a path may go unanswered while we send on it before it is found stale
    // and asked for anew: a direct UDP path whose NAT made a new mapping is silent
    // from then on, and each second it stays up the peer's session stands still; a
    // relay tunnel runs over a connection of its own, which does not move.
    kStaleDirect = 1,
    kStaleTunnel = 5,
  };

  CWJProcPath(CWJProcEnv& env, CWJProcDrivers& drivers, CWJProcPeers& peers, CWJProcServers& servers,
              CWJProcMsgPort& port);
  CWJProcPath(const CWJProcPath&) = delete;
  CWJProcPath& operator=(const CWJProcPath&) = delete;

  // The main record.
  uint32_t MainType(const CWJProcLocked& held) const { return m_uMainType; }
  uint32_t MainTrying(const CWJProcLocked& held) const { return m_uMainTrying; }
  const WJ_ADDR_S& AddrMain(const CWJProcLocked& held) const { return m_AddrMain; }
  // The node's local address for its family (both for none).
  void SetLocal(const CWJProcLocked& held, const WJ_ADDR_S& local);
  // Every slot off, and no main path.
  void DisableAll(const CWJProcLocked& held);
  // No main address, no main attempt.
  void ForgetMain(const CWJProcLocked& held);
  // Server mode: the driver of the local address's family (both for none) is enabled
  // and its type is the main one; 0 when no driver could be.
  uint32_t EnableDriversAtStart(const CWJProcLocked& held);

  // A peer's record back to not connected (client mode), its types released.
  void PeerReset(const CWJProcLocked& held, PEER_S* peer);
  // Disables a relay type's slot that nobody uses any more.
  void Release(const CWJProcLocked& held, uint32_t type);

  // One step of the attempt of the main record (peer null) or a peer's.
  uint32_t CnntTry(const CWJProcLocked& held, PEER_S* peer);
  uint32_t CnntTimer(const CWJProcLocked& held, PEER_S* peer);
  // Runs every waiting attempt again: the main record and, when that is done, each
  // peer of the connect list.
  void CnntRetryAll(const CWJProcLocked& held);
  // The one-second step: the main attempt, then the peers', and the probe every ten seconds.
  void Tick(const CWJProcLocked& held);
  // The socket thread's request for the peer of session.
  void PeerConnect(const CWJProcLocked& held, WjSessionHandle session);
  // The proxy answered the MainRequest on type t.
  void MainReply(const CWJProcLocked& held, uint32_t t);
  // The address a driver reported for type, or its loss (null); *report 2 when the
  // node's own address changed.
  void AddrUpdate(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S* address, uint32_t* report);
  // A driver found a direct path to the peer working (action non-zero) or not.
  void Connect(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& peer, uint32_t action);
  // A peer's path that stopped answering is asked for anew (client mode).
  void CheckStale(const CWJProcLocked& held, PEER_S* peer);

  // The type tried after t within a family (ipVersion 0 the IPv4 family 0 -> 1 -> 2,
  // any other the IPv6 family 3 -> 4 -> 5); 6 when the family is done, its first
  // type for any t outside it.
  static uint32_t NextType(uint32_t t, uint32_t ipVersion);
  // Within the family of the main type, nothing below the main type is tried.
  static uint32_t AdjustType(uint32_t t, uint32_t mainType);
  // The member of the family that an alias stands for (5 for 1 in the IPv4 family,
  // 2 for 4 in the IPv6 one), so that the walk through a family never leaves it.
  static uint32_t InFamily(uint32_t t, uint32_t ipVersion);

 private:
  friend class CWJSocketProcTest;  // white-box tests

  // A connect record: the main record (peer null) or one peer's.
  struct CNNT_REC_S {
    PEER_S* peer;
    uint32_t* type;
    uint32_t* trying;
    uint32_t* trySecond;
    const WJ_ADDR_S* proxy;
  };
  CNNT_REC_S CnntRecord(const CWJProcLocked& held, PEER_S* peer);
  // The proxy itself takes the main path.
  bool CnntIsProxy(const CWJProcLocked& held, CNNT_REC_S& r);
  // The record's connect messages on type t: MainRequest, or ConnectRequestUp and ConnectRequest.
  void CnntSend(const CWJProcLocked& held, PEER_S* peer, uint32_t t);
  void CnntProbe(const CWJProcLocked& held);
  // The peers on type x lose their path (x 6: every peer, and the main path).
  void Drop(const CWJProcLocked& held, uint32_t x);

  CWJProcEnv& m_Env;
  CWJProcDrivers& m_Drivers;
  CWJProcPeers& m_Peers;
  CWJProcServers& m_Servers;
  CWJProcMsgPort& m_Port;
  WJ_ADDR_S m_AddrLocal4;
  WJ_ADDR_S m_AddrLocal6;
  WJ_ADDR_S m_AddrMain;
  uint32_t m_uMainType;
  uint32_t m_uMainTrying;
  uint32_t m_uMainTrySecond;
};
