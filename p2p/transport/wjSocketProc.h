// The peer connection manager: the table of remote peers, the path (address
// type) each one's packets take, the dispatch of received packets by byte 1, the
// socket thread with its loop-back message socket, and the drivers below. This is
// its front, for the session layer above and the drivers below; the work is done
// by its parts in wjSockProc/, over the state they share, each of them handed the
// token of the mutex where it must be held.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSocketProcMsg.h"
#include "p2p/transport/wjSockProc/wjProcAdmit.h"
#include "p2p/transport/wjSockProc/wjProcBackCnnt.h"
#include "p2p/transport/wjSockProc/wjProcCnntMsg.h"
#include "p2p/transport/wjSockProc/wjProcDrivers.h"
#include "p2p/transport/wjSockProc/wjProcEnv.h"
#include "p2p/transport/wjSockProc/wjProcLock.h"
#include "p2p/transport/wjSockProc/wjProcLoop.h"
#include "p2p/transport/wjSockProc/wjProcMsgPort.h"
#include "p2p/transport/wjSockProc/wjProcPath.h"
#include "p2p/transport/wjSockProc/wjProcPeerOps.h"
#include "p2p/transport/wjSockProc/wjProcPeers.h"
#include "p2p/transport/wjSockProc/wjProcRecv.h"
#include "p2p/transport/wjSockProc/wjProcServers.h"
#include "p2p/transport/wjSockProc/wjProcSink.h"
#include "p2p/transport/wjSockProc/wjProcSocks.h"
#include "p2p/transport/wjUtil.h"

class CWJSocketProc : public IWJSocketProc {
 public:
  struct CFG_S {
    uint32_t tryTime[6];  // seconds per address type; 0 keeps the current value
    uint32_t serverMode;
    uint32_t size;        // table size hint for the drivers
  };

  using SOCK_PEER_S = CWJProcPeers::PEER_S;
  using BACK_CNNT_S = CWJProcBackCnnt::BACK_CNNT_S;
  using SLOT_S = CWJProcDrivers::SLOT_S;
  using SOCK_S = CWJProcSocks::SOCK_S;

  enum : uint32_t {
    kHashBuckets = CWJProcPeers::kHashBuckets,
    kMaxSockets = CWJProcSocks::kMaxSockets,
    kMsgSize = CWJProcMsgPort::kMsgSize,
    kMsgReadSize = CWJProcMsgPort::kMsgReadSize,
    kBackCnntExpiry = CWJProcBackCnnt::kBackCnntExpiry,
    kTryTimeOff = CWJProcDrivers::kTryTimeOff,
    kThreadPriority = CWJProcLoop::kThreadPriority,
    kMainRequestBudget = CWJProcCnntMsg::kMainRequestBudget,
    kAskPerSecond = CWJProcAdmit::kAskPerSecond,
    kMoveWindow = CWJProcPath::kMoveWindow,
    kStaleDirect = CWJProcPath::kStaleDirect,
    kStaleTunnel = CWJProcPath::kStaleTunnel,
    kBackCnntMax = CWJProcBackCnnt::kBackCnntMax,
    kBackCnntBuckets = CWJProcBackCnnt::kBackCnntBuckets,
  };
  enum : uint32_t {
    SLOT_OFF = CWJProcDrivers::SLOT_OFF,
    SLOT_ENABLING = CWJProcDrivers::SLOT_ENABLING,
    SLOT_READY = CWJProcDrivers::SLOT_READY,
  };
  // Socket-thread commands (target 6 or more).
  enum : uint32_t {
    MSG_PEER_CNNT = CWJProcMsgPort::MSG_PEER_CNNT,
    MSG_MAIN_CNNT = CWJProcMsgPort::MSG_MAIN_CNNT,
    MSG_PATH_UP = CWJProcMsgPort::MSG_PATH_UP,
    MSG_MAIN_UP = CWJProcMsgPort::MSG_MAIN_UP,
    MSG_STOP = CWJProcMsgPort::MSG_STOP,
  };
  enum : uint32_t { CNNT_DONE = CWJProcPath::CNNT_DONE, CNNT_PENDING = CWJProcPath::CNNT_PENDING };

