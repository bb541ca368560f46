// Checks G.711 mu-law against the samples it was made from with ffmpeg's own decoder: every code
// must come back within half a step of its segment of its sample (the one's complement rule of
// negative samples adds at most 4), magnitudes above the scale's top as the top.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/Mp4TestUtil.h"

namespace p2ptest {

// The disk microphone's samples for the capture to read.
inline bool WriteMicrophone(const std::string& path, const std::vector<int16_t>& samples) {
  return orvtest::WriteFile(path, samples.data(), samples.size() * 2);
}

// The number of samples that did not come back so; -1 when ffmpeg could not decode (err says why).
inline int MuLawMismatches(const std::string& codes, const std::vector<int16_t>& samples, const std::string& dir,
                           std::string* err) {
  std::string ul = dir + "/check.ul", dec = dir + "/check.raw";
  if (!orvtest::WriteFile(ul, codes.data(), codes.size())) return -1;
  auto r = mp4test::Run("ffmpeg -v error -y -f mulaw -ar 8000 -ac 1 -i " + ul + " -f s16le " + dec);
  if (r.exitCode != 0) {
    if (err) *err = r.err;
    return -1;
  }
  auto raw = orvtest::ReadFile(dec);
  if (raw.size() != codes.size() * 2 || codes.size() > samples.size()) return -1;
  int bad = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    int d = static_cast<int16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    int x = samples[i];
    int step = 8 << ((~static_cast<unsigned char>(codes[i]) >> 4) & 7);
    bool ok = std::abs(x) > 32124 ? (std::abs(d) == 32124 && (d > 0) == (x > 0)) : std::abs(d - x) <= step / 2 + 4;
    bad += !ok;
  }
  return bad;
}

}  // namespace p2ptest
