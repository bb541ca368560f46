// Random numbers of the RTSP client: SSRCs and the receiver-report interval.
#pragma once
#include <cstdint>

namespace rtsp {

uint32_t random32(int type);
// A number below n.
unsigned simplerand(unsigned n);

}  // namespace rtsp
