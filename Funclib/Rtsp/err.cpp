#include "err.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Log.h"

namespace {
std::atomic<LogCallBack_t> g_logcb{nullptr};

// Only lines that may hold a secret pay for the masking pass.
bool MayHoldSecret(const char* s) {
  return std::strstr(s, "@") || std::strstr(s, "esponse") || strcasestr(s, "authorization") ||
         strcasestr(s, "pass") || strcasestr(s, "pwd");
}
}  // namespace

extern "C" void setlogcallback(LogCallBack_t fn) { g_logcb.store(fn); }

namespace rtsp {

bool haslogsink() { return g_logcb.load() != nullptr; }

static void emit(LogCallBack_t cb, const char* line) {
  if (MayHoldSecret(line)) {
    std::string masked = orv::MaskSecrets(line);
    cb(masked.c_str());
  } else {
    cb(line);
  }
}

void loge(const char* format, ...) {
  LogCallBack_t cb = g_logcb.load();
  if (!cb) return;
  char buf[1500];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  emit(cb, buf);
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
