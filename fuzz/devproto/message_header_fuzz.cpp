// Received device texts through the envelope header parser, with the in-place body rewrite
// given buffers from exactly the text's size to some room beyond it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t slack = data[0] % 64;
  std::vector<char> text(size - 1 + 1 + slack, '\0');
  std::memcpy(text.data(), data + 1, size - 1);
  char type[kXmlHeaderValueSize], code[kXmlHeaderValueSize], flag[kXmlHeaderValueSize];
  int rc = GetMessageHeader(text.data(), text.size(), type, code, flag);
  if (rc == 0 && (!type[0] || !code[0] || !flag[0])) __builtin_trap();
  if (std::strlen(type) >= kXmlHeaderValueSize) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kSmallestSessionStack, FuzzOne, data, size);
}
