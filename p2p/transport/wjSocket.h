// The kit's session layer: reliable, ordered message sessions with four
// priorities to remote peers, over the packet paths of the peer connection
// manager. The node is its only user; it reports back through IWJSocketNode.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSocketBuf.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjString.h"
#include "p2p/transport/wjTQue.h"
#include "p2p/transport/wjThread.h"
#include "p2p/transport/wjTimer.h"
#include "p2p/transport/wjUtil.h"

// Message descriptor of Send and Receive.
struct tagWJ_SK_BUF_S {
  uint32_t hSend;      // Send: carried back in the acknowledgement and discard events; Receive: written 0
  uint32_t uObjectId;  // Receive: non-zero filters the next message; written back
  uint16_t uCode;      // Receive: below 0xFFFF filters the next message; written back
  uint16_t uParam;
  uint32_t uPriority;  // Send: 0-3 (larger: 3); Receive: 0-3, or 4+ for the first complete one
  uint32_t uExtra;
  uint32_t uLength;    // Send: bytes to send; Receive: capacity of pData
  void* pData;
  uint32_t uFree;      // out: free send slots after queueing / fragments left in order
};

// Failures of Add, Send, Receive and the remain queries, whose other results are
// a slot, a count or bytes. The node hands them on to its classes unchanged.
enum : int32_t {
  WJ_SK_ERR_FAILED = -1,  // the lock failed, or Add: not started, no address or pending session, no room
  WJ_SK_ERR_CODE = -2,    // Receive: the next message carries another code
  WJ_SK_ERR_OBJECT = -3,  // Receive: the next message is for another object
  WJ_SK_ERR_PARAM = -4,   // no such session or priority, or a message larger than the whole queue
  WJ_SK_ERR_CLOSED = -5,  // not started, the session is gone, or its next message cannot be taken
  WJ_SK_ERR_SIZE = -6,    // Receive: the reader's buffer is smaller than the next message
};

// Up-call codes (first argument of IWJSocketNode::SocketProc).
enum : uint32_t {
  WJ_SOCK_EVENT_REPORT = 0,   // p1 1: session dropped, 2: own address changed; p2 peer parameter
  WJ_SOCK_EVENT_NEW = 1,      // p2 pending handle; result 0 refuses the session
  WJ_SOCK_EVENT_CONNECT = 2,  // p2 peer parameter
  WJ_SOCK_EVENT_ACK = 3,      // p0 bytes, p1 send handle, p2 peer parameter
  WJ_SOCK_EVENT_RECEIVE = 4,  // p0 object id, p1 extra, p2 peer parameter; result 0 drops it
  WJ_SOCK_EVENT_DISCARD = 5,  // p1 send handle
};

// What the session layer calls in its node, always without its own lock.
class IWJSocketNode {
 public:
  // On the dispatch thread (codes above).
  virtual uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                              uint32_t p2) = 0;
  // Every 50 ms on the timer thread.
  virtual void SocketTimer(uint32_t nowMs) = 0;
  // The dispatch thread or the manager's socket thread started (1) or ended (0).
  virtual void SocketThreadStatus(uint32_t started) = 0;

 protected:
  ~IWJSocketNode() {}
};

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

class CWJSocket;

class CWJSocketDisp : public CWJThread {
 public:
  explicit CWJSocketDisp(CWJSocket* s) : m_pSocket(s) {}
  uint32_t Proc() override;

 private:
  CWJSocket* m_pSocket;
};

class CWJSocketTimer : public IWJTimerProc {
 public:
  explicit CWJSocketTimer(CWJSocket* s) : m_pSocket(s) {}
  void OnTimer(uint32_t timerId, uint32_t param) override;

 private:
  CWJSocket* m_pSocket;
};

class CWJSocket : public IWJSocketSink {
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
  // Initialize. Manual: no
  // dispatch thread and no timer; the caller runs DispPass and Tick itself.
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
  friend class CWJSocketDisp;
  friend class CWJSocketTimer;
  typedef CWJSocketBufPool::BUF_S BUF_S;
  typedef IWJSocketPath::PEER_S PEER_S;

  struct LINK_S {
    int32_t prev;
    int32_t next;
    uint32_t on;
  };
  struct LIST_S {
    int32_t head;
    int32_t tail;
  };

