// A session peer that does what the session protocol says to the letter, for
// tests of ours against it and of two of it against each other: one session
// slot of a session layer with its dispatch pass, timer step and owner, each
// step as written, the awkward ones included (credit, the acknowledgement-
// request rule, window growth and growth debt, loss reports and the loss
// timer, window updates, probe, idle and init time-outs, the reply step that
// resets the receive side, the established step that gives the send channels
// their initial values). Every packet is written and read from the byte
// layouts here, never through our session layer or its codec.
//
// It keeps the faults of the written steps, so that what they cause can be
// told from what ours causes; each is marked "Written fault" below. It departs
// from them once, where as written the dispatch would spin for good (marked
// "Departure"). It holds one session to one peer address, and lives on the
// in-memory pipe (support/SessionPipe.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/support/SessionPipe.h"

namespace sessiontest {

// What the literal peer's layer configuration and its owner decide.
struct LiteralConfig {
  uint16_t minWindow = 1;  // configuration field 17
  uint16_t sendQueue[4] = {16, 16, 16, 16};
  uint16_t recvQueue[4] = {16, 16, 16, 16};
  bool side = false;       // field 18: the short time-out
  bool readAtOnce = true;  // the owner takes each whole message when told of it
};

class LiteralSessionPeer : public PipeHost {
 public:
  enum : uint8_t { kQuery = 1, kReply = 2, kData = 5, kAck = 6 };
  enum : uint8_t { kAckReq = 1, kLast = 2, kStream = 4 };
  enum : uint32_t { kFragMax = 1280, kHeader = 24, kRawMax = 1336 };

  using Config = LiteralConfig;

  // The send queue of one priority when its channels took their initial
  // values at an established step: the object id of every message in it.
  struct Renumber {
    uint64_t at;  // pipe step
    std::vector<uint32_t> objectIds[4];
  };

  LiteralSessionPeer(Pipe& pipe, uint32_t host, const char* name, uint32_t seed, const Config& cfg = Config())
      : m_pipe(pipe), m_self(Addr(host, 7000)), m_name(name), m_rng(seed), m_cfg(cfg) {
    if (m_cfg.minWindow == 0) m_cfg.minWindow = 1;
    for (uint32_t p = 0; p < 4; ++p) {
      if (m_cfg.sendQueue[p] == 0) m_cfg.sendQueue[p] = 16;
      if (m_cfg.recvQueue[p] == 0) m_cfg.recvQueue[p] = 16;
    }
    pipe.AttachHost(this);
  }

  // The owner opens a session to a peer (Add without a pending handle; a
  // session the address already has is reused: init state 0, init start),
  // or accepts the first peer that opens one to it.
  void Open(const WJ_ADDR_S& to) {
    if (m_inUse && SameAddr(to, m_peer)) {
      m_state = 0;
      Request(D_INIT);
      return;
    }
    m_peer = to;
    SlotOpen();
  }
  void Accept() { m_accept = true; }

  // The owner's Send: the bytes queued, or 0 when the message needs more
  // fragments than the free slots of its send queue (nothing is queued then);
  // -4 without a session.
  int32_t Send(const Message& m, uint32_t handle = 0) {
    if (!m_inUse) return -4;
    const uint32_t p = m.priority > 3 ? 3 : m.priority;
    SendCh& c = m_send[p];
    const size_t n = (m.data.size() + kFragMax - 1) / kFragMax;
    if (n > Free(c)) {
      if (c.credit == 0) c.credit = c.window;
      m_chDisp[p] |= D_SEND;
      Request(D_SEND);
      return 0;
    }
    int32_t bytes = 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t at = k * kFragMax, len = std::min<size_t>(kFragMax, m.data.size() - at);
      Frag f;
      f.handle = handle;
      f.pkt.assign(kHeader + len, 0);
      f.pkt[1] = kData;
      f.pkt[2] = k + 1 == n ? kLast : 0;
      f.pkt[3] = static_cast<uint8_t>(p);
      Put32(f.pkt, 12, m.objectId);
      Put16(f.pkt, 16, m.code);
      Put16(f.pkt, 18, m.param);
      Put32(f.pkt, 20, m.extra);
      std::memcpy(f.pkt.data() + kHeader, m.data.data() + at, len);
      c.queue.push_back(std::move(f));
      bytes += static_cast<int32_t>(len);
    }
    if (!c.queue.empty()) {
      if (c.credit == 0 && c.acked >= c.sent) c.credit = c.window;
      m_chDisp[p] |= D_SEND;
      Request(D_SEND);
    }
    return bytes;
  }

  // Fragments in the send queues (sent or not, not yet let go).
  size_t Queued() const {
    size_t n = 0;
    for (const auto& c : m_send) n += c.queue.size();
    return n;
  }

