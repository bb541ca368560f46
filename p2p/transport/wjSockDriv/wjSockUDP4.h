// Driver of address type 0: session packets and connect messages as UDP
// datagrams over one IPv4 socket, plus the driver's own control datagrams
// (codes 0x80-0x96) for NAT detection, introductions and hole punching, and the
// hole table of direct paths to other clients.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"


struct WJ_UDP4_NAT_S;

class CWJSocketUDP4 : public IWJSocketDriv {
 public:
  enum : uint32_t {
    kRecvSize = 2048,
    kMinDatagram = 5,
    kTunnelHeader = 12,
    kWireAddr = 8,
    kHoleTTL = 4,
    kServerInterval = 60,
    kNatKeepDefault = 10,
    // A peer names how many consecutive ports we fire at; each costs a datagram.
    kSweepMax = 32,
    // Every hole sends datagrams of its own; a bounded table bounds them.
    kHoleMax = 1024,
    // Holes that others make us open (introductions) per public IPv4 address of the
    // peer: one host cannot fill the table.
    kHolesPerSource = 8,
  };
  // Address classes.
  enum : uint32_t { CLASS_NONE = 0, CLASS_PUBLIC = 1, CLASS_PRIVATE = 2 };
  // Hole flags.
  enum : uint32_t { HOLE_PRIVATE = 1, HOLE_PUBLIC_IP = 2, HOLE_TUNNEL = 4, HOLE_NATINFO = 8 };

  struct HOLE_S {
    HOLE_S* prev;
    HOLE_S* next;
    void* list;
    HOLE_S* hashPrev;
    HOLE_S* hashNext;
    void* bucket;
    uint32_t flags;
    uint32_t own;  // 1: opened for a send of our own, not at another's asking
    uint32_t peerNatType;
    uint32_t lastSendTick;
    uint32_t lastActTick;
    tagWJ_ADDR_IPv4_S addrMain;
    tagWJ_ADDR_IPv4_S addrVia;
    tagWJ_ADDR_IPv4_S addrPrivate;
    tagWJ_ADDR_IPv4_S addrSeenLocal;
    tagWJ_ADDR_IPv4_S addrHole;
  };

  // An external proxy named by the init proxy, and what it saw of this node.
  struct PXY_SLOT_S {
    tagWJ_ADDR_IPv4_S addr;
    tagWJ_ADDR_IPv4_S seen;
    uint32_t state;  // bit 0: the proxy did not answer
    uint32_t tick;
    uint32_t tries;  // requests sent without an answer
  };

  // Server mode: who the clients are, per public IPv4 address, subnet and port,
  // and the external proxies handed out to them.
  struct EXT_PXY_S;
  // A client's proxy slot, linked into the reference list of the proxy it names.
  struct PXY_REF_S {
    PXY_REF_S* prev;
    PXY_REF_S* next;
    uint32_t index;  // kPxyNone, kPxyRemoved or the proxy entry's index
  };
  struct CLT_NAT_S {
    CLT_NAT_S* prev;
    CLT_NAT_S* next;
    uint32_t natKeep, natType, symRoute, sameIP, portStart, portRange;
    uint32_t subnet;  // first three bytes of the local address, network order
    uint32_t lastActive;
    uint32_t infoTick;
  };
  struct CLT_PORT_S {
    CLT_PORT_S* prev;
    CLT_PORT_S* next;
    uint32_t port;
    uint32_t lastActive;
    tagWJ_ADDR_IPv4_S local;
    // 1 once session data from this port refreshed it: the address answers there.
    // Anybody can send LoopRequests in its name.
    uint32_t answered;
  };
  struct CLT_IP_S {
    CLT_IP_S* prev;
    CLT_IP_S* next;
    CLT_IP_S* hashNext;
    uint32_t ip;
    uint32_t lastActive;
    uint32_t lastPort;
    PXY_REF_S slot[3];
    CLT_NAT_S* natHead;
    CLT_PORT_S* portHead;
  };
  struct EXT_PXY_S {
    uint32_t used;
    uint32_t prev, next;    // free or used list, by index
    uint32_t sPrev, sNext;  // sorted list
    uint32_t hashNext;
    tagWJ_ADDR_IPv4_S addr;
    PXY_REF_S* refHead;
    uint32_t lastActive;
  };
  enum : uint32_t {
    kCltBuckets = 4096,
    kPxyNone = 0xFFFF,
    kPxyRemoved = 0xFFFFFF,
    kIdx = 0xFFFFFFFF,
    kCltIdle = 120,
    kCltExpiry = 121,
    kNatInfoAge = 3600,
    kSweepBatch = 128,
    // The least share of the loop budget each source address gets per second.
    kLoopShareMin = 16,
  };

