// A session peer that does what the session protocol says to the letter, for
// tests of ours against it: the handshake exactly as written (every reply
// resets the receive side to sequence 0; becoming established gives every
// send channel its initial values, so that its queued fragments go out again
// from sequence 0), fragments, acknowledgements and loss reports, all written
// and read from the byte layouts here, not through our session layer or its
// codec. Data transfer is kept plain: a fixed window, every fragment asks for
// an acknowledgement, the fragment at the acknowledged point is sent again
// every 10 ticks. It holds one session to one peer address and reads every
// message as soon as it is whole. It lives on the in-memory pipe.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "support/SessionPipe.h"

namespace sessiontest {

class LiteralSessionPeer : public PipeHost {
 public:
  enum : uint8_t { kQuery = 1, kReply = 2, kData = 5, kAck = 6 };
  enum : uint8_t { kAckReq = 1, kLast = 2, kStream = 4 };
  enum : uint32_t { kQueue = 16, kWindow = 4, kTimeOut = 360 };

  LiteralSessionPeer(Pipe& pipe, uint32_t host, const char* name, uint32_t seed)
      : m_pipe(pipe), m_self(Addr(host, 7000)), m_name(name), m_rng(seed) {
    pipe.AttachHost(this);
  }

  // Opens the session to a peer (this side's handshake starts), or waits for
  // one to open it (Accept).
  void Open(const WJ_ADDR_S& to) {
    m_peer = to;
    m_have = true;
    m_local = NewStamp();
    m_remote = 0;
    m_state = 0;
    m_wantInit = true;
  }
  void Accept() { m_accept = true; }

  void Send(const Message& m) {
    Channel& c = m_send[m.priority > 3 ? 3 : m.priority];
    size_t n = (m.data.size() + 1279) / 1280;
    for (size_t k = 0; k < n; ++k) {
      Frag f;
      f.flags = k + 1 == n ? kLast : 0;
      f.objectId = m.objectId;
      f.code = m.code;
      f.param = m.param;
      f.extra = m.extra;
      size_t at = k * 1280;
      f.payload.assign(m.data.begin() + static_cast<long>(at),
                       m.data.begin() + static_cast<long>(std::min(m.data.size(), at + 1280)));
      c.queue.push_back(f);
    }
  }
  size_t Queued() const {
    size_t n = 0;
    for (const auto& c : m_send) n += c.queue.size();
    return n;
  }

  // PipeHost.
  WJ_ADDR_S Self() const override { return m_self; }
  void Packet(const WJ_ADDR_S& from, const std::vector<uint8_t>& p) override {
    if (p.size() < 2 || p[0] != 0) return;
    if (!m_have) {
      // Only a query opens a session here, as a pending one that is accepted at once.
      if (!m_accept || p[1] != kQuery || p.size() < 140) return;
      m_peer = from;
      m_have = true;
      m_local = NewStamp();
      m_remote = 0;
      m_state = 0;
      m_wantInit = true;
    }
    if (!SameAddr(from, m_peer)) return;
    switch (p[1]) {
      case kQuery:
      case kReply:
        if (p.size() >= 140) RecvInit(p);
        break;
      case kData:
        if (p.size() > 24) RecvData(p);
        break;
      case kAck:
        if (p.size() >= 16) RecvAck(p);
        break;
      default:
        break;
    }
  }
  void Tick() override {
    if (!m_have) return;
    if (m_state == 1) {
      // Init retry: the query again every 10 ticks, dropped after the time-out.
      ++m_initTicks;
      if (m_initTicks % 10 == 0) SendInit(kQuery);
      if (m_initTicks > kTimeOut) {
        m_state = 0;
        ++dropped;
      }
      return;
    }
    if (m_state != 2) return;
    for (uint8_t p = 0; p < 4; ++p) {
      Channel& c = m_send[p];
      if (c.sent == c.acked) continue;
      if (++c.probe % 10 == 0) Transmit(p, c.acked);
    }
  }
  bool Pass() override {
    bool busy = false;
    // The steps in the order of a dispatch pass: established, init start, init reply.
    if (m_wantEst) {
      m_wantEst = false;
      if (m_state == 1) {
        // Step 5, established: every send channel takes its initial values and
        // keeps its queued fragments, which go out again from sequence 0.
        m_state = 2;
        ++connects;
        for (auto& c : m_send) {
          c.base = 0;
          c.sent = 0;
          c.acked = 0;
          c.probe = 0;
        }
        busy = true;
      }
    }
    if (m_wantInit && m_state == 0 && m_have) {
      // Step 1, init start.
      m_wantInit = false;
      m_state = 1;
      m_initTicks = 0;
      SendInit(kQuery);
      busy = true;
    }
    if (m_wantReply) {
      // Step 3, the init reply: the receive side starts again from sequence 0.
      m_wantReply = false;
      SendInit(kReply);
      m_hold = false;
      for (auto& r : m_recv) r = RecvChannel{};
      ++replies;
      busy = true;
    }
    if (m_state == 2) {
      for (uint8_t p = 0; p < 4; ++p) {
        Channel& c = m_send[p];
        while (c.sent < c.queue.size() && c.sent - c.acked < std::min<uint32_t>(kWindow, c.room)) {
          Transmit(p, c.sent);
          ++c.sent;
          c.probe = 0;
          busy = true;
        }
      }
    }
    return busy;
  }

