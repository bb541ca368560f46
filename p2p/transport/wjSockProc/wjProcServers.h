// The servers this node uses: its proxy (the rendezvous server of its main path)
// and the relay list the session layer set, as the connection manager consults
// them to know which senders speak for others. Client mode only keeps relays.
// Every method needs the manager's mutex held: the token says so.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockProc/wjProcLock.h"

class CWJProcServers {
 public:
  CWJProcServers() : m_AddrProxy(), m_pRelay(nullptr), m_uRelayCount(0) {}
  ~CWJProcServers() { delete[] m_pRelay; }
  CWJProcServers(const CWJProcServers&) = delete;
  CWJProcServers& operator=(const CWJProcServers&) = delete;

  const WJ_ADDR_S& Proxy(const CWJProcLocked& held) const { return m_AddrProxy; }
  // Sets the proxy; the one before.
  WJ_ADDR_S SwapProxy(const CWJProcLocked& held, const WJ_ADDR_S& proxy);
  // from is our proxy (and we have one).
  bool IsProxy(const CWJProcLocked& held, const WJ_ADDR_S& from) const;
  // Keeps a copy of the list; 0 when there is no room for it (the old list stays).
  uint32_t SetRelays(const CWJProcLocked& held, const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count);
  // The first relay of relayType and ipVersion at index start or later into out; the
  // index after it, 0 for none.
  uint32_t NextRelay(const CWJProcLocked& held, uint32_t ipVersion, uint32_t start, uint32_t relayType, WJ_ADDR_S* out);
  // from is on the host of a relay of the list (a relay passes packets on from ports
  // of its own host).
  bool IsRelayHost(const CWJProcLocked& held, const WJ_ADDR_S& from) const;
  void ClearRelays(const CWJProcLocked& held);

 private:
  WJ_ADDR_S m_AddrProxy;
  tagWJ_SOCK_RELAY_INFO_S* m_pRelay;
  uint32_t m_uRelayCount;
};
