// Data-class payloads as they arrive: the received form in both modes, and a
// text message's send form over the bytes as the owner might hand them.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/node/wjData/wjDataMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= WJ_DATA_RECV_SIZE) return 0;
  std::vector<uint8_t> buf(WJ_DATA_RECV_SIZE);
  std::memcpy(buf.data(), data, size);
  uint32_t len = static_cast<uint32_t>(size);
  if (wjDataReceivedForm(buf.data(), WJ_DATA_RECV_SIZE, len, 0) != len) std::abort();
  uint32_t text = wjDataReceivedForm(buf.data(), WJ_DATA_RECV_SIZE, len, 1);
  if (text != len + 1 || buf[len] != 0) std::abort();
  uint32_t length = 0, param = 0;
  if (!wjDataMessageForm(buf.data(), 0, &length, &param)) std::abort();
  if (param != WJ_DATA_PARAM_TEXT || length == 0 || length > text) std::abort();
  return 0;
}
