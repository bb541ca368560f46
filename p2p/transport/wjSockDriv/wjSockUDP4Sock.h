// The one socket of the UDP/IPv4 driver and what every part of the driver reads of
// it: the descriptor and its mutex, the own, public and init proxy addresses, the
// mode, the tick, and how many answers each source got this tick. Every datagram of
// the driver leaves through Send.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Lock.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Out.h"

class CWJUdp4Sock {
 public:
  // Address classes.
  enum : uint32_t { CLASS_NONE = 0, CLASS_PUBLIC = 1, CLASS_PRIVATE = 2 };

  // What the mutex guards: the addresses every thread reads.
  struct SELF_S {
    tagWJ_ADDR_IPv4_S local;   // as bound
    tagWJ_ADDR_IPv4_S proxy;   // the init proxy
    tagWJ_ADDR_IPv4_S pub;     // the public address, 0 while unknown
    uint32_t localClass;
    uint32_t proxyClass;
  };

  explicit CWJUdp4Sock(IWJUdp4Out& out);
  ~CWJUdp4Sock();
  CWJUdp4Sock(const CWJUdp4Sock&) = delete;
  CWJUdp4Sock& operator=(const CWJUdp4Sock&) = delete;

  void Setup(IWJSocketProc* proc, uint32_t server) {
    m_pProc = proc;
    m_uServer = server;
  }
  IWJSocketProc* Proc() const { return m_pProc; }
  uint32_t Server() const { return m_uServer; }
  uint32_t Enabled() const { return m_uEnable.load(); }
  void SetEnabled(uint32_t on) { m_uEnable = on; }
  // Seconds since start, one per timer call; and the time of that call.
  uint32_t Tick() const { return m_uTick.load(); }
  uint32_t NowMs() const { return m_uNowMs; }
  void Step(uint32_t nowMs) {
    ++m_uTick;
    m_uNowMs = nowMs;
  }

  pthread_mutex_t& Mutex() { return m_Mutex; }
  SELF_S& Self(const CWJUdp4Lock& held) {
    assert(held.Holds(m_Mutex));
    (void)held;
    return m_Self;
  }

  // Opens and binds the socket at the own address (which then holds the port bound).
  uint32_t Open(const CWJUdp4Lock& held);
  void Close(const CWJUdp4Lock& held);
  // Opened and closed under the mutex, read by the sending threads and the socket thread.
  int Fd() const { return m_hSocket.load(); }

  // One datagram through the driver's way out.
  int32_t Send(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl) {
    return m_Out.SockSend(data, length, to, ttl);
  }
  // The datagram on the socket itself.
  int32_t SendTo(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t ttl);

  // True while a source may still be answered this tick (answers cost us sends).
  // Socket thread only.
  bool AnswerAllowed(uint32_t ip);

  static uint32_t AddrClass(uint32_t ipNetOrder);
  static bool SameAddr(const tagWJ_ADDR_IPv4_S& a, const tagWJ_ADDR_IPv4_S& b) {
    return a.ip == b.ip && a.port == b.port;
  }
  // Bare address, as the tables compare it.
  static tagWJ_ADDR_IPv4_S Bare(tagWJ_ADDR_IPv4_S a) {
    a.second = 0;
    return a;
  }
  static sockaddr_in SockAddr(const tagWJ_ADDR_IPv4_S& a);
  static tagWJ_ADDR_IPv4_S FromAddr(const WJ_ADDR_S& a);
  static WJ_ADDR_S ToAddr(const tagWJ_ADDR_IPv4_S& a);

 private:
  IWJUdp4Out& m_Out;
  IWJSocketProc* m_pProc;
  uint32_t m_uServer;
  std::atomic<uint32_t> m_uEnable;
  std::atomic<uint32_t> m_uTick;
  uint32_t m_uNowMs;
  pthread_mutex_t m_Mutex;
  std::atomic<int> m_hSocket;
  SELF_S m_Self;
  // Answers given per source in the current tick.
  struct ANSWER_S {
    uint32_t ip;
    uint32_t count;
  };
  enum : uint32_t { kAnswerSources = 32, kAnswersPerSource = 4 };
  ANSWER_S m_Answer[kAnswerSources];
  uint32_t m_uAnswerTick;
};
