// The kit's session layer: reliable, ordered message sessions with four
// priorities to remote peers, over the packet paths of the peer connection
// manager. The node is its only user; it reports back through IWJSocketNode.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSocketBuf.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessIf.h"
#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjSession/wjSessPath.h"
#include "p2p/transport/wjSession/wjSessPending.h"
#include "p2p/transport/wjSession/wjSessRecv.h"
#include "p2p/transport/wjSession/wjSessSend.h"
#include "p2p/transport/wjSession/wjSessShake.h"
#include "p2p/transport/wjSession/wjSessSlots.h"
#include "p2p/transport/wjSession/wjSessSteps.h"
#include "p2p/transport/wjSession/wjSessTable.h"
#include "p2p/transport/wjSession/wjSessThread.h"
#include "p2p/transport/wjSession/wjSessTimer.h"
#include "p2p/transport/wjSession/wjSessTypes.h"
#include "p2p/transport/wjString.h"
#include "p2p/transport/wjUtil.h"

class CWJSocket : public IWJSocketSink, private WjSessTypes {
 public:
  // 19 words given to SetConfig; 0 keeps the layer's default for fields 0-10 and 17.
  struct CFG_S {
    uint16_t v[19];
  };
  enum : uint32_t {
    CFG_SLOTS = 0,
    CFG_PENDING = 1,
    CFG_BUFFERS = 2,
    CFG_SENDQ = 3,     // 3-6
    CFG_RECVQ = 7,     // 7-10
    CFG_TRYTIME = 11,  // 11-16
    CFG_MINWIN = 17,
    CFG_SIDE = 18,
  };

  CWJSocket();
  virtual ~CWJSocket();
  CWJSocket(const CWJSocket&) = delete;
  CWJSocket& operator=(const CWJSocket&) = delete;

  void Attach(IWJSocketNode* node) { m_pNode = node; }
  void SetConfig(const CFG_S& cfg);
  uint32_t Initialize();
  void Clean();
  uint32_t Reset(uint32_t unused);
  uint32_t SetAddr(const WJ_ADDR_S* local);
  uint32_t GetAddr(WJ_ADDR_S* out, uint32_t which);
  uint32_t SetProxy(const WJ_ADDR_S* proxy);
  uint32_t SetRelay(const tagWJ_RELAY_INFO_S* list, uint32_t count);
  uint32_t GetSocketPrivate(uint32_t driver);
  uint32_t SetName(const char* name);
  int32_t Add(WJ_ADDR_S* address, uint32_t pending, uint32_t peerParam);
  void Delete(uint32_t slot);
  int32_t Send(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options);
  int32_t Receive(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t unused);
  int32_t SendRemain(uint32_t slot, uint32_t priority);
  int32_t ReceiveRemain(uint32_t slot, uint32_t priority);
  uint32_t SetPeerParam(uint32_t slot, uint32_t value);
  uint32_t GetPeerName(uint32_t slot, char* buf, uint32_t size);
  uint32_t SetPeerProxy(uint32_t slot, const WJ_ADDR_S* proxy);
  uint32_t GetPeerAddrInfo(uint32_t slot, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                           WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt);
  uint32_t GetPeerAddr(uint32_t slot, WJ_ADDR_S* out);
  // The session handle the manager holds for that address, 0xFFFFFFFF when none.
  uint32_t Search(const WJ_ADDR_S* address);

  // IWJSocketSink: the manager's calls, on its socket thread.
  void SockEventData(WJ_ADDR_S& source, WJ_BUF_S& packet, uint32_t sessionHandle) override;
  void SockEventConnect(uint32_t sessionHandle, uint32_t param) override;
  uint32_t ReportPush(uint32_t slot, uint32_t code) override;
  void SocketThreadStatus(uint32_t started) override;

