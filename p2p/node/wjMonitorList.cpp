// The function interface: the instance table, the twelve functions and the
// monitor's log line.
#include "p2p/node/wjMonitorList.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <sys/time.h>

#include "p2p/wj.h"
#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjLog.h"
#include "p2p/node/wjMonitor.h"
#include "p2p/node/wjMonitorText.h"
#include "p2p/transport/wjTimer.h"
#include "p2p/transport/wjUtil.h"

CWJMonitorList s_listMoniter;

// Only the low 16 bits of the milliseconds survive the shift, and seconds above 65535 are ORed
// into that upper half. For 1 second and 500000 microseconds, ms is 1500 (0x5DC) and the stamp
// 0x05DC0001.
uint32_t wjMonitorUserStamp(uint64_t seconds, uint32_t microseconds) {
  uint32_t ms = static_cast<uint32_t>(seconds * 1000u + microseconds / 1000u);
  return (ms << 16) | static_cast<uint32_t>(seconds);
}

namespace {

// The seed of rand is process-wide, so each call also restarts the sequence for a host that uses
// rand itself.
void SeedRandom() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  std::srand(static_cast<unsigned>(tv.tv_sec ^ tv.tv_usec));
}

}  // namespace

CWJMonitorList::CWJMonitorList() {
  pthread_mutex_init(&m_lock, nullptr);
  // Each slot has a cookie from the start, because Find compares cookies before it looks at inUse.
  for (uint32_t i = 0; i < SLOT_MAX; ++i) {
    m_slots[i].cookie = static_cast<uint16_t>(wjGetCookieShort(0));
    m_free[i] = true;
  }
}

CWJMonitorList::~CWJMonitorList() { pthread_mutex_destroy(&m_lock); }

uint32_t CWJMonitorList::PrivInitialize() {
  SeedRandom();
  if (!wjSocketInit(0, nullptr)) {
    dprintf_level(0, "MonitorList::PrivInitialize, Init socket lib failed");
    return 0;
  }
  // Room for the most instances that may run at once, each with its timers.
  if (!wjTimerInit(WJ_TIMER_SLOTS)) {
    dprintf_level(0, "MonitorList::PrivInitialize, Init timer failed");
    wjTimerClean();
    return 0;
  }
  return 1;
}

void CWJMonitorList::PrivClean() { wjTimerClean(); }

// Gives the lowest free slot, or -1 when all are taken. It reserves nothing: the caller holds
// m_lock and marks the slot once the monitor has started.
int CWJMonitorList::TakeFree() {
  for (uint32_t i = 0; i < SLOT_MAX; ++i)
    if (m_free[i]) return static_cast<int>(i);
  return -1;
}

// Runs under the list lock from start to end, so starts and cleanups of instances never overlap.
// The handle is written only on success, and puInstID must not be null; wjInitialize checks that.
int CWJMonitorList::Initialize(uint32_t* puInstID, uint32_t uMode, const char* lpszUser, const char* lpszPass,
                               const char* lpszSvrAddr, const char* lpszRelayList,
                               const tagWJ_INIT_CFG_S* pInitCfg) {
  if (pthread_mutex_lock(&m_lock) != 0) return WJ_ERROR_SYSTEM;
  SeedRandom();
  // The first instance brings up sockets and timers for all. The failure paths below clean up only
  // while the count is still 0, as otherwise running instances would lose their timers.
  if (m_uCount == 0 && !PrivInitialize()) {
    pthread_mutex_unlock(&m_lock);
    return WJ_ERROR_SYSTEM;
  }
  int slot = TakeFree();
  if (slot < 0) {
    pthread_mutex_unlock(&m_lock);
    return WJ_ERROR_NOINST;
  }
  CWJMonitor* m = new (std::nothrow) CWJMonitor();
  if (!m) {
    if (m_uCount == 0) PrivClean();
    pthread_mutex_unlock(&m_lock);
    return WJ_ERROR_SYSTEM;
  }
  SLOT_S& s = m_slots[slot];
  // Kept in a local until the monitor has started, so a failed start leaves the slot's cookie as
  // it was. Slot 3 with cookie 0x1A2B gives the handle 0x00031A2B.
  uint16_t cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
  uint32_t handle = (static_cast<uint32_t>(slot) << 16) | cookie;
  char user[WJ_MON_NAME_SIZE];
  // Stays 0 without a user text, which passes the length test, and null is handed on. Otherwise it
  // is the length snprintf needed, so a value equal to the buffer size already means a cut text.
  int n = 0;
  if (lpszUser) {
    if (uMode == WJ_MODE_CLIENT) {
      timeval tv;
      gettimeofday(&tv, nullptr);
      uint32_t stamp = wjMonitorUserStamp(static_cast<uint64_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec));
      // Stamp and handle lead the name, so clients with the same user text get different names.
      // Stamp 0x05DC0001, handle 0x00031A2B and the text "user" make "5DC000131A2B_user", as %X
      // writes no leading zeros.
      n = std::snprintf(user, sizeof user, "%X%X_%s", stamp, handle, lpszUser);
    } else {
      n = std::snprintf(user, sizeof user, "%s", lpszUser);
    }
  }
  // A user text too long for the name is refused, never cut.
  bool tooLong = n < 0 || static_cast<uint32_t>(n) >= sizeof user;
  if (tooLong) dprintf_level(0, "CWJMonitor::Initialize, iErr=WJ_ERROR_BADPARAM");
  int r = tooLong ? WJ_ERROR_BADPARAM
                  : m->Initialize(uMode, lpszUser ? user : nullptr, lpszPass, lpszSvrAddr, lpszRelayList, pInitCfg);
  if (r != 0) {
    // A monitor that did not start is freed with whatever it had made.
    delete m;
    if (m_uCount == 0) PrivClean();
    pthread_mutex_unlock(&m_lock);
    return r;
  }
  // Find reads cookie, inUse and monitor without the lock. Storing the pointer first and inUse
  // last means that a new handle it accepts already has its monitor in place.
  s.monitor = m;
  s.cookie = cookie;
  s.inUse = 1;
  m_free[slot] = false;
  ++m_uCount;
  *puInstID = handle;
  pthread_mutex_unlock(&m_lock);
  return 0;
}

