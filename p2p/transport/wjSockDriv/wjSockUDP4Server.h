// Server mode of the UDP/IPv4 driver: the init proxy of many clients. It tells
// each its public address, keeps them per public IPv4 address with their subnets
// and ports, stores each subnet's NAT information, hands out external proxies
// (clients reachable from anywhere), starts the full-cone test and answers the
// NatKeep probes late. Everything here runs on the socket thread; the probes'
// answers are kept under the socket's mutex.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Budget.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4ExtPxy.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

class CWJUdp4Sock;
struct WJ_UDP4_NAT_S;

class CWJUdp4Server {
 public:
  enum : uint32_t {
    kCltBuckets = 4096,
    kCltIdle = 120,
    kCltExpiry = 121,
    kNatInfoAge = 3600,
    kSweepBatch = 128,
    // Delayed answers to NatKeep probes, bounded in number and in delay.
    kDetectPending = 1024,
    kDetectMaxDelay = 120,
  };

  explicit CWJUdp4Server(CWJUdp4Sock& sock);
  ~CWJUdp4Server();
  CWJUdp4Server(const CWJUdp4Server&) = delete;
  CWJUdp4Server& operator=(const CWJUdp4Server&) = delete;

  // Tables for a server of size entries (anything held before goes).
  bool Init(uint32_t size);
  void Clean();

  // The handlers: a LoopRequest, a NatKeep probe (echoed now, answered later).
  void ActLoopRequest(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf);
  void DetectUp(const tagWJ_ADDR_IPv4_S& from, const WJ_BUF_S& buf, uint32_t nowMs);
  // False (nothing sent) when the loop budget or the share of to's address is spent.
  bool SendLoopReply(const tagWJ_ADDR_IPv4_S& to, uint8_t flags);
  // Session data from a client keeps its entries; the manager's delete ends a port's.
  void Refresh(const tagWJ_ADDR_IPv4_S& from);
  void DeletePort(uint32_t ip, uint32_t port);
  // The timer: expiry a batch at a time, a new budget, the due probe answers.
  void Tick();
  // The server has seen a client at that address (introductions go only to such).
  bool HasPort(const tagWJ_ADDR_IPv4_S& to);

  // What the tests and fuzzers look at.
  uint32_t ClientCount() const { return m_uCltCount; }
  bool HasClient(uint32_t ip) { return CltIPFind(ip) != nullptr; }
  const CWJUdp4ExtPxy& Proxies() const { return m_Pxy; }
  CWJUdp4ExtPxy& Proxies() { return m_Pxy; }
  const CWJUdp4LoopBudget& Budget() const { return m_Budget; }
  uint32_t PendingAnswers() const { return m_uDetectCount; }
  uint32_t LongestAnswerDelayMs() const;

 private:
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
  // Who the clients are, per public IPv4 address, subnet and port.
  struct CLT_IP_S {
    CLT_IP_S* prev;
    CLT_IP_S* next;
    CLT_IP_S* hashNext;
    uint32_t ip;
    uint32_t lastActive;
    uint32_t lastPort;
    CWJUdp4ExtPxy::PXY_REF_S slot[3];
    CLT_NAT_S* natHead;
    CLT_PORT_S* portHead;
  };
  struct DETECT_S {
    tagWJ_ADDR_IPv4_S addr;
    uint32_t seq;
    uint32_t delayMs;
    uint32_t startMs;
  };

  bool SendLoopReply(const tagWJ_ADDR_IPv4_S& to, uint8_t flags, CLT_IP_S* client, CLT_NAT_S* nat);
  CLT_IP_S* CltIPFind(uint32_t ip);
  CLT_IP_S* CltIPAdd(uint32_t ip);
  void CltIPSelectExtPxy(CLT_IP_S* client);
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
  // The external proxy eligibility of a client: only what the server saw itself.
  static bool ExtPxyEligible(const CLT_NAT_S* nat, const tagWJ_ADDR_IPv4_S& source,
                             const tagWJ_ADDR_IPv4_S& local);
  static uint32_t Subnet(uint32_t ip);
  void DetectStep(uint32_t nowMs);

  CWJUdp4Sock& m_Sock;
  CLT_IP_S** m_pCltHash;
  CLT_IP_S* m_pCltHead;
  CLT_IP_S* m_pCltTail;
  uint32_t m_uCltCount;
  CLT_IP_S* m_pCltCursor;
  CWJUdp4ExtPxy m_Pxy;
  CWJUdp4LoopBudget m_Budget;
  DETECT_S* m_pDetect;
  uint32_t m_uDetectCount;
};
