#include "p2p/transport/wjSession/wjSessSend.h"

#include <cstring>
#include <new>

#include "p2p/transport/wjSocketWire.h"

CWJSessSend::CWJSessSend(CWJSessLock& lock, CWJSessTable& table, CWJSessEvents& events, CWJSocketBufPool& pool,
                         IWJSocketPath* const& path, const uint16_t& minWin)
    : m_Lock(lock), m_Table(table), m_Events(events), m_Pool(pool), m_pPath(path), m_uMinWin(minWin) {}

CWJSessSend::~CWJSessSend() { delete[] m_pWork; }

bool CWJSessSend::Create(const WjSessLocked&, const uint16_t* sizes) {
  m_uWork = 1;
  for (uint32_t p = 0; p < 4; ++p)
    if (sizes[p] > m_uWork) m_uWork = sizes[p];
  m_pWork = new (std::nothrow) BUF_S*[m_uWork];
  if (!m_pWork) m_uWork = 0;
  return m_pWork != nullptr;
}

void CWJSessSend::Release(const WjSessLocked&) {
  delete[] m_pWork;
  m_pWork = nullptr;
  m_uWork = 0;
}

bool CWJSessSend::Open(const WjSessLocked&, uint32_t i, const uint16_t* sizes) {
  SEND_CH_S* ch = m_Table.At(i).ch->send;
  for (uint32_t p = 0; p < 4; ++p)
    if (!ch[p].queue.Create(sizes[p])) return false;
  return true;
}

void CWJSessSend::Close(const WjSessLocked&, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t p = 0; p < 4; ++p) {
    SEND_CH_S& c = s.ch->send[p];
    while (c.queue.IsCreated() && c.queue.Count()) {
      BUF_S* b = nullptr;
      c.queue.Pop(&b);
      if (b) m_Pool.BufFree(b);
    }
    c.queue.Release();
  }
}

void CWJSessSend::Init(const WjSessLocked&, uint32_t i) {
  for (uint32_t p = 0; p < 4; ++p) ChInit(m_Table.At(i).ch->send[p]);
}

void CWJSessSend::Discard(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t p = 0; s.ch && p < 4; ++p) {
    SEND_CH_S& c = s.ch->send[p];
    for (uint32_t k = 0; c.queue.IsCreated() && k < c.queue.Count(); ++k)
      if (BUF_S* b = c.queue.Get(k)) m_Events.Push(lk, WJ_SOCK_EVENT_DISCARD, 0, 0, 0, b->sendHandle, 0, i);
  }
}

void CWJSessSend::ChInit(SEND_CH_S& c) {
  c.base = 0;
  c.ackBytes = 0;
  c.lastLoss = 0xFFFFFFFFu;
  c.sent = c.acked = 0;
  c.window = m_uMinWin;
  c.credit = c.ackCount = c.probeTicks = c.lossTicks = c.zeroWin = c.growthDebt = 0;
}

bool CWJSessSend::AllAcked(const SOCK_S& s) {
  for (uint32_t p = 0; p < 4; ++p)
    if (s.ch->send[p].acked < s.ch->send[p].sent) return false;
  return true;
}

bool CWJSessSend::SendCounted(const SOCK_S& s) {
  for (uint32_t p = 0; p < 4; ++p)
    if (s.ch->send[p].sent > 0 || s.ch->send[p].base > 0) return true;
  return false;
}

// True when a fragment of some priority waits to be sent for the first time.
bool CWJSessSend::Unsent(const SOCK_S& s) {
  for (uint32_t q = 0; q < 4; ++q)
    if (s.ch->send[q].sent < s.ch->send[q].queue.Count()) return true;
  return false;
}

