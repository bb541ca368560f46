#include "p2p/transport/wjSession/wjSessRecv.h"

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSocketWire.h"

CWJSessRecv::CWJSessRecv(CWJSessTable& table, CWJSessEvents& events, CWJSocketBufPool& pool, IWJSocketPath* const& path)
    : m_Table(table), m_Events(events), m_Pool(pool), m_pPath(path) {}

bool CWJSessRecv::Open(const WjSessLocked&, uint32_t i, const uint16_t* sizes) {
  RECV_CH_S* ch = m_Table.At(i).ch->recv;
  for (uint32_t p = 0; p < 4; ++p)
    if (!ch[p].queue.Create(sizes[p])) return false;
  return true;
}

void CWJSessRecv::Close(const WjSessLocked& lk, uint32_t i) {
  for (uint32_t p = 0; p < 4; ++p) {
    RECV_CH_S& r = Ch(i, p);
    if (r.queue.IsCreated()) Reset(lk, i, p);
    r.queue.Release();
  }
}

void CWJSessRecv::Init(const WjSessLocked&, uint32_t i) {
  for (uint32_t p = 0; p < 4; ++p) {
    RECV_CH_S& r = Ch(i, p);
    r.base = 0;
    r.count = 0;
    r.advFree = 65535;
    r.updTicks = 0;
    r.shift = 0;
  }
}

void CWJSessRecv::Reset(const WjSessLocked& lk, uint32_t i, uint32_t p) {
  RECV_CH_S& r = Ch(i, p);
  for (uint32_t k = 0; k < r.queue.Count(); ++k)
    if (BUF_S* b = r.queue.Get(k)) m_Pool.BufFree(b);
  while (r.queue.Count()) r.queue.Pop(nullptr);
  r.base = 0;
  r.count = 0;
  r.advFree = 65535;
  r.updTicks = 0;
  r.shift = 0;
}

// The peer counts its fragments to this side from 0 again. Whole messages at
// the head of the in-order run stay for the owner: the peer may have let go of
// them on their acknowledgement, and dropping them would lose them. What
// follows (a message not yet whole, fragments beyond a hole) is the old
// count's and goes; the new count's sequence 0 is the position behind what
// stays, and nothing beyond what arrives in it is acknowledged.
void CWJSessRecv::Restart(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t p = 0; p < 4; ++p) {
    RECV_CH_S& r = Ch(i, p);
    uint32_t keep = 0;
    for (uint32_t k = 0; k < r.count; ++k) {
      BUF_S* b = r.queue.Get(k);
      if (!b) break;
      if (FragFlags(b) & (WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM)) keep = k + 1;
    }
    for (uint32_t k = keep; k < r.queue.Count(); ++k)
      if (BUF_S* b = r.queue.Get(k)) m_Pool.BufFree(b);
    r.queue.Truncate(keep);
    r.count = static_cast<uint16_t>(keep);
    r.shift = r.base + keep;
    r.advFree = 65535;
    r.updTicks = 0;
    m_Table.ClearChTimer(lk, i, p, T_WIN);
    if (keep == 0) s.chDisp[p] &= ~static_cast<uint32_t>(D_RECV | D_READ);
  }
}

// True when a message ends within the first n fragments of the in-order run.
bool CWJSessRecv::Whole(const RECV_CH_S& r, uint32_t n) const {
  for (uint32_t k = 0; k < n && k < r.queue.Count(); ++k) {
    BUF_S* b = r.queue.Get(k);
    if (b && (FragFlags(b) & (WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM))) return true;
  }
  return false;
}

void CWJSessRecv::SendAck(const WjSessLocked& lk, uint32_t i, uint32_t p, uint8_t kind, uint16_t free) {
  SOCK_S& s = m_Table.At(i);
  uint8_t block[256];
  WJ_SK_ACK_S a{};
  a.kind = kind;
  a.priority = static_cast<uint8_t>(p);
  a.recvStamp = s.shake.remoteStamp;
  // In the peer's count: what arrived in it, nothing of an earlier one.
  const RECV_CH_S& r = Ch(i, p);
  a.next = r.base + r.count - r.shift;
  a.free = kind == WJ_SK_ACK_KIND_ACK ? free : 0;
  WJ_BUF_S b{block, 64, sizeof block, 0, 0};
  b.length = wjSkAckWrite(block + 64, sizeof block - 64, a);
  m_pPath->PathSend(s.peer, b);
}

