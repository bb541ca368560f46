// Video frames from a device as the decode thread takes them: index-block chain check, H.264
// decoding, packing of the picture for the decode callback and its conversion to RGB.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "PlayCtrl/VideoDecCtrl.h"
#include "PlayCtrl/colorspace.h"

namespace {
int OnPicture(int, char* buf, int len, FRAME_INFO* info, void*) {
  // Read every byte handed over, and convert as a caller of PC_YUV2RGB would.
  volatile unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(buf[i]);
  if (info->nWidth > 0 && info->nHeight > 0 && info->nWidth <= 4096 && info->nHeight <= 4096) {
    std::vector<char> rgb(static_cast<size_t>(info->nWidth) * info->nHeight * 3);
    YUVToRGB(24, info->nWidth, info->nHeight, buf, rgb.data(), info->nWidth * 3);
  }
  return 0;
}
}  // namespace

// Input: frames, each a 16-bit little-endian length and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  CVideoDecCtrl ctrl(nullptr);
  ctrl.SetDecDataCallBack(1, OnPicture, nullptr);
  if (ctrl.InitDecoder() != 0) return 0;
  size_t off = 0;
  int frames = 0;
  while (off + 2 <= size && frames < 64) {
    const size_t n = data[off] | (data[off + 1] << 8);
    off += 2;
    const size_t take = n < size - off ? n : size - off;
    std::vector<char> frame(reinterpret_cast<const char*>(data + off), reinterpret_cast<const char*>(data + off + take));
    off += take;
    ++frames;
    if (frame.size() <= 16) continue;  // the thread drops these before the check
    ctrl.ProcessFrame(frame.data(), static_cast<int>(frame.size()), 1, frames);
  }
  return 0;
}