  // The owner's Receive for one priority (4: the lowest with a whole
  // message): 1 when a message was taken into `got`, 0 when none waits.
  int32_t Read(uint32_t priority = 4) {
    if (!m_inUse) return 0;
    uint32_t p = priority;
    if (p > 3) {
      for (p = 0; p < 4 && SizeCheck(p) == 0; ++p) {
      }
      if (p == 4) return 0;
    }
    return Take(p, 0xFFFFFFFFu) > 0 ? 1 : 0;
  }
  // Takes every whole message waiting (an owner that held them).
  size_t ReadAll() {
    size_t n = 0;
    while (Read(4) > 0) ++n;
    return n;
  }
  void SetReadAtOnce(bool atOnce) { m_cfg.readAtOnce = atOnce; }

  // Restarts the handshake between the same stamps, as a late data packet
  // bearing a stamp it does not know would: init state 0, init start.
  void Restart() {
    if (m_inUse && m_state != 1) {
      m_state = 0;
      Request(D_INIT);
    }
  }
  // The owner's SetPeerParam: unless a query is out, init state 0, a new
  // local stamp, remote stamp 0, init start.
  void Renew() {
    if (!m_inUse || m_state == 1) return;
    m_state = 0;
    m_local = NewStamp();
    m_remote = 0;
    Request(D_INIT);
  }

  uint32_t LocalStamp() const { return m_local; }
  uint32_t State() const { return m_state; }
  uint32_t TimeOut() const { return m_cfg.side ? 100 : 360; }
  uint16_t Window(uint32_t p) const { return m_send[p & 3].window; }
  uint16_t Credit(uint32_t p) const { return m_send[p & 3].credit; }
  // Whether the given priority is in loss recovery (its loss timer runs).
  bool InLoss(uint32_t p) const { return (m_chTimer[p & 3] & T_LOSS) != 0; }

  // Its session in a few lines, for the message of a failing test.
  std::string Describe() const {
    char line[200];
    std::snprintf(line, sizeof line, "init state %u, dispatch %#x, timers %#x\n", m_state, m_disp, m_timerFlags);
    std::string o = line;
    for (uint32_t p = 0; p < 4; ++p) {
      const SendCh& c = m_send[p];
      const RecvCh& r = m_recv[p];
      std::snprintf(line, sizeof line,
                    " p%u flags %#x timers %#x | send base %u queued %zu sent %u acked %u window %u credit %u | "
                    "receive base %u count %u used %u\n",
                    p, m_chDisp[p], m_chTimer[p], c.base, c.queue.size(), c.sent, c.acked, c.window, c.credit, r.base,
                    r.count, r.used);
      o += line;
    }
    return o;
  }

  // True when its written steps will send no more data of their own while
  // data waits, and only its owner's next Send or a packet of the peer moves
  // it on. No step is pending and nothing is in flight, and either
  // - a priority with credit has unsent fragments (its send flag went with
  //   the channel dispatch words when a loss bit had ended a transmission
  //   step), or
  // - a loss bit with nothing left to resend holds every priority, or
  // - the session was dropped (init state 0) and nothing starts it again.
  bool Held() const {
    if (!m_inUse || m_disp || (m_state != 2 && m_state != 0)) return false;
    bool unsent = false, ready = false, blocked = false;
    for (uint32_t p = 0; p < 4; ++p) {
      const SendCh& c = m_send[p];
      if (c.sent < c.queue.size()) {
        unsent = true;
        if (c.credit > 0) ready = true;
      }
      if (m_state == 0) continue;
      if (c.sent != c.acked) return false;
      if (m_chTimer[p] & T_LOSS) {
        if (c.acked < c.queue.size()) return false;
        blocked = true;
      }
    }
    return m_state == 0 ? unsent : ready || (blocked && unsent);
  }

  // PipeHost.
  WJ_ADDR_S Self() const override { return m_self; }
  void Packet(const WJ_ADDR_S& from, const std::vector<uint8_t>& p) override {
    if (p.size() < 2 || p[0] != 0) return;
    const uint8_t type = p[1];
    if (type != kQuery && type != kReply && type != kData && type != kAck) return;
    // The manager's handle names this slot only for the peer's address.
    if (!m_inUse || !SameAddr(from, m_peer)) {
      // A query or a data packet from an unknown peer is recorded as a
      // pending incoming session (one here) and announced to the owner.
      if (m_inUse || !m_accept) return;
      if (type == kQuery && p.size() >= 140) {
        Pending(from, 1, Get32(p, 8));
      } else if (type == kData && p.size() >= kHeader) {
        Pending(from, 0, 0);
      }
      return;
    }
    switch (type) {
      case kQuery:
        if (p.size() >= 140) RecvInitQ(p);
        break;
      case kReply:
        if (p.size() >= 140) RecvInitR(p);
        break;
      case kData:
        if (p.size() >= kHeader) RecvData(p);
        break;
      default:
        if (p.size() >= 16) RecvAck(p);
        break;
    }
  }
  void Tick() override { m_tick = true; }
  // One dispatch pass: the session's steps in the written order, the timer
  // step, the announce step, then the events to the owner. True while flags
  // are left for the next pass.
  bool Pass() override {
    if (m_disp) {
      // These clear their flag first; the next four only when done.
      if (Due(D_EST)) StepEstablished();
      if (Due(D_INIT)) StepInitStart();
      if (Due(D_REPLY)) StepInitReply();
      if ((m_disp & D_ACK) && StepAck()) m_disp &= ~D_ACK;
      if ((m_disp & D_RECV) && StepRecv()) m_disp &= ~D_RECV;
      if ((m_disp & D_LOSS) && StepLoss()) m_disp &= ~D_LOSS;
      if ((m_disp & D_SEND) && StepSend()) m_disp &= ~D_SEND;
      if (Due(D_READ)) StepRead();
      if (Due(D_DROP)) StepDrop();
      // Off the dispatch list, the channel dispatch words go too.
      if (!m_disp) std::fill(std::begin(m_chDisp), std::end(m_chDisp), 0u);
    }
    if (m_tick) {
      m_tick = false;
      if (m_timerFlags) StepTimer();
    }
    if (m_announce) {
      m_announce = false;
      m_events.push_back(Ev{EV_NEW, 0, 0});
    }
    DeliverEvents();
    return m_disp != 0 || m_announce;
  }

