/*
 * Runs a session's handler on its own thread and lets other threads work on the session's state
 * through queued requests, one at a time. m_mu guards the queue and flags but is released while a
 * request or handler method runs; m_holder is what keeps those apart, naming the thread or a
 * caller as the present holder. While the thread holds the state, it serves the queue between
 * passes and around waits; while it is away, the threads that bring requests serve them.
 */
#include "Funclib/Session/DevSessionRunner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "Funclib/SdkThread/SDKThread.h"
#include "Funclib/Session/DevLink.h"

namespace orv {

namespace {
// The runner whose state this thread holds now (a request calling the session again runs at
// once), and the runner whose thread this is.
thread_local const DevSessionRunner* t_holding = nullptr;
thread_local const DevSessionRunner* t_thread = nullptr;
}  // namespace

DevSessionRunner::DevSessionRunner(IDevSessionHandler* handler, size_t stackSize)
    : m_handler(handler), m_stackSize(stackSize), m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// Join waits for m_alive to clear, which the session thread does last, so the runner must not be
// destroyed from a request or handler method on that thread.
DevSessionRunner::~DevSessionRunner() {
  Stop();
  Join();
}

// Two kinds of sleeper need waking: a link wait polls the descriptor, while Pause, Join and
// waiting callers sleep on m_cv.
void DevSessionRunner::Signal() {
  if (m_wake.valid()) {
    uint64_t one = 1;
    ssize_t n = ::write(m_wake.get(), &one, sizeof one);
    (void)n;  // a full counter is still readable: the wake is not lost
  }
  m_cv.notify_all();
}

void DevSessionRunner::Drain() {
  if (!m_wake.valid()) return;
  uint64_t v;
  ssize_t n = ::read(m_wake.get(), &v, sizeof v);
  (void)n;
}

/* ---- From any thread ------------------------------------------------------------------------ */

int DevSessionRunner::Start() {
  std::unique_lock<std::mutex> lock(m_mu);
  if (m_alive) {
    // The old thread is still ending its run, so it is told to go round again; a second thread
    // would share the state with it.
    if (!m_run) m_restart = true;
    return 0;
  }
  m_alive = true;
  m_run = true;
  ++m_runNo;
  lock.unlock();
  int r = SDK_ThreadSpawn(&DevSessionRunner::ThreadProc, m_stackSize, this);
  if (r != 0) {
    lock.lock();
    m_alive = false;
    m_run = false;
    m_cv.notify_all();
  }
  return r;
}

void DevSessionRunner::Stop() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_run = false;
  m_restart = false;
  Signal();
}

void DevSessionRunner::Join() {
  std::unique_lock<std::mutex> lock(m_mu);
  m_cv.wait(lock, [this] { return !m_alive; });
}

bool DevSessionRunner::Running() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_run;
}

bool DevSessionRunner::ThreadAlive() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_alive;
}

void DevSessionRunner::Wake() {
  std::lock_guard<std::mutex> lock(m_mu);
  Signal();
}

int DevSessionRunner::Call(const std::function<int()>& request) {
  if (t_holding == this) return request();
  int result = 0;
  bool done = false;
  std::unique_lock<std::mutex> lock(m_mu);
  // The lambda may capture this frame by reference because Call does not return before done is
  // set.
  m_queue.push_back(Request{[&] { result = request(); }, &done});
  Signal();
  for (;;) {
    if (done) return result;
    if (m_threadAway && m_holder == Holder::kNone) {
      ServeAsCaller(lock, &done);
      continue;
    }
    m_cv.wait(lock);
  }
}

bool DevSessionRunner::Post(std::function<void()> request) {
  if (t_holding == this) {
    request();
    return true;
  }
  std::unique_lock<std::mutex> lock(m_mu);
  // The limit covers posted requests still waiting; those from Call are not counted, as each
  // blocks its own caller.
  if (m_posted >= kMaxPosted) return false;
  m_queue.push_back(Request{std::move(request), nullptr});
  ++m_posted;
  if (m_threadAway && m_holder == Holder::kNone)
    ServeAsCaller(lock, nullptr);
  else
    Signal();
  return true;
}

// Runs requests in queue order, so a caller may first run those of others. With A, B, C queued and
// B its own, it runs A and B, then the notify lets the caller waiting for C take over.
void DevSessionRunner::ServeAsCaller(std::unique_lock<std::mutex>& lock, const bool* done) {
  m_holder = Holder::kCaller;
  const DevSessionRunner* before = t_holding;
  t_holding = this;
  while (!m_queue.empty() && !(done && *done)) RunFirst(lock);
  t_holding = before;
  m_holder = Holder::kNone;
  m_cv.notify_all();
}

/* ---- The thread ----------------------------------------------------------------------------- */

void* DevSessionRunner::ThreadProc(void* arg) {
  std::function<void()> last = static_cast<DevSessionRunner*>(arg)->ThreadMain();
  if (last) last();
  return nullptr;
}

bool DevSessionRunner::OnSessionThread() const { return t_thread == this; }

bool DevSessionRunner::Holding() const { return t_holding == this; }

// The function runs after ThreadMain has let go of the runner, so it may itself destroy the
// runner.
void DevSessionRunner::AtExit(std::function<void()> last) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_atExit = std::move(last);
}

