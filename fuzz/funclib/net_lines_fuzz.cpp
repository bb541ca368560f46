// Lines of the route table and of the resolver file, as the network-parameter readers take them.
#include <cstdint>
#include <cstring>
#include <string>

#include "Funclib/NetSDK/SearchIPC.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  char name[16];
  uint32_t dest, gw;
  if (ParseRouteLine(line.c_str(), name, &dest, &gw) && !memchr(name, 0, sizeof name)) __builtin_trap();
  char server[32];
  if (ParseResolvLine(line.c_str(), server) && !memchr(server, 0, sizeof server)) __builtin_trap();
  return 0;
}
