// The frame pool: one region per process cut into stream slots (main, sub, audio) that sessions
// take while they run. Frames are assembled in place in a slot.
#pragma once
#include <cstdint>

namespace rtsp {

enum { STREAM_MAIN = 0, STREAM_SUB = 1, STREAM_AUDIO = 2 };

constexpr uint32_t kPoolBytesPerChannel = 0x110000;
constexpr uint32_t kMainSlotBytes = 0xA0000, kMainReserve = 65536;
constexpr uint32_t kSubSlotBytes = 0x50000, kSubReserve = 32768;
// Audio records are small; a reserve below the slot size lets them follow one another so that a
// packet never lands on the one the callback thread is still delivering.
constexpr uint32_t kAudioSlotBytes = 0x10000, kAudioReserve = 4096;

struct stream_slot_ {
  uint32_t inuse;
  uint8_t* buf;
  uint32_t size;
  uint32_t wpos;    // write position (offset)
  uint32_t rstart;  // start of the record under construction (offset)
  uint32_t reserve; // room that must remain behind a 4-byte boundary for a record to start there
};

int meminit(int n);
stream_slot_* allocstream(int kind);
// Returns a slot; the last one returned after memdeinit releases the pool.
void freestream(stream_slot_* slot);
// Releases the pool, or, while a slot is in use, marks it to go with the last one returned (no
// slot is handed out meanwhile; a meminit before then keeps it).
void memdeinit();

// For tests and diagnostics: the channel count and region size of the pool.
int memchannels();
uint64_t memtotalsize();
bool memexists();

}  // namespace rtsp