// The next message of p as one take has it: the fragments and payload bytes
// it spans when the reader has room for `room` bytes. A message of plain
// fragments ends at the first fragment flagged last or stream, whatever a peer
// put between; a run of stream fragments takes its first fragment and then the
// following ones of the same object and code that fit. False when no message
// is complete; *bad is set when the queue has a hole within its in-order count.
bool CWJSessRecv::MessageSpan(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t room, uint32_t* frags,
                              uint32_t* bytes, bool* bad) {
  RECV_CH_S& r = Ch(i, p);
  *frags = *bytes = 0;
  *bad = false;
  BUF_S* first = nullptr;
  uint32_t sum = 0;
  for (uint32_t k = 0; k < r.count; ++k) {
    BUF_S* b = k < r.queue.Count() ? r.queue.Get(k) : nullptr;
    if (!b) {
      *bad = true;
      return false;
    }
    const uint8_t f = FragFlags(b);
    if (!first) first = b;
    if (!(FragFlags(first) & WJ_SK_FLAG_STREAM)) {
      sum += Payload(b);
      if (f & (WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM)) {
        *frags = k + 1;
        *bytes = sum;
        return true;
      }
      continue;
    }
    if (k > 0 && (!(f & WJ_SK_FLAG_STREAM) || FragObject(b) != FragObject(first) || FragCode(b) != FragCode(first) ||
                  sum + Payload(b) > room))
      break;
    sum += Payload(b);
    *frags = k + 1;
    *bytes = sum;
  }
  return first && (FragFlags(first) & WJ_SK_FLAG_STREAM) && *frags > 0;
}

// Size of the next complete message of p (the first fragment's size for a
// stream run); 0 when none is complete.
uint32_t CWJSessRecv::Check(const WjSessLocked& lk, uint32_t i, uint32_t p) {
  uint32_t frags = 0, bytes = 0;
  return Span(lk, i, p, 0, &frags, &bytes) ? bytes : 0;
}

// The next message of p that a reader with `room` bytes takes, as MessageSpan
// measures it; false when none is complete (or it carries nothing).
bool CWJSessRecv::Span(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t room, uint32_t* frags,
                       uint32_t* bytes) {
  bool bad = false;
  if (MessageSpan(lk, i, p, room, frags, bytes, &bad)) return *bytes > 0;
  if (bad) wjLogOut(1, "Socket::ReceiveCheck, bad buffer. uSock=%u", i);
  return false;
}

bool CWJSessRecv::MessageWaiting(const WjSessLocked& lk, uint32_t i, uint32_t p) {
  uint32_t frags = 0, bytes = 0;
  bool bad = false;
  return MessageSpan(lk, i, p, 0, &frags, &bytes, &bad);
}

// The read follow-up runs on the reader's thread, under the session lock it
// already holds, instead of a wake of the dispatch thread per message taken:
// the window update it may send needs no pass, and a next message waiting is
// still announced by the dispatch thread. A session being freed leaves it to
// the pass that frees it.
void CWJSessRecv::SetRead(const WjSessLocked& lk, uint32_t i, uint32_t p) {
  m_Table.At(i).chDisp[p] |= D_READ;
  if (m_Table.At(i).dispFlags & D_FREE) {
    m_Table.Request(lk, i, D_READ);
    return;
  }
  StepRead(lk, i);
}

