// Clocks of the kit's benchmarks: wall time and the process's CPU time, in seconds.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace benchtime {

using Clock = std::chrono::steady_clock;

inline double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace benchtime
