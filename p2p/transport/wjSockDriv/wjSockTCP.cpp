/*
 * Keeps one relay connection going for two sides, IPv4 and IPv6 peers, by stepping through three
 * tunnel slots. Enable records the side and relay version and posts messages; the connecting is
 * done in MessageProc, SelectProc and TimerProc on the socket thread. TryStep opens a candidate,
 * SelectProc promotes it through ConnectStep once its socket connects, and TimerStep drops one
 * that takes too long. Received packets and own addresses go up to the manager, while Send goes
 * straight to the current slot.
 */
#include "p2p/transport/wjSockDriv/wjSockTCP.h"

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelBase.h"

namespace {

// Ticks of TimerProc an attempt may last, by slot: with 3 it is dropped on the fourth tick after
// it began, with 0 on the next one.
const uint32_t kLimit[3] = {3, 5, 0};

// The IP version of the relay connection itself, whereas SideOf gives that of the peers:
// WJ_ADDR_TYPE_TUNNEL4_V6 needs an IPv6 relay but belongs to side 0.
uint32_t RequiredVer(uint32_t type) {
  return (type == WJ_ADDR_TYPE_TUNNEL4 || type == WJ_ADDR_TYPE_TUNNEL6_V4) ? WJ_IPVER_4 : WJ_IPVER_6;
}
uint32_t SideOf(uint32_t type) { return (type == WJ_ADDR_TYPE_TUNNEL4 || type == WJ_ADDR_TYPE_TUNNEL4_V6) ? 0 : 1; }
bool IsRelayType(uint32_t t) {
  return t == WJ_ADDR_TYPE_TUNNEL4 || t == WJ_ADDR_TYPE_TUNNEL4_V6 || t == WJ_ADDR_TYPE_TUNNEL6 ||
         t == WJ_ADDR_TYPE_TUNNEL6_V4;
}

}  // namespace

CWJSocketTCP::CWJSocketTCP()
    : m_pProc(nullptr), m_uServer(0), m_uRelayVer(kVerNone), m_uSide{{0}, {0}}, m_uTick(0), m_uRelayIndex(0),
      m_uCurrent(kSlotNone), m_uTrying(kSlotNone), m_uTryStart(0) {
  // The slot index doubles as the relay kind passed to OnGetRelay, so this order must stay TCP,
  // HTTP, WebSocket.
  m_Slot[0] = SLOT_S{&m_TunnelTCP, 0, kLimit[0]};
  m_Slot[1] = SLOT_S{&m_TunnelHTTP, 0, kLimit[1]};
  m_Slot[2] = SLOT_S{&m_TunnelWS, 0, kLimit[2]};
}

CWJSocketTCP::~CWJSocketTCP() {
  for (SLOT_S& s : m_Slot) s.tunnel->Close();
}

uint32_t CWJSocketTCP::Through(uint32_t slot, bool v4Side) {
  if (slot >= 3) return 0;
  // Slot 1 gives 17 on the IPv4 side and 41 on the IPv6 side.
  return (v4Side ? 16u : 40u) + slot;
}

uint32_t CWJSocketTCP::Initialize(IWJSocketProc* proc, uint32_t serverMode, uint32_t) {
  m_pProc = proc;
  m_uServer = serverMode;
  return 1;
}

void CWJSocketTCP::Clean() {
  m_uServer = 0;
  m_uRelayVer = kVerNone;
  m_uSide[0] = m_uSide[1] = 0;
  m_uTick = 0;
  m_uRelayIndex = 0;
  m_uCurrent = m_uTrying = kSlotNone;
  m_uTryStart = 0;
  for (SLOT_S& s : m_Slot) {
    s.tunnel->Close();
    s.state = 0;
  }
}

uint32_t CWJSocketTCP::SockType() const {
  return m_uRelayVer.load() == WJ_IPVER_6 ? WJ_ADDR_TYPE_TUNNEL6 : WJ_ADDR_TYPE_TUNNEL4;
}