// An unknown or already closed handle changes nothing and still returns 0; only a failed lock
// gives an error, the pthread code itself.
int CWJMonitorList::Cleanup(uint32_t uInstID) {
  int e = pthread_mutex_lock(&m_lock);
  if (e != 0) return e;
  uint32_t i = uInstID >> 16;
  // The range test has to come first, as it keeps the index below 64: the highest handle that
  // passes is 0x003FFFFF, in slot 63.
  if (uInstID < (SLOT_MAX << 16) && m_slots[i].cookie == (uInstID & 0xFFFFu) && !m_free[i]) {
    SLOT_S& s = m_slots[i];
    // From here on Find gives null for this handle, while its cookie still matches and it does not
    // count as a wrong form.
    CWJMonitor* m = s.monitor.exchange(nullptr);
    if (m) {
      m->Cleanup();
      delete m;
    }
    // A new cookie lets Find tell the old handle from the slot's next instance.
    s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
    s.inUse = 0;
    m_free[i] = true;
    // The last instance out stops the timers; the next Initialize finds the count at 0 and sets
    // them up again.
    if (m_uCount > 0 && --m_uCount == 0) PrivClean();
  }
  pthread_mutex_unlock(&m_lock);
  return 0;
}

// Two kinds of null are told apart: a bad index or cookie sets the flag, a matching handle whose
// slot holds no instance does not.
CWJMonitor* CWJMonitorList::Find(uint32_t uInstID, bool* pbWrongForm) const {
  if (pbWrongForm) *pbWrongForm = false;
  uint32_t i = uInstID >> 16;
  if (uInstID >= (SLOT_MAX << 16) || m_slots[i].cookie.load() != (uInstID & 0xFFFFu)) {
    if (pbWrongForm) *pbWrongForm = true;
    return nullptr;
  }
  if (!m_slots[i].inUse.load()) return nullptr;
  return m_slots[i].monitor.load();
}

// --- the functions

extern "C" {

void dprintf_level(unsigned int level, const char* format, ...) {
  WJ_LOG_PROC sink = s_pfnLogOut.load();
  // The level is tested before the shift, since shifting a 32-bit value by 32 or more is
  // undefined.
  if (!sink || level > 31 || !(s_uLogMask.load() & (1u << level)) || !format) return;
  char line[1024];
  std::memset(line, 0, sizeof line);
  uint32_t d = wjDateTime(line, sizeof line);
  if (d > sizeof line - 4) return;
  line[d] = ':';
  line[d + 1] = ' ';
  // With a date of 20 characters the text starts at 22 and the limit is 1002. The longest text let
  // through is 998, which puts the newline at 1020 and the zero at 1021, inside the 1024 bytes.
  uint32_t limit = 1022 - d;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line + d + 2, limit, format, args);
  va_end(args);
  // Empty or too long texts are dropped whole, never cut.
  if (n < 1 || static_cast<uint32_t>(n) + 3 >= limit) return;
  line[d + 2 + n] = '\n';
  line[d + 3 + n] = 0;
  sink(level, line);
}