  struct SEND_CH_S {
    wjTQue<BUF_S*> queue;
    uint32_t base;
    uint32_t ackBytes;
    uint32_t lastLoss;
    uint16_t sent;
    uint16_t acked;
    uint16_t window;
    uint16_t credit;
    uint16_t ackCount;
    uint16_t probeTicks;
    uint16_t lossTicks;
    uint16_t zeroWin;
    uint16_t growthDebt;
  };
  struct RECV_CH_S {
    wjTQue<BUF_S*> queue;
    uint32_t base;  // this side's number of the head slot
    uint16_t count;
    uint16_t advFree;
    uint16_t updTicks;
    // This side's number of the peer's sequence 0. A new count from the peer
    // begins behind the whole messages that are kept from the one before.
    uint32_t shift;
  };
  // The channels of a slot and their rings, made when the slot is taken: a
  // table of idle slots holds none.
  struct CHANNELS_S {
    SEND_CH_S send[4];
    RECV_CH_S recv[4];
  };

  // Local stamps a session remembers: the peer names one in every packet, and
  // which one tells what it belongs to.
  enum : uint32_t { kStamps = 8 };
  struct STAMP_S {
    uint32_t stamp;
    uint32_t gen;  // order of making, 1 for the first
  };
  // Ticks: a peer silent this long while a query from an unknown stamp comes
  // may be gone; the least time between two challenges; the longest an own
  // restart waits for what it sent to be acknowledged and off the path;
  // queries sent before a reply held back for them goes out anyway.
  enum : uint32_t { kSilentTicks = 20, kChallengeTicks = 40, kRestartWaitTicks = 60, kHeldReplyQueries = 3 };
  // What a pending reply does: answers again, or begins a new count from the
  // peer under a stamp of its own.
  enum : uint8_t { REPLY_ANSWER = 0, REPLY_FRESH = 1 };
  // Session dispatch flags; the same bits in the global flags mark a pass over the list.
  enum : uint32_t {
    D_SEND = 0x1,
    D_LOSS = 0x2,
    D_RECV = 0x4,
    D_ACK = 0x8,
    D_REPLY = 0x10,
    D_EST = 0x20,
    D_INIT = 0x100,
    D_READ = 0x200,
    D_FREE = 0x400,
    D_DROP = 0x800,
    G_SESSIONS = 0xFFF,
    G_PENDING = 0x1000,
    G_TIMER = 0x10000,
    G_REPORT = 0x20000,
    // SockEventData wakes the thread only for these.
    G_WAKE_DATA = 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x1000,
  };
  // Timer flags: per channel 1-4, per session 1-8.
  enum : uint32_t { T_WIN = 1, T_UNACK = 2, T_LOSS = 4, T_INIT = 8 };
  enum : uint32_t { INIT_NONE = 0, INIT_QUERY = 1, INIT_DONE = 2 };

  struct SOCK_S {
    LINK_S lSlot;
    LINK_S lDisp;
    LINK_S lTimer;
    PEER_S* peer;
    uint16_t inUse;
    uint16_t cookie;
    uint16_t timerMask;
    uint16_t idleTicks;
    uint32_t dispFlags;
    uint32_t timerFlags;
    uint32_t peerParam;
    WJ_STRING peerName;
    uint32_t localStamp;
    uint32_t remoteStamp;
    uint32_t initState;
    uint32_t recvHold;
    uint32_t initTicks;
    uint32_t chDisp[4];
    uint32_t chTimer[4];
    CHANNELS_S* ch;    // while in use
    SEND_CH_S* send;   // ch->send
    RECV_CH_S* recv;   // ch->recv
    // Every stamp this side made for the session, newest first (the local
    // stamp). Each count of fragments is told by the stamps the other side
    // names: the peer's fragments count for the receive side when they name
    // a stamp made at or after `dataGen` (the reply that began the peer's
    // present count, `recvGen`); its acknowledgements count for the send side when they
    // name one made at or after `sendGen` (the query whose reply reset the
    // peer's receive side). Anything else is late, or a stranger's.
    STAMP_S stamps[kStamps];
    uint32_t stampGen;
    uint32_t recvGen;
    // The stamp the query last answered with a new count named: the peer's
    // queries naming it are that handshake's, later ones a new restart.
    uint32_t answeredGen;
    uint8_t answeredSet;
    uint32_t dataGen;      // fragments count from this stamp on (0 in the peer's first count)
    uint32_t lastDataGen;  // the stamp the peer's last fragment of this count named (0: none yet)
    uint32_t lastSeenGen;  // the stamp the peer's last fragment or acknowledgement named
    uint32_t sendGen;
    uint32_t queryGen;     // the stamp when this side's handshake under way began
    uint32_t replyGen;     // the stamp of this side's last reply
    uint8_t replyMode;     // REPLY_*, for the reply step
    uint8_t replyHeld;     // the reply waits for this side's own handshake
    uint8_t restartWait;   // an own restart waits for its fragments to be acknowledged
    uint32_t restartTick;
    uint32_t lastTx;       // tick of this side's last fragment out
    uint32_t rttTicks;     // the last handshake's round trip
    uint32_t lastValid;    // tick of the peer's last packet that counted
    uint32_t challengeAt;  // tick from which a challenge may go out again
  };

