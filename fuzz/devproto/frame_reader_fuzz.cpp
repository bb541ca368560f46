// A byte stream in random pieces through the frame reader, with a small payload limit so that
// refused lengths come up often.
#include <cstdint>
#include <cstring>

#include "Funclib/DevProto/xmlutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t limit = 1 + data[0] * 4;
  const size_t step = 1 + data[1] % 32;
  CDevFrameReader reader(limit);
  size_t pushed = 0;
  for (size_t off = 2; off < size; off += step) {
    size_t n = size - off < step ? size - off : step;
    reader.Push(data + off, n);
    pushed += n;
    CDevFrameReader::Frame f;
    CDevFrameReader::Result r;
    while ((r = reader.Next(&f)) != CDevFrameReader::kNeedMore) {
      if (r == CDevFrameReader::kFrame) {
        if (f.length < 1 || f.length > limit || f.payload[f.length] != 0) __builtin_trap();
        // Sessions parse XML payloads in place and may rewrite them.
        std::memset(f.payload, 'x', static_cast<size_t>(f.length));
      } else if (f.length >= 1 && f.length <= limit) {
        __builtin_trap();
      }
    }
    if (reader.Buffered() > pushed) __builtin_trap();
  }
  return 0;
}