uint32_t CWJSocketTCP::SideType(uint32_t side) const {
  uint32_t v = m_uRelayVer.load();
  if (v == kVerNone) return WJ_ADDR_TYPE_NONE;
  if (side == 0) return v == WJ_IPVER_4 ? WJ_ADDR_TYPE_TUNNEL4 : WJ_ADDR_TYPE_TUNNEL4_V6;
  return v == WJ_IPVER_4 ? WJ_ADDR_TYPE_TUNNEL6_V4 : WJ_ADDR_TYPE_TUNNEL6;
}

uint32_t CWJSocketTCP::Enable(uint32_t type, uint32_t on) {
  if (!IsRelayType(type) || !m_pProc) return 0;
  uint32_t need = RequiredVer(type), side = SideOf(type);
  uint32_t ver = m_uRelayVer.load();
  // One relay connection serves one IP version at a time.
  if (ver != kVerNone && ver != need) return 0;
  if (on) {
    if (m_uSide[side]) return 1;
    // Set before posting, because TryStep on the socket thread gives up at once while the version
    // is kVerNone. If the post fails it is taken back, unless the other side still needs it.
    m_uRelayVer = need;
    if (!m_pProc->OnPostMessage(type, 1, 0, 0)) {
      if (!m_uSide[side ^ 1]) m_uRelayVer = kVerNone;
      return 0;
    }
    m_uSide[side] = 1;
    // Covers a side switched on while the relay connection is already up: ConnectStep reported
    // only the sides on at that time, so OwnAddrStep asks for this one.
    m_pProc->OnPostMessage(type, 0, 1, type);
    return 1;
  }
  if (!m_uSide[side]) return 1;
  m_uSide[side] = 0;
  m_pProc->OnPostMessage(type, 0, 0, type);
  // The tunnel itself closes on the socket thread when the lost-address message arrives.
  return 1;
}

int32_t CWJSocketTCP::Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S*, uint32_t) {
  uint32_t s = m_uCurrent.load();
  if (!peer || !buf || s >= 3) return -1;
  WJ_BUF_S b = *buf;
  WJ_ADDR_S p = *peer;
  return m_Slot[s].tunnel->Send(b, p);
}

uint32_t CWJSocketTCP::GetPeerInfo(const WJ_ADDR_S*, uint32_t* through, WJ_ADDR_S* tunnelLcl, WJ_ADDR_S* tunnelRmt,
                                   WJ_ADDR_S* privateRmt) {
  bool v4 = m_uSide[0].load() != 0;
  if (!v4 && !m_uSide[1].load()) return 0;
  uint32_t s = m_uCurrent.load();
  if (s >= 3) s = m_uTrying.load();
  if (through) *through = Through(s, v4);
  WJ_ADDR_S lcl{};
  if (s < 3) m_Slot[s].tunnel->GetMainAddr(v4 ? 0 : 1, lcl);
  if (tunnelLcl) *tunnelLcl = lcl;
  if (tunnelRmt) *tunnelRmt = WJ_ADDR_S();
  if (privateRmt) *privateRmt = WJ_ADDR_S();
  return 1;
}

