/*
 * Converts single samples between G.711 mu-law codes and linear PCM by arithmetic, without shared
 * state.
 */
#include "PlayCtrl/G711.h"

int16_t G711UlawExpand(uint8_t code) {
  const int u = ~code & 0xFF;
  int t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

uint8_t G711UlawCompress(int16_t sample) {
  static const int kSegEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int v = sample >> 2;  // the upper 14 bits, sign kept
  int mask = 0xFF;
  if (v < 0) {
    v = -v;
    mask = 0x7F;
  }
  if (v > 8159) v = 8159;
  // Sample 1000 gives 250, biased 283: segment 3, step 1, so 0x31 is inverted to 0xCE, which
  // expands back to 988.
  v += 33;  // the bias of the 14-bit scale
  int seg = 0;
  while (seg < 8 && v > kSegEnd[seg]) ++seg;
  if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((seg << 4) | ((v >> (seg + 1)) & 0x0F)) ^ mask);
}