int32_t CWJSessSend::Send(const WjSessLocked& lk, uint32_t slot, tagWJ_SK_BUF_S& buf, uint32_t options) {
  SOCK_S& s = m_Table.At(slot);
  uint32_t p = buf.uPriority > 3 ? 3 : buf.uPriority;
  SEND_CH_S& c = s.ch->send[p];
  const bool stream = (options & 2) != 0;
  const uint8_t* data = static_cast<const uint8_t*>(buf.pData);
  uint32_t length = data ? buf.uLength : 0;
  uint32_t pieces = (length + WJ_SK_FRAG_MAX - 1) / WJ_SK_FRAG_MAX;
  int32_t result = 0;
  // A message that needs more fragments than the whole queue holds could never
  // be queued: refused at once rather than reported busy for ever.
  if (!stream && pieces > c.queue.Size()) return WJ_SK_ERR_PARAM;
  if (!stream && pieces > c.queue.Free()) {
    if (c.credit == 0) c.credit = c.window;
    // A caller that tries again while everything queued is out and waits for
    // its acknowledgement gives the transmission step nothing to send: the
    // acknowledgement asks for it then. No wake of the dispatch thread per try.
    if (Unsent(s)) {
      s.chDisp[p] |= D_SEND;
      m_Table.Request(lk, slot, D_SEND);
    }
    return 0;
  }
  uint32_t take = pieces < c.queue.Free() ? pieces : c.queue.Free();
  if (take > m_uWork) take = m_uWork;
  // Every buffer of the message is taken before any is queued: a pool that runs
  // dry part-way leaves nothing behind that the peer would join to the next message.
  uint32_t got = 0;
  for (; got < take; ++got) {
    uint32_t off = got * WJ_SK_FRAG_MAX;
    uint32_t n = length - off < WJ_SK_FRAG_MAX ? length - off : WJ_SK_FRAG_MAX;
    BUF_S* b = m_Pool.BufAlloc(data + off, n, 0);
    if (!b) break;
    m_pWork[got] = b;
  }
  if (got < take) {
    for (uint32_t k = 0; k < got; ++k) m_Pool.BufFree(m_pWork[k]);
    result = -1;
  } else if (take > 0) {
    uint32_t bytes = 0;
    for (uint32_t k = 0; k < take; ++k) {
      BUF_S* b = m_pWork[k];
      uint8_t flags = 0;
      if (options & 1) flags |= WJ_SK_FLAG_OPT0;
      if (options & 8) flags |= WJ_SK_FLAG_OPT3;
      if (stream)
        flags |= WJ_SK_FLAG_STREAM;
      else if (k + 1 == pieces)
        flags |= WJ_SK_FLAG_LAST;
      WJ_SK_DATA_S h{};
      h.flags = flags;
      h.priority = static_cast<uint8_t>(p);
      h.objectId = buf.uObjectId;
      h.code = buf.uCode;
      h.param = buf.uParam;
      h.extra = buf.uExtra;
      b->buf.offset -= WJ_SK_DATA_HEAD;
      wjSkDataWrite(b->buf.data + b->buf.offset, WJ_SK_DATA_HEAD, h);
      bytes += b->buf.length;
      b->buf.length += WJ_SK_DATA_HEAD;
      b->sendHandle = buf.hSend;
      c.queue.Push(b);
    }
    buf.uPriority = p;
    buf.uFree = c.queue.Free();
    result = static_cast<int32_t>(bytes);
  }
  if (c.queue.Count()) {
    if (c.credit == 0 && c.acked >= c.sent) c.credit = c.window;
    s.chDisp[p] |= D_SEND;
    m_Table.Request(lk, slot, D_SEND);
  }
  return result;
}

int32_t CWJSessSend::Remain(const WjSessLocked&, uint32_t slot, uint32_t p) {
  return static_cast<int32_t>(m_Table.At(slot).ch->send[p].queue.Free());
}

bool CWJSessSend::Resume(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  bool any = false;
  for (uint32_t p = 0; p < 4; ++p) {
    SEND_CH_S& c = s.ch->send[p];
    if (!c.queue.Count()) continue;
    if (c.credit == 0) c.credit = c.window;
    s.chDisp[p] |= D_SEND;
    any = true;
  }
  if (any) m_Table.Request(lk, i, D_SEND);
  return any;
}

void CWJSessSend::Transmit(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t pos, bool ackRequest) {
  SOCK_S& s = m_Table.At(i);
  // While an own restart waits for acknowledgements the present count still
  // repairs what it has out.
  if (s.shake.initState != INIT_DONE && !s.shake.restartWait) return;
  BUF_S* b = s.ch->send[p].queue.Get(pos);
  if (!b) return;
  wjSkDataStamp(Head(b->buf), s.shake.remoteStamp, s.ch->send[p].base + pos, ackRequest);
  s.shake.lastTx = m_Table.Now();
  WJ_BUF_S copy = b->buf;
  m_pPath->PathSend(s.peer, copy);
}

