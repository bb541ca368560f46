// Playback packs in any order and of any length through the frame assembler: every frame it
// hands out lies in its buffer and ends with the frame block. Input: packs, each behind a 2-byte
// little-endian length. One assembler (2 MiB of buffer) for the whole run, reset before each input.
#include <cstdint>
#include <cstring>

#include "Funclib/DevProto/DevPlayback.h"

namespace {
// A whole frame of no data with index 0, a key frame: afterwards no frame is in progress, the
// buffer is empty and the last key index is 0, as in a new assembler.
void Reset(CPlaybackAssembler& a) {
  DevPlaybackPackHead head{};
  head.kind = kPackWhole;
  head.frameType = 1;
  unsigned char pack[sizeof head];
  std::memcpy(pack, &head, sizeof head);
  CPlaybackAssembler::Frame f;
  if (a.Push(pack, sizeof pack, &f) != CPlaybackAssembler::kFrameReady) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CPlaybackAssembler* assembler = new CPlaybackAssembler();
  CPlaybackAssembler& a = *assembler;
  Reset(a);
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    CPlaybackAssembler::Frame f;
    CPlaybackAssembler::Refusal why;
    if (a.Push(data + at, n, &f, &why) == CPlaybackAssembler::kFrameReady) {
      if (f.len < 36 || f.len > CPlaybackAssembler::kBufferSize || !f.data) __builtin_trap();
      uint32_t magic;
      std::memcpy(&magic, f.data + f.len - 16, 4);
      if (magic != 0x1A2B3C4Du) __builtin_trap();
      volatile unsigned char last = f.data[f.len - 1];
      (void)last;
    }
    at += n;
  }
  return 0;
}
