// The session layer's calls that carry messages and packets: the owner's Send
// and Receive, and the manager's packets and connects, each handed to its part
// under the lock. The wire protocol is the parts' in wjSession/.
#include "p2p/transport/wjSendBatch.h"
#include "p2p/transport/wjSocket.h"
#include "p2p/transport/wjSocketWire.h"

// ---- owner operations ----

int32_t CWJSocket::Send(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted) return WJ_SK_ERR_CLOSED;
  if (!(pk = m_Lock.Lock())) return WJ_SK_ERR_FAILED;
  int32_t r = WJ_SK_ERR_PARAM;
  if (slot < m_Table.Count() && m_Table.At(slot).inUse) r = m_Send.Send(*pk, slot, buf, options);
  m_Lock.Unlock(*pk);
  return r;
}

int32_t CWJSocket::Receive(uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t) {
  const WjSessLocked* pk = nullptr;
  if (!(pk = m_Lock.Lock())) return WJ_SK_ERR_FAILED;
  if (!m_uStarted || slot >= m_Table.Count() || !m_Table.At(slot).inUse) {
    m_Lock.Unlock(*pk);
    return WJ_SK_ERR_CLOSED;
  }
  int32_t r = m_Recv.Receive(*pk, slot, buf);
  m_Lock.Unlock(*pk);
  return r;
}

// ---- packets in (socket thread) ----

void CWJSocket::SockEventData(WJ_ADDR_S& source, WJ_BUF_S& packet, uint32_t handle) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !packet.data || packet.length < 2) return;
  if (!(pk = m_Lock.Lock())) return;
  if (!m_uStarted || !m_Table.Made()) {
    m_Lock.Unlock(*pk);
    return;
  }
  const uint8_t* pkt = packet.data + packet.offset;
  const WjSessPathHandle session = WjSessPathHandle::FromRaw(handle);
  bool ok = false;
  // What one datagram lets out (an acknowledgement, a burst of fragments) goes in one call.
  CWJSendBatch sends;
  switch (pkt[1]) {
    case WJ_SK_TYPE_INITQ:
    case WJ_SK_TYPE_INITR:
      ok = m_Shake.Init(*pk, source, pkt, packet.length, session);
      break;
    case WJ_SK_TYPE_DATA:
      ok = m_Shake.Data(*pk, source, pkt, packet.length, session);
      break;
    case WJ_SK_TYPE_ACK:
      ok = m_Shake.Ack(*pk, pkt, packet.length, session);
      break;
    default:
      break;
  }
  bool wake = ok && (m_Table.Flags() & G_WAKE_DATA);
  sends.Close();
  m_Lock.Unlock(*pk);
  if (wake) m_Lock.Wake();
}

void CWJSocket::SockEventConnect(uint32_t handle, uint32_t) {
  const WjSessLocked* pk = nullptr;
  if (!m_uStarted || !(pk = m_Lock.Lock())) return;
  uint32_t i = 0;
  SOCK_S* s = m_Table.Made() ? m_Table.Known(*pk, WjSessPathHandle::FromRaw(handle), &i) : nullptr;
  if (s && s->inUse) {
    if (s->shake.recvHold) m_Table.Request(*pk, i, D_REPLY);
    if (s->shake.initState != INIT_DONE) m_Shake.Restart(*pk, i, false);
    m_Send.Resume(*pk, i);
  }
  m_Lock.Unlock(*pk);
}

