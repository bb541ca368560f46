// Outside Base64 texts through the bounded decoder and the scrambler's unscrambling.
#include <cstdint>
#include <vector>

#include "Funclib/DevProto/Base64.h"
#include "Funclib/DevProto/CloudHostEnc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int outSize = 1 + data[0];  // often far too small for the text
  const char* text = reinterpret_cast<const char*>(data + 1);
  const int length = static_cast<int>(size - 1);

  std::vector<unsigned char> out(static_cast<size_t>(outSize));
  CBase64 b;
  int n = b.Decode(text, out.data(), length, outSize);
  if (n > outSize || n > length) __builtin_trap();

  std::vector<char> plain(static_cast<size_t>(outSize));
  CCloudHostEnc enc;
  int m = enc.DecString(text, length, "first_key", "second", plain.data(), outSize);
  if (m >= outSize) __builtin_trap();
  if (m >= 0 && plain[static_cast<size_t>(m)] != 0) __builtin_trap();
  return 0;
}
