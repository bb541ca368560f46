/*
 * Carries out the session layer's requests on one peer: each method reads or changes the peer's
 * record, calls the driver of its path, or posts a connect request. A type below 6 means the path
 * is up; otherwise trying may name a type still being tried. Add chooses the first type, and the
 * other methods branch on it. Connecting is asked for through the message port, so a caller that
 * finds no path gets none back from the same call.
 */
#include "p2p/transport/wjSockProc/wjProcPeerOps.h"

#include <new>

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjSocketProcMsg.h"

CWJProcPeerOps::PEER_S* CWJProcPeerOps::Add(const CWJProcLocked& held, const WJ_ADDR_S& addr, WjSessionHandle session) {
  uint32_t now = m_Env.Second();
  PEER_S* p = m_Peers.Find(held, addr);
  if (p) {
    // A known peer keeps its record and path and is bound to the new session, so packets received
    // from now on go up under that session.
    p->session = session.Raw();
    p->trySecond = now;
  } else {
    p = new (std::nothrow) PEER_S();
    if (!p) return nullptr;
    p->session = session.Raw();
    p->lastSend = p->lastRecv = p->lastRefresh = p->probeSecond = now;
    p->pathFlag = 1;
    p->trying = WJ_ADDR_TYPE_NONE;
    p->remoteType = WJ_ADDR_TYPE_NONE;
    p->trySecond = now;
    // Both stamps start just outside the move window: now - introSecond is kMoveWindow + 1, so a
    // fresh record does not look recently introduced or asked for. Unsigned wrap keeps that
    // difference right even when now is smaller than the window.
    p->introSecond = p->askedSecond = now - kMoveWindow - 1;
    p->fastSecond = p->askSecond = now - 1;
    p->addrPeer = addr;
    p->addrOwn = m_Path.AddrMain(held);
    p->addrSeen = addr;
    if (!m_Env.Server()) {
      if (m_Servers.IsProxy(held, addr)) {
        p->type = m_Path.MainType(held);
        p->addrProxy = addr;
      } else {
        p->type = WJ_ADDR_TYPE_NONE;
      }
    } else if (m_Path.MainType(held) < 6) {
      p->type = m_Path.MainType(held);
    } else {
      // Without a main type the address family decides: an IPv4 peer gets UDP4, an IPv6 one UDP6,
      // and one of neither stays unconnected.
      uint32_t ver = wjAddrIPVer(&addr);
      p->type = ver == WJ_IPVER_4 ? WJ_ADDR_TYPE_UDP4 : (ver == WJ_IPVER_6 ? WJ_ADDR_TYPE_UDP6 : WJ_ADDR_TYPE_NONE);
    }
    m_Peers.Insert(held, p);
  }
  // Reached for an existing record too, so a repeated Add starts connecting again while there is
  // no path. A set proxy goes first; otherwise the address CWJProcRecv::Session stored for a then
  // unknown sender is used for a fast connect.
  if (p->type == WJ_ADDR_TYPE_NONE) {
    uint32_t type;
    WJ_ADDR_S via;
    if (wjAddrIPVer(&p->addrProxy) != WJ_IPVER_NONE)
      m_Port.PeerConnect(CWJProcPeers::SessionOf(p));
    else if (m_Back.Take(held, m_Env.Second(), p->addrPeer, &type, &via) && type < 6)
      m_Admit.SendFast(held, type, p->addrPeer, via, 0);
  }
  return p;
}

void CWJProcPeerOps::Delete(const CWJProcLocked& held, PEER_S* peer) {
  uint32_t t = peer->type < 6 ? peer->type : peer->trying;
  if (t < 6 && m_Drivers.Driver(t)) m_Drivers.Driver(t)->Delete(&peer->addrPeer);
  // The reset works on the record, so it must come before Free, which deletes it.
  m_Path.PeerReset(held, peer);
  m_Peers.Free(held, peer);
}

