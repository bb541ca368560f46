#include "p2p/transport/wjSockProc/wjProcRecv.h"

#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockProc/wjProcAddr.h"
#include "p2p/transport/wjSocketProcMsg.h"

bool CWJProcRecv::Open(const WJ_ADDR_S& from, const WJ_BUF_S& buf, PKT_S* out) {
  out->buf = buf;
  out->src = out->via = from;
  out->wrapped = false;
  WJ_BUF_S& pkt = out->buf;
  uint32_t kind = wjSockPacketKind(pkt.data + pkt.offset, pkt.length);
  if (kind == WJ_SOCK_KIND_RELAY) {
    if (!wjRelayWrapGet(pkt.data + pkt.offset, pkt.length, &out->src)) return false;
    pkt.offset += WJ_RELAY_WRAP_LEN;
    pkt.length -= WJ_RELAY_WRAP_LEN;
    kind = wjSockPacketKind(pkt.data + pkt.offset, pkt.length);
    if (kind != WJ_SOCK_KIND_SESSION && kind != WJ_SOCK_KIND_CONNECT) return false;
    out->wrapped = true;
  }
  out->kind = kind;
  if (kind == WJ_SOCK_KIND_CONNECT) return pkt.length >= WJ_CNNT_MSG_LEN;
  return kind == WJ_SOCK_KIND_SESSION;
}

void CWJProcRecv::Connect(const CWJProcLocked& held, uint32_t type, const PKT_S& pkt) {
  if (!pkt.wrapped || m_Admit.IsTrustedRelay(held, type, pkt.via))
    m_Cnnt.Dispatch(held, type, pkt.src, pkt.buf.data + pkt.buf.offset, pkt.buf.length);
}

bool CWJProcRecv::Session(const CWJProcLocked& held, uint32_t type, PKT_S& pkt, uint32_t interval,
                          WjSessionHandle* session, uint32_t* refresh) {
  *session = WjSessionHandle();
  *refresh = 0;
  uint32_t now = m_Env.Second();
  const WJ_ADDR_S& via = pkt.via;
  PEER_S* p = m_Peers.Find(held, pkt.src);
  if (!p && !pkt.wrapped && !m_Env.Server()) {
    // A peer whose NAT shows it to us under another port than its main one (a port per
    // destination, or a mapping made anew) sends from there unwrapped until it learns
    // so: where the connect procedure proved its path to be, its packets are its own.
    p = m_Peers.FindSeen(held, type, pkt.src);
    if (p) pkt.src = p->addrPeer;
  }
  // A peer that sees us under another address than its main one wraps what it sends
  // on any path, direct UDP too: the wrapper is taken from it where its path is (the
  // connect procedure proved that address), and from our relays and servers.
  bool onPath = p && p->type == type && wjAddrSame(via, p->addrSeen);
  if (pkt.wrapped && !onPath && !m_Admit.IsTrustedRelay(held, type, via)) return false;
  if (pkt.wrapped && p && !onPath) {
    // A relay forwards for whoever uses it, and the wrapper names its sender itself:
    // a known peer's packets count only on the path the connect procedure found for
    // it. A peer not yet connected is asked there (the answer must still prove the
    // path); nothing of the packet reaches its session.
    if (p->type == WJ_ADDR_TYPE_NONE) m_Admit.SendFastFor(held, p, type, via);
    return false;
  }
  if (p) {
    *session = CWJProcPeers::SessionOf(p);
    p->lastRecv = now;
    if (p->type == WJ_ADDR_TYPE_NONE) m_Admit.SendFastFor(held, p, type, via);
    if (interval && now - p->lastRefresh >= interval) {
      p->lastRefresh = now;
      *refresh = 1;
    }
  } else if (!m_Env.Server()) {
    m_Back.Store(held, m_Env.Second(), type, pkt.src, via);
  }
  return true;
}