  std::vector<Message> got;                // messages the owner took, in order
  std::vector<std::vector<uint8_t>> sent;  // every packet sent
  std::vector<uint32_t> acked;             // send handles of the acknowledgement events
  std::vector<Renumber> renumbered;        // one per established step
  uint32_t connects = 0, replies = 0, dropped = 0;
  uint32_t lossTimeOuts = 0;  // loss timers that ran out (the session was still)
  uint32_t idleTimeOuts = 0;

 private:
  enum : uint32_t {
    D_SEND = 1,
    D_LOSS = 2,
    D_RECV = 4,
    D_ACK = 8,
    D_REPLY = 0x10,
    D_EST = 0x20,
    D_INIT = 0x100,
    D_READ = 0x200,
    D_DROP = 0x800,
  };
  enum : uint32_t { T_WIN = 1, T_UNACK = 2, T_LOSS = 4, T_INIT = 8 };
  enum : uint32_t { EV_NEW = 1, EV_CONNECT = 2, EV_ACK = 3, EV_RECEIVE = 4, EV_REPORT = 0 };

  struct Frag {
    std::vector<uint8_t> pkt;  // header and payload, bytes 4-11 written at each transmission
    uint32_t handle = 0;
  };
  struct SendCh {
    std::deque<Frag> queue;
    uint32_t base = 0, ackBytes = 0, lastLoss = 0xFFFFFFFFu;
    uint16_t sent = 0, acked = 0, window = 1, credit = 0, ackCount = 0;
    uint16_t probeTicks = 0, lossTicks = 0, zeroWin = 0, debt = 0;
  };
  struct RecvCh {
    // Position i holds the fragment with sequence base + i, empty for a hole;
    // `used` is the positions between head and tail (holes included).
    std::vector<std::vector<uint8_t>> slot;
    uint32_t used = 0;
    uint32_t base = 0;
    uint16_t count = 0, advFree = 65535, updTicks = 0;
  };
  struct Ev {
    uint32_t code, p;
    uint32_t handle;
  };

