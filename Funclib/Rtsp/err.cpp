#include "Funclib/Rtsp/err.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Log.h"

namespace {
std::atomic<LogCallBack_t> g_logcb{nullptr};
constexpr size_t kLogLineMax = 1499;  // characters a line reaches the sink with

// Only lines that may hold a secret pay for the masking pass.
bool MayHoldSecret(const char* s) {
  return std::strstr(s, "@") || std::strstr(s, "esponse") || strcasestr(s, "authorization") ||
         strcasestr(s, "pass") || strcasestr(s, "pwd");
}
}  // namespace

extern "C" void setlogcallback(LogCallBack_t fn) { g_logcb.store(fn); }

namespace rtsp {

bool haslogsink() { return g_logcb.load() != nullptr; }

// Masks the whole line before cutting it to the limit: a secret cut in two would not be seen.
static void emit(LogCallBack_t cb, std::string line) {
  if (MayHoldSecret(line.c_str())) line = orv::MaskSecrets(line);
  if (line.size() > kLogLineMax) line.resize(kLogLineMax);
  cb(line.c_str());
}

void loge(const char* format, ...) {
  LogCallBack_t cb = g_logcb.load();
  if (!cb) return;
  char buf[kLogLineMax + 1];
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) <= kLogLineMax) {
    va_end(again);
    emit(cb, std::string(buf, static_cast<size_t>(n)));
    return;
  }
  std::string whole(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&whole[0], whole.size(), format, again);
  va_end(again);
  whole.resize(static_cast<size_t>(n));
  emit(cb, std::move(whole));
}

void printerrno(const char* what, const char* file, int line) {
  int e = errno;
  const char* base = std::strrchr(file, '/');
  base = base ? base + 1 : file;
  char text[588];
  std::snprintf(text, sizeof text, "[%s-%d]%s, error(%d): %s\n", base, line, what, e, std::strerror(e));
  loge("%s", text);
  errno = e;
}

}  // namespace rtsp
