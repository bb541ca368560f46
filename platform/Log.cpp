// gcc 12 reports a false maybe-uninitialized inside std::regex when built with sanitizers.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "platform/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <vector>

namespace orv {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
LogSink g_sink = nullptr;
void* g_sinkUser = nullptr;

std::atomic<int>& LevelRef() {
  static std::atomic<int> level{[] {
    const char* v = std::getenv("ORVANTA_DEBUG");
    return v ? std::atoi(v) : 0;
  }()};
  return level;
}

struct MaskRule {
  std::regex re;
  const char* replacement;
};

const std::vector<MaskRule>& Rules() {
  static const std::vector<MaskRule> rules = [] {
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    std::vector<MaskRule> r;
    // XML attribute: Password="x" or Password='x' (also PassWord, NewPassword, OldPassword ...).
    r.push_back({std::regex(R"~(([A-Za-z_]*pass(word|wd)?[A-Za-z_]*\s*=\s*)"[^"]*")~", icase), "$1\"***\""});
    r.push_back({std::regex(R"~(([A-Za-z_]*pass(word|wd)?[A-Za-z_]*\s*=\s*)'[^']*')~", icase), "$1'***'"});
    // XML element: <Password>x</Password>
    r.push_back({std::regex(R"~((<([A-Za-z_]*pass(word|wd)?[A-Za-z_]*)>)[^<]*(</\2>))~", icase), "$1***$4"});
    // JSON: "password":"x"
    r.push_back({std::regex(R"~(("[A-Za-z_]*pass(word|wd)?[A-Za-z_]*"\s*:\s*)"[^"]*")~", icase), "$1\"***\""});
    // Form or query field: password=x& (stops at & or white space)
    r.push_back({std::regex(R"~((\b[A-Za-z_]*(pass(word|wd)?|pwd|authcode|auth_code)[A-Za-z_]*=)[^&\s"']+)~", icase), "$1***"});
    // Digest response and the whole Authorization header of Basic.
    r.push_back({std::regex(R"~((response\s*=\s*)"[^"]*")~", icase), "$1\"***\""});
    r.push_back({std::regex(R"~((Authorization:\s*Basic\s+)\S+)~", icase), "$1***"});
    // Credentials in URLs: scheme://user:pass@host
    r.push_back({std::regex(R"~(([A-Za-z][A-Za-z0-9+.-]*://[^/\s:@]*:)[^@/\s]*@)~"), "$1***@"});
    return r;
  }();
  return rules;
}

}  // namespace

void LogText(const std::string& line) {
  std::string out = line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  if (g_sink) {
    out.pop_back();
    g_sink(out, g_sinkUser);
  }
}

void LogLine(const char* fmt, ...) {
  char small[1024];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    LogText(std::string(small, static_cast<size_t>(n)));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(static_cast<size_t>(n));
  LogText(big);
}

int LogLevel() { return LevelRef().load(std::memory_order_relaxed); }
void SetLogLevel(int level) { LevelRef().store(level, std::memory_order_relaxed); }

std::string MaskSecrets(const std::string& text) {
  std::string out = text;
  for (const auto& rule : Rules()) out = std::regex_replace(out, rule.re, rule.replacement);
  return out;
}

void SetLogSink(LogSink sink, void* user) {
  std::lock_guard<std::mutex> lock(LogMutex());
  g_sink = sink;
  g_sinkUser = user;
}

}  // namespace orv