  CWJSocketProc();
  ~CWJSocketProc() override;
  CWJSocketProc(const CWJSocketProc&) = delete;
  CWJSocketProc& operator=(const CWJSocketProc&) = delete;

  // Session-layer operations.
  void Attach(IWJSocketSink* socket);
  uint32_t Initialize(CFG_S& cfg);
  void Clean();
  uint32_t Reset(uint32_t unused);
  uint32_t SetAddr(const WJ_ADDR_S& local);
  uint32_t GetAddr(WJ_ADDR_S& out, uint32_t which);
  uint32_t SetProxy(const WJ_ADDR_S& proxy);
  uint32_t SetRelay(const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count);
  SOCK_PEER_S* Add(const WJ_ADDR_S& peer, uint32_t session);
  SOCK_PEER_S* Search(const WJ_ADDR_S& peer, uint32_t& session);
  void Delete(SOCK_PEER_S* peer);
  uint32_t SetPeerProxy(SOCK_PEER_S* peer, const WJ_ADDR_S& proxy);
  bool SetPeerParam(SOCK_PEER_S* peer, uint32_t session);
  uint32_t GetPeerAddr(SOCK_PEER_S* peer, WJ_ADDR_S* out);
  uint32_t GetPeerAddrInfo(SOCK_PEER_S* peer, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                           WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt);
  uint32_t Ctrl(SOCK_PEER_S* peer, uint32_t action);
  int32_t Send(SOCK_PEER_S* peer, const WJ_BUF_S& buf);
  uint32_t GetPrivate(uint32_t driver, uint32_t arg);

  // IWJSocketProc (the drivers).
  void OnAddrUpdate(uint32_t type, const WJ_ADDR_S* address) override;
  void OnSetSock(uint32_t type, uint32_t socket, uint32_t events, uint32_t param) override;
  uint32_t OnData(uint32_t type, const WJ_ADDR_S* from, const WJ_BUF_S* buf, uint32_t interval) override;
  uint32_t OnGetRelay(uint32_t ipVersion, uint32_t start, uint32_t relayType, WJ_ADDR_S* out) override;
  uint32_t OnPostMessage(uint32_t target, uint32_t command, uint32_t p1, uint32_t p2) override;
  void OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) override;

  // Replaces the driver of one family of types (0 UDP4, 1 UDP6, 2 relay) before
  // Initialize, so that the manager can run over a stand-in driver.
  void AttachDriver(uint32_t which, IWJSocketDriv* driver);

  // State read by tests and by the layers above.
  uint32_t IsInitialized() const { return m_Env.Init(); }
  uint32_t Second() const { return m_Env.Second(); }
  uint32_t MainType();
  uint32_t SlotState(uint32_t type);
  uint32_t SocketCount() const;
  SOCK_S SocketAt(uint32_t i) const;
  uint32_t PeerCount() const { return m_Peers.Count(); }
  // The address the message socket is bound to, and its descriptor.
  WJ_ADDR_S MsgAddr() const { return m_Port.Addr(); }
  int MsgSocket() const { return m_Port.Fd(); }
  static uint32_t HashOf(const WJ_ADDR_S& a) { return CWJProcPeers::HashOf(a); }
  static uint32_t NextType(uint32_t t, uint32_t ipVersion) { return CWJProcPath::NextType(t, ipVersion); }
  static uint32_t AdjustType(uint32_t t, uint32_t mainType) { return CWJProcPath::AdjustType(t, mainType); }

 private:
  friend class CWJSocketProcTest;  // white-box tests

  CWJProcEnv m_Env;
  CWJProcServers m_Servers;
  CWJProcDrivers m_Drivers;
  CWJProcSocks m_Socks;
  CWJProcPeers m_Peers;
  CWJProcBackCnnt m_Back;
  CWJProcMsgPort m_Port;
  CWJProcPath m_Path;
  CWJProcAdmit m_Admit;
  CWJProcCnntMsg m_Cnnt;
  CWJProcPeerOps m_PeerOps;
  CWJProcRecv m_Recv;
  CWJProcLoop m_Loop;
};
