#include "p2p/transport/wjLog.h"

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <new>

#include "p2p/transport/wjSandbox.h"
#include "p2p/transport/wjUtil.h"

CWJLog s_theLog;
std::atomic<WJ_LOG_PROC> s_pfnLogOut{nullptr};
std::atomic<uint32_t> s_uLogMask{1};

CWJLog::CWJLog() : m_enabled(0), m_name("wj"), m_mask(65535), m_file(nullptr), m_line(nullptr), m_sinks() {}

CWJLog::~CWJLog() { Reset(); }

// Callers hold the mutex, or no other thread can reach the log.
void CWJLog::Reset() {
  m_enabled = 0;
  if (m_file) std::fclose(m_file);
  m_file = nullptr;
  m_mask = 0;
  delete[] m_line;
  m_line = nullptr;
  m_name.assign("wj");
  m_dir.assign("");
  for (auto& s : m_sinks) s = nullptr;
}

void CWJLog::Clean() {
  std::lock_guard<std::mutex> lock(m_mutex);
  Reset();
}

uint32_t CWJLog::Initialize(uint32_t levelMask, const char* dir, const char* name) {
  // The sandbox may log while it is asked, so the directory is found before the
  // lock is taken. The lock keeps a restart safe against a late line of a
  // thread that has not quite ended.
  char sub[1024];
  const char* where = dir && *dir ? dir : (wjSandboxGetSub("Log", sub, sizeof sub, 1) ? sub : "");
  std::lock_guard<std::mutex> lock(m_mutex);
  Reset();
  m_dir.assign(where);
  m_line = new (std::nothrow) char[kLineSize];
  if (!m_line) {
    Reset();
    return 0;
  }
  if (name && *name) m_name.assign(name);
  m_mask = levelMask;
  m_file = nullptr;
  m_enabled = 1;
  return 1;
}

uint32_t CWJLog::Ext(WJ_LOG_PROC sink) {
  if (!m_enabled) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& s : m_sinks) {
    if (s == sink) return 1;
    if (!s) {
      s = sink;
      return 1;
    }
  }
  return 0;
}

uint32_t CWJLog::Out(uint32_t level, const char* format, va_list args) {
  if (!m_enabled || !(m_mask & (1u << (level & 31))) || !format) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_line) return 0;
  uint32_t t = wjDateTime(m_line, kLineSize);
  m_line[t] = ':';
  m_line[t + 1] = ' ';
  int32_t room = 4093 - static_cast<int32_t>(t);
  int n = std::vsnprintf(m_line + t + 2, static_cast<size_t>(room), format, args);
  // A line that is empty or does not fit whole is dropped, never cut.
  if (n >= 1 && n + 3 < room) {
    char* end = m_line + t + 2 + n;
    end[0] = '\r';
    end[1] = '\n';
    end[2] = 0;
    for (auto s : m_sinks) {
      if (!s) break;
      s(level, m_line);
    }
  }
  return 1;
}

uint32_t CWJLog::SaveToFile(uint32_t n) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_dir.length == 0 || !m_line) return 0;
  if (n > kLineSize) n = kLineSize;
  if (!m_file) {
    time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char path[1024];
    int len = std::snprintf(path, sizeof path, "%s/%s_%04d%02d%02d_%02d%02d%02d.log", m_dir.c_str(), m_name.c_str(),
                            tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    if (len < 0 || len >= static_cast<int>(sizeof path)) return 0;
    CWJAutoString sys(path, 1, 1);
    m_file = std::fopen(sys.Str2(), "ab");
    if (!m_file) return 0;
  }
  std::fwrite(m_line, 1, n, m_file);
  std::fflush(m_file);
  long pos = std::ftell(m_file);
  if (pos < 0) {
    std::fclose(m_file);
    m_file = nullptr;
    return 0;
  }
  if (pos >= 0x400000) {
    // 4 MiB per file: the next line starts a new one.
    std::fclose(m_file);
    m_file = nullptr;
  }
  return 1;
}

uint32_t wjLogInit(uint32_t levelMask, const char* dir, const char* name) {
  return s_theLog.Initialize(levelMask, dir, name);
}

uint32_t wjLogExt(WJ_LOG_PROC sink) { return sink ? s_theLog.Ext(sink) : 0; }

uint32_t wjLogOut(uint32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  uint32_t r = s_theLog.Out(level, format, args);
  va_end(args);
  return r;
}

void wjLogFlush() { s_theLog.Flush(); }

namespace {
// The level of the kit line being handed to the host on this thread.
thread_local uint32_t t_lineLevel = 0xFFFFFFFFu;
}  // namespace

void wjLogOutStr(uint32_t level, const char* line) {
  WJ_LOG_PROC host = s_pfnLogOut.load();
  if (!host || !(s_uLogMask.load() & 1u)) return;
  // The host is told 0, as it always was; its own level waits beside it for a host that asks.
  uint32_t outer = t_lineLevel;
  t_lineLevel = level;
  host(0, line);
  t_lineLevel = outer;
}

uint32_t wjLogCurrentLineLevel() { return t_lineLevel; }