bool CWJSessSend::Ack(const WjSessLocked& lk, uint32_t i, const WJ_SK_ACK_S& a) {
  SOCK_S* s = &m_Table.At(i);
  const uint32_t p = a.priority;
  SEND_CH_S& c = s->ch->send[p];
  const uint32_t n = a.next - c.base;
  bool moved = false;
  if (c.acked <= n && n <= c.sent) {
    moved = n != c.acked;
    c.acked = static_cast<uint16_t>(n);
  }
  const uint16_t minWin = m_uMinWin;
  if (a.kind == WJ_SK_ACK_KIND_LOSS) {
    // A loss report names the first fragment the peer misses; one that names
    // nothing outstanding is late (the pipe held it back past the repair) and
    // would stop every priority of the session until the time-out.
    if (c.acked >= c.sent) {
      s->idleTicks = 0;
      return false;
    }
    if (a.next != c.lastLoss) {
      if (c.window > minWin) c.window -= 1;
      if (a.next == c.lastLoss + 1) c.growthDebt = static_cast<uint16_t>(c.growthDebt + c.window);
      m_Table.SetChTimer(lk, i, p, T_LOSS);
      c.lossTicks = 0;
      c.lastLoss = a.next;
    } else if (c.probeTicks > 30) {
      m_Table.SetChTimer(lk, i, p, T_LOSS);
      c.lossTicks = 0;
    }
  } else {
    const uint32_t w = a.free;
    if (!(s->chTimer[p] & T_LOSS)) {
      c.ackCount += 1;
      uint32_t need = c.window > c.growthDebt ? c.window : c.growthDebt;
      if (c.ackCount >= need) {
        c.ackCount = 0;
        if (c.window < w / 2) c.window += 1;
        if (c.growthDebt > 0) c.growthDebt -= 1;
      }
    }
    const uint32_t out = static_cast<uint32_t>(c.sent - c.acked);
    if (out < c.window) {
      uint32_t a1 = c.window - out;
      c.credit = static_cast<uint16_t>(w <= out ? 0 : (a1 < w - out ? a1 : w - out));
    } else {
      c.credit = 0;
    }
    m_Table.ClearChTimer(lk, i, p, T_LOSS);
    c.lastLoss = 0xFFFFFFFFu;
    if (c.acked >= c.sent) {
      m_Table.ClearChTimer(lk, i, p, T_UNACK);
      c.probeTicks = 0;
      c.zeroWin = 0;
    } else if (w == 0) {
      c.zeroWin += 1;
      if (c.zeroWin > 7) {
        m_Table.ClearChTimer(lk, i, p, T_UNACK);
        c.probeTicks = 0;
      }
    } else if (moved && c.zeroWin > 0) {
      m_Table.SetChTimer(lk, i, p, T_LOSS);
      c.lossTicks = 0;
      c.zeroWin -= 1;
    }
  }
  s->chDisp[p] |= D_ACK;
  s->idleTicks = 0;
  AckHere(lk, i);
  return true;
}

// The acknowledgement step, and the transmission it allows, run on the socket
// thread that read the acknowledgement, under the session lock and in the
// order a pass runs them, instead of a wake of the dispatch thread per
// acknowledgement. That thread is woken only for what is left to it: events to
// deliver, a loss resend, a step that a pass runs before these, or more than
// the queues hold in one go.
void CWJSessSend::AckHere(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  const uint32_t before = D_FREE | D_EST | D_INIT | D_REPLY | D_DROP;
  if (!s.inUse || (s.dispFlags & before)) {
    m_Table.Request(lk, i, D_ACK);
    return;
  }
  const bool listed = s.lDisp.on != 0;
  const bool due = m_Lock.WakeDue(lk);
  const CWJSessEvents::EVENT_S* const tail = m_Events.Tail(lk);
  uint32_t limit = 4;
  for (uint32_t p = 0; p < 4; ++p) limit += s.ch->send[p].queue.Size();
  bool done = false;
  for (uint32_t n = 0; n < limit && !done; ++n) done = StepAck(lk, i);
  uint32_t left = (s.dispFlags & ~static_cast<uint32_t>(D_ACK)) | (done ? 0u : static_cast<uint32_t>(D_ACK));
  if (left == D_SEND && s.shake.initState == INIT_DONE) {
    for (uint32_t n = 0; n < limit; ++n) {
      if (StepSend(lk, i)) {
        left = 0;
        break;
      }
    }
  }
  // What the steps requested is either done or requested again below.
  m_Lock.SetWakeDue(lk, due);
  s.dispFlags = 0;
  if (left) {
    m_Table.Request(lk, i, left);
    return;
  }
  if (!listed) {
    m_Table.DispRemove(lk, i);
    std::memset(s.chDisp, 0, sizeof s.chDisp);
  }
  if (m_Events.Tail(lk) != tail) m_Lock.SetWakeDue(lk, true);
}

