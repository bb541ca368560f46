// Bytes as the peer-to-peer session receives them from its kit session, cut where the input says:
// reassembly, the device frames, media payloads and every reply handler, with nothing read or
// written out of bounds and every frame handed on whole.
#include <cstdint>
#include <cstring>

#include "Funclib/P2PStream.h"

namespace {

class CheckingSink : public IP2PStreamSink {
 public:
  void OnP2PMessage(unsigned int, char* data, unsigned int len) override {
    volatile char c = len ? data[len - 1] : 0;
    (void)c;
  }
  void OnP2PMedia(char*, unsigned int type, unsigned char* data, unsigned int len, KDX_EXT_DATA*) override {
    if (type == KDX_MEDIA_VIDEO && len < sizeof(FRAME_TAIL)) __builtin_trap();  // the tail is always there
    volatile unsigned char c = len ? data[len - 1] : 0;
    (void)c;
  }
  int OnP2PReport(const char*, int, int) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CheckingSink sink;
  static CP2PStream* s = [] {
    CP2PStream::Options o;
    o.sink = &sink;
    o.startThreads = false;
    auto* p = new CP2PStream("1234567", "admin", "secret", "127.0.0.1", "", nullptr, o);
    p->AddWatch("1234567", 1, 0, 1);
    return p;
  }();
  if (size < 1) return 0;
  // The first byte picks the size of the pieces the bytes arrive in (1 to 256).
  size_t piece = static_cast<size_t>(data[0]) + 1;
  for (size_t at = 1; at < size; at += piece) s->OnReceived(data + at, std::min(piece, size - at));
  return 0;
}
