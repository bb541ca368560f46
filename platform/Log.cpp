#include "platform/Log.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace orv {
namespace {

std::mutex& LogMutex() {
  static std::mutex m;
  return m;
}
LogSink g_sink = nullptr;
void* g_sinkUser = nullptr;
std::atomic<bool> g_quiet{false};

std::atomic<int>& LevelRef() {
  static std::atomic<int> level{[] {
    const char* v = std::getenv("ORVANTA_DEBUG");
    return v ? std::atoi(v) : 0;
  }()};
  return level;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Lower(const std::string& s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Names whose values are secrets: any name holding "pass", and in forms also "pwd" and "authcode".
bool IsSecretName(const std::string& lower, bool form) {
  if (lower.find("pass") != std::string::npos) return true;
  return form && (lower.find("pwd") != std::string::npos || lower.find("authcode") != std::string::npos ||
                  lower.find("auth_code") != std::string::npos);
}

size_t SkipSpaces(const std::string& t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// Appends t[from, to) replaced by "***"; returns to.
size_t Masked(std::string& out, size_t to) {
  out += "***";
  return to;
}

// The value that follows a secret name at i (just behind the name), or npos when none does.
// Writes what stands between the name and the value into out and returns where the value ends.
size_t MaskValueAfterName(const std::string& t, size_t nameStart, size_t i, const std::string& lower,
                          std::string& out) {
  const bool element = nameStart > 0 && t[nameStart - 1] == '<';
  const bool jsonKey = nameStart > 0 && t[nameStart - 1] == '"' && i < t.size() && t[i] == '"';
  if (element && i < t.size() && t[i] == '>' && IsSecretName(lower, false)) {
    size_t end = t.find('<', i + 1);
    if (end == std::string::npos) end = t.size();
    out += '>';
    return end > i + 1 ? Masked(out, end) : i + 1;
  }
  if (jsonKey && IsSecretName(lower, false)) {
    size_t j = SkipSpaces(t, i + 1);
    if (j < t.size() && t[j] == ':') {
      size_t v = SkipSpaces(t, j + 1);
      if (v < t.size() && t[v] == '"') {
        size_t end = v + 1;
        while (end < t.size() && t[end] != '"') end += (t[end] == '\\' && end + 1 < t.size()) ? 2 : 1;
        if (end < t.size()) {
          out.append(t, i, v + 1 - i);
          Masked(out, end);
          return end;  // the closing quote is copied by the caller
        }
      }
    }
    return std::string::npos;
  }
  const bool digest = lower == "response";
  if (!digest && !IsSecretName(lower, true)) return std::string::npos;
  size_t j = SkipSpaces(t, i);
  if (j >= t.size() || t[j] != '=') return std::string::npos;
  size_t v = SkipSpaces(t, j + 1);
  if (v < t.size() && (t[v] == '"' || t[v] == '\'')) {
    size_t end = t.find(t[v], v + 1);
    if (end == std::string::npos) return std::string::npos;
    out.append(t, i, v + 1 - i);
    Masked(out, end);
    return end;
  }
  if (digest || v != j + 1 || j != i) return std::string::npos;  // a form value follows '=' at once
  size_t end = v;
  while (end < t.size() && t[end] != '&' && !IsSpace(t[end]) && t[end] != '"' && t[end] != '\'') ++end;
  if (end == v) return std::string::npos;
  out.append(t, i, v - i);
  return Masked(out, end);
}

// scheme://user:secret@host -> scheme://user:***@host, with i at "://".
size_t MaskUrlCredentials(const std::string& t, size_t i, std::string& out) {
  size_t u = i + 3;
  while (u < t.size() && t[u] != '/' && !IsSpace(t[u]) && t[u] != ':' && t[u] != '@') ++u;
  if (u >= t.size() || t[u] != ':') return std::string::npos;
  size_t p = u + 1;
  while (p < t.size() && t[p] != '@' && t[p] != '/' && !IsSpace(t[p])) ++p;
  if (p >= t.size() || t[p] != '@') return std::string::npos;
  out.append(t, i, u + 1 - i);
  return Masked(out, p);
}

}  // namespace

void LogText(const std::string& line) {
  std::string out = line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> lock(LogMutex());
  if (!g_quiet.load(std::memory_order_relaxed)) {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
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
  // A single pass without backtracking: logged texts come from outside and may be long.
  const std::string& t = text;
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t.compare(i, 3, "://") == 0) {
      size_t end = MaskUrlCredentials(t, i, out);
      if (end != std::string::npos) {
        i = end;
        continue;
      }
    }
    if (IsNameChar(t[i]) && (i == 0 || !IsNameChar(t[i - 1]))) {
      size_t e = i;
      while (e < t.size() && IsNameChar(t[e])) ++e;
      const std::string name = t.substr(i, e - i);
      const std::string lower = Lower(name);
      out += name;
      if (lower == "authorization") {
        size_t c = e < t.size() && t[e] == ':' ? SkipSpaces(t, e + 1) : std::string::npos;
        if (c != std::string::npos && Lower(t.substr(c, 5)) == "basic" && c + 5 < t.size() && IsSpace(t[c + 5])) {
          size_t v = SkipSpaces(t, c + 5);
          size_t end = v;
          while (end < t.size() && !IsSpace(t[end])) ++end;
          if (end > v) {
            out.append(t, e, v - e);
            i = Masked(out, end);
            continue;
          }
        }
      }
      size_t end = MaskValueAfterName(t, i, e, lower, out);
      i = end == std::string::npos ? e : end;
      continue;
    }
    out += t[i++];
  }
  return out;
}

void SetLogQuiet(bool quiet) { g_quiet.store(quiet, std::memory_order_relaxed); }

void SetLogSink(LogSink sink, void* user) {
  std::lock_guard<std::mutex> lock(LogMutex());
  g_sink = sink;
  g_sinkUser = user;
}

}  // namespace orv
