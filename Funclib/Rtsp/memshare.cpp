#include "Funclib/Rtsp/memshare.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace rtsp {

// The region (megabytes: every channel's frame slots) is a mapping of its own, not a heap block:
// the allocator takes the release of a mapped heap block that large as its new threshold for
// mapping blocks, and from then on keeps up to twice that much freed memory resident in each of
// its arenas, so that memory would grow with every FC_init and FC_Free of a process.
int memshCreateAndOpen(memsh_region_* region, const char* /*key*/, size_t size) {
  if (!region || size == 0) return -1;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return -1;
  region->addr = p;
  region->size = size;
  region->state = 1;
  return 0;
}

int memshCloseAndDelete(memsh_region_* region) {
  if (!region) return -1;
  if (region->addr) munmap(region->addr, region->size);
  region->addr = nullptr;
  region->size = 0;
  region->state = -1;
  return 0;
}

int memshDiscard(void* addr, size_t size) {
  // A private anonymous mapping: the pages are dropped, and come back zero-filled on next touch.
  // Whole pages only: the kernel rounds the length up, and a neighbour's bytes would go too.
  const long page = sysconf(_SC_PAGESIZE);
  if (!addr || page <= 0 || reinterpret_cast<uintptr_t>(addr) % static_cast<uintptr_t>(page) != 0 ||
      size % static_cast<size_t>(page) != 0)
    return -1;
  return madvise(addr, size, MADV_DONTNEED) == 0 ? 0 : -1;
}

int memshOpen(memsh_region_*, const char*) { return 0; }
int memshClose(memsh_region_*) { return 0; }

}  // namespace rtsp
