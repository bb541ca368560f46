// The kit's function interface side by side with TCP on loopback, in one run:
// write-to-read latency, messages and MB per second at five sizes, the time to
// log in and to open a session, memory and idle CPU per instance with 64
// instances in this process, and one client taking 4 Mbit/s from each of 32
// cameras, checked for loss and for datagrams dropped by the kernel. CPU,
// context switches and futex calls are the whole process's. The rendezvous server runs in a process of its own
// (this program started again with --server). Prints
// "BENCH|name|ours|reference|ratio|note" lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <set>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/kit/BenchTime.h"
#include "p2p/wj.h"
#include "sim/rendezvous/RendezvousSim.h"
#include "p2p/transport/wjTimer.h"

// Handed to posix_spawn in ServerProcess::Start, so the server child runs with this process's
// environment. POSIX leaves the declaration to the program.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using benchtime::Counts;

// Opened in main before any thread starts, so that it counts them all.
benchtime::FutexCounter* g_futex = nullptr;

// Seconds on the steady clock, which a change of the wall clock does not move. The origin is
// arbitrary, so only differences mean something. Writer and reader live in the same process, so a
// time put into a message can be subtracted on the other side.
double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// User plus system time over the threads of this process. RUSAGE_SELF leaves children out, so the
// work of the rendezvous server does not enter the figures.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory of this process in bytes.
double RssBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    // The second field of statm is the resident size, counted in pages; hence the page size in the
    // result. A failed read gives 0 bytes.
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return static_cast<double>(rss) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Datagrams the kernel dropped so far on this process's UDP sockets (a full
// receive buffer), from the drop column of /proc/net/udp and udp6.
uint64_t KernelDrops() {
  // The kernel's tables list the sockets of other processes too, so the inodes behind this
  // process's descriptors are gathered first and used as a filter.
  std::set<unsigned long> mine;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char path[320], link[64];
      std::snprintf(path, sizeof path, "/proc/self/fd/%s", e->d_name);
      ssize_t n = readlink(path, link, sizeof link - 1);
      unsigned long inode = 0;
      // readlink does not terminate its result. The size passed above keeps one byte free for the
      // zero written here, before sscanf reads the text. Descriptors that are not sockets have
      // another link text and fail the match.
      if (n > 0 && (link[n] = '\0', std::sscanf(link, "socket:[%lu]", &inode) == 1)) mine.insert(inode);
    }
    closedir(d);
  }
  uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) line[0] = 0;  // the heading
    while (std::fgets(line, sizeof line, f)) {
      unsigned long inode = 0, dropped = 0;
      // Starred fields are skipped and not counted, so a full match returns 2: the inode and the
      // last column, the drops. The counts are totals since each socket was made, so a caller
      // measures an interval by subtracting two calls.
      if (std::sscanf(line, "%*d: %*s %*s %*x %*s %*s %*s %*u %*u %lu %*d %*s %lu", &inode, &dropped) == 2 &&
          mine.count(inode))
        drops += dropped;
    }
    std::fclose(f);
  }
  return drops;
}

// Nearest rank, on a copy because it sorts. With 300 samples and q 0.99 the index is 0.99 * 299 +
// 0.5 = 296.51, cut to 296, so three larger values lie above the result. A q of 1 gives the
// maximum, and an empty set gives 0.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

const char kHost[] = "127.0.23.1";
const int kInstances = 64, kCameras = 32;
const char kPass[] = "bench-pass";

// ORVANTA_BENCH_LOG=1 shows the kit's lines on standard error.
void LogSink(unsigned int, const char* line) {
  // Standard error keeps these lines apart from the BENCH rows on standard output.
  if (std::getenv("ORVANTA_BENCH_LOG")) std::fputs(line, stderr);
}

// The server registers this name with "_CMR_" in front, while the camera instances and wjOpen use
// it bare. Both sides must go on building it here, or the logins will not match the accounts.
std::string CameraName(int i) { return "bcam" + std::to_string(i); }

// --- the server process ---------------------------------------------------

int ServeRendezvous() {
  orvsim::RendezvousSim server;
  // One more than the 64 for the instance measured alone.
  for (int i = 0; i <= kInstances; ++i) server.AddUser("_CMR_" + CameraName(i), kPass);
  server.AddClientAccount("bench", kPass);
  // The timer comes up before the server and goes down after it. The first line on standard output
  // is the answer ServerProcess::Start waits for: either the address or a word without the
  // "address=" prefix, which it takes as failure.
  if (!wjTimerInit(WJ_TIMER_SLOTS) || !server.Start(kHost, 0, 256)) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("address=%s\n", server.AddressText().c_str());
  // Standard output is a pipe here and therefore fully buffered. Without the flush the address
  // would stay in this process and the parent would wait out its 20 seconds.
  std::fflush(stdout);
  std::string line;
  // Standard input serves as the lifetime signal: getline fails once the parent closes its end of
  // the pipe, or dies, and the server then stops in order.
  while (std::getline(std::cin, line)) {
  }
  server.Stop();
  wjTimerClean();
  return 0;
}