  static void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (size_t k = 0; k < 4; ++k) v[at + k] = static_cast<uint8_t>(x >> (24 - 8 * k));
  }
  static uint16_t Get16(const std::vector<uint8_t>& v, size_t at) {
    return static_cast<uint16_t>((v[at] << 8) | v[at + 1]);
  }
  static uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
    return (uint32_t(v[at]) << 24) | (uint32_t(v[at + 1]) << 16) | (uint32_t(v[at + 2]) << 8) | v[at + 3];
  }

  uint32_t NewStamp() {
    uint32_t s = 0;
    while (s == 0) s = static_cast<uint32_t>(m_rng());
    return s;
  }
  size_t Free(const SendCh& c) const {
    const size_t cap = m_cfg.sendQueue[&c - m_send];
    return cap > c.queue.size() ? cap - c.queue.size() : 0;
  }
  uint32_t RecvFree(uint32_t p) const { return m_cfg.recvQueue[p] - m_recv[p].used; }

  void Request(uint32_t flag) { m_disp |= flag; }
  // Clears a session dispatch flag; whether it was set.
  bool Due(uint32_t flag) {
    const bool set = (m_disp & flag) != 0;
    m_disp &= ~flag;
    return set;
  }
  // The lowest-numbered priority with that channel dispatch flag, 4 none.
  uint32_t First(uint32_t flag) const {
    uint32_t p = 0;
    while (p < 4 && !(m_chDisp[p] & flag)) ++p;
    return p;
  }
  // Whether a step goes on: some priority with its flag still has work
  // (`has`); the flag goes from those without.
  template <typename Has>
  bool More(uint32_t flag, Has has) {
    bool more = false;
    for (uint32_t q = 0; q < 4; ++q) {
      if (!(m_chDisp[q] & flag)) continue;
      if (has(q))
        more = true;
      else
        m_chDisp[q] &= ~flag;
    }
    return more;
  }

  // ---- timer flags and their housekeeping ----
  void SetChTimer(uint32_t p, uint32_t bit) {
    m_chTimer[p] |= bit;
    m_timerMask |= 1u << p;
    m_timerFlags |= bit;
  }
  void ClearChTimer(uint32_t p, uint32_t bits) {
    m_chTimer[p] &= ~bits;
    if (m_chTimer[p] == 0) m_timerMask &= ~(1u << p);
    if (m_timerMask == 0) m_timerFlags &= T_INIT;
  }
  void ClearInitTimer() { m_timerFlags &= ~static_cast<uint32_t>(T_INIT); }

  // ---- the slot ----
  void SendChInit(SendCh& c) {
    c.base = 0;
    c.ackBytes = 0;
    c.lastLoss = 0xFFFFFFFFu;
    c.sent = c.acked = 0;
    c.window = m_cfg.minWindow;
    c.credit = c.ackCount = c.probeTicks = c.lossTicks = c.zeroWin = c.debt = 0;
  }
  void SlotOpen() {
    m_inUse = true;
    m_local = NewStamp();
    m_remote = 0;
    m_state = 0;
    m_hold = false;
    m_disp = m_timerFlags = m_timerMask = 0;
    m_idleTicks = m_initTicks = 0;
    for (uint32_t p = 0; p < 4; ++p) {
      m_send[p].queue.clear();
      SendChInit(m_send[p]);
      m_recv[p] = RecvCh{};
      m_recv[p].slot.assign(m_cfg.recvQueue[p], {});
      m_chDisp[p] = m_chTimer[p] = 0;
    }
    Request(D_INIT);
  }
  void Pending(const WJ_ADDR_S& from, uint32_t kind, uint32_t stamp) {
    m_pendFrom = from;
    m_pendKind = kind;
    m_pendStamp = stamp;
    m_pending = true;
    m_announce = true;
  }

  void Out(std::vector<uint8_t> p) {
    sent.push_back(p);
    m_pipe.Post(m_self, m_peer, std::move(p));
  }
  void SendInit(uint8_t type) {
    std::vector<uint8_t> p(140, 0);
    p[1] = type;
    Put32(p, 4, m_remote);
    Put32(p, 8, m_local);
    std::memcpy(p.data() + 12, m_name.data(), std::min<size_t>(m_name.size(), 127));
    Out(std::move(p));
  }
  void SendAck(uint8_t kind, uint32_t p) {
    const RecvCh& r = m_recv[p];
    std::vector<uint8_t> a(16, 0);
    a[1] = kAck;
    a[2] = kind;
    a[3] = static_cast<uint8_t>(p);
    Put32(a, 4, m_remote);
    Put32(a, 8, r.base + r.count);
    Put16(a, 12, kind == 0 ? static_cast<uint16_t>(RecvFree(p)) : 0);
    Out(std::move(a));
  }
  // The window update of the read follow-up and the window-update timer.
  void SendUpdate(uint32_t p) { SendAck(m_recv[p].count < m_recv[p].used ? 1 : 0, p); }
  void Transmit(uint32_t p, uint32_t pos, bool ackRequest) {
    SendCh& c = m_send[p];
    if (m_state != 2 || pos >= c.queue.size()) return;
    std::vector<uint8_t>& d = c.queue[pos].pkt;
    d[2] = static_cast<uint8_t>(ackRequest ? d[2] | kAckReq : d[2] & ~kAckReq);
    Put32(d, 4, m_remote);
    Put32(d, 8, c.base + pos);
    Out(d);
  }

  // ---- packet handlers ----
  void RecvInitQ(const std::vector<uint8_t>& p) {
    m_peerName.assign(reinterpret_cast<const char*>(p.data() + 12), strnlen(reinterpret_cast<const char*>(p.data() + 12), 127));
    if (Get32(p, 4) != m_local && m_state != 1) {
      m_state = 0;
      Request(D_INIT);
    }
    m_remote = Get32(p, 8);
    m_hold = true;
    Request(D_REPLY);
  }
  void RecvInitR(const std::vector<uint8_t>& p) {
    m_peerName.assign(reinterpret_cast<const char*>(p.data() + 12), strnlen(reinterpret_cast<const char*>(p.data() + 12), 127));
    m_remote = Get32(p, 8);
    if (Get32(p, 4) == m_local) {
      Request(D_EST);
    } else {
      m_state = 0;
      ClearInitTimer();
      Request(D_INIT);
    }
  }

  void RecvData(const std::vector<uint8_t>& d) {
    if (Get32(d, 4) != m_local) {
      if (m_state != 1) {
        m_state = 0;
        Request(D_INIT);
      }
      return;
    }
    if (m_hold || d[3] > 3) return;
    const uint32_t p = d[3];
    RecvCh& r = m_recv[p];
    const int64_t off = static_cast<int32_t>(Get32(d, 8) - r.base);
    const int64_t count = r.count, used = r.used, size = m_cfg.recvQueue[p];
    const bool asked = (d[2] & kAckReq) != 0;
    bool due = false;
    if (off >= size) {
      due = true;
    } else if (off < count) {
      due = asked;
    } else {
      // Stored (a copy of the whole packet) at its position; one the pool
      // cannot hold is dropped without an acknowledgement.
      if (d.size() > kRawMax) return;
      r.slot[static_cast<size_t>(off)] = d;
      if (off >= used) r.used = static_cast<uint32_t>(off + 1);
      if (off == count) {
        r.count += 1;
        while (r.count < r.used && !r.slot[r.count].empty()) r.count += 1;
        due = off < used || asked;
      } else {
        due = asked;
      }
    }
    if (RecvFree(p) == 0) {
      r.advFree = 0;
      due = true;
    }
    if (std::max<int64_t>(r.used, off) > r.count)
      SendAck(1, p);
    else if (due)
      SendAck(0, p);
    ClearChTimer(p, T_WIN);
    m_chDisp[p] |= D_RECV;
    Request(D_RECV);
    m_idleTicks = 0;
  }

  void RecvAck(const std::vector<uint8_t>& a) {
    // Written fault: those that come while a restart's query is out are lost,
    // so with restarts closer than a message's acknowledgement round trip
    // the head message goes out again after every restart.
    if (m_state != 2 || a[2] > 1) return;
    if (Get32(a, 4) != m_local) {
      m_state = 0;
      ClearInitTimer();
      Request(D_INIT);
      return;
    }
    if (a[3] > 3) return;
    const uint32_t p = a[3];
    SendCh& c = m_send[p];
    const uint32_t next = Get32(a, 8);
    const uint32_t n = next - c.base;
    const uint16_t before = c.acked;
    if (c.acked <= n && n <= c.sent) c.acked = static_cast<uint16_t>(n);
    if (a[2] == 1) {
      if (next != c.lastLoss) {
        if (c.window > m_cfg.minWindow) c.window -= 1;
        // Written fault: a report that comes after everything was
        // acknowledged still arms the loss timer, with nothing outstanding;
        // it stops every priority's transmission until an acknowledgement or
        // the loss time-out (18 s) clears it.
        if (next == c.lastLoss + 1) c.debt = static_cast<uint16_t>(c.debt + c.window);
        ArmLoss(p);
        c.lastLoss = next;
      } else if (c.probeTicks > 30) {
        ArmLoss(p);
      }
    } else {
      const uint32_t w = Get16(a, 12);
      if (!(m_chTimer[p] & T_LOSS)) {
        c.ackCount += 1;
        if (c.ackCount >= std::max(c.window, c.debt)) {
          c.ackCount = 0;
          if (c.window < w / 2) c.window += 1;
          if (c.debt > 0) c.debt -= 1;
        }
      }
      const uint32_t out = static_cast<uint32_t>(c.sent - c.acked);
      if (out < c.window)
        c.credit = w <= out ? 0 : static_cast<uint16_t>(std::min<uint32_t>(c.window - out, w - out));
      else
        c.credit = 0;
      ClearChTimer(p, T_LOSS);
      c.lastLoss = 0xFFFFFFFFu;
      if (c.acked >= c.sent) {
        ClearChTimer(p, T_UNACK);
        c.probeTicks = 0;
        c.zeroWin = 0;
      } else if (w == 0) {
        c.zeroWin += 1;
        if (c.zeroWin > 7) {
          ClearChTimer(p, T_UNACK);
          c.probeTicks = 0;
        }
      } else if (c.acked != before && c.zeroWin > 0) {
        ArmLoss(p);
        c.zeroWin -= 1;
      }
    }
    m_chDisp[p] |= D_ACK;
    Request(D_ACK);
    m_idleTicks = 0;
  }
  void ArmLoss(uint32_t p) {
    SetChTimer(p, T_LOSS);
    m_send[p].lossTicks = 0;
  }

  // ---- steps ----
  void StepInitStart() {
    if (!m_inUse || m_name.empty() || m_state != 0) return;
    m_state = 1;
    SendInit(kQuery);
    m_initTicks = 0;
    m_timerFlags |= T_INIT;
  }

  void StepInitReply() {
    if (!m_inUse || m_name.empty()) return;
    SendInit(kReply);  // the pipe takes every packet
    m_hold = false;
    ++replies;
    // Written fault: every reply resets the receive side, also one to a
    // query the peer only sent again (its init retry comes every 10 ticks, so
    // a round trip above 500 ms brings a second reset after the peer already
    // counts anew); and a fragment of the old count still on its way is
    // stored at its old sequence as a new one: a message built from the
    // wrong fragments, or the right one dropped as a duplicate.
    for (uint32_t p = 0; p < 4; ++p) {
      RecvCh& r = m_recv[p];
      ClearChTimer(p, T_WIN);
      m_chDisp[p] &= ~static_cast<uint32_t>(D_RECV | D_READ);
      std::fill(r.slot.begin(), r.slot.end(), std::vector<uint8_t>());
      r.used = 0;
      r.base = 0;
      r.count = 0;
      r.advFree = 65535;
      r.updTicks = 0;
    }
    m_disp &= ~static_cast<uint32_t>(D_RECV | D_READ);
    if (m_state == 2) {
      // A priority whose queued fragments were all sent gets its send flag
      // too (see the transmission step).
      for (uint32_t p = 0; p < 4; ++p) {
        SendCh& c = m_send[p];
        if (c.queue.empty()) continue;
        if (c.credit == 0) c.credit = c.window;
        m_chDisp[p] |= D_SEND;
        Request(D_SEND);
      }
    }
  }

  void StepEstablished() {
    if (!m_inUse || m_name.empty() || m_state != 1) return;
    ClearInitTimer();
    m_state = 2;
    m_events.push_back(Ev{EV_CONNECT, 0, 0});
    Renumber rn{m_pipe.Now(), {}};
    for (uint32_t p = 0; p < 4; ++p) {
      SendCh& c = m_send[p];
      for (const Frag& f : c.queue)
        if (f.pkt[2] & kLast) rn.objectIds[p].push_back(Get32(f.pkt, 12));
      // The queued fragments stay and go out again from sequence 0 (what the
      // peer had delivered of them it delivers again); the channel flag words
      // stay too. Written fault: a loss bit set before still stops every
      // priority, while its loss ticks start again from 0, so restarts less
      // than 10 ticks apart keep it from ever resending or running out.
      SendChInit(c);
      if (!c.queue.empty()) {
        c.credit = m_cfg.minWindow;
        m_chDisp[p] |= D_SEND;
        Request(D_SEND);
      }
    }
    renumbered.push_back(std::move(rn));
  }

  // Acknowledgement step: the whole messages acknowledged leave the queue.
  bool StepAck() {
    const uint32_t p = First(D_ACK);
    if (p == 4) return true;
    SendCh& c = m_send[p];
    uint32_t walked = 0, bytes = 0;
    bool complete = false;
    for (uint32_t k = 0; k < c.acked && k < c.queue.size(); ++k) {
      const Frag& f = c.queue[k];
      const Frag& first = c.queue[0];
      if (!(f.pkt[2] & kStream)) {
        bytes += static_cast<uint32_t>(f.pkt.size() - kHeader);
        walked = k + 1;
        if (f.pkt[2] & kLast) {
          complete = true;
          break;
        }
        continue;
      }
      if (k > 0 && (f.handle != first.handle || Get16(f.pkt, 16) != Get16(first.pkt, 16))) {
        complete = true;
        break;
      }
      bytes += static_cast<uint32_t>(f.pkt.size() - kHeader);
      walked = k + 1;
      if (k + 1 == c.acked) {
        complete = true;
        break;
      }
    }
    if (!complete) {
      m_chDisp[p] &= ~static_cast<uint32_t>(D_ACK);
    } else {
      c.ackBytes = bytes;
      m_events.push_back(Ev{EV_ACK, p, c.queue[0].handle});
      for (uint32_t k = 0; k < walked; ++k) {
        c.queue.pop_front();
        c.base += 1;
        c.sent -= 1;
        c.acked -= 1;
      }
    }
    if (m_chTimer[p] & T_LOSS) {
      m_chDisp[p] |= D_LOSS;
      Request(D_LOSS);
    }
    if (c.credit > 0 && c.sent < c.queue.size()) {
      m_chDisp[p] |= D_SEND;
      Request(D_SEND);
    }
    return !More(D_ACK, [this](uint32_t q) { return m_send[q].acked > 0; });
  }

  // Data delivery step: one receive event per priority with a whole message.
  bool StepRecv() {
    const uint32_t p = First(D_RECV);
    if (p == 4) return true;
    if (Whole(p)) m_events.push_back(Ev{EV_RECEIVE, p, 0});
    m_chDisp[p] &= ~static_cast<uint32_t>(D_RECV);
    return !More(D_RECV, [this](uint32_t q) { return m_recv[q].count > 0; });
  }

  bool StepLoss() {
    if (m_state == 1) return true;
    if (m_state == 0) {
      Request(D_INIT);
      return true;
    }
    const uint32_t p = First(D_LOSS);
    if (p == 4) return true;
    SendCh& c = m_send[p];
    if (c.acked < c.queue.size()) Transmit(p, c.acked, true);
    m_chDisp[p] &= ~static_cast<uint32_t>(D_LOSS);
    return First(D_LOSS) == 4;
  }

  // Transmission step: at most one fragment per pass; true is "done".
  bool StepSend() {
    if (!m_inUse || m_state == 1) return true;
    if (m_state == 0) {
      Request(D_INIT);
      return true;
    }
    uint32_t p = 0;
    for (; p < 4; ++p) {
      // Written fault: a priority in loss recovery stops every priority, and
      // when the session then leaves the dispatch list the send flags of the
      // others go with its channel dispatch words; a priority whose fragments
      // in flight were all acknowledged meanwhile is asked again only by its
      // owner's next Send or by a transmission of a lower-numbered priority.
      if (m_chTimer[p] & T_LOSS) return true;
      if (m_chDisp[p] & D_SEND) break;
    }
    if (p == 4) return true;
    SendCh& c = m_send[p];
    if (c.credit == 0) {
      // Written fault: this ends the step "done" even when a higher-numbered
      // priority could send; nothing asks again once all is acknowledged.
      m_chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
      return true;
    }
    const size_t queued = c.queue.size();
    if (c.sent < queued) {
      c.credit -= 1;
      c.sent += 1;
      const bool ask = c.window == c.credit + 1 || c.credit % 3 == 0 || c.sent == queued;
      Transmit(p, c.sent - 1u, ask);
      SetChTimer(p, T_UNACK);
      c.probeTicks = 0;
      if (c.credit == 0) {
        m_chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
      } else if (c.sent == queued) {
        m_chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
        if (c.window > m_cfg.minWindow) c.window -= 1;
      }
    } else {
      // Departure: p's send flag goes here. As written it stays, so every
      // later pass chooses p again and "continues" with nothing sent: the
      // dispatch spins and the higher-numbered priority it just flagged never
      // goes (a reply step's re-arm leaves such flags on drained priorities).
      m_chDisp[p] &= ~static_cast<uint32_t>(D_SEND);
      for (uint32_t q = p + 1; q < 4; ++q)
        if (m_send[q].sent < m_send[q].queue.size()) {
          m_chDisp[q] |= D_SEND;
          break;
        }
    }
    for (uint32_t q = p; q < 4; ++q)
      if (m_send[q].sent < m_send[q].queue.size()) {
        m_chDisp[q] |= D_SEND;
        return false;
      }
    return true;
  }

  // Read follow-up: the window update once the owner made room in a queue
  // that had filled.
  void StepRead() {
    for (uint32_t p = 0; p < 4; ++p) {
      m_chDisp[p] &= ~static_cast<uint32_t>(D_READ);
      RecvCh& r = m_recv[p];
      if (r.advFree == 0) {
        r.advFree = static_cast<uint16_t>(RecvFree(p));
        SendUpdate(p);
        SetChTimer(p, T_WIN);
        r.updTicks = 0;
      }
      if (SizeCheck(p) > 0) {
        m_chDisp[p] |= D_RECV;
        Request(D_RECV);
      }
    }
  }

  void StepDrop() {
    if (!m_inUse) return;
    m_state = 0;
    ClearInitTimer();
    m_events.push_back(Ev{EV_REPORT, 0, 0});
  }

  void StepTimer() {
    if (!m_inUse) return;
    const uint32_t timeout = TimeOut();
    if (m_state == 1) {
      if (!(m_timerFlags & T_INIT)) return;
      m_initTicks += 1;
      if (m_initTicks % 10 == 0) SendInit(kQuery);
      if (m_initTicks > timeout) {
        ClearInitTimer();
        m_initTicks = 0;
        Request(D_DROP);
      }
      return;
    }
    bool active = false;
    for (uint32_t p = 0; p < 4; ++p) {
      if (!(m_timerMask & (1u << p))) continue;
      SendCh& c = m_send[p];
      RecvCh& r = m_recv[p];
      if (m_chTimer[p] & T_WIN) {
        r.updTicks += 1;
        if (r.updTicks % 5 == 0) SendUpdate(p);
        if (r.updTicks > timeout) {
          ClearChTimer(p, T_WIN);
          r.updTicks = 0;
        }
        if (r.advFree != 0) active = true;
      }
      if (!(m_chTimer[p] & T_LOSS) && (m_chTimer[p] & T_UNACK)) {
        c.probeTicks += 1;
        if (c.probeTicks % 10 == 0 && c.sent > 0 && m_state == 2) {
          Transmit(p, c.sent - 1u, true);
          if (c.window > m_cfg.minWindow) c.window -= 1;
        }
        if (c.probeTicks > timeout) {
          ClearChTimer(p, T_UNACK);
          c.probeTicks = 0;
        }
        active = true;
      }
      if (m_chTimer[p] & T_LOSS) {
        c.lossTicks += 1;
        if (c.lossTicks % 10 == 0 && m_state == 2 && c.acked < c.queue.size()) {
          Transmit(p, c.acked, true);
          if (c.window > m_cfg.minWindow) c.window -= 1;
        }
        if (c.lossTicks > timeout) {
          // Written fault: the loss bit goes, but nothing asks for
          // transmission again.
          ClearChTimer(p, T_LOSS);
          c.lossTicks = 0;
          ++lossTimeOuts;
        }
        active = true;
      }
    }
    if (!active) return;
    m_idleTicks += 1;
    if (m_idleTicks > timeout) {
      for (uint32_t p = 0; p < 4; ++p) {
        if (!(m_timerMask & (1u << p))) continue;
        ClearChTimer(p, T_WIN | T_LOSS | T_UNACK);
        m_recv[p].updTicks = 0;
        m_send[p].probeTicks = m_send[p].lossTicks = 0;
      }
      Request(D_DROP);
      m_idleTicks = 0;
      ++idleTimeOuts;
    }
  }

  // ---- the receive queue ----
  // A whole message at the head within the in-order count.
  bool Whole(uint32_t p) const {
    const RecvCh& r = m_recv[p];
    if (r.count == 0 || r.slot[0].empty()) return false;
    if (r.slot[0][2] & kStream) return true;  // a run of stream fragments is whole as far as it reaches
    for (uint32_t k = 0; k < r.count; ++k) {
      if (r.slot[k].empty()) return false;
      if (r.slot[k][2] & (kLast | kStream)) return true;
    }
    return false;
  }
  // The size check of a take: payload bytes up to the first fragment with
  // flag 2 or 4 within the in-order count; 0 when there is none.
  uint32_t SizeCheck(uint32_t p) const {
    const RecvCh& r = m_recv[p];
    uint32_t bytes = 0;
    for (uint32_t k = 0; k < r.count; ++k) {
      if (r.slot[k].empty()) return 0;
      bytes += static_cast<uint32_t>(r.slot[k].size() - kHeader);
      if (r.slot[k][2] & (kLast | kStream)) return bytes;
    }
    return 0;
  }
  void Pop(uint32_t p) {
    RecvCh& r = m_recv[p];
    r.slot.erase(r.slot.begin());
    r.slot.emplace_back();
    r.base += 1;
    r.count -= 1;
    r.used -= 1;
  }
  // Takes the next message of p into `got` (at most `room` bytes): its
  // length, 0 none waiting, -6 larger than the room.
  int32_t Take(uint32_t p, uint32_t room) {
    const uint32_t size = SizeCheck(p);
    if (size == 0) return 0;
    if (size > room) return -6;
    RecvCh& r = m_recv[p];
    const std::vector<uint8_t> first = r.slot[0];
    Message m{};
    m.priority = p;
    m.objectId = Get32(first, 12);
    m.code = Get16(first, 16);
    m.param = Get16(first, 18);
    m.extra = Get32(first, 20);
    // A message ends after its fragment with flag 2 (or the stream fragment
    // the size check stopped at); a run of stream fragments goes on over
    // those with the same object id and code, as far as they fit.
    const bool run = (first[2] & kStream) != 0;
    for (uint32_t taken = 0; r.count > 0 && !r.slot[0].empty(); ++taken) {
      const std::vector<uint8_t>& f = r.slot[0];
      const uint8_t flags = f[2];
      const size_t len = f.size() - kHeader;
      if (taken > 0 && run && (!(flags & kStream) || Get32(f, 12) != m.objectId || Get16(f, 16) != m.code)) break;
      if (m.data.size() + len > room) break;
      m.data.insert(m.data.end(), f.begin() + kHeader, f.end());
      Pop(p);
      if (!run && (flags & (kLast | kStream))) break;
    }
    got.push_back(m);
    m_chDisp[p] |= D_READ;
    Request(D_READ);
    return static_cast<int32_t>(m.data.size());
  }

  // ---- the owner ----
  void DeliverEvents() {
    std::vector<Ev> evs;
    evs.swap(m_events);
    for (const Ev& e : evs) {
      switch (e.code) {
        case EV_NEW:
          // The owner accepts: a new slot, and a query is answered.
          if (!m_pending || m_inUse) break;
          m_pending = false;
          m_peer = m_pendFrom;
          SlotOpen();
          if (m_pendKind == 1) {
            m_hold = true;
            m_remote = m_pendStamp;
            Request(D_REPLY);
          }
          break;
        case EV_CONNECT:
          ++connects;
          break;
        case EV_ACK:
          acked.push_back(e.handle);
          break;
        case EV_RECEIVE:
          if (m_cfg.readAtOnce) Take(e.p, 0xFFFFFFFFu);
          break;
        default:
          ++dropped;
          break;
      }
    }
  }

  Pipe& m_pipe;
  WJ_ADDR_S m_self;
  WJ_ADDR_S m_peer{};
  std::string m_name, m_peerName;
  std::mt19937 m_rng;
  Config m_cfg;
  bool m_accept = false;
  bool m_pending = false, m_announce = false;
  WJ_ADDR_S m_pendFrom{};
  uint32_t m_pendKind = 0, m_pendStamp = 0;
  bool m_tick = false;
  std::vector<Ev> m_events;

  // The session slot.
  bool m_inUse = false;
  uint32_t m_local = 0, m_remote = 0, m_state = 0, m_initTicks = 0;
  bool m_hold = false;
  uint32_t m_disp = 0, m_timerFlags = 0, m_timerMask = 0;
  uint32_t m_idleTicks = 0;
  uint32_t m_chDisp[4] = {}, m_chTimer[4] = {};
  SendCh m_send[4];
  RecvCh m_recv[4];
};

}  // namespace sessiontest
