// Bytes as the peer-to-peer session receives them from its kit session, cut where the input says:
// reassembly, the device frames, media payloads and every reply handler, with nothing read or
// written out of bounds and every frame handed on whole.
#include <cstdint>
#include <cstring>

#include "Funclib/Session/P2PStream.h"
#include "fuzz/SmallStack.h"

namespace {

class CheckingSink : public IDevMsgSink, public orv::IMediaSink, public IP2PStreamOwner {
 public:
  void OnDevMessage(unsigned int, char* data, unsigned int len) override {
    volatile char c = len ? data[len - 1] : 0;
    (void)c;
  }
  void OnMedia(char*, const orv::MediaFrame& f) override {
    if (f.type == KDX_MEDIA_VIDEO && f.len < sizeof(FRAME_TAIL)) __builtin_trap();
    volatile unsigned char c = f.len ? f.data[f.len - 1] : 0;
    (void)c;
  }
  int ReportConnectStatus(const char*, int, int) override { return 0; }
};

// No kit: the session is fed its bytes directly and never opens anything.
class NoKit : public IP2PKit {
 public:
  int Initialize(uint32_t*, uint32_t, const char*, const char*, const char*, const char*, const p2pkit::Config&,
                 p2pkit::LogProc) override {
    return p2pkit::kErrInit;
  }
  void Cleanup(uint32_t) override {}
  int Self(uint32_t, char*, unsigned int) override { return p2pkit::kErrInit; }
  int Open(uint32_t, const char*, uint32_t*) override { return p2pkit::kErrInit; }
  int Event(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t) override { return p2pkit::kErrInit; }
  int Read(uint32_t, uint32_t, void*, unsigned int, uint32_t*) override { return p2pkit::kErrInit; }
  int Write(uint32_t, uint32_t, const void*, unsigned int, uint32_t) override { return p2pkit::kErrInit; }
  int Pend(uint32_t, uint32_t, uint32_t) override { return p2pkit::kErrInit; }
  int Info(uint32_t, uint32_t, uint32_t*) override { return p2pkit::kErrInit; }
  void Close(uint32_t, uint32_t) override {}
};

}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  static CheckingSink sink;
  static NoKit kit;
  static CP2PStream* s = [] {
    CP2PStream::Options o;
    o.kit = &kit;
    o.msgSink = &sink;
    o.media = &sink;
    o.startThreads = false;
    auto* p = new CP2PStream("1234567", "admin", "secret", "127.0.0.1", "", &sink, o);
    p->AddWatch("1234567", 1, 0, 1);
    return p;
  }();
  if (size < 1) return 0;
  // The first byte picks the size of the pieces the bytes arrive in (1 to 256).
  size_t piece = static_cast<size_t>(data[0]) + 1;
  for (size_t at = 1; at < size; at += piece) s->OnReceived(data + at, std::min(piece, size - at));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kDirectSessionStack, FuzzOne, data, size);
}
