/*
 * Moves session slots between free and in use, keeping the slot table, the path's peer record and
 * the channel memory in step. Add asks the path which slot an address belongs to, then either
 * restarts the handshake there or builds a peer and channels before it takes a free slot. Free
 * undoes all of that and puts the slot back. The handshake steps Add requests run later, in the
 * dispatch pass. Add and Free need a table that Ready has set up.
 */
#include "p2p/transport/wjSession/wjSessSlots.h"

#include <new>

#include "p2p/transport/wjUtil.h"

// The path is held as a reference to the caller's pointer, so a later change of that pointer is
// seen here. The size arrays are held by address and must outlive this object.
CWJSessSlots::CWJSessSlots(CWJSessTable& table, CWJSessPending& pending, CWJSessSend& send, CWJSessRecv& recv,
                           CWJSessShake& shake, IWJSocketPath* const& path, const uint16_t* sendSizes,
                           const uint16_t* recvSizes)
    : m_Table(table),
      m_Pending(pending),
      m_Send(send),
      m_Recv(recv),
      m_Shake(shake),
      m_pPath(path),
      m_pSendSizes(sendSizes),
      m_pRecvSizes(recvSizes) {}

void CWJSessSlots::Ready(const WjSessLocked& lk) {
  for (uint32_t i = 0; i < m_Table.Count(); ++i) {
    SOCK_S& s = m_Table.At(i);
    // The links must read as off before PutFree, which skips a slot already marked as being on a
    // list.
    s.lSlot = s.lDisp = s.lTimer = LINK_S{-1, -1, 0};
    s.peer = nullptr;
    s.inUse = 0;
    s.cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    s.timerMask = s.idleTicks = 0;
    s.dispFlags = s.timerFlags = 0;
    s.peerParam = 0xFFFFFFFFu;
    s.shake.remoteStamp = s.shake.initState = s.shake.recvHold = s.shake.initTicks = 0;
    m_Shake.StampsInit(s);
    s.ch = nullptr;
    ChannelsInit(lk, i);
    m_Table.PutFree(lk, i);
  }
}

// Slots keep inUse, their peer and their place on the lists, so FreeAll still finds them
// afterwards.
void CWJSessSlots::ReleaseAll(const WjSessLocked& lk) {
  for (uint32_t i = 0; i < m_Table.Count(); ++i) {
    SOCK_S& s = m_Table.At(i);
    if (s.inUse) QueuesRelease(lk, i);
  }
}

void CWJSessSlots::FreeAll(const WjSessLocked& lk) {
  for (uint32_t i = 0; i < m_Table.Count(); ++i)
    if (m_Table.At(i).inUse) Free(lk, i, true);
}