int wjInitialize(unsigned int* puInstID, unsigned int uMode, const char* lpszUser, const char* lpszPass,
                 const char* lpszSvrAddr, const char* lpszRelayList, tagWJ_INIT_CFG_S* pInitCfg,
                 WJ_LOG_PROC pfnLogOut) {
  // The log output is shared by the process: once one is set, those passed by later calls are
  // ignored. It is set before the handle check so that a refusal can be logged.
  if (!s_pfnLogOut.load()) {
    s_pfnLogOut = pfnLogOut;
    if (wjLogInit(65535, nullptr, "monitor")) wjLogExt(wjLogOutStr);
  }
  // There is nowhere to put a handle: nothing is made.
  if (!puInstID) {
    dprintf_level(0, "CWJMonitor::Initialize, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  return s_listMoniter.Initialize(puInstID, uMode, lpszUser, lpszPass, lpszSvrAddr, lpszRelayList, pInitCfg);
}

int wjCleanup(unsigned int uInstID) { return s_listMoniter.Cleanup(uInstID); }

unsigned int wjLogLineLevel(void) { return wjLogCurrentLineLevel(); }

// Only levels 0 and 1 can be switched, though dprintf_level takes up to 31. The atomic operations
// keep a change to one bit from undoing a concurrent change to the other.
int wjLevel(unsigned int uLevel, unsigned int bEnable) {
  if (uLevel > 1) return WJ_ERROR_BADPARAM;
  if (bEnable) s_uLogMask.fetch_or(1u << uLevel);
  else s_uLogMask.fetch_and(~(1u << uLevel));
  return 0;
}

int wjSelf(unsigned int uInstID, char* lpszSelf, unsigned int uSize) {
  CWJMonitor* m = s_listMoniter.Find(uInstID);
  return m ? m->Self(lpszSelf, uSize) : WJ_ERROR_BADPARAM;
}

int wjEvent(unsigned int uInstID, unsigned int* puSessID, unsigned int* puEvent, unsigned int* puPrio,
            unsigned int uTimeout) {
  CWJMonitor* m = s_listMoniter.Find(uInstID);
  return m ? m->Event(puSessID, puEvent, puPrio, uTimeout) : WJ_ERROR_BADPARAM;
}

int wjOpen(unsigned int uInstID, const char* lpszCameraID, unsigned int* puSessID) {
  CWJMonitor* m = s_listMoniter.Find(uInstID);
  return m ? m->Open(lpszCameraID, puSessID) : WJ_ERROR_BADPARAM;
}

int wjWrite(unsigned int uInstID, unsigned int uSessID, const void* lpData, unsigned int uDataLen,
            unsigned int uPriority) {
  CWJMonitor* m = s_listMoniter.Find(uInstID);
  return m ? m->Write(uSessID, lpData, uDataLen, uPriority) : WJ_ERROR_BADPARAM;
}

// Only a wrong index or cookie is logged; a matching handle without an instance gets the same
// error silently. Info and Pend do the same.
int wjRead(unsigned int uInstID, unsigned int uSessID, void* lpBuf, unsigned int uBufLen, unsigned int* puPrio) {
  bool wrong = false;
  CWJMonitor* m = s_listMoniter.Find(uInstID, &wrong);
  if (m) return m->Read(uSessID, lpBuf, uBufLen, puPrio);
  if (wrong) dprintf_level(0, "CWJMonitorList::Read, bad instid");
  return WJ_ERROR_BADPARAM;
}

int wjInfo(unsigned int uInstID, unsigned int uSessID, tagWJ_INFO_S* pInfo) {
  bool wrong = false;
  CWJMonitor* m = s_listMoniter.Find(uInstID, &wrong);
  if (m) return m->Info(uSessID, pInfo);
  if (wrong) dprintf_level(0, "CWJMonitorList::Info, bad instid");
  return WJ_ERROR_BADPARAM;
}

int wjPend(unsigned int uInstID, unsigned int uSessID, unsigned int uPriority) {
  bool wrong = false;
  CWJMonitor* m = s_listMoniter.Find(uInstID, &wrong);
  if (m) return m->Pend(uSessID, uPriority);
  if (wrong) dprintf_level(0, "CWJMonitorList::Pend, bad instid");
  return WJ_ERROR_BADPARAM;
}

void wjClose(unsigned int uInstID, unsigned int uSessID) {
  if (CWJMonitor* m = s_listMoniter.Find(uInstID)) m->Close(uSessID);
}

// Copies exactly 6 bytes; a null or smaller buffer is returned untouched.
char* wjVersion(char* lpszVer, unsigned int uSize) {
  if (lpszVer && uSize >= 6) std::memcpy(lpszVer, kWJMonitorVersion, 6);
  return lpszVer;
}

}  // extern "C"
