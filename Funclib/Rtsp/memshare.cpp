#include "Funclib/Rtsp/memshare.h"

#include <cstdlib>

namespace rtsp {

int memshCreateAndOpen(memsh_region_* region, const char* /*key*/, size_t size) {
  if (!region) return -1;
  void* p = std::malloc(size);
  if (!p) return -1;
  region->addr = p;
  region->size = size;
  region->state = 1;
  return 0;
}

int memshCloseAndDelete(memsh_region_* region) {
  if (!region) return -1;
  std::free(region->addr);
  region->addr = nullptr;
  region->size = 0;
  region->state = -1;
  return 0;
}

int memshOpen(memsh_region_*, const char*) { return 0; }
int memshClose(memsh_region_*) { return 0; }

}  // namespace rtsp
