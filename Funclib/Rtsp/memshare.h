// The region allocator under the frame pool: one anonymous mapping.
#pragma once
#include <cstddef>

namespace rtsp {

struct memsh_region_ {
  int state;   // 1 open, -1 closed
  void* addr;
  size_t size;
};

int memshCreateAndOpen(memsh_region_* region, const char* key, size_t size);
int memshCloseAndDelete(memsh_region_* region);
int memshOpen(memsh_region_* region, const char* key);
int memshClose(memsh_region_* region);
// Gives the pages of [addr, addr + size), page-aligned inside a region, back to the system: they
// read as zeros when next touched and cost nothing until then. 0, or -1 when they were kept.
int memshDiscard(void* addr, size_t size);

}  // namespace rtsp
