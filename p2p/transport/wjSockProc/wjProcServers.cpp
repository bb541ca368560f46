/*
 * Holds the proxy address and an owned copy of the relay list, and answers whether a sender is one
 * of them. SetRelays and ClearRelays free the old array, so a pointer into it must not outlive the
 * mutex hold. A zero proxy address stands for no proxy.
 */
#include "p2p/transport/wjSockProc/wjProcServers.h"

#include <cstring>
#include <new>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"

WJ_ADDR_S CWJProcServers::SwapProxy(const CWJProcLocked& held, const WJ_ADDR_S& proxy) {
  WJ_ADDR_S old = m_AddrProxy;
  m_AddrProxy = proxy;
  return old;
}

bool CWJProcServers::IsProxy(const CWJProcLocked& held, const WJ_ADDR_S& from) const {
  // Without the zero test, a zero sender address would match a proxy that was not set.
  return !wjAddrIsZero(m_AddrProxy) && wjAddrSame(from, m_AddrProxy);
}

uint32_t CWJProcServers::SetRelays(const CWJProcLocked& held, const tagWJ_SOCK_RELAY_INFO_S* list, uint32_t count) {
  tagWJ_SOCK_RELAY_INFO_S* copy = nullptr;
  if (count && list) {
    copy = new (std::nothrow) tagWJ_SOCK_RELAY_INFO_S[count];
    if (!copy) return 0;
    std::memcpy(copy, list, sizeof *copy * count);
  }
  delete[] m_pRelay;
  m_pRelay = copy;
  // An empty or null list leaves copy null, which drops all relays and still counts as success.
  m_uRelayCount = copy ? count : 0;
  return 1;
}

uint32_t CWJProcServers::NextRelay(const CWJProcLocked& held, uint32_t ipVersion, uint32_t start, uint32_t relayType,
                                   WJ_ADDR_S* out) {
  for (uint32_t i = start; i < m_uRelayCount; ++i) {
    if (m_pRelay[i].type != relayType || wjAddrIPVer(&m_pRelay[i].address) != ipVersion) continue;
    char text[64];
    wjAddrToReadable(&m_pRelay[i].address, text, sizeof text);
    wjLogOut(3, "SocketProc::OnGetRelay, uInd=%u, szAddr=%s", i, text);
    *out = m_pRelay[i].address;
    // The result serves as the next start: with matches at 1 and 4, calls from 0 return 2, 5, then
    // 0. A hit is at least 1, so 0 is free to mean none.
    return i + 1;
  }
  return 0;
}

bool CWJProcServers::IsRelayHost(const CWJProcLocked& held, const WJ_ADDR_S& from) const {
  for (uint32_t i = 0; i < m_uRelayCount; ++i)
    if (wjAddrSameHost(from, m_pRelay[i].address)) return true;
  return false;
}

void CWJProcServers::ClearRelays(const CWJProcLocked& held) {
  delete[] m_pRelay;
  m_pRelay = nullptr;
  m_uRelayCount = 0;
}
