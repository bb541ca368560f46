// Parameter lookup: the first byte is the separator, the text up to the next NUL
// the wanted name, the rest the parameters.
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/node/wjMonitorText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  char sep = static_cast<char>(data[0]);
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t z = rest.find('\0');
  std::string name = z == std::string::npos ? rest : rest.substr(0, z);
  std::string text = z == std::string::npos ? std::string() : rest.substr(z + 1);
  WJ_STRING value;
  if (ParseParam(text.c_str(), name.c_str(), sep, &value)) {
    // A found value is a piece of the text.
    if (value.size() > std::strlen(text.c_str())) std::abort();
    if (value.size() && !std::strstr(text.c_str(), value.c_str())) std::abort();
  }
  return 0;
}
