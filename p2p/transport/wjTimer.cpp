#include "p2p/transport/wjTimer.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "p2p/transport/wjUtil.h"

CWJTimerImp s_theTimer;

CWJTimerImp::CWJTimerImp() : m_slots(nullptr), m_count(0), m_running(-1), m_run(0) {
  pthread_mutex_init(&m_mutex, nullptr);
  pthread_cond_init(&m_idle, nullptr);
}

CWJTimerImp::~CWJTimerImp() {
  // A service left running at exit must not tick over a freed table.
  Clean();
  pthread_cond_destroy(&m_idle);
  pthread_mutex_destroy(&m_mutex);
}

uint32_t CWJTimerImp::Init(uint32_t slots) {
  if (slots < 8) slots = 8;
  if (m_run) Clean();  // a running service is rebuilt, never retabled under its thread
  pthread_mutex_lock(&m_mutex);
  delete[] m_slots;
  m_slots = new (std::nothrow) Slot[slots];
  m_count = m_slots ? slots : 0;
  for (uint32_t i = 0; i < m_count; ++i) m_slots[i] = Slot{0, static_cast<uint16_t>(wjGetCookieShort(0)), nullptr, 0, 0, 0, 0, 0};
  pthread_mutex_unlock(&m_mutex);
  if (!m_count) return 0;
  m_run = 1;
  if (!Start(75)) {
    // No thread ticks: a timer added now would never be called, so none is taken.
    m_run = 0;
    Clean();
    return 0;
  }
  return 1;
}

void CWJTimerImp::Clean() {
  if (m_run.exchange(0)) {
    Kick();
    WaitForTermination();
  }
  pthread_mutex_lock(&m_mutex);
  delete[] m_slots;
  m_slots = nullptr;
  m_count = 0;
  pthread_mutex_unlock(&m_mutex);
}

uint32_t CWJTimerImp::Add(uint32_t periodMs, IWJTimerProc* proc, uint32_t param) {
  if (pthread_mutex_lock(&m_mutex) != 0) return 0;
  uint32_t id = 0;
  for (uint32_t i = 0; i < m_count; ++i) {
    Slot& s = m_slots[i];
    if (s.inUse) continue;
    s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
    s.proc = proc;
    s.param = param;
    s.period = periodMs;
    s.elapsed = 0;
    s.last = 0;
    s.inUse = 1;
    // Counted from the next pass: the thread's wait ends so that the passes
    // it slept through before this one are not counted for it.
    s.fresh = 1;
    Kick();
    id = (i << 16) | s.cookie;
    break;
  }
  pthread_mutex_unlock(&m_mutex);
  return id;
}

void CWJTimerImp::Delete(uint32_t id) {
  if (pthread_mutex_lock(&m_mutex) != 0) return;
  uint32_t index = id >> 16;
  if (index < m_count && m_slots[index].inUse && m_slots[index].cookie == (id & 0xFFFFu)) {
    Slot& s = m_slots[index];
    s.inUse = 0;
    s.cookie = static_cast<uint16_t>(wjGetCookieShort(s.cookie));
    s.proc = nullptr;
    s.param = s.period = s.elapsed = s.last = 0;
    // The owner frees the callback object next: wait until its call has returned.
    if (!IsSelf())
      while (m_running == static_cast<int64_t>(index)) pthread_cond_wait(&m_idle, &m_mutex);
  }
  pthread_mutex_unlock(&m_mutex);
}