// Runs the rendezvous server as a child and talks to it over two pipes: the child's first output
// line brings the address, and closing its input tells it to end. Start is meant to be called
// once, and address is valid only after it returned true.
class ServerProcess {
 public:
  ~ServerProcess() {
    // Closing the input must come before waitpid, since its end of file is what makes the child
    // leave its loop; the other way round the wait would not end. The output pipe stays open until
    // the child is gone.
    if (in_ >= 0) close(in_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (out_ >= 0) close(out_);
  }
  bool Start() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own input, it would not see the end of file. The copies made by dup2 on descriptors 0
    // and 1 do not carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char self[4096];
    // The link names the running executable, so the child is the same build whatever the current
    // directory or argv[0] was.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return false;
    self[n] = '\0';
    std::string flag = "--server";
    std::vector<char*> argv = {self, &flag[0], nullptr};
    int r = posix_spawn(&pid_, self, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The child's ends are closed here. With out[1] still open in this process, a child that died
    // early would not show up as end of file in the read below.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (r != 0) {
      // With no child there is nothing to reap, and the destructor skips waitpid. The pipe ends
      // are already stored, so it still closes them.
      pid_ = 0;
      return false;
    }
    std::string line;
    // The line may arrive in pieces, so they are collected until a newline. The 100 ms poll lets
    // the loop notice its 20 second limit, and a read of 0 or less means the child ended without a
    // full line.
    for (double end = Now() + 20; Now() < end && line.find('\n') == std::string::npos;) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char c[256];
        ssize_t k = read(out_, c, sizeof c);
        if (k <= 0) return false;
        line.append(c, static_cast<size_t>(k));
      }
    }
    if (line.rfind("address=", 0) != 0) return false;
    // The prefix has 8 characters. For "address=abc" the newline stands at 11, and 11 - 8 = 3
    // characters are taken.
    address = line.substr(8, line.find('\n') - 8);
    return true;
  }
  std::string address;

 private:
  pid_t pid_ = 0;
  int in_ = -1, out_ = -1;
};

// --- instances --------------------------------------------------------------

// Every message starts with its number, its length and the time it was handed over;
// the rest is a pattern of its number, so a reader checks order and content.
struct Head {
  // Starts at 0 in each run, since Intake expects 0 after a Reset.
  uint32_t seq;
  // The length of the whole message, this head included. ReadMessages needs it to find the
  // message's end in the TCP stream.
  uint32_t size;
  double sent;
};

// Byte i after the head is seq * 7 + i, cut to 8 bits: for message 3, byte 300 is 321 - 256 = 65.
// Intake::Add computes the same value, so the two must change together. A message shorter than the
// head gets just the part that fits.
void Fill(std::vector<uint8_t>& m, uint32_t seq, double sent) {
  Head h{seq, static_cast<uint32_t>(m.size()), sent};
  for (size_t i = sizeof h; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seq * 7 + i);
  std::memcpy(m.data(), &h, std::min(m.size(), sizeof h));
}

