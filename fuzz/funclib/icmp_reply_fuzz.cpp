// Raw ICMP packets (IP header included) as the echo test reads them; the first four bytes also
// pick the tested address, so that the source check passes as often as it fails.
#include <cstdint>
#include <cstring>

#include "Funclib/NetSDK/SearchIPC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;  // the echo test reads at most 256 bytes
  uint32_t addr = 0;
  if (size >= 16) std::memcpy(&addr, data + 12, 4);
  for (int last = 0; last < 5; ++last) {
    uint32_t src = 0;
    ParseIcmpReply(data, size, addr, last, &src);
    ParseIcmpReply(data, size, addr ^ 1u, last, nullptr);
  }
  return 0;
}
