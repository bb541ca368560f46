/*
 * Places frame records in a slot ring and hands them on. ring_begin picks where the next record
 * starts, the depacketiser fills it within ring_limit, and ring_finish writes its head and passes
 * it over. The consumer advances delivered; the other ring fields belong to the producing thread.
 */
#include "Funclib/Rtsp/framering.h"

namespace rtsp {

uint32_t ring_limit(const slot_ring_& r, uint32_t rstart) {
  uint64_t d = r.delivered.load(std::memory_order_acquire);
  if (d == r.sent) return r.slot->size;
  uint32_t oldest = r.starts[d % kMaxInflight];
  return rstart > oldest ? r.slot->size : oldest;
}

// Begins the next record behind the current write position.
void ring_begin(slot_ring_& r) {
  stream_slot_* s = r.slot;
  uint32_t at = (s->wpos + 3u) & ~3u;
  if (at >= s->size || s->size - at < s->reserve) at = 0;
  s->rstart = at;
  s->wpos = at + 8;
  r.dropping = false;
}

ring_result_ ring_finish(slot_ring_& r, const frame_handoff_& handoff, int type, uint32_t ts, bool key) {
  stream_slot_* s = r.slot;
  uint32_t len = s->wpos - s->rstart - 8;
  uint8_t* rec = s->buf + s->rstart;
  // A key video frame of 1000 bytes gets the head 1000 * 256 + 4 = 256004.
  uint32_t head = (len << 8) | static_cast<uint32_t>(type & 3) | (key ? 4u : 0u);
  std::memcpy(rec, &head, 4);
  std::memcpy(rec + 4, &ts, 4);
  uint64_t d = r.delivered.load(std::memory_order_acquire);
  if (r.sent - d >= kMaxInflight) {
    s->wpos = s->rstart + 8;
    return RING_BEHIND;
  }
  r.starts[r.sent % kMaxInflight] = s->rstart;
  ++r.sent;
  if (!handoff.hand(handoff.user, rec)) {
    --r.sent;
    s->wpos = s->rstart + 8;
    return RING_HANDOFF_FULL;
  }
  ring_begin(r);
  return RING_HANDED;
}


}  // namespace rtsp
