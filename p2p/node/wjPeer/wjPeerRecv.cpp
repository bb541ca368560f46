// The peer class's received messages: who may send what, calls, replies, messages
// and errors.
#include "p2p/node/wjPeer/wjPeerRecv.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "p2p/node/wjPeer/wjPeerLogin.h"
#include "p2p/node/wjPeer/wjPeerProto.h"
#include "p2p/node/wjPeer/wjPeerStatus.h"
#include "p2p/node/wjPeer/wjPeerSync.h"
#include "p2p/transport/wjLog.h"

namespace {
const uint32_t kRecvSize = 16384;

}  // namespace

bool CWJPeerRecv::Open() {
  m_recv.reset(new (std::nothrow) uint8_t[kRecvSize]);
  return m_recv != nullptr;
}

uint32_t CWJPeerRecv::Receive(uint32_t peer, uint32_t priority) {
  // The sender is the peer of the session the message came on, never its target.
  ENTRY_S* ep = m_table.EntryOf(WjPeerId::FromRaw(peer));
  if (!ep || ep->session == kWjNoSession || !m_recv) return 0;
  ENTRY_S& e = *ep;
  tagWJ_SK_BUF_S b{};
  b.uCode = 0xFFFF;
  b.uPriority = priority;
  b.uLength = WJ_PEER_RECV_MAX;
  b.pData = m_recv.get();
  int32_t n = m_env.Socket().Receive(e.session.Raw(), b, 0);
  if (n <= 0) return 0;
  const uint32_t len = static_cast<uint32_t>(n);
  const uint32_t code = b.uCode, param = b.uParam, extra = b.uExtra;

  WJ_PEER_FROM_S from{};
  from.server = m_env.IsServerRole();
  from.status = e.status;
  from.fromServer = !m_env.IsServerRole() && m_table.IndexOf(&e) == m_env.ServerIndex();
  from.trusted = !m_env.IsServerRole() && (m_table.IsServerLike(e) || (m_login.LoggedIn() && e.status >= 2));
  uint32_t verdict = wjPeerAccept(code, &from, len);
  if (verdict == WJ_PEER_ANSWER_13) {
    uint8_t zero[4] = {0, 0, 0, 0};
    if (!m_env.Self().IsNone())
      SendPeerReply(m_env.Self().Raw(), WJ_PEER_NOT_LOGGED, e.object.Raw(), 0, 0, zero, sizeof zero);
    return 1;
  }
  if (verdict != WJ_PEER_TAKE) return 1;
  if (wjPeerRefreshes(code)) e.lastActive = m_env.Second();

  switch (code) {
    case WJ_PEER_SYNC_REPORT: m_sync.RecvReport(e, m_recv.get(), len); break;
    case WJ_PEER_SYNC_UPDATE: m_sync.RecvUpdate(e, m_recv.get(), len); break;
    case WJ_PEER_LOGIN_REQ: m_login.RecvRequest(e, m_recv.get(), extra, len); break;
    case WJ_PEER_LOGIN_REPLY: m_login.RecvReply(e, m_recv.get(), param, extra, len); break;
    case WJ_PEER_LOGOUT: m_login.Logout(e); break;
    case WJ_PEER_STATUS_REQ: m_status.RecvRequest(e, m_recv.get(), extra, len); break;
    case WJ_PEER_STATUS_REPLY: m_status.RecvReply(m_recv.get(), param, extra, len); break;
    case WJ_PEER_CALL: RecvCall(e, extra, len); break;
    case WJ_PEER_REPLY: RecvReply(e, param, extra, len); break;
    case WJ_PEER_MESSAGE: RecvMessage(e, len); break;
    case WJ_PEER_ERROR: {
      uint32_t id = 0;
      if (wjPeerParseError(m_recv.get(), len, &id)) m_env.Node().PeerCleanID(e.object.Raw(), id);
      break;
    }
    case WJ_PEER_NOT_LOGGED: m_login.NotLoggedIn(); break;
    default: break;  // Active: the refresh above is all it does
  }
  return 1;
}

// --- calls, replies and messages

void CWJPeerRecv::RecvCall(ENTRY_S& e, uint32_t extra, uint32_t len) {
  if (m_env.Self().IsNone()) return;
  // Room for the NUL: the buffer is one byte larger than any message taken.
  if (m_env.Markup()) m_recv[len] = 0;
  uint32_t peer = e.object.Raw();
  uint32_t unit = m_env.Node().MCastAlloc(m_env.Self().Raw(), WJ_PEER_REPLY, 0, &peer, 1, 0, 3, extra);
  if (!unit) return;
  if (!m_env.Node().ObjExtRequest(m_env.Self().Raw(), 35, m_recv.get(), len, unit, e.object.Raw(),
                                    m_env.Markup()))
    m_env.Node().MCastFree(unit);
}

uint32_t CWJPeerRecv::CallAnswer(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  uint8_t word[4];
  const void* payload = data;
  uint32_t len = size;
  uint16_t param = 0;
  if (error) {
    wjPeerBuildErrorForm(word, sizeof word, error);
    payload = word, len = 4, param = 1;
  } else if (!data) {
    // An answer without data reaches the caller as bad data.
    wjPeerBuildErrorForm(word, sizeof word, WJ_NODE_ERR_PARAM);
    payload = word, len = 4, param = 1;
  } else if (size == 0) {
    len = static_cast<uint32_t>(strnlen(static_cast<const char*>(data), WJ_PEER_RECV_MAX)) + 1;
    if (len > WJ_PEER_RECV_MAX) return 1;
    param = 2;
  }
  return m_env.Node().MCastSend(unit, param, payload, len, 0, 0) == 0 ? 0u : 1u;
}

void CWJPeerRecv::RecvReply(ENTRY_S& e, uint32_t param, uint32_t extra, uint32_t len) {
  uint32_t error = 0;
  if (param & 1) {
    if (!wjPeerParseErrorForm(m_recv.get(), len, &error)) return;
    len = 0;
  } else if (m_env.Markup()) {
    m_recv[len++] = 0;
  }
  // The reply must answer a call to this very peer: a waiter of another kind
  // or another peer's call is left alone and the reply dropped.
  uint32_t object = 0, kind = 0, callParam = 0;
  if (m_env.Node().WaiterGet(extra, &object, &kind, &callParam)) {
    if (kind != CWJPeerTable::WAIT_CALL || object != e.object.Raw()) return;
    m_env.Node().WaiterFinish(extra, nullptr, nullptr);
  } else {
    callParam = 0;  // the caller gave up already: the answer still goes up
  }
  m_env.Node().ObjReply(e.object.Raw(), error, len ? m_recv.get() : nullptr, len, callParam, m_env.Markup());
}

void CWJPeerRecv::RecvMessage(ENTRY_S& e, uint32_t len) {
  if (m_env.Self().IsNone()) return;
  if (m_env.Markup()) m_recv[len++] = 0;
  m_env.Node().ObjExtRequest(m_env.Self().Raw(), 36, m_recv.get(), len, 0, e.object.Raw(), m_env.Markup());
}

bool CWJPeerRecv::SendPeerReply(uint32_t object, uint16_t code, uint32_t peer, uint32_t extra, uint16_t param,
                                const void* data, uint32_t len) {
  uint32_t unit = m_env.Node().MCastAlloc(object, code, 0, &peer, 1, 0, 3, extra);
  if (!unit) return false;
  bool ok = m_env.Node().MCastSend(unit, param, data, len, 0, 0) == 0;
  m_env.Node().MCastFree(unit);
  return ok;
}
