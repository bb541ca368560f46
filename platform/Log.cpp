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
constexpr int kOwners = static_cast<int>(LogOwner::kCount);
constexpr int kMaxSinks = 8;

const char* const kLevelNames[] = {"error", "warning", "info", "debug", "trace"};
// The console's column: five characters, so that the owners line up.
const char* const kLevelTags[] = {"error", "warn ", "info ", "debug", "trace"};
const char* const kOwnerNames[kOwners] = {"app", "sdk",  "cloud", "media", "p2p", "upnp",     "session", "netsdk", "xml",
                                          "rtsp", "mp4", "vms",   "mediasrv", "play", "kit", "sim", "platform"};

struct Sink {
  LogSink fn = nullptr;
  void* user = nullptr;
  int upTo = -1;
  bool asShown = false;
  int id = 0;
};

// What standard output shows, per owner; read without the lock on every record.
std::atomic<int> g_shown[kOwners];
// The most detailed level any sink takes whatever is shown (-1: none).
std::atomic<int> g_sinkUpTo{-1};
Sink g_sinks[kMaxSinks];
int g_nextSinkId = 1;
std::atomic<bool> g_quiet{false};
std::once_flag g_fromEnvironment;

int At(Level l) { return static_cast<int>(l); }

bool ParseSpec(const std::string& spec, int (&levels)[kOwners], std::string* why) {
  int all = At(Level::Info);
  int named[kOwners];
  for (int& n : named) n = -1;
  size_t pos = 0;
  bool first = true;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string::npos) comma = spec.size();
    std::string item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (item.empty()) {
      first = false;
      continue;
    }
    size_t eq = item.find('=');
    Level l;
    if (eq == std::string::npos) {
      if (!first || !ParseLevel(item, &l)) {
        if (why) *why = "\"" + item + "\" is no level (error, warning, info, debug, trace)";
        return false;
      }
      all = At(l);
    } else {
      std::string owner = item.substr(0, eq), level = item.substr(eq + 1);
      while (!owner.empty() && owner.back() == ' ') owner.pop_back();
      while (!level.empty() && level.front() == ' ') level.erase(0, 1);
      int o = 0;
      while (o < kOwners && owner != kOwnerNames[o]) ++o;
      if (o == kOwners) {
        if (why) {
          *why = "\"" + owner + "\" is no owner (";
          for (int i = 0; i < kOwners; ++i) *why += std::string(i ? ", " : "") + kOwnerNames[i];
          *why += ")";
        }
        return false;
      }
      if (!ParseLevel(level, &l)) {
        if (why) *why = "\"" + level + "\" is no level (error, warning, info, debug, trace)";
        return false;
      }
      named[o] = At(l);
    }
    first = false;
  }
  for (int o = 0; o < kOwners; ++o) levels[o] = named[o] >= 0 ? named[o] : all;
  return true;
}

void Apply(const int (&levels)[kOwners]) {
  for (int o = 0; o < kOwners; ++o) g_shown[o].store(levels[o], std::memory_order_relaxed);
}

// ORVANTA_LOG, else ORVANTA_DEBUG (1 debug, 2 and up trace), else info. A spec that does not
// parse leaves the default and says so once.
void FromEnvironment(std::string* complaint) {
  int levels[kOwners];
  for (int& l : levels) l = At(Level::Info);
  const char* spec = std::getenv("ORVANTA_LOG");
  const char* debug = std::getenv("ORVANTA_DEBUG");
  std::string why;
  if (spec && *spec) {
    if (!ParseSpec(spec, levels, &why) && complaint) *complaint = "ORVANTA_LOG=" + std::string(spec) + ": " + why;
  } else if (debug) {
    int d = std::atoi(debug);
    if (d >= 1)
      for (int& l : levels) l = d >= 2 ? At(Level::Trace) : At(Level::Debug);
  }
  Apply(levels);
}