// Returns 1 while a connection is up or under way, 0 once the relays of all three kinds are used
// up. m_uTrying is then 3, which equals kSlotNone, so the following call starts again from slot 0.
uint32_t CWJSocketTCP::TryStep() {
  if (m_uCurrent.load() < 3) return 1;
  if (m_uRelayVer.load() == kVerNone) return 0;
  if (m_uTrying.load() == kSlotNone) {
    m_uTrying = 0;
    m_uRelayIndex = 0;
  }
  for (;;) {
    uint32_t s = m_uTrying.load();
    if (s >= 3 || (m_Slot[s].state & ST_OPENING)) return s < 3 ? 1 : 0;
    WJ_ADDR_S relay{};
    // The result is where the next search begins: a relay found at index 2 returns 3, so after a
    // failed Open the search goes on from 3. A result of 0 ends this kind and also resets the
    // search for the next one.
    m_uRelayIndex = m_pProc->OnGetRelay(m_uRelayVer.load(), m_uRelayIndex, s, &relay);
    if (m_uRelayIndex) {
      uint32_t list[8], count = 8;
      if (m_Slot[s].tunnel->Open(relay)) {
        if (m_Slot[s].tunnel->GetSocketList(list, count)) {
          if (s < 2) static_cast<CWJSocketTunnelBase*>(m_Slot[s].tunnel)->SetWatcher(m_pProc, SockType());
          for (uint32_t i = 0; i < count; ++i) m_pProc->OnSetSock(SockType(), list[i], 3, i);
          m_Slot[s].state |= ST_OPENING;
          m_uTryStart = m_uTick;
          return 1;
        }
        m_Slot[s].tunnel->Close();
      }
      continue;
    }
    SlotClean(s);
    m_uTrying = s + 1;
  }
}

void CWJSocketTCP::TimerStep() {
  uint32_t cur = m_uCurrent.load();
  if (cur < 3) {
    m_Slot[cur].tunnel->TimerProc(m_uTick);
    return;
  }
  if (!m_uSide[0].load() && !m_uSide[1].load()) return;
  uint32_t s = m_uTrying.load();
  if (s < 3 && m_uTick - m_uTryStart > m_Slot[s].limit) {
    SlotClean(s);
    if (!TryStep()) return;
    m_uTryStart = m_uTick;
  } else if (s >= 3) {
    if (!TryStep()) return;
    m_uTryStart = m_uTick;
  }
  s = m_uTrying.load();
  if (s < 3 && (m_Slot[s].state & (ST_OPENING | ST_CONNECTED)) == ST_OPENING) m_Slot[s].tunnel->TimerProc(m_uTick);
}

void CWJSocketTCP::ConnectStep(uint32_t s) {
  if (s != m_uTrying.load()) return;
  m_uCurrent = s;
  for (uint32_t side = 0; side < 2; ++side) {
    if (!m_uSide[side].load()) continue;
    WJ_ADDR_S a{};
    // If the address is not known yet, it arrives later as a frame and SelectProc reports it.
    if (m_Slot[s].tunnel->GetMainAddr(side, a)) {
      m_Slot[s].state |= side ? ST_OWN6 : ST_OWN4;
      m_pProc->OnAddrUpdate(SideType(side), &a);
    }
  }
  m_uTrying = kSlotNone;
}

void CWJSocketTCP::OwnAddrStep(uint32_t t) {
  uint32_t s = m_uCurrent.load();
  if (s >= 3) s = m_uTrying.load();
  if (s >= 3 || !(m_Slot[s].state & ST_CONNECTED) || !IsRelayType(t)) return;
  uint32_t side = SideOf(t);
  WJ_ADDR_S a{};
  if (m_Slot[s].tunnel->GetMainAddr(side, a)) {
    m_Slot[s].state |= side ? ST_OWN6 : ST_OWN4;
    m_pProc->OnAddrUpdate(t, &a);
  }
}

void CWJSocketTCP::SlotClean(uint32_t s) {
  if (s >= 3) return;
  uint32_t list[8], count = 8;
  // Unwatched before Close, because the kernel may give a closed descriptor's number to another
  // socket at once.
  if (m_Slot[s].tunnel->GetSocketList(list, count))
    for (uint32_t i = 0; i < count; ++i) m_pProc->OnSetSock(SockType(), list[i], 0, i);
  m_Slot[s].tunnel->Close();
  m_Slot[s].state = 0;
}