  // Makes this side restart its handshake between the same stamps, as a late
  // packet with a stamp it does not know would (init state 0, init start).
  void Restart() {
    if (m_state != 1) {
      m_state = 0;
      m_wantInit = true;
    }
  }

  uint32_t LocalStamp() const { return m_local; }
  uint32_t State() const { return m_state; }

  std::vector<Message> got;         // messages read, in order of arrival
  std::vector<std::vector<uint8_t>> sent;  // every packet sent
  uint32_t connects = 0, replies = 0, dropped = 0;

 private:
  struct Frag {
    uint8_t flags;
    uint32_t objectId;
    uint16_t code, param;
    uint32_t extra;
    std::vector<uint8_t> payload;
  };
  struct Channel {
    std::deque<Frag> queue;
    uint32_t base = 0;
    uint32_t sent = 0, acked = 0;
    uint32_t room = kQueue;
    uint32_t probe = 0;
  };
  struct RecvChannel {
    uint32_t base = 0;
    uint32_t count = 0;
    std::vector<std::vector<uint8_t>> slot = std::vector<std::vector<uint8_t>>(kQueue);
  };

  static void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x);
  }
  static void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int k = 0; k < 4; ++k) v[at + static_cast<size_t>(k)] = static_cast<uint8_t>(x >> (24 - 8 * k));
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

  void SendAck(uint8_t kind, uint8_t p, uint32_t next, uint16_t free) {
    std::vector<uint8_t> a(16, 0);
    a[1] = kAck;
    a[2] = kind;
    a[3] = p;
    Put32(a, 4, m_remote);
    Put32(a, 8, next);
    Put16(a, 12, kind == 0 ? free : 0);
    Out(std::move(a));
  }

  void Transmit(uint8_t p, uint32_t pos) {
    Channel& c = m_send[p];
    if (m_state != 2 || pos >= c.queue.size()) return;
    const Frag& f = c.queue[pos];
    std::vector<uint8_t> d(24 + f.payload.size(), 0);
    d[1] = kData;
    d[2] = static_cast<uint8_t>(f.flags | kAckReq);
    d[3] = p;
    Put32(d, 4, m_remote);
    Put32(d, 8, c.base + pos);
    Put32(d, 12, f.objectId);
    Put16(d, 16, f.code);
    Put16(d, 18, f.param);
    Put32(d, 20, f.extra);
    std::memcpy(d.data() + 24, f.payload.data(), f.payload.size());
    Out(std::move(d));
  }

  void RecvInit(const std::vector<uint8_t>& p) {
    const uint32_t recvStamp = Get32(p, 4), sendStamp = Get32(p, 8);
    if (p[1] == kQuery) {
      // Step 2.
      if (recvStamp != m_local && m_state != 1) {
        m_state = 0;
        m_wantInit = true;
      }
      m_remote = sendStamp;
      m_hold = true;
      m_wantReply = true;
      return;
    }
    // Step 4.
    m_remote = sendStamp;
    if (recvStamp == m_local) {
      m_wantEst = m_state == 1;
    } else {
      m_state = 0;
      m_wantInit = true;
    }
  }

  void RecvData(const std::vector<uint8_t>& d) {
    const uint8_t p = d[3];
    if (p > 3) return;
    if (Get32(d, 4) != m_local) {
      if (m_state != 1) {
        m_state = 0;
        m_wantInit = true;
      }
      return;
    }
    if (m_hold) return;
    RecvChannel& r = m_recv[p];
    const int64_t off = static_cast<int32_t>(Get32(d, 8) - r.base);
    const bool asked = (d[2] & kAckReq) != 0;
    bool due = asked;
    if (off >= kQueue) {
      due = true;
    } else if (off >= static_cast<int64_t>(r.count)) {
      r.slot[static_cast<size_t>(off)] = d;
      while (r.count < kQueue && !r.slot[r.count].empty()) ++r.count;
    }
    Deliver(p);
    bool gap = false;
    for (uint32_t k = r.count; k < kQueue; ++k)
      if (!r.slot[k].empty()) gap = true;
    if (gap)
      SendAck(1, p, r.base + r.count, 0);
    else if (due)
      SendAck(0, p, r.base + r.count, static_cast<uint16_t>(kQueue - r.count));
  }

  // Whole messages at the head of the in-order run are read at once.
  void Deliver(uint8_t p) {
    RecvChannel& r = m_recv[p];
    for (;;) {
      uint32_t end = 0;
      bool whole = false;
      for (uint32_t k = 0; k < r.count; ++k)
        if (r.slot[k][2] & (kLast | kStream)) {
          end = k + 1;
          whole = true;
          break;
        }
      if (!whole) return;
      Message m{};
      m.priority = p;
      m.objectId = Get32(r.slot[0], 12);
      m.code = Get16(r.slot[0], 16);
      m.param = Get16(r.slot[0], 18);
      m.extra = Get32(r.slot[0], 20);
      for (uint32_t k = 0; k < end; ++k) m.data.insert(m.data.end(), r.slot[k].begin() + 24, r.slot[k].end());
      got.push_back(m);
      r.slot.erase(r.slot.begin(), r.slot.begin() + end);
      r.slot.resize(kQueue);
      r.base += end;
      r.count -= end;
    }
  }

  void RecvAck(const std::vector<uint8_t>& a) {
    // Acknowledgements count only in init state 2.
    if (m_state != 2) return;
    const uint8_t p = a[3];
    if (p > 3 || a[2] > 1) return;
    if (Get32(a, 4) != m_local) {
      m_state = 0;
      m_wantInit = true;
      return;
    }
    Channel& c = m_send[p];
    const uint32_t n = Get32(a, 8) - c.base;
    if (c.acked <= n && n <= c.sent) c.acked = n;
    if (a[2] == 1) {
      Transmit(p, c.acked);
    } else {
      c.room = Get16(a, 12);
    }
    // Whole messages acknowledged leave the queue.
    for (;;) {
      uint32_t end = 0;
      for (uint32_t k = 0; k < c.acked; ++k)
        if (c.queue[k].flags & (kLast | kStream)) {
          end = k + 1;
          break;
        }
      if (end == 0) break;
      c.queue.erase(c.queue.begin(), c.queue.begin() + end);
      c.base += end;
      c.sent -= end;
      c.acked -= end;
    }
  }

  Pipe& m_pipe;
  WJ_ADDR_S m_self;
  WJ_ADDR_S m_peer{};
  std::string m_name;
  std::mt19937 m_rng;
  bool m_have = false, m_accept = false;
  uint32_t m_local = 0, m_remote = 0, m_state = 0, m_initTicks = 0;
  bool m_hold = false, m_wantInit = false, m_wantReply = false, m_wantEst = false;
  Channel m_send[4];
  RecvChannel m_recv[4];
};

}  // namespace sessiontest
