// The VMS stream framing and body inflate: bytes pushed in pieces whose sizes the input's first
// byte chooses, every message found inflated as the client would.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/VmsProto/VmsMsg.h"
#include "Funclib/Vms/VmsMsgReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 97;
  ++data;
  --size;
  static std::vector<uint8_t> scratch;
  CVmsMsgReader reader;
  std::vector<uint8_t> raw, out;
  size_t fed = 0, seen = 0;
  while (fed < size) {
    size_t n = size - fed < piece ? size - fed : piece;
    reader.Push(data + fed, n);
    fed += n;
    for (;;) {
      CVmsMsgReader::Result r = reader.Next(&raw);
      if (r == CVmsMsgReader::kNeedMore) break;
      if (r == CVmsMsgReader::kBadHead) continue;
      seen += raw.size();
      MSMsgHead_t h = orv::GetMsgHead(raw.data());
      if (raw.size() < kMsgHeadSize || h.magic != MSMSGMAGIC || h.MsgLength != raw.size()) __builtin_trap();
      if (orv::InflateVmsMessage(raw.data(), raw.size(), &scratch, &out) == 0) {
        MSMsgHead_t o = orv::GetMsgHead(out.data());
        if (o.LengthNoZip != out.size() || out.size() > kMsgHeadSize + orv::kInflateLimit) __builtin_trap();
      }
    }
  }
  reader.TakeSkipped();
  if (seen > size) __builtin_trap();
  return 0;
}
