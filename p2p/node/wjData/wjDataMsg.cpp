/*
 * Converts data messages between the owner's form and the session's, with 0 meaning refusal.
 */
#include "p2p/node/wjData/wjDataMsg.h"

#include <cstring>

uint32_t wjDataMessageForm(const void* data, uint32_t size, uint32_t* length, uint32_t* param) {
  if (!data) return 0;
  if (size == 0) {
    *length = static_cast<uint32_t>(std::strlen(static_cast<const char*>(data)) + 1);
    *param = WJ_DATA_PARAM_TEXT;
  } else {
    *length = size;
    *param = 0;
  }
  return 1;
}

uint32_t wjDataReceivedForm(uint8_t* buf, uint32_t cap, uint32_t len, uint32_t text) {
  if (!buf || len > cap) return 0;
  if (!text) return len;
  // With cap 16384, text may have 16383 bytes; exactly 16384 passes only as binary.
  if (len >= cap) return 0;
  buf[len] = 0;
  return len + 1;
}
