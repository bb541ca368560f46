// Connection information texts, in both views.
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/node/wjMonitorText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  for (uint32_t remote = 0; remote < 2; ++remote) {
    uint32_t through = 0, tunnel = 2;
    WJ_STRING a, a2;
    if (!ParsePeerInfo(text.c_str(), remote, &through, &a, &a2, &tunnel)) std::abort();
    if (remote && tunnel > 1) std::abort();
    if (a.size() > size || a2.size() > size) std::abort();
  }
  // A record of the right size always makes a text that reads back its path code.
  if (size >= sizeof(WJ_PEER_CONN_INFO_S)) {
    WJ_STRING t;
    WJ_PEER_CONN_INFO_S info;
    std::memcpy(&info, data, sizeof info);
    if (wjMonitorInfoText("peer", &info, sizeof info, &t)) {
      uint32_t through = ~info.through;
      if (!ParsePeerInfo(t.c_str(), 1, &through, nullptr, nullptr, nullptr) || through != info.through) std::abort();
    }
  }
  return 0;
}
