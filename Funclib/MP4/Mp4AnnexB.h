// Byte-stream helpers of the recorder: H.264 Annex B units, parameter sets, AAC frame heads.
// Pure functions over caller bytes, so they can be fuzzed on their own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orv {
namespace mp4 {

struct NalRange {
  size_t offset = 0;
  size_t size = 0;
};

// True when the bytes begin with a start code: two or more zero bytes, then 0x01.
inline bool BeginsWithStartCode(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return i >= 2 && i < n && p[i] == 1;
}

// Calls f(offset, size) for every non-empty NAL unit of an Annex B byte stream, in order. Units
// are separated by 00 00 01 (a fourth leading zero belongs to the start code); trailing zero
// bytes are not part of a unit. Bytes before the first start code are skipped.
template <class F>
void ForEachNal(const uint8_t* p, size_t n, F&& f) {
  const size_t kNone = SIZE_MAX;
  size_t start = kNone;  // first byte of the current unit
  size_t zeros = 0;      // earliest position the next start code's zeros may take
  auto emit = [&](size_t end) {
    while (end > start && p[end - 1] == 0) --end;
    if (end > start) f(start, end - start);
  };
  for (;;) {
    size_t s = zeros + 2, k = 0;
    bool found = false;
    while (s < n) {
      const void* hit = memchr(p + s, 1, n - s);
      if (!hit) break;
      k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
      if (p[k - 1] == 0 && p[k - 2] == 0) {
        found = true;
        break;
      }
      s = k + 1;
    }
    if (!found) break;
    if (start != kNone) emit(k - 2);
    start = k + 1;
    zeros = k + 1;
  }
  if (start != kNone) emit(n);
}

// Rewrites an Annex B access unit into 4-byte big-endian NAL lengths, each unit followed by its
// bytes. out must hold MaxConvertedSize(n) bytes. Returns the bytes written (0: no NAL data).
inline size_t MaxConvertedSize(size_t n) { return n + n / 3 + 4; }
inline size_t ConvertAnnexB(const uint8_t* in, size_t n, uint8_t* out) {
  size_t w = 0;
  ForEachNal(in, n, [&](size_t off, size_t size) {
    out[w] = uint8_t(size >> 24);
    out[w + 1] = uint8_t(size >> 16);
    out[w + 2] = uint8_t(size >> 8);
    out[w + 3] = uint8_t(size);
    memcpy(out + w + 4, in + off, size);
    w += 4 + size;
  });
  return w;
}

// Finds the first SPS (type 7, at least 4 bytes: the profile and level follow its header) and
// the first PPS (type 8) of a configuration. False when either is missing.
inline bool FindParameterSets(const uint8_t* cfg, size_t n, NalRange& sps, NalRange& pps) {
  bool haveSps = false, havePps = false;
  ForEachNal(cfg, n, [&](size_t off, size_t size) {
    int type = cfg[off] & 0x1F;
    if (type == 7 && !haveSps && size >= 4) {
      sps = {off, size};
      haveSps = true;
    } else if (type == 8 && !havePps) {
      pps = {off, size};
      havePps = true;
    }
  });
  return haveSps && havePps;
}

// Bytes in front of an AAC frame's raw data: an ADTS header (7 bytes, 9 with its CRC), four bytes
// and an ADTS header, else 4 (an RTP AU header section).
inline size_t AacHeaderLength(const uint8_t* p, size_t n) {
  // protection_absent is the low bit of the second byte: 0 means a 16-bit CRC follows the header.
  if (n >= 2 && p[0] == 0xFF && p[1] >= 0xF0) return (p[1] & 1) ? 7 : 9;
  if (n >= 6 && p[4] == 0xFF && p[5] >= 0xF0) return (p[5] & 1) ? 11 : 13;
  return 4;
}

// Position of a sample rate in the AAC sampling-frequency table (the first match; -1: none).
inline int AacFrequencyIndex(int rate) {
  static const int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                 16000, 12000, 11025, 8000,  7350,  0,     0,     0};
  for (int i = 0; i < 16; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

}  // namespace mp4
}  // namespace orv