// What one reader saw of one stream.
struct Intake {
  // Guards the fields below. A reader thread calls Add while the measuring thread resets, waits
  // and sums up.
  std::mutex m;
  uint64_t bytes = 0, count = 0;
  uint32_t next = 0;
  bool intact = true;
  std::vector<double> latency;
  void Add(const uint8_t* d, size_t n) {
    // Taken before the checks and before the lock, so neither adds to this message's latency.
    double t = Now();
    Head h{};
    std::memcpy(&h, d, std::min(n, sizeof h));
    bool ok = n >= sizeof h && h.size == n;
    // A sample of every 97th byte keeps the check cheap next to the transfer being measured: a
    // 100-byte message has one byte tested, at offset 16, and a 160 KiB message 1689. A wrong
    // length skips the loop.
    for (size_t i = sizeof h; ok && i < n; i += 97) ok = d[i] == static_cast<uint8_t>(h.seq * 7 + i);
    std::lock_guard<std::mutex> l(m);
    // A gap, a repeat, a swap or damage clears the flag, and it stays cleared until Reset, so one
    // look at the end of a run covers all its messages.
    intact = intact && ok && h.seq == next;
    next = h.seq + 1;
    bytes += n;
    ++count;
    latency.push_back(t - h.sent);
  }
  // The stream should be drained first. A message still under way from an earlier run would be
  // counted in the new one and break its order check.
  void Reset() {
    std::lock_guard<std::mutex> l(m);
    bytes = count = next = 0;
    intact = true;
    latency.clear();
  }
  // Polls with the lock released while asleep, so that Add can get in. The last look after the
  // loop gives a right answer even when seconds is zero or negative. The 300 us step can add about
  // that much to a measured run.
  bool WaitCount(uint64_t n, double seconds) {
    for (double end = Now() + seconds; Now() < end;) {
      {
        std::lock_guard<std::mutex> l(m);
        if (count >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    std::lock_guard<std::mutex> l(m);
    return count >= n;
  }
};

// One instance with the host's event loop on a thread of its own, reading every
// message into the intake of its session.
class Instance {
 public:
  // The start time is taken before wjInitialize, so a login time includes that call. The loop
  // thread starts in the body, when the members declared further down, such as the mutex and the
  // stop flag, already exist. After a failure there is no thread, and the caller must look at
  // result.
  Instance(uint32_t mode, const std::string& user, const std::string& server) {
    tagWJ_INIT_CFG_S cfg{};
    started = Now();
    result = wjInitialize(&h, mode, user.c_str(), kPass, server.c_str(), "", &cfg, &LogSink);
    if (result == 0) loop = std::thread([this] { Loop(); });
  }
  ~Instance() {
    // The loop must have ended before wjCleanup, because it uses the handle. It sees the flag once
    // its current wjEvent returns, which can take the 100 ms timeout.
    stop = true;
    if (loop.joinable()) loop.join();
    if (h) wjCleanup(h);
  }
  // Waits for an event of a session (any when sess is ~0u), taking it.
  bool Wait(uint32_t event, uint32_t sess, uint32_t* got, double seconds) {
    std::unique_lock<std::mutex> l(mutex);
    // The queue is searched before any sleeping, so an event that came before the call is found at
    // once. Events that do not match stay queued for a later Wait.
    return cond.wait_for(l, std::chrono::duration<double>(seconds), [&] {
      for (auto it = events.begin(); it != events.end(); ++it)
        if (it->event == event && (sess == ~0u || it->sess == sess)) {
          if (got) *got = it->sess;
          // The time the loop received the event, not the time of this call. That is why instances
          // can be waited for one after another and still give exact login times.
          at = it->at;
          events.erase(it);
          return true;
        }
      return false;
    });
  }
  Intake& In(uint32_t sess) {
    std::lock_guard<std::mutex> l(mutex);
    // Session 0x00050001 gives index 5, and upper half 33 gives 1. Two sessions whose upper halves
    // differ by 32 would share an intake. The objects are held by pointer and kept until the
    // instance goes, so the returned reference stays good after the lock is released.
    std::unique_ptr<Intake>& p = intakes[(sess >> 16) % 32];  // the session's slot
    if (!p) p.reset(new Intake);
    return *p;
  }
  // Writes one message, waiting out a full queue; false when it was refused.
  bool Write(uint32_t sess, const std::vector<uint8_t>& m, uint32_t prio, double deadline, int* err = nullptr) {
    for (;;) {
      // Only WJ_ERROR_BUSY is tried again, every 100 us until the deadline, which is a point on
      // the Now() clock and not a duration. Any other result that is not the full length ends the
      // call and is passed out through err.
      int r = wjWrite(h, sess, m.data(), static_cast<uint32_t>(m.size()), prio);
      if (r == static_cast<int>(m.size())) return true;
      if (r != WJ_ERROR_BUSY || Now() > deadline) {
        if (err) *err = r;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  uint32_t h = 0;
  int result = -1;
  double started = 0, at = 0;

 private:
  struct Ev {
    uint32_t sess, event;
    double at;
  };
  void Loop() {
    // Made at the first message, so that an idle instance's memory is the kit's.
    std::vector<uint8_t> buf;
    while (!stop) {
      uint32_t s = 0, e = 0, p = 4;
      // A nonzero result, such as a timeout, leads back to the test of the stop flag.
      if (wjEvent(h, &s, &e, &p, 100) != 0) continue;
      if (e == WJ_EVENT_READ) {
        if (buf.empty()) buf.resize(256 * 1024);
        int n;
        uint32_t prio = 0;
        // Reads until nothing is left, as one event may stand for several messages. The buffer of
        // 256 KiB holds the largest message sent here, 160 KiB.
        while ((n = wjRead(h, s, buf.data(), static_cast<uint32_t>(buf.size()), &prio)) > 0)
          In(s).Add(buf.data(), static_cast<size_t>(n));
        continue;
      }
      // Write retries by itself and nobody waits for this event, so queuing it would just make the
      // list grow.
      if (e == WJ_EVENT_WRITE) continue;
      std::lock_guard<std::mutex> l(mutex);
      events.push_back({s, e, Now()});
      cond.notify_all();
    }
  }
  // Atomic because the destructor sets it while the loop thread reads it without the mutex.
  std::atomic<bool> stop{false};
  std::thread loop;
  // Guards the event queue and the table of intakes. What is inside an intake has its own mutex,
  // so the loop does not hold this one while checking a message.
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<Ev> events;
  std::unique_ptr<Intake> intakes[32];
};

// --- the TCP reference ------------------------------------------------------

// A connected loopback pair, the writer's side without Nagle's delay.
struct TcpPair {
  // Data goes from a to b in the measurements; TcpLogin also answers from b to a. Both are -1
  // until connected, and ok() must be checked before use.
  int a = -1, b = -1;
  double connectSeconds = 0;
  TcpPair() {
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.23.2", &s.sin_addr);
    socklen_t len = sizeof s;
    // The port in s is left at 0, so the kernel picks a free one, and getsockname writes it back
    // into s for the connect below.
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&s), sizeof s) || listen(ls, 1) ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&s), &len)) {
      if (ls >= 0) close(ls);
      return;
    }
    double t0 = Now();
    a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can do both steps: the kernel completes the handshake for a listening socket, so
    // connect returns before accept is called.
    if (connect(a, reinterpret_cast<sockaddr*>(&s), sizeof s) == 0) b = accept(ls, nullptr, nullptr);
    connectSeconds = Now() - t0;
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    close(ls);
  }
  ~TcpPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  bool ok() const { return a >= 0 && b >= 0; }
  static bool WriteAll(int fd, const void* d, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(d);
    // A stream socket may take or give less than asked, so both helpers loop over the rest.
    // ReadAll also returns false when the stream ends before n bytes.
    while (n) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  static bool ReadAll(int fd, void* d, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(d);
    while (n) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // Messages are framed by their own head (its size field); the reader hands
  // each whole message to the intake until the stream ends.
  static void ReadMessages(int fd, Intake& in) {
    std::vector<uint8_t> buf(256 * 1024);
    Head h{};
    // Both bounds matter: a size below the head would wrap around in the subtraction below, and
    // one above the buffer would write past its end.
    while (ReadAll(fd, &h, sizeof h) && h.size >= sizeof h && h.size <= buf.size()) {
      std::memcpy(buf.data(), &h, sizeof h);
      if (!ReadAll(fd, buf.data() + sizeof h, h.size - sizeof h)) break;
      in.Add(buf.data(), h.size);
    }
  }
};

// --- measurements -----------------------------------------------------------

struct Rate {
  double msgs = 0, mbps = 0;
  bool ok = false;
  int err = 0;
  // Per message: CPU seconds, switches and futex calls of the whole process.
  double cpu = 0, switches = 0, futex = -1;
  void Per(double cpuSeconds, const Counts& c, uint64_t count) {
    // Without messages the defaults stay. A futex value of -1 means that the calls could not be
    // counted, and it is passed on as such instead of being divided.
    if (!count) return;
    cpu = cpuSeconds / static_cast<double>(count);
    switches = c.switches / static_cast<double>(count);
    futex = c.futex >= 0 ? c.futex / static_cast<double>(count) : -1;
  }
};

// Bulk from the client to camera 0 at priority 2: count messages of size bytes.
Rate OursRate(Instance& client, uint32_t sess, Instance& cam, uint32_t camSess, size_t size, size_t count) {
  Rate r;
  Intake& in = cam.In(camSess);
  in.Reset();
  std::vector<uint8_t> m(size);
  Counts c0 = Counts::Take(*g_futex);
  double cpu0 = CpuSeconds(), t0 = Now(), deadline = t0 + 120;
  for (size_t i = 0; i < count; ++i) {
    Fill(m, static_cast<uint32_t>(i), Now());
    if (!client.Write(sess, m, 2, deadline, &r.err)) return r;
  }
  // The writes and this wait share one limit of 120 seconds.
  bool all = in.WaitCount(count, deadline - Now());
  double t = Now() - t0;
  r.Per(CpuSeconds() - cpu0, Counts::Take(*g_futex).Since(c0), count);
  std::lock_guard<std::mutex> l(in.m);
  r.ok = all && in.intact;
  r.msgs = in.count / t;
  r.mbps = in.bytes / t / 1e6;
  return r;
}

Rate TcpRate(size_t size, size_t count) {
  Rate r;
  TcpPair p;
  if (!p.ok()) return r;
  Intake in;
  Counts c0 = Counts::Take(*g_futex);
  double cpu0 = CpuSeconds(), t0 = Now();
  std::thread reader([&] { TcpPair::ReadMessages(p.b, in); });
  std::vector<uint8_t> m(size);
  for (size_t i = 0; i < count; ++i) {
    Fill(m, static_cast<uint32_t>(i), Now());
    if (!TcpPair::WriteAll(p.a, m.data(), m.size())) break;
  }
  bool all = in.WaitCount(count, 120);
  double t = Now() - t0;
  r.Per(CpuSeconds() - cpu0, Counts::Take(*g_futex).Since(c0), count);
  // Ends the stream, which makes ReadMessages return; the join would otherwise block. It comes
  // after the counters are taken, so the teardown is not measured.
  shutdown(p.a, SHUT_WR);
  reader.join();
  r.ok = all && in.intact;
  r.msgs = in.count / t;
  r.mbps = in.bytes / t / 1e6;
  return r;
}

// 300 small messages, one every 5 ms: each one's time from the write to its read.
bool OursLatency(Instance& client, uint32_t sess, Instance& cam, uint32_t camSess, double* p50, double* p99) {
  Intake& in = cam.In(camSess);
  in.Reset();
  std::vector<uint8_t> m(100);
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    Fill(m, static_cast<uint32_t>(i), Now());
    // The pause after each write lets a message travel by itself, so the figures show transit time
    // and not queuing. The run takes at least 300 * 5 ms = 1.5 s.
    if (!client.Write(sess, m, 0, Now() + 10)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!in.WaitCount(n, 20)) return false;
  std::lock_guard<std::mutex> l(in.m);
  *p50 = Percentile(in.latency, 0.5) * 1e3;
  *p99 = Percentile(in.latency, 0.99) * 1e3;
  return in.intact;
}

bool TcpLatency(double* p50, double* p99) {
  TcpPair p;
  if (!p.ok()) return false;
  Intake in;
  std::thread reader([&] { TcpPair::ReadMessages(p.b, in); });
  std::vector<uint8_t> m(100);
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    Fill(m, static_cast<uint32_t>(i), Now());
    // The result is not looked at here: a failed write shows as a missing message in the count
    // below.
    TcpPair::WriteAll(p.a, m.data(), m.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool all = in.WaitCount(n, 20);
  shutdown(p.a, SHUT_WR);
  reader.join();
  *p50 = Percentile(in.latency, 0.5) * 1e3;
  *p99 = Percentile(in.latency, 0.99) * 1e3;
  return all && in.intact;
}

// A login over TCP: connect, a 256-byte request, a 64-byte answer from a server thread.
double TcpLogin() {
  TcpPair p;
  if (!p.ok()) return -1;
  double t0 = Now();
  std::thread server([&] {
    uint8_t req[256];
    uint8_t ans[64] = {};
    if (TcpPair::ReadAll(p.b, req, sizeof req)) TcpPair::WriteAll(p.b, ans, sizeof ans);
  });
  uint8_t req[256] = {}, ans[64];
  bool ok = TcpPair::WriteAll(p.a, req, sizeof req) && TcpPair::ReadAll(p.a, ans, sizeof ans);
  // The connection was made in the constructor, before t0, so its time is added. Starting the
  // server thread is part of the measured exchange.
  double t = Now() - t0 + p.connectSeconds;
  server.join();
  return ok ? t : -1;
}

// 64 idle TCP connections, each with a thread blocked reading it (as an instance
// has its loop): memory per connection and CPU seconds per second of idling.
void TcpIdle(double* bytesPer, double* cpuPer, double seconds) {
  double rss0 = RssBytes();
  std::vector<std::unique_ptr<TcpPair>> pairs;
  std::vector<std::thread> readers;
  for (int i = 0; i < kInstances; ++i) {
    pairs.emplace_back(new TcpPair);
    int fd = pairs.back()->b;
    readers.emplace_back([fd] {
      char c;
      while (read(fd, &c, 1) > 0) {
      }
    });
  }
  // Gives the reader threads time to start and touch their stacks, so that this memory is in the
  // reading below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  *bytesPer = (RssBytes() - rss0) / kInstances;
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  *cpuPer = (CpuSeconds() - cpu0) / seconds / kInstances;
  // The shutdown makes the blocked reads return 0. The threads must be joined before the pairs
  // close their descriptors.
  for (auto& p : pairs) shutdown(p->a, SHUT_WR);
  for (auto& t : readers) t.join();
}

// What the benchmark itself adds to each instance: a thread waiting for its
// events. Started before the instances and kept until they are measured, the
// stand-ins' resident memory is this share, measured alone.
class BareLoops {
 public:
  // The threads sleep on a condition and do no work, so the growth in resident memory is the cost
  // of the threads alone.
  explicit BareLoops(int n) {
    double rss0 = RssBytes();
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> l(m_);
        c_.wait(l, [this] { return stop_; });
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bytesPer = (RssBytes() - rss0) / n;
  }
  ~BareLoops() {
    {
      std::lock_guard<std::mutex> l(m_);
      // Set under the lock, so a thread that has just tested the flag and is about to sleep cannot
      // miss the notification.
      stop_ = true;
    }
    c_.notify_all();
    for (auto& t : threads_) t.join();
  }
  double bytesPer = 0;

 private:
  std::mutex m_;
  std::condition_variable c_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The camera-rate streams: every 40 ms each stream carries a 20000-byte frame as
// two 10000-byte messages (4 Mbit/s each) for `frames` frames.
template <typename Send>
void PaceStreams(int streams, int frames, Send send) {
  double start = Now();
  std::vector<uint8_t> m(10000);
  for (int f = 0; f < frames; ++f) {
    // Due times count from the start and not from the previous frame, so one late frame does not
    // shift the others. 20000 bytes 25 times a second make 4 Mbit/s.
    double due = start + f * 0.040;
    while (Now() < due) std::this_thread::sleep_for(std::chrono::microseconds(300));
    for (int s = 0; s < streams; ++s)
      for (int half = 0; half < 2; ++half) {
        // Frame 3 carries messages 6 and 7. The numbers are the same in every stream, which works
        // because each stream has an intake of its own.
        Fill(m, static_cast<uint32_t>(f * 2 + half), Now());
        send(s, m);
      }
  }
}

struct StreamsResult {
  uint64_t delivered = 0, expected = 0;
  bool intact = true;
  double p99 = 0, cpuPerMb = 0;
};

// The latencies of the streams are pooled before the percentile is taken, so p99 is over all
// messages and not a mean of 32 values. A failed send marks the result as not intact. CPU is
// divided by the bytes that arrived, in units of 1e6.
StreamsResult Summary(const std::vector<Intake*>& ins, uint64_t expected, double cpu, bool sent) {
  StreamsResult r;
  std::vector<double> lat;
  uint64_t bytes = 0;
  for (Intake* in : ins) {
    std::lock_guard<std::mutex> l(in->m);
    r.delivered += in->count;
    r.intact = r.intact && in->intact;
    bytes += in->bytes;
    lat.insert(lat.end(), in->latency.begin(), in->latency.end());
  }
  r.intact = r.intact && sent;
  r.expected = expected;
  r.p99 = Percentile(lat, 0.99) * 1e3;
  r.cpuPerMb = bytes ? cpu / (bytes / 1e6) : 0;
  return r;
}

StreamsResult TcpStreams(int frames) {
  std::vector<std::unique_ptr<TcpPair>> pairs;
  std::vector<std::unique_ptr<Intake>> ins;
  std::vector<std::thread> readers;
  for (int s = 0; s < kCameras; ++s) {
    pairs.emplace_back(new TcpPair);
    ins.emplace_back(new Intake);
    int fd = pairs.back()->b;
    Intake* in = ins.back().get();
    readers.emplace_back([fd, in] { TcpPair::ReadMessages(fd, *in); });
  }
  double cpu0 = CpuSeconds();
  bool sent = true;
  PaceStreams(kCameras, frames, [&](int s, const std::vector<uint8_t>& m) {
    // The write stands before sent, so that an earlier failure does not stop the later writes.
    sent = TcpPair::WriteAll(pairs[s]->a, m.data(), m.size()) && sent;
  });
  for (auto& in : ins) in->WaitCount(static_cast<uint64_t>(frames) * 2, 20);
  double cpu = CpuSeconds() - cpu0;
  for (auto& p : pairs) shutdown(p->a, SHUT_WR);
  for (auto& t : readers) t.join();
  std::vector<Intake*> v;
  for (auto& in : ins) v.push_back(in.get());
  return Summary(v, static_cast<uint64_t>(kCameras) * frames * 2, cpu, sent);
}

void Row(const std::string& name, const std::string& ours, const std::string& ref, double ratio,
         const std::string& note) {
  // A ratio of zero or less means there is none, and the dash stays.
  char r[32] = "-";
  if (ratio > 0) std::snprintf(r, sizeof r, "%.2f", ratio);
  std::printf("BENCH|%s|%s|%s|%s|%s\n", name.c_str(), ours.c_str(), ref.c_str(), r, note.c_str());
}

// Two values are always passed, and printf ignores the second when the format uses one. The
// conversions must be for doubles, so counts are printed with "%.0f". Text beyond 255 characters
// is cut.
std::string Fmt(const char* f, double a, double b = 0) {
  char t[256];
  std::snprintf(t, sizeof t, f, a, b);
  return t;
}

int Run() {
  // Declared first and so destroyed last: the instances below are gone before their server stops.
  ServerProcess server;
  if (!server.Start()) {
    Row("wj", "-", "-", 0, "the rendezvous server process did not start");
    return 0;
  }
  // The TCP reference first: CPU and memory are the whole process's.
  const double idleSeconds = 3;
  double tcpMem = 0, tcpCpu = 0;
  TcpIdle(&tcpMem, &tcpCpu, idleSeconds);
  double tcpLogin = TcpLogin();
  // One instance alone: the process's timer thread is all its own.
  double onePer = 0;
  Counts one;
  {
    // Index 64 is the extra account, so this instance does not share a name with the 64 that
    // follow. The block ends its life before they are measured.
    Instance cam(WJ_MODE_CAMERA, CameraName(kInstances), server.address);
    if (cam.result == 0 && cam.Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 30)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Counts c0 = Counts::Take(*g_futex);
      double cpu0 = CpuSeconds();
      std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
      onePer = (CpuSeconds() - cpu0) / idleSeconds;
      one = Counts::Take(*g_futex).Since(c0);
    }
  }
  // Memory and idle CPU of 64 camera instances, logged in, each with its loop.
  std::unique_ptr<BareLoops> bare(new BareLoops(kInstances));
  double rss0 = RssBytes();
  std::vector<std::unique_ptr<Instance>> cams;
  std::vector<double> logins;
  for (int i = 0; i < kInstances; ++i) {
    cams.emplace_back(new Instance(WJ_MODE_CAMERA, CameraName(i), server.address));
    if (cams.back()->result != 0) {
      Row("wj_instances_64", "-", "-", 0, "wjInitialize of instance " + std::to_string(i) + " failed: " +
                                               std::to_string(cams.back()->result));
      return 0;
    }
    // The first login alone; the others while the earlier ones run.
    if (i == 0 && cams[0]->Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 30)) logins.push_back(cams[0]->at - cams[0]->started);
  }
  int loggedIn = logins.empty() ? 0 : 1;
  std::vector<double> later;
  for (int i = 1; i < kInstances; ++i)
    if (cams[i]->Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 60)) {
      ++loggedIn;
      later.push_back(cams[i]->at - cams[i]->started);
    }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double memPer = (RssBytes() - rss0) / kInstances;
  double benchPer = bare->bytesPer;
  bare.reset();
  Counts idle0 = Counts::Take(*g_futex);
  double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
  double cpuPer = (CpuSeconds() - cpu0) / idleSeconds / kInstances;
  Counts idle = Counts::Take(*g_futex).Since(idle0);
  Row("wj_instances_64_logged_in", std::to_string(loggedIn) + "/64", "64 TCP connections", 0,
      loggedIn == kInstances ? "target met: 64 instances in one process" : "TARGET NOT MET");
  Row("wj_memory_per_instance", Fmt("%.0f KiB", memPer / 1024), Fmt("%.0f KiB", tcpMem / 1024),
      tcpMem > 0 ? memPer / tcpMem : 0, "resident memory with 64 idle instances; reference: a TCP connection "
                                        "pair with a reader thread");
  double kitPer = memPer - benchPer;
  Row("wj_kit_memory_per_instance", Fmt("%.0f KiB", kitPer / 1024), Fmt("%.0f KiB", tcpMem / 1024),
      tcpMem > 0 ? kitPer / tcpMem : 0,
      Fmt("the kit's own share: the above less the benchmark's waiting loop thread (%.0f KiB, measured alone)",
          benchPer / 1024));
  Row("wj_idle_cpu_per_instance", Fmt("%.3f ms/s", cpuPer * 1e3), Fmt("%.3f ms/s", tcpCpu * 1e3),
      tcpCpu > 1e-7 ? cpuPer / tcpCpu : 0,
      Fmt("CPU per second of idling, each instance's loop in wjEvent (100 ms); an idle TCP reader uses next to "
          "none; %.1f context switches and ",
          idle.switches / idleSeconds / kInstances) +
          benchtime::FutexNote(idle.futex < 0 ? -1 : idle.futex / idleSeconds / kInstances,
                               " calls per instance and second"));
  if (onePer > 0)
    Row("wj_idle_cpu_one_instance", Fmt("%.3f ms/s", onePer * 1e3), Fmt("%.3f ms/s", tcpCpu * 1e3),
        tcpCpu > 1e-7 ? onePer / tcpCpu : 0,
        Fmt("CPU per second of idling with one instance in the process, its loop in wjEvent (100 ms); %.1f context "
            "switches and ",
            one.switches / idleSeconds) +
            benchtime::FutexNote(one.futex < 0 ? -1 : one.futex / idleSeconds, " calls a second"));
  else
    Row("wj_idle_cpu_one_instance", "-", "-", 0, "the lone instance did not log in");
  // The first login is compared, as it ran with no others under way. A q of 1 in the note gives
  // the slowest of the rest.
  if (!logins.empty() && tcpLogin > 0)
    Row("wj_initialize_to_login", Fmt("%.1f ms", logins[0] * 1e3), Fmt("%.3f ms", tcpLogin * 1e3),
        logins[0] / tcpLogin,
        Fmt("first instance alone; the other 63 started together: p50 %.1f ms, max %.1f ms; reference: TCP connect "
            "and a 256/64-byte exchange",
            Percentile(later, 0.5) * 1e3, Percentile(later, 1) * 1e3));

  // Half the cameras go; a client instance opens sessions to the 32 left.
  cams.resize(kCameras);
  Instance client(WJ_MODE_CLIENT, "bench", server.address);
  if (client.result != 0 || !client.Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 60)) {
    Row("wj_client", "-", "-", 0, "the client instance did not log in");
    return 0;
  }
  // The two ends number a session separately: sess holds the client's value from wjOpen, camSess
  // the one the camera learns from its connect event.
  std::vector<uint32_t> sess(kCameras), camSess(kCameras);
  double t0 = Now();
  bool opened = wjOpen(client.h, CameraName(0).c_str(), &sess[0]) == 0 &&
                client.Wait(WJ_EVENT_CONNECT, sess[0], nullptr, 30) && cams[0]->Wait(WJ_EVENT_CONNECT, ~0u, &camSess[0], 30);
  // The time comes from the client's own event, so waiting for the camera's event afterwards does
  // not lengthen it.
  double openFirst = client.at - t0;
  std::vector<double> opens;
  int connected = opened ? 1 : 0;
  // The remaining sessions are opened in one go before any is waited for, and their times share
  // this start. A later one therefore includes its wait behind the others.
  t0 = Now();
  for (int i = 1; i < kCameras; ++i)
    if (wjOpen(client.h, CameraName(i).c_str(), &sess[i]) != 0) sess[i] = 0;
  for (int i = 1; i < kCameras; ++i)
    if (sess[i] && client.Wait(WJ_EVENT_CONNECT, sess[i], nullptr, 60) &&
        cams[i]->Wait(WJ_EVENT_CONNECT, ~0u, &camSess[i], 30)) {
      ++connected;
      opens.push_back(client.at - t0);
    }
  TcpPair tcpOpen;
  if (opened && tcpOpen.ok())
    Row("wj_open_to_connect", Fmt("%.1f ms", openFirst * 1e3), Fmt("%.3f ms", tcpOpen.connectSeconds * 1e3),
        openFirst / tcpOpen.connectSeconds,
        Fmt("first session alone; 31 more opened together: p50 %.1f ms, max %.1f ms; reference: TCP connect",
            Percentile(opens, 0.5) * 1e3, Percentile(opens, 1) * 1e3));
  Row("wj_sessions_32", std::to_string(connected) + "/32 connected", "-", 0,
      connected == kCameras ? "one client, 32 cameras" : "NOT ALL CONNECTED");
  if (!opened) return 0;

  // ORVANTA_BENCH_ONLY=streams skips the single-session measurements (latency and rates).
  const char* only = std::getenv("ORVANTA_BENCH_ONLY");
  const bool streamsOnly = only && std::string(only) == "streams";
  double o50 = 0, o99 = 0, t50 = 0, t99 = 0;
  if (!streamsOnly && OursLatency(client, sess[0], *cams[0], camSess[0], &o50, &o99) && TcpLatency(&t50, &t99))
    Row("wj_write_to_read_latency", Fmt("%.3f ms p50, %.3f ms p99", o50, o99), Fmt("%.3f ms p50, %.3f ms p99", t50, t99),
        t99 > 0 ? o99 / t99 : 0, "100-byte messages at priority 0, one every 5 ms; ratio of p99");
  else if (!streamsOnly)
    Row("wj_write_to_read_latency", "-", "-", 0, "run failed");

  const size_t sizes[] = {64, 1280, 1281, 64 * 1024, 160 * 1024};
  for (size_t size : sizes) {
    if (streamsOnly) break;
    // About 24 MiB per run, held between 500 and 20000 messages: 64 bytes would give 393216 and is
    // cut to 20000, 1280 bytes gives 19660, and 64 KiB would give 384 and is raised to 500.
    size_t count = std::max<size_t>(500, std::min<size_t>(20000, 24u * 1024 * 1024 / size));
    Rate ours = OursRate(client, sess[0], *cams[0], camSess[0], size, count);
    Rate tcp = TcpRate(size, count);
    std::string name = "wj_rate_" + std::to_string(size) + "B";
    if (size == 64 && ours.ok && tcp.ok)
      Row("wj_cpu_per_64B_message",
          Fmt("%.1f us, %.2f switches, ", ours.cpu * 1e6, ours.switches) + benchtime::FutexNote(ours.futex, ""),
          Fmt("%.1f us, %.2f switches, ", tcp.cpu * 1e6, tcp.switches) + benchtime::FutexNote(tcp.futex, ""),
          tcp.cpu > 0 ? ours.cpu / tcp.cpu : 0,
          "wjWrite to wjRead at priority 2 against a TCP pair, per message, the whole process; ratio of CPU");
    if (!ours.ok || !tcp.ok)
      Row(name, ours.ok ? "-" : (ours.err ? "wjWrite " + std::to_string(ours.err) : "lost or damaged"),
          tcp.ok ? "-" : "run failed", 0, "priority 2");
    else
      Row(name, Fmt("%.0f msg/s, %.1f MB/s", ours.msgs, ours.mbps), Fmt("%.0f msg/s, %.1f MB/s", tcp.msgs, tcp.mbps),
          ours.mbps / tcp.mbps, Fmt("%.0f messages at priority 2, checked in order and content; ratio of MB/s",
                                    static_cast<double>(count)));
  }

  // 32 cameras each send 4 Mbit/s to the client for 10 s.
  if (connected == kCameras) {
    // 250 frames of 40 ms make 10 s. With 32 cameras and two messages a frame, 16000 messages are
    // expected.
    const int frames = 250;
    std::vector<Intake*> ins;
    for (int i = 0; i < kCameras; ++i) {
      client.In(sess[i]).Reset();
      ins.push_back(&client.In(sess[i]));
    }
    uint64_t drops0 = KernelDrops();
    double c0 = CpuSeconds();
    bool sent = true;
    // The first refusal of each camera's stream, for the row's note.
    std::vector<int> refused(kCameras, 0);
    PaceStreams(kCameras, frames, [&](int s, const std::vector<uint8_t>& m) {
      int err = 0;
      // One thread paces the cameras in turn, so a write that waits for a full queue also delays
      // the cameras after it.
      if (!cams[s]->Write(camSess[s], m, 1, Now() + 10, &err)) {
        sent = false;
        // Zero stands for no refusal in this table, so a refusal that returned 0 is kept as -1.
        if (!refused[s]) refused[s] = err ? err : -1;
      }
    });
    std::string refusals;
    for (int i = 0; i < kCameras; ++i)
      if (refused[i]) refusals += "; camera " + std::to_string(i) + ": wjWrite " + std::to_string(refused[i]);
    for (Intake* in : ins) in->WaitCount(static_cast<uint64_t>(frames) * 2, 20);
    StreamsResult ours = Summary(ins, static_cast<uint64_t>(kCameras) * frames * 2, CpuSeconds() - c0, sent);
    // Read before the TCP streams run, so the difference covers the kit's run.
    uint64_t drops = KernelDrops() - drops0;
    StreamsResult tcp = TcpStreams(frames);
    bool lossless = ours.intact && ours.delivered == ours.expected;
    Row("wj_32_cameras_4mbit", Fmt("%.0f/%.0f messages", ours.delivered, ours.expected) +
                                   (ours.intact ? " intact" : " DAMAGED OR OUT OF ORDER") +
                                   Fmt(", p99 %.1f ms, %.4f CPU s/MB", ours.p99, ours.cpuPerMb) +
                                   Fmt(", %.0f kernel receive-buffer drops", static_cast<double>(drops)),
        Fmt("%.0f/%.0f messages", tcp.delivered, tcp.expected) + (tcp.intact ? " intact" : " DAMAGED") +
            Fmt(", p99 %.1f ms, %.4f CPU s/MB", tcp.p99, tcp.cpuPerMb),
        tcp.cpuPerMb > 0 ? ours.cpuPerMb / tcp.cpuPerMb : 0,
        std::string(lossless && drops == 0 ? "target met: no loss, no drop" : "TARGET NOT MET") + refusals +
            "; 10 s, 20000-byte frames as two writes at priority 1, 25 fps; ratio of CPU per MB");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child branches off here, before the counter and the buffering are set up, which belong to
  // the measuring process.
  if (argc > 1 && std::string(argv[1]) == "--server") return ServeRendezvous();
  benchtime::FutexCounter futex;
  g_futex = &futex;
  // Line buffering lets each row appear as it is printed, even into a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A write to a closed socket or pipe then returns an error, which WriteAll reports, instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  return Run();
}
