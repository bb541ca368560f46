// One payload as the direct device session receives it in a frame: media payloads (audio, video
// with the trailer added, the recorder's key-frame test) and every reply handler, with nothing
// read or written out of bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/FuncGlobal.h"
#include "Funclib/UPnPStream.h"

namespace {

int OnMedia(char*, unsigned type, unsigned char* data, unsigned len, KDX_EXT_DATA*) {
  if (type == KDX_MEDIA_VIDEO && len < sizeof(FRAME_TAIL)) __builtin_trap();  // the tail is always there
  volatile unsigned char c = len ? data[len - 1] : 0;
  (void)c;
  return 0;
}

int OnMsg(unsigned, char* data, unsigned len) {
  volatile char c = len ? data[len - 1] : 0;
  (void)c;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CUPnPStream* s = [] {
    g_fMediaRecvCallBack = OnMedia;
    g_fMsgRspCallBack = OnMsg;
    auto* p = new CUPnPStream(nullptr);
    p->StartTalk();  // talk replies are taken only while talk is requested
    return p;
  }();
  if (size == 0 || size > static_cast<size_t>(CUPnPStream::kRecvBufferSize)) return 0;
  // The payload in a buffer of its own length and the NUL, as small as the session's rules allow,
  // so that any read or rewrite past it is seen.
  std::vector<char> buf(data, data + size);
  buf.push_back(0);
  s->ParserRecvData(buf.data(), static_cast<int>(size), buf.size());
  return 0;
}
