// The kit's own log: one process-wide object that formats a line once, stamps
// it with the local date and time and hands it to up to eight sinks.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "p2p/transport/wjString.h"

// A sink: (level, line); the line ends with CR LF and a NUL.
typedef void (*WJ_LOG_PROC)(uint32_t level, const char* line);

class CWJLog {
 public:
  enum { kSinks = 8, kLineSize = 4096 };

  CWJLog();
  virtual ~CWJLog();
  CWJLog(const CWJLog&) = delete;
  CWJLog& operator=(const CWJLog&) = delete;

  uint32_t Initialize(uint32_t levelMask, const char* dir, const char* name);
  uint32_t Ext(WJ_LOG_PROC sink);
  uint32_t Out(uint32_t level, const char* format, va_list args);
  void Flush() {}
  void Clean();
  // Appends the first n bytes of the line buffer to the current log file.
  uint32_t SaveToFile(uint32_t n);

  uint32_t LevelMask() const { return m_mask; }

 private:
  void Reset();

  std::atomic<uint32_t> m_enabled;
  WJ_STRING m_dir;
  WJ_STRING m_name;
  std::atomic<uint32_t> m_mask;
  FILE* m_file;
  char* m_line;
  std::mutex m_mutex;
  WJ_LOG_PROC m_sinks[kSinks];
};

extern CWJLog s_theLog;

uint32_t wjLogInit(uint32_t levelMask, const char* dir, const char* name);
uint32_t wjLogExt(WJ_LOG_PROC sink);
uint32_t wjLogOut(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void wjLogFlush();

// The host's log sink and its level mask (bit 0: kit lines reach the host).
// The function interface sets them; wjLogOutStr reads them.
extern std::atomic<WJ_LOG_PROC> s_pfnLogOut;
extern std::atomic<uint32_t> s_uLogMask;
void wjLogOutStr(uint32_t level, const char* line);
// While wjLogOutStr calls the host: the level of that line; otherwise 0xFFFFFFFF.
uint32_t wjLogCurrentLineLevel();