  struct EVENT_S {
    EVENT_S* next;
    uint8_t code;
    uint8_t priority;
    uint16_t msgCode;
    uint32_t p0, p1, p2;
    uint32_t slot;
  };
  struct REPORT_S {
    REPORT_S* next;
    uint32_t slot;
    uint32_t code;
  };
  struct PEND_S {
    WJ_ADDR_S addr;
    uint16_t inUse;
    uint16_t cookie;
    uint16_t announced;
    uint16_t kind;
    uint32_t stamp;
    uint32_t order;  // when it was last recorded: the oldest goes first when all are taken
  };
  template <typename T>
  struct QUEUE_S {
    T* head;
    T* tail;
  };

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

  // Lists of slots.
  void ListAppend(const WjSessLocked& lk, LIST_S& l, LINK_S SOCK_S::*link, uint32_t i);
  void ListRemove(const WjSessLocked& lk, LIST_S& l, LINK_S SOCK_S::*link, uint32_t i);

  // Requests, flags and timers (lock held).
  void Request(const WjSessLocked& lk, uint32_t i, uint32_t flag);
  void SetChTimer(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t bit);
  void ClearChTimer(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t bit);
  void ClearInitTimer(const WjSessLocked& lk, uint32_t i);
  SOCK_S* Known(const WjSessLocked& lk, uint32_t handle, uint32_t* index);

  // Events and reports.
  void EventPush(const WjSessLocked& lk, uint8_t code, uint8_t priority, uint16_t msgCode, uint32_t p0, uint32_t p1, uint32_t p2,
                 uint32_t slot);
  // Takes the whole event queue; under the session lock.
  EVENT_S* EventTake(const WjSessLocked& lk);
  void EventDeliver(EVENT_S* batch);
  bool ReportQueue(const WjSessLocked& lk, uint32_t slot, uint32_t code);
  void StepReports(const WjSessLocked& lk);
  void StepAnnounce(const WjSessLocked& lk);
  void PendRecord(const WjSessLocked& lk, const WJ_ADDR_S& addr, uint16_t kind, uint32_t stamp);
  void PendRelease(const WjSessLocked& lk, uint32_t handle);

  // Slots.
  void ChannelsInit(SOCK_S& s);
  void SendChInit(SEND_CH_S& c);
  void RecvReset(const WjSessLocked& lk, SOCK_S& s, uint32_t p);
  // A new count from the peer: whole messages not yet taken stay, the rest goes.
  void RecvRestart(const WjSessLocked& lk, uint32_t i);
  // The stamps of a slot: the first one (Add, free), another one.
  void StampsInit(SOCK_S& s);
  void NewStamp(SOCK_S& s);
  // The order of making of one of the session's stamps; 0 for none of them.
  static uint32_t StampGen(const SOCK_S& s, uint32_t stamp);
  // The order of making of the stamp a fragment or acknowledgement names when
  // it counts (made at or after fromGen); 0 when it does not.
  uint32_t Counts(const WjSessLocked& lk, uint32_t i, uint32_t stamp, uint32_t fromGen);
  // An own restart of the handshake; newStamp: under a stamp of its own.
  void Restart(const WjSessLocked& lk, uint32_t i, bool newStamp);
  // A query under a stamp this side does not know: perhaps a stranger,
  // perhaps the peer anew. Answered, now and then, by an own restart.
  void Challenge(const WjSessLocked& lk, uint32_t i);
  // Every fragment transmitted was acknowledged; any was, in this count.
  static bool AllAcked(const SOCK_S& s);
  bool RestartDue(const SOCK_S& s) const;
  static bool SendCounted(const SOCK_S& s);
  void SlotFree(const WjSessLocked& lk, uint32_t i, bool events);
  // The channels, queues and rings of a slot being taken; false (nothing
  // kept) when any cannot be had.
  bool QueuesCreate(const WjSessLocked& lk, SOCK_S& s);
  void QueuesRelease(const WjSessLocked& lk, SOCK_S& s);

