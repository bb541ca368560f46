// The connection manager's connect procedure: the try and the one-second timer
// of each connect record, the drivers' address updates and connect results, the
// stale-path check and the path-upgrade probe, and the connect messages.
//
// In server mode every peer is reached directly on the main type and the try and
// the timer are done at once. The client-mode search for a path (trying the
// address types in turn with the connect messages through the proxy) is not in
// this build: a client-mode try reports done without an attempt, connect messages
// are dropped, and a client reaches only peers whose path is set by Add (its
// proxy, on the main path).
#include <cstring>

#include "wjLog.h"
#include "wjSocketProc.h"

namespace {

bool FamilyV4(uint32_t t) { return t <= WJ_ADDR_TYPE_TUNNEL4_V6; }

}  // namespace

uint32_t CWJSocketProc::NextType(uint32_t t, uint32_t ipVersion) {
  const uint32_t none = WJ_ADDR_TYPE_NONE;
  if (ipVersion == WJ_IPVER_4) return t == 0 ? 1u : t == 1 ? 2u : t == 2 ? none : 0u;
  return t == 3 ? 4u : t == 4 ? 5u : t == 5 ? none : 3u;
}

uint32_t CWJSocketProc::AdjustType(uint32_t t, uint32_t mainType) {
  if (t < 6 && mainType < 6 && FamilyV4(t) == FamilyV4(mainType) && t < mainType) return mainType;
  return t;
}

uint32_t CWJSocketProc::CnntTry(SOCK_PEER_S*) { return CNNT_DONE; }

uint32_t CWJSocketProc::CnntTimer(SOCK_PEER_S*) { return CNNT_DONE; }

void CWJSocketProc::SockCnnt(uint32_t, const WJ_ADDR_S&, uint8_t*, uint32_t) {}

void CWJSocketProc::CnntRetryAll() {
  if (CnntTry(nullptr) != CNNT_DONE) return;
  for (SOCK_PEER_S* p = static_cast<SOCK_PEER_S*>(m_CnntList.head); p;) {
    SOCK_PEER_S* next = static_cast<SOCK_PEER_S*>(p->linkCnnt.next);
    if (CnntTry(p) == CNNT_DONE) CnntListRemove(p);
    p = next;
  }
}

void CWJSocketProc::Drop(uint32_t x) {
  for (SOCK_PEER_S* p = static_cast<SOCK_PEER_S*>(m_PeerList.head); p;) {
    SOCK_PEER_S* next = static_cast<SOCK_PEER_S*>(p->linkList.next);
    if (x == WJ_ADDR_TYPE_NONE || p->type == x) PeerReset(p);
    p = next;
  }
  if (x == WJ_ADDR_TYPE_NONE) {
    uint32_t main = m_uMainType, trying = m_uMainTrying;
    m_uMainType = m_uMainTrying = WJ_ADDR_TYPE_NONE;
    Release(main);
    Release(trying);
    return;
  }
  if (m_uMainTrying == x) {
    m_uMainTrying = WJ_ADDR_TYPE_NONE;
    Release(x);
  }
  if (m_uMainType == x) {
    m_uMainType = WJ_ADDR_TYPE_NONE;
    Release(x);
  }
}

void CWJSocketProc::AddrUpdate(uint32_t t, const WJ_ADDR_S* address, uint32_t* report) {
  *report = 0;
  if (!address) {
    Drop(t == m_uMainType ? WJ_ADDR_TYPE_NONE : t);
    return;
  }
  SLOT_S& slot = m_Slot[t];
  if (m_uServer) {
    slot.addrOwn = *address;
    slot.state = SLOT_READY;
    return;
  }
  bool direct = t == WJ_ADDR_TYPE_UDP4 || t == WJ_ADDR_TYPE_UDP6;
  if (slot.state == SLOT_READY) {
    bool same = slot.addrOwn.port == address->port &&
                std::memcmp(slot.addrOwn.address, address->address, sizeof address->address) == 0;
    if (same) {
      if (direct && m_uMainType < 6 && m_uMainType != t) {
        Drop(WJ_ADDR_TYPE_NONE);
        *report = 2;
      }
    } else if (t == m_uMainType) {
      Drop(WJ_ADDR_TYPE_NONE);
      *report = 2;
    } else {
      Drop(t);
    }
    slot.addrOwn = *address;
  } else {
    slot.addrOwn = *address;
    slot.state = SLOT_READY;
    if (direct && m_uMainTrying < 6 && m_uMainTrying != t) Drop(WJ_ADDR_TYPE_NONE);
    *report = 1;
  }
  CnntRetryAll();
}

void CWJSocketProc::OnAddrUpdate(uint32_t type, const WJ_ADDR_S* address) {
  if (type >= 6 || !m_uInit || !Lock()) return;
  uint32_t report = 0;
  AddrUpdate(type, address, &report);
  Unlock();
  if (report == 2 && m_pSocket) m_pSocket->ReportPush(0xFFFFFF, 2);
}

void CWJSocketProc::OnConnect(uint32_t type, const WJ_ADDR_S* peer, uint32_t action) {
  if (type >= 6 || !peer || !m_uInit || !Lock()) return;
  SOCK_PEER_S* p = Find(*peer);
  if (p) {
    wjLogOut(3, "CWJSocketProc::OnConnect, Action=%u, uAddrType=%u, uAddrTrying=%u", action, type, p->trying);
    if (action == 0) {
      if (p->trying == type) {
        p->trying = WJ_ADDR_TYPE_NONE;
        Release(type);
        // Within the family of the peer's proxy, and never below the main type there.
        p->trying = AdjustType(NextType(type, wjAddrIPVer(&p->addrProxy)), m_uMainType);
        if (CnntTry(p) == CNNT_PENDING) CnntListAdd(p);
      }
    } else if (!(p->type == type && (p->trying == type || p->trying == WJ_ADDR_TYPE_NONE))) {
      PeerReset(p);
      RequestPeerConnect(p);
    }
  }
  Unlock();
}

uint32_t CWJSocketProc::Ctrl(SOCK_PEER_S* peer, uint32_t action) {
  if (action != 0) return 0;
  if (!peer || !m_uInit || !Lock()) return 1;
  // A path that stopped answering: sent to more than 5 seconds after the last packet came.
  if (!m_uServer && peer->type < 6 && static_cast<int32_t>(peer->lastSend - peer->lastRecv) > 5) {
    PeerReset(peer);
    RequestPeerConnect(peer);
  }
  Unlock();
  return 1;
}

void CWJSocketProc::CnntProbe() {
  if (m_Slot[WJ_ADDR_TYPE_UDP4].state != SLOT_READY || m_Slot[WJ_ADDR_TYPE_UDP4].tryTime >= kTryTimeOff) return;
  IWJSocketDriv* d = m_Slot[WJ_ADDR_TYPE_UDP4].driver;
  if (!d) return;
  uint32_t now = m_uSecond;
  for (SOCK_PEER_S* p = static_cast<SOCK_PEER_S*>(m_PeerList.head); p; p = static_cast<SOCK_PEER_S*>(p->linkList.next)) {
    if (p->type != WJ_ADDR_TYPE_TUNNEL4 || now - p->probeSecond < 60 * (p->probeCount + 1)) continue;
    uint8_t block[64 + 4] = {};
    WJ_BUF_S out{block, 64, sizeof block, 4, 0};
    d->Send(&p->addrPeer, &out, &p->addrProxy, p->pathFlag);
    p->probeSecond = now;
    ++p->probeCount;
  }
}
