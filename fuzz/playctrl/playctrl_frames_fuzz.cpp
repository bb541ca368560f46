// Video frames from a device as the decode thread takes them: index-block chain check, H.264
// decoding, packing of the picture for the decode callback and its conversion to RGB. One control
// for the whole run; each input gets a new decoder and a new index chain on it.
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "PlayCtrl/PlayDefine.h"
#include "PlayCtrl/VideoDecCtrl.h"
#include "PlayCtrl/colorspace.h"

namespace {
bool g_converted = false;  // the first picture of each input is converted
volatile unsigned g_sum = 0;  // where the bytes read go, so that the reads are not left out

int OnPicture(int, char* buf, int len, FRAME_INFO* info, void*) {
  // Read every byte handed over, and convert as a caller of PC_YUV2RGB would.
  unsigned sum = 0;
  for (int i = 0; i < len; ++i) sum += static_cast<unsigned char>(buf[i]);
  g_sum = sum;
  if (g_converted) return 0;
  g_converted = true;
  if (info->nWidth > 0 && info->nHeight > 0 && info->nWidth <= 4096 && info->nHeight <= 4096) {
    std::vector<char> rgb(static_cast<size_t>(info->nWidth) * info->nHeight * 3);
    YUVToRGB(24, info->nWidth, info->nHeight, buf, rgb.data(), info->nWidth * 3);
  }
  return 0;
}
}  // namespace

// Input: frames, each a 16-bit little-endian length and that many bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CVideoDecCtrl* control = [] {
    av_log_set_level(AV_LOG_QUIET);
    auto* c = new CVideoDecCtrl(nullptr);
    c->SetDecDataCallBack(1, OnPicture, nullptr);
    return c;
  }();
  CVideoDecCtrl& ctrl = *control;
  g_converted = false;
  // Each input meets a stream from its start: the index chain at 0 (a key frame that is only an
  // access unit delimiter, with block 0/0), then a new decoder on the same control.
  if (!ctrl.DecoderReady() && ctrl.InitDecoder() != 0) return 0;
  char start[6 + 16] = {0, 0, 0, 1, 9, 0x10};
  const uint32_t block[4] = {playctrl::kFrameHeaderMagic, 0, 0, 0};
  std::memcpy(start + 6, block, sizeof block);
  ctrl.ProcessFrame(start, static_cast<int>(sizeof start), 1, 0);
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
