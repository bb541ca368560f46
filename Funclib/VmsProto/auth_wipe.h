// Clearing of key material that the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

namespace orv {

inline void Wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
}

}  // namespace orv