void DevSessionRunner::Enter(std::unique_lock<std::mutex>& lock) {
  m_cv.wait(lock, [this] { return m_holder != Holder::kCaller; });
  m_holder = Holder::kThread;
  m_threadAway = false;
}

void DevSessionRunner::Leave(std::unique_lock<std::mutex>&) {
  m_holder = Holder::kNone;
  m_threadAway = true;
  m_cv.notify_all();
}

std::function<void()> DevSessionRunner::ThreadMain() {
  t_thread = this;
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    Enter(lock);
    m_connectFailures = 0;
    lock.unlock();
    t_holding = this;
    m_handler->OnRunBegin();
    while (KeepRunning() && m_handler->OnPass()) {
    }
    m_handler->OnRunEnd();
    // From here to Leave the lock opens only inside RunFirst, so no request can slip in between
    // the last look at the queue and the thread going away.
    lock.lock();
    // Requests that came while the run ended are answered by it, not left for a caller.
    ServeLocked(lock);
    t_holding = nullptr;
    Leave(lock);
    if (m_restart) {
      // A start came while the run was ending: the same thread runs again.
      m_restart = false;
      m_run = true;
      ++m_runNo;
      continue;
    }
    m_run = false;
    m_alive = false;
    t_thread = nullptr;
    std::function<void()> last = std::move(m_atExit);
    m_cv.notify_all();
    return last;  // the lock goes as this returns: a Join may destroy the runner once it has it
  }
}

void DevSessionRunner::ServeLocked(std::unique_lock<std::mutex>& lock) {
  // Drained before the queue is served: a Stop or Wake that arrives while RunFirst has the lock
  // open stays readable and ends the next link wait.
  Drain();
  while (!m_queue.empty()) RunFirst(lock);
}

void DevSessionRunner::RunFirst(std::unique_lock<std::mutex>& lock) {
  Request r = std::move(m_queue.front());
  m_queue.pop_front();
  if (!r.done) --m_posted;
  // Released so that the request can call Stop, Wake or Running, which take the same lock.
  lock.unlock();
  r.fn();
  lock.lock();
  if (r.done) {
    *r.done = true;
    m_cv.notify_all();
  }
}

bool DevSessionRunner::KeepRunning() {
  std::unique_lock<std::mutex> lock(m_mu);
  // Requests go first, so one that stops the run already counts in the value returned.
  ServeLocked(lock);
  return m_run;
}

uint64_t DevSessionRunner::Run() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_runNo;
}

void DevSessionRunner::EndRun(uint64_t run) {
  std::lock_guard<std::mutex> lock(m_mu);
  // A late caller holding run 3 changes nothing once run 4 has begun. Unlike Stop, this leaves a
  // pending restart in place.
  if (run == m_runNo) m_run = false;
}

int DevSessionRunner::WaitLink(IDevLink& link, int ms, int want) {
  // Polled without m_mu, so others can queue and signal meanwhile. The result describes the link
  // before the requests below ran.
  int r = link.Wait(ms, WakeFd(), want);
  std::unique_lock<std::mutex> lock(m_mu);
  ServeLocked(lock);
  return r;
}

bool DevSessionRunner::Pause(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    ServeLocked(lock);
    if (!m_run) return false;
    if (std::chrono::steady_clock::now() >= end) return true;
    m_cv.wait_until(lock, end, [this] { return !m_run || !m_queue.empty(); });
  }
}

// Goes on after a Stop, as m_run is not looked at: only done or the time ends it.
bool DevSessionRunner::Linger(int ms, const std::function<bool()>& done, const std::function<void(int)>& step) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    auto rest = end - std::chrono::steady_clock::now();
    if (rest <= std::chrono::steady_clock::duration::zero()) return false;
    // Rounded up, so a rest of 0.4 ms asks for 1 ms and not for a zero wait that would spin.
    step(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(rest).count()));
    std::unique_lock<std::mutex> lock(m_mu);
    ServeLocked(lock);
  }
}

void DevSessionRunner::Outside(const std::function<void()>& report) {
  // A caller holding the state reports on its own thread; the others wait for it as for any
  // request.
  if (t_thread != this || t_holding != this) {
    report();
    return;
  }
  {
    std::unique_lock<std::mutex> lock(m_mu);
    Leave(lock);
  }
  // Cleared so that a Call made from within report goes through the queue instead of running as if
  // the state were still held. Other callers may change the state meanwhile, so what was read
  // before Outside may no longer hold after it.
  t_holding = nullptr;
  report();
  t_holding = this;
  std::unique_lock<std::mutex> lock(m_mu);
  Enter(lock);
}

DevSessionRunner::ConnectOutcome DevSessionRunner::Connect(IDevLink& link, const Backoff& b,
                                                           const std::function<void(int)>& failed) {
  // Asking KeepRunning also serves queued requests while the connect is in progress.
  int r = link.Connect([this, &b] { return KeepRunning() && (!b.alsoWhile || b.alsoWhile()); });
  if (r == 0) return kConnected;
  if (failed) failed(r);
  if (!Running()) return kStopped;
  // With maxFailures 3, the first two failures pause and give kRetry, and the third gives kGiveUp
  // without a pause. A stopped run returns before being counted, and a success does not reset the
  // count.
  if (++m_connectFailures >= b.maxFailures) return kGiveUp;
  return Pause(b.pauseMs) ? kRetry : kStopped;
}

}  // namespace orv