uint32_t CWJProcPeerOps::SetProxy(const CWJProcLocked& held, PEER_S* peer, const WJ_ADDR_S& proxy) {
  uint32_t result = 1;
  if (wjAddrSameHost(peer->addrProxy, proxy)) {
    // Compared before the assignment below overwrites the old port.
    bool samePort = peer->addrProxy.port == proxy.port;
    peer->addrProxy = proxy;
    // The path stays only for a connected peer whose proxy kept both host and port. A port going
    // from 7000 to 7001, or a peer without a path, leaves result at 1 and asks for a connect.
    if (peer->type < 6 && samePort) result = 0;
  } else {
    peer->addrProxy = proxy;
  }
  // A request the socket thread never got is no success.
  if (result) result = m_Port.PeerConnect(CWJProcPeers::SessionOf(peer));
  return result;
}

bool CWJProcPeerOps::PathInfo(const CWJProcLocked& held, PEER_S* peer, PATH_INFO_S* out) {
  uint32_t t = peer->type < 6 ? peer->type : peer->trying;
  if (t >= 6) return false;
  uint32_t code = WJ_THROUGH_NONE;
  WJ_ADDR_S lcl{}, rmt{}, prv{};
  if (m_Drivers.Driver(t)) m_Drivers.Driver(t)->GetPeerInfo(&peer->addrPeer, &code, &lcl, &rmt, &prv);
  bool connected = peer->type < 6;
  out->through = code;
  out->addrRmt = peer->addrPeer;
  out->proxy = peer->addrProxy;
  // The driver's own answer wins; a zero address falls back to the record, but only once
  // connected, since before that addrOwn and addrSeen describe no working path.
  out->tunnelLcl = !wjAddrIsZero(lcl) ? lcl : (connected ? peer->addrOwn : WJ_ADDR_S());
  out->tunnelRmt = !wjAddrIsZero(rmt) ? rmt : (connected ? peer->addrSeen : WJ_ADDR_S());
  out->privateRmt = prv;
  return true;
}

int32_t CWJProcPeerOps::Send(const CWJProcLocked& held, PEER_S* peer, const WJ_BUF_S& buf) {
  int32_t result = -1;
  if (m_Env.Server()) {
    if (peer->type < 6 && m_Drivers.Driver(peer->type)) {
      result = m_Drivers.Driver(peer->type)->Send(&peer->addrPeer, &buf, nullptr, peer->pathFlag);
      peer->lastSend = m_Env.Second();
    }
  } else if (peer->type < 6) {
    WJ_BUF_S out = buf;
    bool ok = true;
    if (!wjAddrSame(peer->addrOwn, m_Path.AddrMain(held))) {
      // The peer knows this node under its main address: say so in front.
      if (buf.offset < WJ_RELAY_WRAP_LEN) {
        ok = false;
      } else {
        // The wrapper takes WJ_RELAY_WRAP_LEN bytes in front of the payload, which the caller must
        // have left free; with less room nothing is sent and result stays -1.
        out.offset -= WJ_RELAY_WRAP_LEN;
        out.length += WJ_RELAY_WRAP_LEN;
        wjRelayWrapPut(out.data + out.offset, m_Path.AddrMain(held));
      }
    }
    if (ok && m_Drivers.Driver(peer->type)) {
      result = m_Drivers.Driver(peer->type)->Send(&peer->addrSeen, &out, &peer->addrProxy, peer->pathFlag);
      peer->lastSend = m_Env.Second();
    }
  } else if (m_Path.MainType(held) < 6) {
    // A peer already trying a type is not asked for again, so repeated sends do not pile up
    // requests. Without a main path, that one is asked for first.
    if (peer->trying >= 6) m_Port.PeerConnect(CWJProcPeers::SessionOf(peer));
  } else if (m_Path.MainTrying(held) >= 6) {
    m_Port.MainConnect();
  }
  return result;
}
