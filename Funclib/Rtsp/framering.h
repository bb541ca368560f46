// The frame ring of an RTSP session: one pool slot used as a ring of frame records (an 8-byte
// head, then the frame's bytes), filled by the depacketiser and handed one by one to a consumer
// (the session's callback thread). A record handed on stays untouched until the consumer counts
// it delivered. No socket, no thread, no log: it works on the slot ring and a hand-off sink, and
// says what became of a frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>

#include "Funclib/Rtsp/mem.h"
#include "Funclib/Rtsp/rtpunpack.h"

namespace rtsp {

// A slot used as a ring of frame records: records sent to the callback thread stay untouched
// until it has delivered them.
constexpr uint32_t kMaxInflight = 4096;
struct slot_ring_ {
  stream_slot_* slot = nullptr;
  std::atomic<uint64_t> delivered{0};
  uint64_t sent = 0;
  uint32_t starts[kMaxInflight];
  bool dropping = false;  // the frame under construction is being dropped
};

// Where a finished record goes: hand(user, record) is true when the consumer took it.
struct frame_handoff_ {
  bool (*hand)(void* user, uint8_t* rec);
  void* user;
};

enum ring_result_ { RING_HANDED, RING_BEHIND, RING_HANDOFF_FULL };

// The end of the room free for the record starting at rstart: up to the oldest record not yet
// delivered, or the slot's end.
uint32_t ring_limit(const slot_ring_& r, uint32_t rstart);
// Begins the next record behind the current write position.
void ring_begin(slot_ring_& r);
// Depacketises one packet into the record under construction; moves the partial record to the
// slot's start when it would run past the slot's end. false when it cannot be held.
template <typename F>
bool ring_put(slot_ring_& r, F&& unpack, int* yielded) {
  stream_slot_* s = r.slot;
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t limit = ring_limit(r, s->rstart);
    rtp_sink_ sink = {s->buf + s->wpos, limit > s->wpos ? limit - s->wpos : 0, 0, false, 0, RTP_NO_ISSUE, 0, 0};
    int y = unpack(&sink);
    if (!sink.overflow) {
      s->wpos += sink.len;
      *yielded = y;
      return true;
    }
    if (attempt == 1 || s->rstart == 0) break;
    uint64_t d = r.delivered.load(std::memory_order_acquire);
    uint32_t room = s->size;
    if (d != r.sent) {
      uint32_t oldest = r.starts[d % kMaxInflight];
      if (s->rstart <= oldest) break;
      room = oldest;
    }
    uint32_t partial = s->wpos - s->rstart;
    if (partial >= room) break;
    std::memmove(s->buf, s->buf + s->rstart, partial);
    s->rstart = 0;
    s->wpos = partial;
  }
  return false;
}

// Finishes the record and hands it on: RING_HANDED, or the frame is dropped (the record is
// emptied) because too many records wait for the consumer (RING_BEHIND) or the hand-off refused it.
ring_result_ ring_finish(slot_ring_& r, const frame_handoff_& handoff, int type, uint32_t ts, bool key);

}  // namespace rtsp