  // Packets out.
  int32_t SendInit(const WjSessLocked& lk, uint32_t i, uint8_t type);
  void SendAck(const WjSessLocked& lk, uint32_t i, uint32_t p, uint8_t kind, uint16_t free);
  void Transmit(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t pos, bool ackRequest);

  // Packet handlers (socket thread).
  bool RecvInit(const WjSessLocked& lk, const WJ_ADDR_S& src, const uint8_t* pkt, uint32_t len, uint32_t handle);
  bool RecvData(const WjSessLocked& lk, const WJ_ADDR_S& src, const uint8_t* pkt, uint32_t len, uint32_t handle);
  bool RecvAck(const WjSessLocked& lk, const uint8_t* pkt, uint32_t len, uint32_t handle);

  // Steps (dispatch thread); true when done.
  void StepInitStart(const WjSessLocked& lk, uint32_t i);
  void StepInitReply(const WjSessLocked& lk, uint32_t i);
  void StepEstablished(const WjSessLocked& lk, uint32_t i);
  bool StepAck(const WjSessLocked& lk, uint32_t i);
  bool StepRecv(const WjSessLocked& lk, uint32_t i);
  bool StepLoss(const WjSessLocked& lk, uint32_t i);
  bool StepSend(const WjSessLocked& lk, uint32_t i);
  void RearmSend(const WjSessLocked& lk, uint32_t i);
  void AckHere(const WjSessLocked& lk, uint32_t i);
  bool Whole(const RECV_CH_S& r, uint32_t n) const;
  bool Unsent(const SOCK_S& s) const;
  void StepRead(const WjSessLocked& lk, uint32_t i);
  void StepDrop(const WjSessLocked& lk, uint32_t i);
  void StepTimer(const WjSessLocked& lk, uint32_t i);

  // Receive side walks.
  bool MessageSpan(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t room, uint32_t* frags, uint32_t* bytes, bool* bad);
  uint32_t ReceiveCheck(const WjSessLocked& lk, uint32_t i, uint32_t p);
  bool ReceiveSpan(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t room, uint32_t* frags, uint32_t* bytes);
  bool MessageWaiting(const WjSessLocked& lk, SOCK_S& s, uint32_t p);
  void ReceiveDrop(const WjSessLocked& lk, uint32_t i, uint32_t p, uint16_t code, uint32_t objectId);
  void SetRead(const WjSessLocked& lk, uint32_t i, uint32_t p);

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
  CWJSocketTimer m_Timer;
  WJ_STRING m_Name;
  CWJSocketDisp m_Disp;
  std::atomic<uint32_t> m_uFlags;
  // Whether any session is on the timer list, for the timer thread, which
  // does not take the session lock: with none, a tick has nothing to count.
  std::atomic<bool> m_bTimers{false};
  SOCK_S* m_pSock;
  uint32_t m_uSockCount;
  QUEUE_S<EVENT_S> m_Events;
  EVENT_S* m_pFreeEvents;
  QUEUE_S<REPORT_S> m_Reports;
  REPORT_S* m_pFreeReports;
  LIST_S m_FreeSlots;
  LIST_S m_UsedSlots;
  LIST_S m_DispList;
  LIST_S m_TimerList;
  PEND_S* m_pPend;
  uint32_t m_uPendCount;
  uint32_t m_uPendOrder;
  CWJSocketBufPool m_Pool;
  // Buffers of one message, taken before any is queued so that a failure
  // part-way queues nothing.
  BUF_S** m_pSendWork;
  uint32_t m_uSendWork;
  // Timer ticks since start, every one counted (the dispatch thread sleeps through those no
  // session needs; what waits for a time counts in them all).
  std::atomic<uint32_t> m_uTickNo;
  bool m_bManual;
};