void EnsureConfigured() {
  std::call_once(g_fromEnvironment, [] {
    std::string complaint;
    FromEnvironment(&complaint);
    if (!complaint.empty()) {
      // Written straight out: the log is being set up.
      std::string line = ConsoleLine(Level::Warning, LogOwner::Platform, complaint) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  });
}

void RecomputeSinkUpTo() {
  int upTo = -1;
  for (const Sink& s : g_sinks)
    if (s.fn && s.upTo > upTo) upTo = s.upTo;
  g_sinkUpTo.store(upTo, std::memory_order_relaxed);
}

void Emit(Level level, LogOwner owner, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const int o = static_cast<int>(owner);
  const bool shown = At(level) <= g_shown[o].load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(LogMutex());
  if (shown && !g_quiet.load(std::memory_order_relaxed)) {
    std::string line = ConsoleLine(level, owner, text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  LogRecord record{level, owner, text};
  for (const Sink& s : g_sinks)
    if (s.fn && (At(level) <= s.upTo || (s.asShown && shown))) s.fn(record, s.user);
}

std::string Format(const char* fmt, va_list ap) {
  char small[1024];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n < 0) {
    va_end(ap2);
    return std::string();
  }
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(ap2);
    return std::string(small, static_cast<size_t>(n));
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), fmt, ap2);
  va_end(ap2);
  big.resize(static_cast<size_t>(n));
  return big;
}

void VLog(Level level, LogOwner owner, const char* fmt, va_list ap) {
  if (!fmt || !LogOn(level, owner)) return;
  Emit(level, owner, Format(fmt, ap));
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

const char* LevelName(Level level) {
  int l = At(level);
  return l >= 0 && l <= At(Level::Trace) ? kLevelNames[l] : "?";
}

const char* OwnerName(LogOwner owner) {
  int o = static_cast<int>(owner);
  return o >= 0 && o < kOwners ? kOwnerNames[o] : "?";
}

bool ParseLevel(const std::string& name, Level* level) {
  for (int l = 0; l <= At(Level::Trace); ++l)
    if (name == kLevelNames[l]) {
      *level = static_cast<Level>(l);
      return true;
    }
  if (name == "warn") {
    *level = Level::Warning;
    return true;
  }
  return false;
}

bool LogOn(Level level, LogOwner owner) {
  EnsureConfigured();
  const int o = static_cast<int>(owner);
  if (o < 0 || o >= kOwners) return false;
  return At(level) <= g_shown[o].load(std::memory_order_relaxed) ||
         At(level) <= g_sinkUpTo.load(std::memory_order_relaxed);
}

Level ShownLevel(LogOwner owner) {
  EnsureConfigured();
  return static_cast<Level>(g_shown[static_cast<int>(owner)].load(std::memory_order_relaxed));
}

bool SetLogSpec(const std::string& spec, std::string* why) {
  EnsureConfigured();
  int levels[kOwners];
  if (!ParseSpec(spec, levels, why)) return false;
  Apply(levels);
  return true;
}

void ResetLogSpec() {
  EnsureConfigured();
  FromEnvironment(nullptr);
}

void Log(Level level, LogOwner owner, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(level, owner, fmt, ap);
  va_end(ap);
}

#define ORV_LOG_AT(name, level)                  \
  void name(LogOwner owner, const char* fmt, ...) { \
    va_list ap;                                  \
    va_start(ap, fmt);                           \
    VLog(level, owner, fmt, ap);                 \
    va_end(ap);                                  \
  }
ORV_LOG_AT(LogError, Level::Error)
ORV_LOG_AT(LogWarn, Level::Warning)
ORV_LOG_AT(LogInfo, Level::Info)
ORV_LOG_AT(LogDebug, Level::Debug)
ORV_LOG_AT(LogTrace, Level::Trace)
#undef ORV_LOG_AT

void LogText(Level level, LogOwner owner, const std::string& text) {
  if (LogOn(level, owner)) Emit(level, owner, text);
}

std::string OneLine(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string out;
  out.reserve(end);
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < end; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      // A text from outside must not drive the terminal.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ConsoleLine(Level level, LogOwner owner, const std::string& text) {
  int l = At(level);
  std::string line = l >= 0 && l <= At(Level::Trace) ? kLevelTags[l] : "?    ";
  line += " [";
  line += OwnerName(owner);
  line += "] ";
  line += OneLine(text);
  return line;
}

int AddLogSink(LogSink sink, void* user, Level upTo, bool asShown) {
  EnsureConfigured();
  if (!sink) return 0;
  std::lock_guard<std::mutex> lock(LogMutex());
  for (Sink& s : g_sinks) {
    if (s.fn) continue;
    s.fn = sink;
    s.user = user;
    s.upTo = At(upTo);
    s.asShown = asShown;
    s.id = g_nextSinkId++;
    RecomputeSinkUpTo();
    return s.id;
  }
  return 0;
}

void RemoveLogSink(int id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(LogMutex());
  for (Sink& s : g_sinks)
    if (s.fn && s.id == id) s = Sink();
  RecomputeSinkUpTo();
}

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

}  // namespace orv
