#include "p2p/transport/wjSockProc/wjProcAdmit.h"

#include <cstring>

#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjSocketProcMsg.h"

bool CWJProcAdmit::IsTrustedRelay(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& from) {
  // Packets of the relay types come through a relay server this node opened.
  if (type < 6 && type != WJ_ADDR_TYPE_UDP4 && type != WJ_ADDR_TYPE_UDP6) return true;
  if (m_Servers.IsProxy(held, from)) return true;
  // A relay passes packets on to peers without a tunnel from ports of its own host:
  // the relay is its host, whatever the port.
  if (m_Servers.IsRelayHost(held, from)) return true;
  for (PEER_S* p = m_Peers.First(held); p; p = CWJProcPeers::Next(p))
    if (!wjAddrIsZero(p->addrProxy) && wjAddrSame(from, p->addrProxy)) return true;
  return false;
}

bool CWJProcAdmit::IsRelayPath(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& from) {
  if (type < 6 && type != WJ_ADDR_TYPE_UDP4 && type != WJ_ADDR_TYPE_UDP6) return true;
  return m_Servers.IsRelayHost(held, from);
}

bool CWJProcAdmit::MayMove(const CWJProcLocked& held, PEER_S* x, uint32_t t, const WJ_ADDR_S& from) {
  if (x->type >= 6) return true;
  if (x->type == t && wjAddrSame(from, x->addrSeen)) return true;
  // Only the peer receives at its own main address.
  if (wjAddrSame(from, x->addrPeer)) return true;
  // Elsewhere only a relay that our proxy introduced for the peer: the proxy forwards
  // only for its known clients. The relay is its host: the port it forwards a client
  // from need not be the one that client last heard of as its own (a reopened tunnel
  // gets a new one).
  return m_Env.Second() - x->introSecond <= kMoveWindow && IsRelayPath(held, t, from) &&
         std::memcmp(from.address, x->addrIntro.address, sizeof from.address) == 0;
}

void CWJProcAdmit::MoveAsk(const CWJProcLocked& held, PEER_S* x) {
  if (x->type >= 6 || m_Env.Second() - x->askedSecond > kMoveWindow) return;
  if (!MayMove(held, x, x->askedType, x->addrAsked)) return;
  SendFast(held, x->askedType, x->addrPeer, x->addrAsked, x->pathFlag);
}

void CWJProcAdmit::SendFast(const CWJProcLocked& held, uint32_t type, const WJ_ADDR_S& peer, const WJ_ADDR_S& dest, uint32_t pathFlag) {
  if (type >= 6 || !m_Drivers.Driver(type)) return;
  WJ_CNNT_MSG m{};
  m.code = WJ_CNNT_REQUEST;
  bool onMain = type == m_Path.MainType(held);
  m.flags = onMain ? (WJ_CNNT_F_01 | WJ_CNNT_F_04 | WJ_CNNT_F_MAINTYPE) : WJ_CNNT_F_SLOT1;
  m.type = 0;
  m.slot[0] = m_Path.AddrMain(held);
  if (!onMain) m.slot[1] = m_Drivers.Slot(held, type).addrOwn;
  m.slot[2] = peer;
  uint8_t block[64 + WJ_CNNT_MSG_LEN];
  WJ_BUF_S out{block, 64, sizeof block, WJ_CNNT_MSG_LEN, 0};
  wjCnntMsgPut(block + 64, m);
  m_Drivers.Driver(type)->Send(&dest, &out, nullptr, pathFlag);
}

void CWJProcAdmit::SendFastFor(const CWJProcLocked& held, PEER_S* p, uint32_t type, const WJ_ADDR_S& dest) {
  uint32_t now = m_Env.Second();
  if (p->fastSecond == now) return;
  p->fastSecond = now;
  SendFast(held, type, p->addrPeer, dest, p->pathFlag);
}

void CWJProcAdmit::SendFastAsked(const CWJProcLocked& held, PEER_S* p, uint32_t type, const WJ_ADDR_S& dest, uint32_t pathFlag) {
  uint32_t now = m_Env.Second();
  if (p->askSecond != now) {
    p->askSecond = now;
    p->askCount = 0;
  }
  if (p->askCount >= kAskPerSecond) return;
  ++p->askCount;
  SendFast(held, type, p->addrPeer, dest, pathFlag);
}