  // Puts a packet path in the manager's place (null: the manager again), before
  // Initialize. Manual: no dispatch thread and no timer; the caller runs
  // DispPass and Tick itself.
  void UsePath(IWJSocketPath* path, bool manual);
  // One pass of the dispatch thread; the global flags left for the next pass.
  uint32_t DispPass();
  // One 50 ms tick of the timer, as the timer thread gives it.
  void Tick();
  // Takes the dispatch thread's wake signal as its next wait would: 1 when a
  // wake was given since, else 0 (for a caller that runs the passes itself).
  uint32_t TakeWake();

  uint32_t IsStarted() const { return m_uStarted.load(); }
  CWJSocketProc& Manager() { return m_Proc; }
  uint32_t TimeOut() const { return m_uTimeOut[m_uSide]; }

 private:
  // The manager as the path of the sessions.
  class CProcPath : public IWJSocketPath {
   public:
    explicit CProcPath(CWJSocketProc& proc) : m(proc) {}
    uint32_t PathInitialize(CWJSocketProc::CFG_S& cfg) override { return m.Initialize(cfg); }
    void PathClean() override { m.Clean(); }
    uint32_t PathReset() override { return m.Reset(0); }
    PEER_S* PathAdd(const WJ_ADDR_S& peer, uint32_t session) override { return m.Add(peer, session); }
    PEER_S* PathSearch(const WJ_ADDR_S& peer, uint32_t& session) override { return m.Search(peer, session); }
    void PathDelete(PEER_S* peer) override { m.Delete(peer); }
    int32_t PathSend(PEER_S* peer, const WJ_BUF_S& buf) override { return m.Send(peer, buf); }
    uint32_t PathCtrl(PEER_S* peer, uint32_t action) override { return m.Ctrl(peer, action); }
    uint32_t PathGetPeerAddr(PEER_S* peer, WJ_ADDR_S* out) override { return m.GetPeerAddr(peer, out); }
    uint32_t PathSetRelay(const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count) override {
      return m.SetRelay(list, count);
    }
    uint32_t PathSetAddr(const WJ_ADDR_S& local) override { return m.SetAddr(local); }
    uint32_t PathGetAddr(WJ_ADDR_S& out, uint32_t which) override { return m.GetAddr(out, which); }
    uint32_t PathSetProxy(const WJ_ADDR_S& proxy) override { return m.SetProxy(proxy); }
    uint32_t PathSetPeerProxy(PEER_S* peer, const WJ_ADDR_S& proxy) override { return m.SetPeerProxy(peer, proxy); }
    uint32_t PathGetPeerAddrInfo(PEER_S* peer, uint32_t* through, WJ_ADDR_S* addrRmt, WJ_ADDR_S* tunnelLcl,
                                 WJ_ADDR_S* tunnelRmt, WJ_ADDR_S* proxy, WJ_ADDR_S* privateRmt) override {
      return m.GetPeerAddrInfo(peer, through, addrRmt, tunnelLcl, tunnelRmt, proxy, privateRmt);
    }
    uint32_t PathGetPrivate(uint32_t driver, uint32_t arg) override { return m.GetPrivate(driver, arg); }

   private:
    CWJSocketProc& m;
  };

  void DispProc();

  CWJSessLock m_Lock;
  CFG_S m_Cfg;
  std::atomic<uint32_t> m_uStarted;
  CWJSocketProc m_Proc;
  CProcPath m_ProcPath;
  IWJSocketPath* m_pPath;
  IWJSocketNode* m_pNode;
  uint32_t m_uSide;
  uint32_t m_uTimeOut[2];
  uint32_t m_uTimerId;
  CWJSessTimer m_Timer;
  CWJSessThread m_Disp;
  CWJSessTable m_Table;
  CWJSessEvents m_Events;
  CWJSessPending m_Pending;
  CWJSocketBufPool m_Pool;
  CWJSessSend m_Send;
  CWJSessRecv m_Recv;
  CWJSessShake m_Shake;
  CWJSessSlots m_Slots;
  CWJSessSteps m_Steps;
  bool m_bManual;
};
