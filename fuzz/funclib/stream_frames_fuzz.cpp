// Frames as the RTSP client hands them to a live stream object (any type, key flag and bytes):
// parameter sets joined to key frames, trailers appended, nothing read or written out of bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/NetSDK/NetSDKRtspClass.h"

namespace {
long OnFuzzFrame(long, unsigned long type, unsigned char* data, unsigned long len, FRAME_EXTDATA*) {
  if (type == 0 && len < 12) __builtin_trap();  // every video frame ends with the trailer
  volatile unsigned char sink = len ? data[len - 1] : 0;
  (void)sink;
  return 0;
}

class FedStream : public CNetSDKRtspClass {
 public:
  FedStream() : CNetSDKRtspClass(nullptr) {
    m_param.fRealDataCallBack = OnFuzzFrame;
    m_lHandle = reinterpret_cast<long>(this);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FedStream* s = [] {
    return new FedStream();
  }();
  // Each record: 1 byte type (0..2) and key flag, 2 bytes length, then the bytes.
  size_t at = 0;
  while (at + 3 <= size) {
    unsigned long type = data[at] % 3;
    int key = (data[at] >> 2) & 1;
    size_t len = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    if (len > size - at) len = size - at;
    std::vector<uint8_t> frame(data + at, data + at + len);
    at += len;
    if (type == 2) frame.resize(sizeof(__STREAM_AV_PARAM));
    FRAME_EXTDATA ext;
    std::memset(&ext, 0, sizeof ext);
    ext.bIsKey = key;
    ext.pUserData = s;
    CNetSDKRtspClass::OnRealDataCallBack(0, type, reinterpret_cast<char*>(frame.data()), frame.size(),
                                         &ext);
  }
  return 0;
}
