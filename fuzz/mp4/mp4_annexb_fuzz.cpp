// Camera frames and configurations through the recorder's byte-stream helpers: the rewrite never
// passes its bound and yields lengths that tile its output; parameter sets lie inside the input.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Funclib/MP4/Mp4AnnexB.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::mp4;
  std::vector<uint8_t> out(MaxConvertedSize(size));
  size_t n = ConvertAnnexB(data, size, out.data());
  if (n > out.size()) abort();
  for (size_t at = 0; at < n;) {
    if (at + 4 > n) abort();
    size_t len = size_t(out[at]) << 24 | size_t(out[at + 1]) << 16 | size_t(out[at + 2]) << 8 | out[at + 3];
    if (len == 0 || at + 4 + len > n || out[at + 4 + len - 1] == 0) abort();
    at += 4 + len;
  }
  NalRange sps, pps;
  if (FindParameterSets(data, size < 256 ? size : 256, sps, pps)) {
    if (sps.size < 4 || sps.offset + sps.size > size || pps.offset + pps.size > size) abort();
    if ((data[sps.offset] & 0x1F) != 7 || (data[pps.offset] & 0x1F) != 8) abort();
  }
  if (AacHeaderLength(data, size) > 13) abort();
  return 0;
}
