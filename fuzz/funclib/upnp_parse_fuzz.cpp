// One payload as the direct device session receives it in a frame: media payloads (audio, video
// with the trailer added, the recorder's key-frame test) and every reply handler, with nothing
// read or written out of bounds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/Session/UPnPStream.h"
#include "fuzz/funclib/UPnPFuzzCallbacks.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  static CUPnPStream* s = [] {
    upnpfuzz::Install();
    auto* p = new CUPnPStream(nullptr, upnpfuzz::Msgs(), upnpfuzz::Sink());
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kDirectSessionStack, FuzzOne, data, size);
}
