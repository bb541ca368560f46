// What the kit's host programs for the end-to-end suites share: the kit's log on
// standard error when ORV_KIT_LOG is set in their environment, and a watch on
// standard input, whose end tells them to stop.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "p2p/wj.h"

namespace kithost {

inline void LogLine(unsigned int level, const char* line) { std::fprintf(stderr, "[%u] %s\n", level, line); }

// The log sink to hand to wjInitialize: none unless the environment asks for the log.
inline WJ_LOG_PROC LogFromEnv() { return std::getenv("ORV_KIT_LOG") ? &LogLine : nullptr; }

// After wjInitialize: every level on when the log is asked for.
inline void LogLevels() {
  if (std::getenv("ORV_KIT_LOG"))
    for (unsigned level = 0; level < 4; ++level) wjLevel(level, 1);
}

// Sets stop once standard input ends.
inline std::thread WatchInput(std::atomic<bool>& stop) {
  return std::thread([&stop] {
    char c[64];
    while (read(0, c, sizeof c) > 0) {
    }
    stop = true;
  });
}

}  // namespace kithost