// Every priority that may send is asked again: a loss recovery on one priority
// stops all transmission, and the requests of the others would otherwise be
// gone with the session's when it ends.
void CWJSessSend::RearmSend(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t q = 0; q < 4; ++q) {
    if (s.ch->send[q].credit > 0 && s.ch->send[q].sent < s.ch->send[q].queue.Count()) {
      s.chDisp[q] |= D_SEND;
      m_Table.Request(lk, i, D_SEND);
    }
  }
}

// The peer answered this side's query and so counts what it receives from 0
// again: the messages it acknowledged whole before are let go, and every
// fragment left goes out again from sequence 0.
void CWJSessSend::NewCount(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  for (uint32_t p = 0; p < 4; ++p)
    if (s.ch->send[p].acked > 0) s.chDisp[p] |= D_ACK;
  while (!StepAck(lk, i)) {
  }
  for (uint32_t p = 0; p < 4; ++p) {
    SEND_CH_S& c = s.ch->send[p];
    ChInit(c);
    s.chDisp[p] &= ~static_cast<uint32_t>(D_ACK | D_LOSS);
    // A loss repair of the count that ended would stop every priority of the new one.
    m_Table.ClearChTimer(lk, i, p, T_UNACK | T_LOSS);
    if (c.queue.Count()) {
      c.credit = m_uMinWin;
      s.chDisp[p] |= D_SEND;
      m_Table.Request(lk, i, D_SEND);
    }
  }
}

bool CWJSessSend::StepAck(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  uint32_t p = 0;
  while (p < 4 && !(s.chDisp[p] & D_ACK)) ++p;
  if (p == 4) return true;
  SEND_CH_S& c = s.ch->send[p];
  uint32_t walked = 0;
  uint32_t bytes = 0;
  bool complete = false;
  BUF_S* first = c.queue.Get(0);
  for (uint32_t k = 0; k < c.acked && k < c.queue.Count(); ++k) {
    BUF_S* b = c.queue.Get(k);
    if (!b) break;
    uint8_t f = FragFlags(b);
    if (!(f & WJ_SK_FLAG_STREAM)) {
      bytes += Payload(b);
      walked = k + 1;
      if (f & WJ_SK_FLAG_LAST) {
        complete = true;
        break;
      }
      continue;
    }
    if (k > 0 && (b->sendHandle != first->sendHandle || FragCode(b) != FragCode(first))) {
      complete = true;
      break;
    }
    bytes += Payload(b);
    walked = k + 1;
    if (k + 1 == c.acked) {
      complete = true;
      break;
    }
  }
  if (!complete || walked == 0) {
    s.chDisp[p] &= ~static_cast<uint32_t>(D_ACK);
  } else {
    m_Events.Push(lk, WJ_SOCK_EVENT_ACK, static_cast<uint8_t>(p), FragCode(first), bytes, first->sendHandle,
                  s.peerParam, i);
    for (uint32_t k = 0; k < walked; ++k) {
      BUF_S* b = nullptr;
      c.queue.Pop(&b);
      if (b) m_Pool.BufFree(b);
      c.base += 1;
      c.sent -= 1;
      c.acked -= 1;
    }
  }
  if (s.chTimer[p] & T_LOSS) {
    s.chDisp[p] |= D_LOSS;
    m_Table.Request(lk, i, D_LOSS);
  }
  RearmSend(lk, i);
  bool more = false;
  for (uint32_t q = 0; q < 4; ++q) {
    if (!(s.chDisp[q] & D_ACK)) continue;
    if (s.ch->send[q].acked > 0)
      more = true;
    else
      s.chDisp[q] &= ~static_cast<uint32_t>(D_ACK);
  }
  return !more;
}

