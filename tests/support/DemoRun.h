// The demo program (build/app/orvanta) run as a user runs it, for the suites that judge what it
// prints.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace orvtest {

// The demo run without a display (offscreen window, silent sound), its wait status and everything
// it printed. In sanitizer builds the child's leak check is off (the software GL driver keeps a
// few bytes of its own per process) and the thread checker does not report in it (the driver,
// not built for it, takes and leaves its own locks between the window's and the decoder's
// contexts); our own code's leaks and races are checked by the suites that draw in-process.
// The same for any command line (the scripts that start the demo): `program` runs with the
// demo's environment.
inline std::pair<int, std::string> RunAsDemo(const std::string& program, const std::string& args,
                                             const std::string& env = "") {
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy "
                    "ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0 " +
                    env + " '" + program + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {pclose(p), out};
}

inline std::pair<int, std::string> RunDemo(const std::string& args, const std::string& env = "") {
  return RunAsDemo(std::string(ORV_BINARY_DIR) + "/app/orvanta", args, env);
}

// Appends what a child writes on `fd` to `out` until `until` is in it (with "": until the output
// ends), the output ends, or `limit` has passed; true when `until` came.
inline bool ReadUntil(int fd, std::string* out, const std::string& until, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while ((until.empty() || out->find(until) == std::string::npos) && std::chrono::steady_clock::now() < end) {
    pollfd f{fd, POLLIN, 0};
    if (poll(&f, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return !until.empty() && out->find(until) != std::string::npos;
}

// The last line of a program's output (without its newline).
inline std::string LastLine(const std::string& out) {
  size_t end = out.find_last_not_of('\n');
  if (end == std::string::npos) return std::string();
  size_t start = out.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return out.substr(start, end + 1 - start);
}

// Whether a console line is a log record: "LEVEL [owner] text", the level in its five-character
// column (error, warn, info, debug, trace), the owner in lower case letters and digits.
inline bool IsRecordLine(const std::string& line) {
  static const char* const kTags[] = {"error [", "warn  [", "info  [", "debug [", "trace ["};
  bool tagged = false;
  for (const char* t : kTags) tagged = tagged || line.compare(0, 7, t) == 0;
  if (!tagged) return false;
  size_t close = line.find("] ", 7);
  if (close == std::string::npos || close == 7 || close + 2 >= line.size()) return false;
  for (size_t i = 7; i < close; ++i)
    if (!((line[i] >= 'a' && line[i] <= 'z') || (line[i] >= '0' && line[i] <= '9'))) return false;
  return true;
}

// The simulated world's log, from the file the demo names at the end ("" when it names none).
inline std::string ReadWorldLog(const std::string& out) {
  const std::string says = "orvanta: the simulated world's log is ";
  size_t at = out.rfind(says);
  if (at == std::string::npos) return std::string();
  at += says.size();
  std::ifstream f(out.substr(at, out.find('\n', at) - at));
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace orvtest