void CWJSocketTCP::TunnelClose() {
  // Losses are reported while m_uRelayVer is still set, since SideType needs it to name the
  // address type. Version and sides are left alone, so after a lost connection the next timer tick
  // begins again at slot 0.
  for (uint32_t side = 0; side < 2; ++side)
    if (m_uSide[side].load()) m_pProc->OnAddrUpdate(SideType(side), nullptr);
  uint32_t cur = m_uCurrent.exchange(kSlotNone), tr = m_uTrying.exchange(kSlotNone);
  uint32_t used = tr < 3 ? tr : cur;
  SlotClean(used);
  if (cur < 3 && cur != used) SlotClean(cur);
  m_uRelayIndex = 0;
}

void CWJSocketTCP::SelectProc(uint32_t socket, uint32_t events, uint32_t param, uint32_t) {
  uint32_t s = m_uCurrent.load();
  if (s >= 3) s = m_uTrying.load();
  if (s >= 3 || m_uRelayVer.load() == kVerNone) return;
  IWJSocketTunnel* t = m_Slot[s].tunnel;
  if (events & WJ_SOCK_EVENT_WRITE) {
    bool wasUp = (m_Slot[s].state & ST_CONNECTED) != 0;
    if (t->Connected(socket, param) && !wasUp) {
      m_Slot[s].state |= ST_CONNECTED;
      ConnectStep(s);
      m_pProc->OnSetSock(SockType(), socket, 1, param);
    } else if (!wasUp) {
      // A refused connect: this relay is given up and the next one tried at once,
      // rather than waiting out its time limit or starting the list over.
      SlotClean(s);
      if (TryStep()) m_uTryStart = m_uTick;
      return;
    }
    // On a connection that is up the tunnel has sent what it kept and stops the
    // write watch itself once nothing is left.
  }
  if (!(events & WJ_SOCK_EVENT_READ)) return;
  for (int guard = 0; guard < 4096; ++guard) {
    WJ_BUF_S buf{};
    WJ_ADDR_S from{};
    uint32_t r = t->Receive(buf, from, socket, param);
    switch (r & 0xFFFF) {
      case WJ_TUNNEL_GONE:
        wjLogOut(2, "SocketTCP: relay connection gone, slot=%u", s);
        TunnelClose();
        return;
      case WJ_TUNNEL_DATA4:
        m_pProc->OnData(SideType(0), &from, &buf, 0);
        break;
      case WJ_TUNNEL_DATA6:
        m_pProc->OnData(SideType(1), &from, &buf, 0);
        break;
      case WJ_TUNNEL_ADDR4:
        m_Slot[s].state |= ST_OWN4;
        if (m_uSide[0].load()) m_pProc->OnAddrUpdate(SideType(0), &from);
        break;
      case WJ_TUNNEL_ADDR6:
        m_Slot[s].state |= ST_OWN6;
        if (m_uSide[1].load()) m_pProc->OnAddrUpdate(SideType(1), &from);
        break;
      default:
        break;
    }
    // Frames already buffered do not make the socket readable again, so they are drained now. A
    // 32768-byte buffer holds at most 1365 bare 24-byte headers, well under the loop's bound of
    // 4096.
    if (!(r & WJ_TUNNEL_MORE)) return;
  }
}

void CWJSocketTCP::MessageProc(uint32_t command, uint32_t p1, uint32_t p2) {
  if (command == 1) {
    TryStep();
    return;
  }
  if (command != 0) return;
  if (p1 != 0) {
    OwnAddrStep(p2);
    return;
  }
  if (IsRelayType(p2)) m_pProc->OnAddrUpdate(p2, nullptr);
  // The last side off closes the relay connection, here on the socket thread.
  if (!m_uSide[0].load() && !m_uSide[1].load() && m_uRelayVer.load() != kVerNone) {
    TunnelClose();
    // Cleared last; until then Enable refuses a type that needs the other relay version.
    m_uRelayVer = kVerNone;
  }
}

void CWJSocketTCP::TimerProc(uint32_t) {
  ++m_uTick;
  TimerStep();
}
