// Frame payloads through the media header check.
#include <cstdint>

#include "Funclib/DevProto/xmlutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DevMediaHeader h;
  if (ParseDevMediaHeader(data, size, &h) == 0) {
    if (h.dataLength > size - kDevMediaHeaderSize) __builtin_trap();
    // Touch the whole frame as a session would when it hands it on.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < h.dataLength; i++) sum = static_cast<uint8_t>(sum + h.data[i]);
    (void)sum;
  }
  return 0;
}
