// Clocks and counters of the kit's benchmarks: wall time, the process's CPU
// time, its context switches and its futex calls.
#pragma once

#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace benchtime {

using Clock = std::chrono::steady_clock;

inline double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Voluntary and involuntary context switches of every thread of the process.
inline double Switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// Futex calls of this thread and of every thread it starts afterwards (the
// kernel's syscall tracepoint; needs tracefs and the right to trace). Open it
// first thing in main, before any thread exists.
class FutexCounter {
 public:
  FutexCounter() {
    FILE* f = std::fopen("/sys/kernel/tracing/events/syscalls/sys_enter_futex/id", "r");
    if (!f) f = std::fopen("/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id", "r");
    unsigned long long id = 0;
    bool got = f && std::fscanf(f, "%llu", &id) == 1;
    if (f) std::fclose(f);
    if (!got) return;
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = id;
    a.inherit = 1;
    a.exclude_kernel = 0;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
  }
  ~FutexCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Calls so far; -1 when the counter could not be opened.
  double Count() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    return static_cast<double>(v);
  }

 private:
  int fd_ = -1;
};

// Switches and futex calls between two moments.
struct Counts {
  double switches = 0, futex = 0;
  static Counts Take(const FutexCounter& f) { return Counts{Switches(), f.Count()}; }
  Counts Since(const Counts& before) const {
    return Counts{switches - before.switches, futex >= 0 && before.futex >= 0 ? futex - before.futex : -1};
  }
};

}  // namespace benchtime
