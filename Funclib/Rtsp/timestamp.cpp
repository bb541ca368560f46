#include "Funclib/Rtsp/timestamp.h"
#include "platform/Log.h"

#include <sys/time.h>
#include <time.h>

#include <cstdio>

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Rtsp;
}  // namespace

namespace rtsp {

namespace {
uint64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
}  // namespace

uint32_t nowtotimestamp() { return static_cast<uint32_t>(monotonic_ms()); }

// The whole 64-bit count: the 32-bit clock sign-extended would jump back by 2^32 ms when it
// passes 2^31, and the periodic receiver reports timed on it would stop.
int64_t getbigts() { return static_cast<int64_t>(monotonic_ms()); }

uint64_t getNNTPTime() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  uint64_t sec = static_cast<uint64_t>(tv.tv_sec) + 2208988800ull;
  uint64_t frac = (static_cast<uint64_t>(tv.tv_usec) << 32) / 1000000u;
  return (sec << 32) | (frac & 0xffffffffu);
}

void printtime(int line) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  orv::LogDebug(kLogOwner, "line[%d]%ld.%ld\n", line, static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
}

void prttime(const char* name, int a, int b, int flag) {
  if (!flag) return;
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  orv::LogDebug(kLogOwner, "[%s][%d][%d]%04d%02d%02d %02d:%02d:%02d[%lu]\n", name ? name : "", b, a, lt.tm_year + 1900,
              lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec,
              static_cast<unsigned long>(nowtotimestamp()));
}

}  // namespace rtsp
