/*
 * Maps six address types onto three socket drivers, two for UDP and one for the relay types, and
 * passes the manager's calls on to them. The slots hold the state of each type together with a
 * copy of its driver pointer, so several slots share the relay driver. An absent driver is
 * skipped.
 */
#include "p2p/transport/wjSockProc/wjProcDrivers.h"

#include "p2p/transport/wjLog.h"

namespace {

const uint32_t kDefaultTryTime[6] = {3, 9, 9, 3, 9, 9};
// Indexed by address type; 6 lies outside the types 0 to 5, so it names none of them.
const uint32_t kAlias[6] = {6, 5, 6, 6, 2, 6};

// Driver index of an address type: 0 UDP4, 1 UDP6, 2 relay.
uint32_t DriverOf(uint32_t type) { return type == WJ_ADDR_TYPE_UDP4 ? 0 : (type == WJ_ADDR_TYPE_UDP6 ? 1 : 2); }

}  // namespace

CWJProcDrivers::CWJProcDrivers() : m_Slot(), m_pDriv{&m_SockUDP4, &m_SockUDP6, &m_SockTCP} {
  for (uint32_t t = 0; t < 6; ++t) {
    m_Slot[t].driver = m_pDriv[DriverOf(t)];
    m_Slot[t].tryTime = kDefaultTryTime[t];
    m_Slot[t].alias = kAlias[t];
  }
}

void CWJProcDrivers::Attach(uint32_t which, IWJSocketDriv* driver) {
  if (which > 2) return;
  m_pDriv[which] = driver;
  // Slots keep their own copy of the pointer, so they are all pointed anew; their state, try time
  // and alias stay as they were.
  for (uint32_t t = 0; t < 6; ++t) m_Slot[t].driver = m_pDriv[DriverOf(t)];
}

void CWJProcDrivers::SetTryTimes(const CWJProcLocked& held, const uint32_t tryTime[6]) {
  for (uint32_t t = 0; t < 6; ++t)
    if (tryTime[t]) m_Slot[t].tryTime = tryTime[t];
}

// Null means success; otherwise the text names the first driver that failed. Drivers before it
// stay initialized and later ones are not tried, while Clean goes over all three.
const char* CWJProcDrivers::Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t size) {
  static const char* const kDrivFail[3] = {"CWJSocketProc::Initialize, Initialize UDP4 Socket failed",
                                           "CWJSocketProc::Initialize, Initialize UDP6 Socket failed",
                                           "CWJSocketProc::Initialize, Initialize TCP Socket failed"};
  for (uint32_t d = 0; d < 3; ++d)
    if (m_pDriv[d] && !m_pDriv[d]->Initialize(proc, serverMode, size)) return kDrivFail[d];
  return nullptr;
}

void CWJProcDrivers::Clean() {
  static const char* const kDrivClean[3] = {"CWJSocketProc::Clean, Socket driver UDP4 clean",
                                            "CWJSocketProc::Clean, Socket driver UDP6 clean",
                                            "CWJSocketProc::Clean, Socket driver TCP clean"};
  for (uint32_t d = 0; d < 3; ++d) {
    if (m_pDriv[d]) m_pDriv[d]->Clean();
    wjLogOut(3, "%s", kDrivClean[d]);
  }
}

void CWJProcDrivers::DisableAll(const CWJProcLocked& held) {
  for (uint32_t t = 0; t < 6; ++t) {
    if (m_Slot[t].driver) m_Slot[t].driver->Enable(t, 0);
    // Only state and own address are reset: driver, try time and alias survive for the next time
    // the type is enabled.
    m_Slot[t].state = SLOT_OFF;
    m_Slot[t].addrOwn = WJ_ADDR_S();
  }
}

void CWJProcDrivers::SetLocalAddr(const WJ_ADDR_S& local) {
  uint32_t ver = wjAddrIPVer(&local);
  // Each test excludes only the other family, so an address that is neither IPv4 nor IPv6 goes to
  // both UDP drivers.
  if (ver != WJ_IPVER_4 && m_pDriv[1]) m_pDriv[1]->SetLocalAddr(&local);
  if (ver != WJ_IPVER_6 && m_pDriv[0]) m_pDriv[0]->SetLocalAddr(&local);
}

void CWJProcDrivers::SetInitProxy(const WJ_ADDR_S& proxy) {
  for (IWJSocketDriv* d : m_pDriv)
    if (d) d->SetInitProxy(&proxy);
}

uint32_t CWJProcDrivers::GetPrivate(uint32_t which, uint32_t arg) {
  if (which > 2 || !m_pDriv[which]) return 0;
  return m_pDriv[which]->GetPrivate(arg);
}

void CWJProcDrivers::TimerProc(uint32_t nowMs) {
  for (IWJSocketDriv* d : m_pDriv)
    if (d) d->TimerProc(nowMs);
}

uint32_t CWJProcDrivers::GetLocalAddr(uint32_t which, WJ_ADDR_S& out) {
  // Asks the built-in sockets, not a driver set by Attach; a nonzero which means UDP6.
  return which == 0 ? m_SockUDP4.GetLocalAddr(&out) : m_SockUDP6.GetLocalAddr(&out);
}
