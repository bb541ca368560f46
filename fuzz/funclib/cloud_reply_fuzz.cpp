// The cloud service's replies as the client reads them: the device list (and its output as the
// 0x2003 text) and the device information that is localised in its own buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the client's replies are NUL-terminated texts
  CCSInf cs;
  cs.AddDevLstInfo(CCSInf::ParseDevLstInfo(text.c_str(), "user", "pass"));
  cs.OutPutCSDevList();
  // Tight buffer: exactly the text; the rewrite must not grow past it.
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back(0);
  cs.ParseDevInfo(buf.data(), static_cast<int>(buf.size()));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kSmallestSessionStack, FuzzOne, data, size);
}
