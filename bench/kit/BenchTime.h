// Clocks and counters of the kit's benchmarks: wall time, the process's CPU
// time, its context switches and its futex calls.
#pragma once

#include <linux/perf_event.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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
// first thing in main, before any thread exists: where tracefs is not mounted
// (a container), a process that may mount it mounts it in a mount namespace of
// its own, which nothing outside the process sees.
class FutexCounter {
 public:
  FutexCounter() {
    unsigned long long id = 0;
    bool got = ReadId(&id);
    if (!got && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0)
      got = ReadId(&id);
    if (!got) {
      why_ = "the futex tracepoint could not be opened: tracefs is not mounted or not readable here (as root the "
             "benchmark mounts it for itself; otherwise mount -t tracefs nodev /sys/kernel/tracing, make it "
             "readable and set sysctl kernel.perf_event_paranoid=-1)";
      return;
    }
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = PERF_TYPE_TRACEPOINT;
    a.config = id;
    a.inherit = 1;
    a.exclude_kernel = 0;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0));
    if (fd_ < 0)
      why_ = std::string("the futex tracepoint could not be opened: perf_event_open: ") + std::strerror(errno) +
             "; tracing needs root or sysctl kernel.perf_event_paranoid=-1";
  }
  ~FutexCounter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Why there is no count, and how to have one ("" when it counts).
  const std::string& Why() const { return why_; }
  // Calls so far; -1 when the counter could not be opened.
  double Count() const {
    uint64_t v = 0;
    if (fd_ < 0 || read(fd_, &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return -1;
    return static_cast<double>(v);
  }

 private:
  static bool ReadId(unsigned long long* id) {
    FILE* f = std::fopen("/sys/kernel/tracing/events/syscalls/sys_enter_futex/id", "r");
    if (!f) f = std::fopen("/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id", "r");
    bool got = f && std::fscanf(f, "%llu", id) == 1;
    if (f) std::fclose(f);
    return got;
  }

  int fd_ = -1;
  std::string why_;
};

// A futex count in a note: "<count> futex<what>", or that there is none.
inline std::string FutexNote(double count, const char* what) {
  if (count < 0) return "futex calls not counted (no tracepoint)";
  char text[96];
  std::snprintf(text, sizeof text, "%.2f futex%s", count, what);
  return text;
}

// Switches and futex calls between two moments.
struct Counts {
  double switches = 0, futex = 0;
  static Counts Take(const FutexCounter& f) { return Counts{Switches(), f.Count()}; }
  Counts Since(const Counts& before) const {
    return Counts{switches - before.switches, futex >= 0 && before.futex >= 0 ? futex - before.futex : -1};
  }
};

}  // namespace benchtime
