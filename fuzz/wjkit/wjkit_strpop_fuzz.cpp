// Payload strings read in place from message bytes.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/transport/wjUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> buf(data, data + size);
  uint32_t used = 0;
  const char* s = wjStrPop(buf.data(), static_cast<uint32_t>(size), &used);
  if (!s) return 0;
  size_t len = std::strlen(s);
  if (used > size || used % 4 != 0 || len + 1 > used - 4) std::abort();
  std::vector<uint8_t> again(used);
  uint32_t wrote = wjStrPush(again.data(), used, s);
  if (wrote == 0 || wrote > used) std::abort();
  uint32_t used2 = 0;
  const char* s2 = wjStrPop(again.data(), wrote, &used2);
  if (!s2 || std::strcmp(s, s2) != 0 || used2 != wrote) std::abort();
  return 0;
}
