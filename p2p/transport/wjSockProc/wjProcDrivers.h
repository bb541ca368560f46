// The drivers below the connection manager and its six address-type slots: the
// UDP/IPv4, UDP/IPv6 and relay drivers (or stand-ins a test attaches before
// Initialize), and per type the driver that serves it, its try time, its alias
// (the type of the other family it stands in for) and its state and own address.
// The driver of a slot is fixed while the manager runs and read anywhere; the rest
// of a slot is read and changed with the manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockTCP.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP6.h"
#include "p2p/transport/wjSockProc/wjProcLock.h"

class CWJProcDrivers {
 public:
  struct SLOT_S {
    IWJSocketDriv* driver;
    uint32_t tryTime;
    uint32_t alias;
    uint32_t state;  // 0 off, 1 enabling, 2 ready
    WJ_ADDR_S addrOwn;
  };
  enum : uint32_t { SLOT_OFF = 0, SLOT_ENABLING = 1, SLOT_READY = 2 };
  enum : uint32_t { kTryTimeOff = 3601 };

  CWJProcDrivers();
  CWJProcDrivers(const CWJProcDrivers&) = delete;
  CWJProcDrivers& operator=(const CWJProcDrivers&) = delete;

  // Replaces the driver of one family of types (0 UDP4, 1 UDP6, 2 relay).
  void Attach(uint32_t which, IWJSocketDriv* driver);
  // The driver of type t (null for none or t out of range).
  IWJSocketDriv* Driver(uint32_t t) const { return t < 6 ? m_Slot[t].driver : nullptr; }
  SLOT_S& Slot(const CWJProcLocked& held, uint32_t t) { return m_Slot[t]; }
  // Read by tests while nothing changes it.
  uint32_t TryTime(uint32_t t) const { return m_Slot[t].tryTime; }
  // Non-zero try times replace the slots' own.
  void SetTryTimes(const CWJProcLocked& held, const uint32_t tryTime[6]);

  // Initializes each driver for proc; null, or the log text of the first that failed.
  const char* Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size);
  void Clean();
  // Every slot off, its driver disabled and its own address gone.
  void DisableAll(const CWJProcLocked& held);
  // The local address of the node goes to the driver of its family (both for none).
  void SetLocalAddr(const WJ_ADDR_S& local);
  void SetInitProxy(const WJ_ADDR_S& proxy);
  uint32_t GetPrivate(uint32_t which, uint32_t arg);
  // The drivers' one-second step, on the socket thread.
  void TimerProc(uint32_t nowMs);
  // The own address the built-in UDP driver of which (0 IPv4, 1 IPv6) learnt.
  uint32_t GetLocalAddr(uint32_t which, WJ_ADDR_S& out);
  // The socket of the built-in UDP driver of which (tests).
  int Socket(uint32_t which) { return which == 0 ? m_SockUDP4.Socket() : m_SockUDP6.Socket(); }

 private:
  SLOT_S m_Slot[6];
  CWJSocketUDP4 m_SockUDP4;
  CWJSocketUDP6 m_SockUDP6;
  CWJSocketTCP m_SockTCP;
  IWJSocketDriv* m_pDriv[3];  // UDP4, UDP6, relay
};