// On every failure return the slot is still on the free list with its old cookie, and pe is still
// pending.
int32_t CWJSessSlots::Add(const WjSessLocked& lk, const WJ_ADDR_S& addr, CWJSessPending::PEND_S* pe,
                          uint32_t peerParam) {
  uint32_t raw = 0;
  PEER_S* known = m_pPath->PathSearch(addr, raw);
  WjSessPathHandle handle = WjSessPathHandle::FromRaw(raw);
  uint32_t si = PathIndex(handle);
  // A session its owner has already given up (its free not yet served) is no
  // session to hand out again: the pending free would take the new one with it.
  if (known && si < m_Table.Count() && m_Table.At(si).inUse && (m_Table.At(si).dispFlags & D_FREE)) {
    Free(lk, si, true);
    // Free deleted the slot's peer from the path, so the first answer no longer holds.
    known = m_pPath->PathSearch(addr, raw);
    handle = WjSessPathHandle::FromRaw(raw);
    si = PathIndex(handle);
  }
  int32_t result;
  // The index alone is not enough, as the slot may have been retaken under another cookie. On a
  // match the channels stay as they are and only the handshake starts again.
  if (known && si < m_Table.Count() && m_Table.At(si).inUse && m_Table.At(si).cookie == PathCookie(handle)) {
    SOCK_S& s = m_Table.At(si);
    s.peerParam = peerParam;
    s.shake.initState = INIT_NONE;
    m_Table.Request(lk, si, D_INIT);
    result = static_cast<int32_t>(si);
  } else {
    if (m_Table.FreeHead(lk) < 0) return WJ_SK_ERR_FAILED;
    uint32_t i = static_cast<uint32_t>(m_Table.FreeHead(lk));
    SOCK_S& s = m_Table.At(i);
    uint16_t cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
    // The handle packs the index above the cookie: slot 3 with cookie 0x1234 gives 0x00031234. The
    // index must therefore fit in 16 bits.
    PEER_S* peer = m_pPath->PathAdd(addr, PathHandle(i, cookie).Raw());
    if (!peer) return WJ_SK_ERR_FAILED;
    if (!QueuesCreate(lk, i)) {
      m_pPath->PathDelete(peer);
      return WJ_SK_ERR_FAILED;
    }
    m_Table.TakeFree(lk, i);
    s.peer = peer;
    s.cookie = cookie;
    s.inUse = 1;
    s.dispFlags = s.timerFlags = 0;
    s.timerMask = s.idleTicks = 0;
    s.peerParam = peerParam;
    s.shake.remoteStamp = 0;
    s.shake.initState = INIT_NONE;
    s.shake.recvHold = 0;
    s.shake.initTicks = 0;
    m_Shake.StampsInit(s);
    s.shake.lastValid = m_Table.Now();
    ChannelsInit(lk, i);
    m_Table.PutUsed(lk, i);
    m_Table.Request(lk, i, D_INIT);
    result = static_cast<int32_t>(i);
  }
  if (pe) {
    SOCK_S& s = m_Table.At(result);
    if (pe->kind == 1) {
      // The peer's query waits for an answer.
      s.shake.recvHold = 1;
      s.shake.remoteStamp = pe->stamp;
      s.shake.replyMode = REPLY_FRESH;
      s.shake.answeredGen = 0;  // it knew no stamp of this session's
      s.shake.answeredSet = 1;
      // D_INIT is already requested, and the pass runs StepInitStart before StepInitReply.
      m_Table.Request(lk, static_cast<uint32_t>(result), D_REPLY);
    }
    m_Pending.Free(lk, pe);
  }
  return result;
}

// The slot must be on the used list: UsedToFree unlinks it from there, and the free list shares
// the same link.
void CWJSessSlots::Free(const WjSessLocked& lk, uint32_t i, bool events) {
  SOCK_S& s = m_Table.At(i);
  m_Table.DispRemove(lk, i);
  m_Table.TimerRemove(lk, i);
  // Has to come before QueuesRelease, which deletes the channels holding the unsent fragments.
  if (events) m_Send.Discard(lk, i);
  QueuesRelease(lk, i);
  if (s.peer) m_pPath->PathDelete(s.peer);
  s.peer = nullptr;
  // Handles built with the old cookie stop matching in Known once the cookie differs.
  s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
  s.inUse = 0;
  s.dispFlags = s.timerFlags = 0;
  s.timerMask = s.idleTicks = 0;
  s.peerParam = 0xFFFFFFFFu;
  s.peerName.assign("");
  s.shake.remoteStamp = s.shake.initState = s.shake.recvHold = s.shake.initTicks = 0;
  m_Shake.StampsInit(s);
  ChannelsInit(lk, i);
  m_Table.UsedToFree(lk, i);
}

void CWJSessSlots::ChannelsInit(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t p = 0; p < 4; ++p) s.chDisp[p] = s.chTimer[p] = 0;
  // Ready and Free arrive here without channels; Add has just made them.
  if (!s.ch) return;
  m_Send.Init(lk, i);
  m_Recv.Init(lk, i);
}

bool CWJSessSlots::QueuesCreate(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  CHANNELS_S* ch = new (std::nothrow) CHANNELS_S();
  if (!ch) return false;
  // Open is given only the slot's index, so the channels must hang on the slot first.
  s.ch = ch;
  if (!m_Send.Open(lk, i, m_pSendSizes) || !m_Recv.Open(lk, i, m_pRecvSizes)) {
    delete ch;  // with the queues and rings made so far
    s.ch = nullptr;
    return false;
  }
  return true;
}

void CWJSessSlots::QueuesRelease(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  // Makes a second release of the same slot do nothing.
  if (!s.ch) return;
  m_Send.Close(lk, i);
  m_Recv.Close(lk, i);
  delete s.ch;
  s.ch = nullptr;
}