int32_t CWJSessRecv::Receive(const WjSessLocked& lk, uint32_t slot, tagWJ_SK_BUF_S& buf) {
  // One walk of the queue both finds the message and measures the take: the
  // reader's room only bounds how far a run of stream fragments goes, so the
  // take exceeds the room exactly when the message (or a run's first
  // fragment) alone does.
  const uint32_t from = buf.uPriority <= 3 ? buf.uPriority : 0, to = buf.uPriority <= 3 ? buf.uPriority + 1 : 4;
  uint32_t p = from, frags = 0, bytes = 0;
  while (p < to && !Span(lk, slot, p, buf.uLength, &frags, &bytes)) ++p;
  if (p == to) return 0;
  RECV_CH_S& r = Ch(slot, p);
  BUF_S* first = r.queue.Get(0);
  const uint8_t* h = Head(first->buf);
  if (buf.uCode < 0xFFFF && FragCode(first) != buf.uCode) {
    SetRead(lk, slot, p);
    return WJ_SK_ERR_CODE;
  }
  if (buf.uObjectId && FragObject(first) != buf.uObjectId) {
    SetRead(lk, slot, p);
    return WJ_SK_ERR_OBJECT;
  }
  if (bytes > buf.uLength || !buf.pData) return WJ_SK_ERR_SIZE;
  buf.hSend = 0;
  buf.uObjectId = FragObject(first);
  buf.uCode = FragCode(first);
  buf.uParam = Get16(h + 18);
  buf.uExtra = Get32(h + 20);
  buf.uPriority = p;
  uint8_t* out = static_cast<uint8_t*>(buf.pData);
  uint32_t taken = 0;
  for (uint32_t k = 0; k < frags; ++k) {
    BUF_S* b = nullptr;
    r.queue.Pop(&b);
    if (b && taken + Payload(b) <= buf.uLength) {
      std::memcpy(out + taken, Head(b->buf) + WJ_SK_DATA_HEAD, Payload(b));
      taken += Payload(b);
    }
    if (b) m_Pool.BufFree(b);
    r.base += 1;
    r.count -= 1;
  }
  buf.uFree = r.count;
  SetRead(lk, slot, p);
  return static_cast<int32_t>(taken);
}

void CWJSessRecv::Drop(const WjSessLocked& lk, uint32_t i, uint32_t p, uint16_t code, uint32_t objectId) {
  if (i >= m_Table.Count() || p > 3 || !m_Table.At(i).inUse) return;
  RECV_CH_S& r = Ch(i, p);
  if (r.count == 0) {
    wjLogOut(1, "Socket::ReceiveDrop, Not buffer. uSock=%u", i);
    return;
  }
  BUF_S* first = r.queue.Get(0);
  if (!first) {
    wjLogOut(1, "Socket::ReceiveDrop, Null buffer. uSock=%u", i);
    return;
  }
  if (FragObject(first) != objectId || FragCode(first) != code) return;
  const bool stream = (FragFlags(first) & WJ_SK_FLAG_STREAM) != 0;
  bool first_ = true;
  for (;;) {
    if (r.count == 0) {
      wjLogOut(1, "Socket::ReceiveDrop, Not buffer. uSock=%u", i);
      break;
    }
    BUF_S* b = r.queue.Get(0);
    if (!b) {
      wjLogOut(1, "Socket::ReceiveDrop, Null buffer. uSock=%u", i);
      break;
    }
    uint8_t f = FragFlags(b);
    if (!first_ && stream && (!(f & WJ_SK_FLAG_STREAM) || FragObject(b) != objectId || FragCode(b) != code)) break;
    first_ = false;
    r.queue.Pop(nullptr);
    m_Pool.BufFree(b);
    r.base += 1;
    r.count -= 1;
    if (!stream && (f & (WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM))) break;
    if (stream && r.count == 0) break;
  }
  SetRead(lk, i, p);
}

