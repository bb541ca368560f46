// The application's requests on peer objects: calls, messages, setting a peer's
// address, digests and checks.
#include "p2p/node/wjPeer/wjPeerReq.h"

#include <cstring>
#include <vector>

#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/node/wjPeer/wjPeerSessions.h"
#include "p2p/node/wjPeer/wjPeerSync.h"
#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjUtil.h"

namespace {
// The bytes to send: a text (size 0) goes with its NUL and param 2.
bool Payload(const void* data, uint32_t size, uint32_t* len, uint16_t* param) {
  if (!data) return false;
  if (size == 0) {
    size_t n = strnlen(static_cast<const char*>(data), WJ_PEER_RECV_MAX);
    if (n >= WJ_PEER_RECV_MAX) return false;
    *len = static_cast<uint32_t>(n) + 1;
    *param = 2;
  } else {
    if (size > WJ_PEER_RECV_MAX) return false;
    *len = size;
    *param = 0;
  }
  return true;
}
}  // namespace

uint32_t CWJPeerReq::Call(ENTRY_S& e, const void* data, uint32_t size, uint32_t param) {
  uint32_t len = 0;
  uint16_t wire = 0;
  if (!Payload(data, size, &len, &wire)) return WJ_NODE_ERR_PARAM;
  uint32_t waiter = m_env.Node().WaiterAlloc(e.object.Raw(), 10, CWJPeerTable::WAIT_CALL, param);
  if (!waiter) return WJ_NODE_ERR_NOTAVAIL;
  uint32_t peer = e.object.Raw();
  uint32_t unit = m_env.Node().MCastAlloc(e.object.Raw(), WJ_PEER_CALL, 0, &peer, 1, 0, 3, waiter);
  if (unit && m_env.Node().MCastSend(unit, wire, data, len, 0, 0) == 0) return static_cast<uint32_t>(-1);
  if (unit) m_env.Node().MCastFree(unit);
  m_env.Node().WaiterFinish(waiter, nullptr, nullptr);
  return WJ_NODE_ERR_REFUSED;
}

uint32_t CWJPeerReq::Message(ENTRY_S& e, const void* data, uint32_t size, uint32_t param) {
  uint32_t len = 0;
  uint16_t wire = 0;
  if (!Payload(data, size, &len, &wire)) return WJ_NODE_ERR_PARAM;
  uint32_t peer = e.object.Raw();
  uint32_t unit = m_env.Node().MCastAlloc(e.object.Raw(), WJ_PEER_MESSAGE, 0, &peer, 1, 0, 3, param);
  if (!unit) {
    wjLogOut(2, "ClassPeer::ReqMessage, MCast alloc failed");
    return WJ_NODE_ERR_FAILED;
  }
  if (m_env.Node().MCastSend(unit, wire, data, len, 0, 0) != 0) {
    WJ_MCAST_RES_S res{};
    uint32_t count = 1;
    m_env.Node().MCastGetRes(unit, &peer, &res, &count, 0);
    char name[128];
    m_table.PeerName(e, name, sizeof name);
    wjLogOut(2, "ClassPeer::ReqMessage, Send failed. Peer=%s, SocketErr=%d", name, res.result);
    m_env.Node().MCastFree(unit);
    return WJ_NODE_ERR_REFUSED;
  }
  return 0;
}

uint32_t CWJPeerReq::SetAddr(ENTRY_S& e, const void* data, uint32_t size) {
  WJ_PEER_SETADDR_S req;
  if (wjPeerReadSetAddr(m_env.Markup(), data, size, &req) != 0 || wjAddrIPVer(&req.addr) == WJ_IPVER_NONE)
    return WJ_NODE_ERR_PARAM;
  const uint32_t index = m_table.IndexOf(&e);
  uint32_t other = m_table.Search(req.addr);
  if (other != CWJPeerTable::NO_ENTRY && other != index) return WJ_NODE_ERR_ADDRUSED;
  if (!(e.flags & (CWJPeerTable::FLAG_SERVER | CWJPeerTable::FLAG_FIXED))) return WJ_NODE_ERR_DENIED;
  WJ_ADDR_S relay{};
  if (e.flags & CWJPeerTable::FLAG_SERVER) {
    std::vector<uint32_t> ordinary;
    for (tagWJ_NODE_S* n = m_table.Used().head; n; n = n->next) {
      ENTRY_S* o = CWJPeerTable::FromLink(n);
      if (o != &e && !m_table.IsServerLike(*o) && !(o->flags & CWJPeerTable::FLAG_FIXED))
        ordinary.push_back(o->object.Raw());
    }
    for (uint32_t object : ordinary) m_env.Node().ObjDelete(object);
    // The reset comes before the new server address: the main connect that the address asks
    // for then starts once, after the reset. The other way round the socket thread may already
    // be enabling the driver when the reset disables it, and its late address report or the
    // server's late answer leaves the main path on a closed socket or at address zero.
    m_env.Socket().Reset(0);
    if (!m_env.Socket().SetProxy(&req.addr)) return WJ_NODE_ERR_FAILED;
  } else if (req.proxy[0]) {
    // Names are looked up off the node lock; until the answer is in, the request fails and may be repeated.
    int32_t found = m_resolve.Lookup(req.proxy, &relay);
    if (found < 0) return WJ_NODE_ERR_FAILED;
    if (found == 0 || wjAddrIPVer(&relay) == WJ_IPVER_NONE) return WJ_NODE_ERR_PARAM;
  }
  if (uint32_t error = m_sessions.SetAddr(e, req.addr, relay)) return error;
  m_table.SetStatus(e, 2);
  m_table.ClearWork(e, CWJPeerTable::WORK_SELF_SYNC);
  m_sync.SelfSync(e);
  return 0;
}

uint32_t CWJPeerReq::Digest(ENTRY_S& e, uint32_t form, const void* data, uint32_t size, uint32_t param) {
  WJ_PEER_DIGEST_REQ_S req;
  if (wjPeerReadDigestReq(m_env.Markup(), data, size, &req) != 0) return WJ_NODE_ERR_PARAM;
  if (!form && !req.value[0]) return WJ_NODE_ERR_PARAM;
  uint8_t digest[32];
  uint32_t n = sizeof digest;
  char text[64];
  if (!m_table.Digest(e, form, req.data, static_cast<uint32_t>(std::strlen(req.data)), digest, &n) ||
      !wjHashToStr(digest, n, text, sizeof text))
    return WJ_NODE_ERR_PARAM;
  if (!form) return std::strcmp(text, req.value) == 0 ? 0u : static_cast<uint32_t>(WJ_NODE_ERR_DENIED);
  uint8_t out[512];
  uint32_t len = wjPeerBuildDigestReply(m_env.Markup(), text, out, sizeof out);
  if (!len) return WJ_NODE_ERR_PARAM;
  m_env.Node().ObjReply(e.object.Raw(), 0, out, len, param, m_env.Markup());
  return static_cast<uint32_t>(-1);
}

uint32_t CWJPeerReq::CheckInfo(ENTRY_S& e, const void* data, uint32_t size) {
  WJ_PEER_CHECK_S check;
  if (wjPeerReadCheck(m_env.Markup(), data, size, &check) != 0) return WJ_NODE_ERR_PARAM;
  return wjPeerCheck(&check, e.status, e.type);
}
