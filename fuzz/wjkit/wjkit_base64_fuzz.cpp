// Base64 and hash texts: arbitrary texts decode or are refused; bytes survive encoding.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/transport/wjUtil.h"

// Reads the input twice: as text for the decoder and the hash reader, then as raw bytes for the
// round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  // n goes in as the room and comes back as the decoded length.
  std::vector<uint8_t> out(size);
  uint32_t n = static_cast<uint32_t>(out.size());
  if (wjBase64Decode(text.c_str(), out.data(), &n) && n > out.size()) std::abort();
  uint8_t hash[32];
  uint32_t hs = sizeof hash;
  wjStrToHash(text.c_str(), hash, &hs);

  // Four characters per started group of three, plus the NUL: 4 bytes need 9.
  std::vector<char> enc(((size + 2) / 3) * 4 + 1);
  if (!wjBase64Encode(data, static_cast<uint32_t>(size), enc.data(), static_cast<uint32_t>(enc.size())))
    std::abort();
  std::vector<uint8_t> back(size + 1);
  uint32_t bn = static_cast<uint32_t>(back.size());
  if (!wjBase64Decode(enc.data(), back.data(), &bn) || bn != size || std::memcmp(back.data(), data, size) != 0)
    std::abort();
  return 0;
}