void CWJTimerImp::Pass(uint32_t passes) {
  pthread_mutex_lock(&m_mutex);
  for (uint32_t i = 0; i < m_count; ++i) {
    Slot& s = m_slots[i];
    if (!s.inUse) continue;
    // One added while this pass runs counts this pass only, as it would have.
    s.elapsed += s.fresh ? 10 : 10 * passes;
    s.fresh = 0;
    if (s.elapsed - s.last < s.period) continue;
    s.last = s.elapsed;
    IWJTimerProc* proc = s.proc;
    uint32_t id = (i << 16) | s.cookie;
    uint32_t param = s.param;
    m_running = i;
    pthread_mutex_unlock(&m_mutex);
    if (proc) proc->OnTimer(id, param);
    pthread_mutex_lock(&m_mutex);
    m_running = -1;
    pthread_cond_broadcast(&m_idle);
  }
  pthread_mutex_unlock(&m_mutex);
}

uint32_t CWJTimerImp::PassesToNext() {
  uint32_t passes = 30;
  pthread_mutex_lock(&m_mutex);
  for (uint32_t i = 0; i < m_count && passes > 1; ++i) {
    const Slot& s = m_slots[i];
    if (!s.inUse) continue;
    uint32_t since = s.elapsed - s.last;
    uint32_t left = s.period > since ? s.period - since : 0;
    uint32_t p = left ? (left + 9) / 10 : 1;
    if (p < passes) passes = p;
  }
  pthread_mutex_unlock(&m_mutex);
  return passes;
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kick count is waited on as a futex word");

void CWJTimerImp::Kick() {
  m_kick.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_kick), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

uint32_t CWJTimerImp::Wait(uint32_t seen, uint32_t passes, uint32_t ms) {
  // A futex word rather than a condition variable: its wait and wake cost one
  // system call each, where a condition variable's mutex costs another.
  const uint32_t start = wjMonotonicMs();
  bool kicked = false;
  while (m_run) {
    if (m_kick.load(std::memory_order_acquire) != seen) {
      kicked = true;
      break;
    }
    const uint32_t spent = wjMonotonicMs() - start;
    if (spent >= ms) break;
    const uint32_t left = ms - spent;
    struct timespec rel;
    rel.tv_sec = static_cast<time_t>(left / 1000u);
    rel.tv_nsec = static_cast<long>(left % 1000u) * 1000000L;
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&m_kick), FUTEX_WAIT_PRIVATE, seen, &rel, nullptr, 0);
  }
  if (!kicked) return passes;
  // Cut short: the passes that went by are made, without the one in progress.
  const uint32_t went = (wjMonotonicMs() - start) / 10u;
  return went < passes ? went : passes - 1;
}

uint32_t CWJTimerImp::Proc() {
  if (!m_run) return 0;
  uint32_t base = wjTickMs();
  uint32_t n = 0;
  uint32_t sleep = 10;
  while (m_run) {
    // Read before the table, so that a timer added after it ends the wait.
    uint32_t seen = m_kick.load(std::memory_order_acquire);
    uint32_t passes = PassesToNext();
    // The first pass's corrected sleep, then 10 ms for each pass merged into it.
    uint32_t made = Wait(seen, passes, sleep + 10 * (passes - 1));
    if (!m_run) break;
    if (made == 0) continue;
    m_passes.fetch_add(1, std::memory_order_relaxed);
    Pass(made);
    uint32_t now = wjTickMs();
    // Measured in windows of up to 300 ms: the sleep is corrected by 1 ms per
    // pass so that passes average 10 ms.
    if (static_cast<int32_t>(now - base) >= 0 && now - base <= 299) {
      n += made;
    } else {
      base = now;
      n = 0;
    }
    uint32_t d = now - base;
    if (d > n * 10) {
      if (sleep > 0) --sleep;
    } else if (d < n * 10) {
      ++sleep;
    }
  }
  return 0;
}

uint32_t wjTimerInit(uint32_t slots) { return s_theTimer.Init(slots); }
void wjTimerClean() { s_theTimer.Clean(); }
uint32_t wjTimerAdd(uint32_t periodMs, IWJTimerProc* proc, uint32_t param) { return s_theTimer.Add(periodMs, proc, param); }
void wjTimerDelete(uint32_t id) { s_theTimer.Delete(id); }