bool CWJSessRecv::Data(const WjSessLocked& lk, uint32_t i, const WJ_SK_DATA_S& h, const uint8_t* pkt, uint32_t len) {
  SOCK_S* s = &m_Table.At(i);
  const uint32_t p = h.priority;
  RECV_CH_S& r = Ch(i, p);
  const int64_t off = static_cast<int32_t>(h.sequence + r.shift - r.base);
  const int64_t count = r.count;
  const int64_t used = r.queue.Count();
  const int64_t size = r.queue.Size();
  const bool asked = (h.flags & WJ_SK_FLAG_ACKREQ) != 0;
  bool due = false;
  bool ended = false;
  if (off >= size) {
    due = true;
  } else if (off < count) {
    due = asked;
  } else {
    BUF_S* b = m_Pool.BufAlloc(pkt, len, 1);
    if (!b) return false;
    uint32_t pos = static_cast<uint32_t>(off);
    if (off < used) {
      if (BUF_S* old = r.queue.Get(pos)) m_Pool.BufFree(old);
    }
    r.queue.Set(pos, b);
    if (off == count) {
      r.count += 1;
      while (r.count < r.queue.Count() && r.queue.Get(r.count)) r.count += 1;
      for (uint32_t k = static_cast<uint32_t>(count); k < r.count; ++k) {
        BUF_S* in = r.queue.Get(k);
        ended = ended || (FragFlags(in) & (WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM)) != 0;
      }
      due = off < used || asked;
    } else {
      due = asked;
    }
  }
  if (r.queue.Free() == 0) {
    r.advFree = 0;
    due = true;
  }
  const int64_t usedNow = r.queue.Count();
  const int64_t highest = usedNow > off + 1 ? usedNow : off + 1;
  if (highest > r.count)
    SendAck(lk, i, p, WJ_SK_ACK_KIND_LOSS, 0);
  else if (due)
    SendAck(lk, i, p, WJ_SK_ACK_KIND_ACK, static_cast<uint16_t>(r.queue.Free()));
  m_Table.ClearChTimer(lk, i, p, T_WIN);
  // Delivery is asked for when the first message waiting became whole: a
  // fragment that ends none, that came again or that ends one behind a whole
  // message not yet taken gives the dispatch thread nothing new to announce;
  // the next message is announced once the owner took or refused the first.
  if (ended && !Whole(r, static_cast<uint32_t>(count))) {
    s->chDisp[p] |= D_RECV;
    m_Table.Request(lk, i, D_RECV);
  }
  s->idleTicks = 0;
  return true;
}

bool CWJSessRecv::Step(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  uint32_t p = 0;
  while (p < 4 && !(s.chDisp[p] & D_RECV)) ++p;
  if (p == 4) return true;
  RECV_CH_S& r = Ch(i, p);
  BUF_S* first = nullptr;
  bool complete = false;
  for (uint32_t k = 0; k < r.count; ++k) {
    BUF_S* b = r.queue.Get(k);
    if (!b) {
      wjLogOut(1, "Socket::DispRecvData, Null buffer.");
      break;
    }
    if (!first) first = b;
    uint8_t f = FragFlags(b);
    if (FragFlags(first) & WJ_SK_FLAG_STREAM) {
      // A run of stream fragments is whole as far as it reaches.
      complete = true;
      break;
    }
    if (f & (WJ_SK_FLAG_LAST | WJ_SK_FLAG_STREAM)) {
      complete = true;
      break;
    }
  }
  if (complete) {
    const uint8_t* h = Head(first->buf);
    m_Events.Push(lk, WJ_SOCK_EVENT_RECEIVE, static_cast<uint8_t>(p), FragCode(first), FragObject(first), Get32(h + 20),
                  s.peerParam, i);
  }
  s.chDisp[p] &= ~static_cast<uint32_t>(D_RECV);
  bool more = false;
  for (uint32_t q = 0; q < 4; ++q) {
    if (!(s.chDisp[q] & D_RECV)) continue;
    if (Ch(i, q).count > 0)
      more = true;
    else
      s.chDisp[q] &= ~static_cast<uint32_t>(D_RECV);
  }
  return !more;
}

void CWJSessRecv::StepRead(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t p = 0; p < 4; ++p) {
    s.chDisp[p] &= ~static_cast<uint32_t>(D_READ);
    RECV_CH_S& r = Ch(i, p);
    if (r.advFree == 0) {
      r.advFree = static_cast<uint16_t>(r.queue.Free());
      SendAck(lk, i, p, r.count < r.queue.Count() ? WJ_SK_ACK_KIND_LOSS : WJ_SK_ACK_KIND_ACK, r.advFree);
      m_Table.SetChTimer(lk, i, p, T_WIN);
      r.updTicks = 0;
    }
    if (MessageWaiting(lk, i, p)) {
      s.chDisp[p] |= D_RECV;
      m_Table.Request(lk, i, D_RECV);
    }
  }
}

bool CWJSessRecv::TimerTick(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t timeout) {
  RECV_CH_S& r = Ch(i, p);
  r.updTicks += 1;
  if (r.updTicks % 5 == 0)
    SendAck(lk, i, p, r.count < r.queue.Count() ? WJ_SK_ACK_KIND_LOSS : WJ_SK_ACK_KIND_ACK,
            static_cast<uint16_t>(r.queue.Free()));
  if (r.updTicks > timeout) {
    m_Table.ClearChTimer(lk, i, p, T_WIN);
    r.updTicks = 0;
  }
  return r.advFree != 0;
}