  CWJSocketUDP4();
  ~CWJSocketUDP4() override;
  CWJSocketUDP4(const CWJSocketUDP4&) = delete;
  CWJSocketUDP4& operator=(const CWJSocketUDP4&) = delete;

  uint32_t GetPrivate(uint32_t arg) override;
  uint32_t Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) override;
  void Clean() override;
  uint32_t Enable(uint32_t type, uint32_t on) override;
  int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S* via, uint32_t pathFlag) override;
  uint32_t GetPeerInfo(const WJ_ADDR_S* peer, uint32_t* through, WJ_ADDR_S* local, WJ_ADDR_S* remote,
                       WJ_ADDR_S* privateRemote) override;
  void Tunnel(const WJ_ADDR_S* peer, const WJ_ADDR_S* seenFrom, const WJ_ADDR_S* ownSeen) override;
  void Delete(const WJ_ADDR_S* peer) override;
  uint32_t SetInitProxy(const WJ_ADDR_S* addr) override;
  uint32_t SetLocalAddr(const WJ_ADDR_S* addr) override;
  void SelectProc(uint32_t socket, uint32_t mask, uint32_t param, uint32_t nowMs) override;
  void MessageProc(uint32_t kind, uint32_t a, uint32_t b) override;
  void TimerProc(uint32_t nowMs) override;

  // The public address (0 when unknown).
  uint32_t GetLocalAddr(WJ_ADDR_S* out);
  int Socket() const { return m_hSocket.load(); }
  uint32_t Tick() const { return m_uTick.load(); }
  uint32_t HoleCount() const { return m_uHoleCount; }
  // Own address as bound (address and port).
  WJ_ADDR_S LocalAddr();
  static uint32_t AddrClass(uint32_t ipNetOrder);
  // Path code of a NAT type word.
  static uint32_t ThroughOf(uint32_t natType);

 protected:
  // Socket and sending.
  uint32_t SockOpen();
  void SockClose();
  // One datagram with its own time-to-live when ttl is non-zero. Every datagram
  // of the driver leaves through here (a test may take them instead).
  virtual int32_t SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl);
  uint32_t CheckPubAddr();
  // Puts the tunnel header in front of the payload when the head room allows;
  // returns the descriptor to send.
  WJ_BUF_S TunnelHeader(const WJ_BUF_S& buf);

  // Receiving: one datagram read from the socket, with its source.
  void Dispatch(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ControlProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ActDataTunnel(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void DataProc(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, const tagWJ_ADDR_IPv4_S* realSource);

  // Holes (mutex held).
  // A full table gives way with its oldest hole that has no hole address yet
  // (one that others asked for before one of our own sends).
  HOLE_S* HoleAlloc(const tagWJ_ADDR_IPv4_S& main);
  // A hole an introduction asks for: within the limit per peer address.
  HOLE_S* HoleAllocIntroduced(const tagWJ_ADDR_IPv4_S& main);
  void HoleFree(HOLE_S* hole);
  HOLE_S* HoleFind(const tagWJ_ADDR_IPv4_S& main);
  HOLE_S* HoleFindByHoleAddr(const tagWJ_ADDR_IPv4_S& addr);
  void HoleTimer();
  void HoleSweep();

  // NAT detection, introductions, hole punching and server mode: the handlers of
  // the control codes and the steps the data path asks of them.
  void RequestPubAddr();
  void SendLoopRequest();
  // False (nothing sent) when the loop budget or the share of to's address is spent.
  bool SendLoopReply(const tagWJ_ADDR_IPv4_S& to, uint8_t flags, CLT_IP_S* client, CLT_NAT_S* nat);
  // To to, naming target (the peer as this node knows it).
  void SendExtHoleRequest(const tagWJ_ADDR_IPv4_S& to, const tagWJ_ADDR_IPv4_S& target, uint32_t ttl);
  uint32_t HoleSendStatusPriv(const tagWJ_ADDR_IPv4_S& peer, const tagWJ_ADDR_IPv4_S* via,
                              tagWJ_ADDR_IPv4_S* dest);
  uint32_t HoleSendStatusPub(const tagWJ_ADDR_IPv4_S& peer, const tagWJ_ADDR_IPv4_S* via, uint32_t pathFlag,
                             tagWJ_ADDR_IPv4_S* dest);
  void HelperUpdateNatPort(const tagWJ_ADDR_IPv4_S& seen);

  // Introductions and hole punching (mutex held unless said otherwise).
  void HoleSendExtProxy(HOLE_S* hole, const tagWJ_ADDR_IPv4_S& to, const tagWJ_ADDR_IPv4_S* addrs, uint32_t n);
  uint32_t HelperFillCnntLocal(const tagWJ_ADDR_IPv4_S& reference, tagWJ_ADDR_IPv4_S* out, uint32_t max);
  void HoleSendExtCnnt(HOLE_S* hole, const tagWJ_ADDR_IPv4_S* addrs, uint32_t n);
  void HoleSendCnnt(HOLE_S* hole, bool toMain);
  void SendProxyRequest(const tagWJ_ADDR_IPv4_S& via, const tagWJ_ADDR_IPv4_S& target);
  // The external proxy request again for every hole still without a hole address.
  void HoleResendExtProxy();
  // True when from may speak for the introductions of hole (or of a new one).
  bool IsIntroducer(const tagWJ_ADDR_IPv4_S& from, const HOLE_S* hole);
  // Without the mutex: they take it around their hole work.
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

  // Server mode (socket thread only).
  bool ServerInit(uint32_t size);
  void ServerClean();
  void ActLoopRequest(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  CLT_IP_S* CltIPFind(uint32_t ip);
  CLT_IP_S* CltIPAdd(uint32_t ip);
  void CltIPSelectExtPxy(CLT_IP_S* client);
  void CltIPReleaseSlots(CLT_IP_S* client);
  void CltIPDelete(CLT_IP_S* client);
  void CltIPTestFullCone(CLT_IP_S* client);
  CLT_NAT_S* CltNatAdd(CLT_IP_S* client, const tagWJ_ADDR_IPv4_S& local, const WJ_UDP4_NAT_S& info);
  void CltNatDelete(CLT_IP_S* client, CLT_NAT_S* nat);
  void CltNatNotify(CLT_IP_S* client, CLT_NAT_S* nat, uint32_t port);
  // The subnet entry of the subnet, deleting idle entries on the way.
  CLT_NAT_S* CltNatWalk(CLT_IP_S* client, uint32_t subnet);
  CLT_PORT_S* CltPortAdd(CLT_IP_S* client, uint32_t port, const tagWJ_ADDR_IPv4_S& local);
  void CltPortDelete(CLT_IP_S* client, CLT_PORT_S* port);
  // The port entry of the port, deleting idle entries on the way.
  CLT_PORT_S* CltPortWalk(CLT_IP_S* client, uint32_t port);
  void ExtPxyInit(uint32_t n);
  void ExtPxyClean();
  uint32_t ExtPxyFind(const tagWJ_ADDR_IPv4_S& addr);
  uint32_t ExtPxyAdd(const tagWJ_ADDR_IPv4_S& addr);
  void ExtPxyUpdate(uint32_t index);
  void ExtPxyDelete(uint32_t index);
  // The external proxy eligibility of a client: only what the server saw itself.
  static bool ExtPxyEligible(const CLT_NAT_S* nat, const tagWJ_ADDR_IPv4_S& source,
                             const tagWJ_ADDR_IPv4_S& local);
  static uint32_t Subnet(uint32_t ip);
  void NatKeepStep();
  void ExtLoopStep();
  void ServerTick();
  void ServerRefresh(const tagWJ_ADDR_IPv4_S& from);
  void ServerDelete(uint32_t ip, uint32_t port);
  void DetectClean();
  void ActControl(uint8_t code, const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf, uint32_t nowMs);
  void ActLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs);
  void ActExtLoopRequest(const tagWJ_ADDR_IPv4_S& from);
  void ActExtLoopReply(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void ActExtFullConeForward(const tagWJ_ADDR_IPv4_S& from, WJ_BUF_S& buf);
  void ActExtFullConeNotify(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void SendExtLoopRequest();
  uint32_t HelperCheckNatInfo();
  uint32_t DetectInit(uint32_t nowMs);
  int32_t DetectReceive();
  void DetectTimerProc(uint32_t nowMs);
  // Server: a DetectRequest echoed and its answer queued; the due answers sent.
  void DetectUp(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs);
  void DetectServerStep(uint32_t nowMs);
  // True while a source may still be answered this tick (answers cost us sends).
  bool AnswerAllowed(uint32_t ip);
  // Server: every datagram that a loop request (or a DataTunnel from a moved address)
  // makes us send counts in the loop budget of the second and in the share of the
  // source's IPv4 address, so that one host's flood costs only that host its answers.
  // LoopLeft: something is left for ip; LoopSpend takes one datagram's worth.
  bool LoopLeft(uint32_t ip);
  bool LoopSpend(uint32_t ip);
  uint32_t* LoopSlot(uint32_t ip, bool add);

  static bool SameAddr(const tagWJ_ADDR_IPv4_S& a, const tagWJ_ADDR_IPv4_S& b) {
    return a.ip == b.ip && a.port == b.port;
  }
  static tagWJ_ADDR_IPv4_S FromAddr(const WJ_ADDR_S& a);
  static sockaddr_in SockAddr(const tagWJ_ADDR_IPv4_S& a);
  static WJ_ADDR_S ToAddr(const tagWJ_ADDR_IPv4_S& a);

  IWJSocketProc* m_pProc;
  std::atomic<uint32_t> m_uEnable;
  uint32_t m_uServer;
  std::atomic<uint32_t> m_uTick;
  uint32_t m_uLocalClass;
  uint32_t m_uProxyClass;
  tagWJ_ADDR_IPv4_S m_AddrLocal;
  tagWJ_ADDR_IPv4_S m_AddrProxy;
  tagWJ_ADDR_IPv4_S m_AddrPublic;
  uint32_t m_uLoopTries;
  uint32_t m_uLoopTick;
  PXY_SLOT_S m_Pxy[3];
  uint32_t m_uNatPending;
  uint32_t m_uNatKeep;
  uint32_t m_uNatType;
  uint32_t m_uNatSymRoute;
  uint32_t m_uNatSameIP;
  uint32_t m_uNatPortStart;
  uint32_t m_uNatPortRange;
  HOLE_S* m_pHoleHead;
  HOLE_S* m_pHoleTail;
  uint32_t m_uHoleCount;
  HOLE_S** m_pHoleHash;
  uint32_t m_uHoleBuckets;
  pthread_mutex_t m_Mutex;
  // Opened and closed under the mutex, read by the sending threads and the socket thread.
  std::atomic<int> m_hSocket;
  WJ_BUF_S m_RecvBuf;
  uint32_t m_uLoopBudget;
  uint32_t m_uLoopCount;
  // Datagrams each source address took of the budget this tick: an open table of twice
  // the budget's size (no more sources than the budget can spend in a tick).
  struct LOOP_SRC_S {
    uint32_t ip;
    uint32_t count;
  };
  LOOP_SRC_S* m_pLoopSrc;
  uint32_t m_uLoopSrcN;
  uint32_t m_uLoopShare;
  uint32_t m_uLoopSeed;
  // NatKeep measurement (client).
  int m_hDetect;
  uint32_t m_uDetectWait;
  uint32_t m_uDetectStart;
  uint32_t m_uDetectSeq;
  uint32_t m_uNowMs;
  // Answers given per source in the current tick.
  struct ANSWER_S {
    uint32_t ip;
    uint32_t count;
  };
  enum : uint32_t { kAnswerSources = 32, kAnswersPerSource = 4 };
  ANSWER_S m_Answer[kAnswerSources];
  uint32_t m_uAnswerTick;
  // Server: delayed answers to NatKeep probes, bounded in number and in delay.
  struct DETECT_S {
    tagWJ_ADDR_IPv4_S addr;
    uint32_t seq;
    uint32_t delayMs;
    uint32_t startMs;
  };
  enum : uint32_t { kDetectPending = 1024, kDetectMaxDelay = 120 };
  DETECT_S* m_pDetect;
  uint32_t m_uDetectCount;
  // Server tables.
  CLT_IP_S** m_pCltHash;
  CLT_IP_S* m_pCltHead;
  CLT_IP_S* m_pCltTail;
  uint32_t m_uCltCount;
  CLT_IP_S* m_pCltCursor;
  EXT_PXY_S* m_pPxy;
  uint32_t* m_pPxyHash;
  uint32_t m_uPxyN;
  uint32_t m_uPxyCount;
  uint32_t m_uPxyFreeHead, m_uPxyFreeTail;
  uint32_t m_uPxyUsedHead, m_uPxyUsedTail;
  uint32_t m_uPxySortHead;
  uint32_t m_uRand;
};