bool CWJSessSend::StepLoss(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  if (s.shake.initState == INIT_QUERY) return true;
  if (s.shake.initState == INIT_NONE) {
    m_Table.Request(lk, i, D_INIT);
    return true;
  }
  uint32_t p = 0;
  while (p < 4 && !(s.chDisp[p] & D_LOSS)) ++p;
  if (p == 4) return true;
  SEND_CH_S& c = s.ch->send[p];
  if (c.acked < c.queue.Count()) Transmit(lk, i, p, c.acked, true);
  s.chDisp[p] &= ~static_cast<uint32_t>(D_LOSS);
  for (uint32_t q = 0; q < 4; ++q)
    if (s.chDisp[q] & D_LOSS) return false;
  return true;
}

bool CWJSessSend::StepSend(const WjSessLocked& lk, uint32_t i) {
  SOCK_S& s = m_Table.At(i);
  if (!s.inUse || s.shake.initState == INIT_QUERY) return true;
  if (s.shake.initState == INIT_NONE) {
    m_Table.Request(lk, i, D_INIT);
    return true;
  }
  uint32_t p = 0;
  for (; p < 4; ++p) {
    if (s.chTimer[p] & T_LOSS) return true;
    if (s.chDisp[p] & D_SEND) break;
  }
  if (p == 4) return true;
  SEND_CH_S& c = s.ch->send[p];
  if (c.credit == 0) {
    s.chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
    return true;
  }
  const uint32_t queued = c.queue.Count();
  if (c.sent < queued) {
    c.credit -= 1;
    c.sent += 1;
    const bool ask = c.window == c.credit + 1 || c.credit % 3 == 0 || c.sent == queued;
    Transmit(lk, i, p, c.sent - 1u, ask);
    m_Table.SetChTimer(lk, i, p, T_UNACK);
    c.probeTicks = 0;
    if (c.credit == 0) {
      s.chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
    } else if (c.sent == queued) {
      s.chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
      if (c.window > m_uMinWin) c.window -= 1;
    }
  } else {
    // Everything of p is out: its flag goes, or the scan would choose it forever.
    s.chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
    for (uint32_t q = p + 1; q < 4; ++q)
      if (s.ch->send[q].sent < s.ch->send[q].queue.Count()) {
        s.chDisp[q] |= D_SEND;
        return false;
      }
  }
  for (uint32_t q = p; q < 4; ++q)
    if (s.ch->send[q].sent < s.ch->send[q].queue.Count()) {
      s.chDisp[q] |= D_SEND;
      return false;
    }
  return true;
}

bool CWJSessSend::TimerTick(const WjSessLocked& lk, uint32_t i, uint32_t p, uint32_t timeout) {
  SOCK_S& s = m_Table.At(i);
  SEND_CH_S& c = s.ch->send[p];
  const uint16_t minWin = m_uMinWin;
  bool active = false;
  if (!(s.chTimer[p] & T_LOSS) && (s.chTimer[p] & T_UNACK)) {
    c.probeTicks += 1;
    if (c.probeTicks % 10 == 0) {
      m_pPath->PathCtrl(s.peer, 0);
      if (c.sent > 0 && (s.shake.initState == INIT_DONE || s.shake.restartWait)) {
        Transmit(lk, i, p, c.sent - 1u, true);
        if (c.window > minWin) c.window -= 1;
      }
    }
    if (c.probeTicks > timeout) {
      m_Table.ClearChTimer(lk, i, p, T_UNACK);
      c.probeTicks = 0;
    }
    active = true;
  }
  if ((s.chTimer[p] & T_LOSS) && c.acked >= c.sent) {
    // Repaired in the meantime: nothing is missing any more.
    m_Table.ClearChTimer(lk, i, p, T_LOSS);
    c.lossTicks = 0;
    RearmSend(lk, i);
  }
  if (s.chTimer[p] & T_LOSS) {
    c.lossTicks += 1;
    if (c.lossTicks % 10 == 0) {
      m_pPath->PathCtrl(s.peer, 0);
      if ((s.shake.initState == INIT_DONE || s.shake.restartWait) && c.acked < c.queue.Count()) {
        Transmit(lk, i, p, c.acked, true);
        if (c.window > minWin) c.window -= 1;
      }
    }
    if (c.lossTicks > timeout) {
      m_Table.ClearChTimer(lk, i, p, T_LOSS);
      c.lossTicks = 0;
      RearmSend(lk, i);
    }
    active = true;
  }
  return active;
}

void CWJSessSend::TimerStop(const WjSessLocked&, uint32_t i, uint32_t p) {
  SEND_CH_S& c = m_Table.At(i).ch->send[p];
  c.probeTicks = c.lossTicks = 0;
}
