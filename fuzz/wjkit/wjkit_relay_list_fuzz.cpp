// The relay list text of the host.
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/node/wjMonitorText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  tagWJ_RELAY_INFO_S r[WJ_MON_RELAY_MAX + 1];
  std::memset(r, 0x5A, sizeof r);
  uint32_t n = wjMonitorParseRelay(text.c_str(), r, WJ_MON_RELAY_MAX);
  if (n > WJ_MON_RELAY_MAX) std::abort();
  for (uint32_t i = 0; i < n; ++i)
    if (!std::memchr(r[i].addr, 0, sizeof r[i].addr)) std::abort();
  // Nothing is written past the entries taken.
  if (r[WJ_MON_RELAY_MAX].type != 0x5A5A5A5Au) std::abort();
  return 0;
}
