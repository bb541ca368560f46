// The RTSP client's millisecond clock (distinct from the SDK's seconds clock of the same name).
#pragma once
#include <cstdint>

namespace rtsp {

// Milliseconds of the monotonic clock as a 32-bit number that wraps.
uint32_t nowtotimestamp();
// The same clock as a 64-bit count that does not wrap.
int64_t getbigts();
// NTP timestamp of now: seconds since 1900 high, fraction low.
uint64_t getNNTPTime();
void printtime(int line);
void prttime(const char* name, int a, int b, int flag);

}  // namespace rtsp
