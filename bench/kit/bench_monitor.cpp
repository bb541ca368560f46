// The kit through its function interface, side by side with TCP on loopback in
// the same run: wjWrite-to-wjRead latency, message rate and goodput by message
// size, the time to log in and to connect a session, memory and idle CPU per
// instance with 64 instances, and one client opening 32 cameras that each carry
// 4 Mbit/s. The rendezvous server runs in this process. Prints
// "BENCH|name|ours|reference|ratio|note" lines.
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchTime.h"
#include "p2p/node/wjDataMsg.h"
#include "p2p/wj.h"
#include "sim/rendezvous/RendezvousSim.h"

namespace {

using benchtime::Clock;
using benchtime::CpuSeconds;
using benchtime::Now;

// Reads the second field of statm, the resident size in pages of the whole process, so the
// in-process server and all threads count as well. Returns 0 when the file can't be opened or
// parsed.
long RssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, rss = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  // The page size is turned into KiB first: with 4096-byte pages each page counts 4.
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

// Nearest-rank percentile on a private copy, so the caller's samples keep their order. 300 samples
// give index 150 for p = 0.5 and 297 for 0.99; the clamp matters at p = 1, where the index would
// be one past the end.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// One instance with a thread that takes its events; a camera answers reads by
// echoing (or only counting) them.
class Instance {
 public:
  // On failure h stays 0 and no thread runs; callers test h before waiting. The thread captures
  // this, so an Instance must stay at its address, and it starts last, when h and the account are
  // in place.
  Instance(orvsim::RendezvousSim& server, uint32_t mode, const std::string& user, bool echo)
      : echo_(echo) {
    tagWJ_INIT_CFG_S cfg{};
    start = Now();
    if (wjInitialize(&h, mode, user.c_str(), "pw", server.AddressText().c_str(), "", &cfg, nullptr) != 0) {
      h = 0;
      return;
    }
    char self[128] = "";
    wjSelf(h, self, sizeof self);
    server.AddUser(self, "pw");
    loop_ = std::thread([this] { Loop(); });
  }
  // The thread is joined before wjCleanup, because Loop uses h until it returns. Loop looks at
  // stop_ only between events, so this can wait for a wjEvent call or a running echo to finish.
  ~Instance() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    if (h) wjCleanup(h);
  }
  // Polls a time stamp that the event thread sets; 0 means "not happened yet". False means the
  // time ran out.
  bool WaitFor(std::atomic<double>& when, double seconds = 60) {
    double until = Now() + seconds;
    while (when.load() == 0 && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return when.load() != 0;
  }
  // Retries only while the kit reports busy, for up to 30 s; any other result goes back at once,
  // and a lasting WJ_ERROR_BUSY is returned in the end. An echoing camera calls this on its event
  // thread, so it reads nothing more until the write is through.
  int Write(uint32_t sess, const void* data, uint32_t n, uint32_t prio) {
    double until = Now() + 30;
    for (;;) {
      int r = wjWrite(h, sess, data, n, prio);
      if (r != WJ_ERROR_BUSY || Now() > until) return r;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  uint32_t h = 0;
  double start = 0;
  // The fields from here on are written by the event thread and read by the measuring thread,
  // hence atomic.
  std::atomic<double> login{0};
  std::atomic<uint32_t> connects{0};
  std::atomic<double> lastConnect{0};
  std::atomic<uint64_t> bytes{0}, messages{0};
  // The client's side of the latency run: arrival time of the last echo.
  std::atomic<uint32_t> echoes{0};

 private:
  void Loop() {
    std::vector<char> buf(WJ_DATA_RECV_SIZE);
    while (!stop_) {
      uint32_t s = 0, e = 0, p = 4;
      // A non-zero result leaves nothing to handle; going round again is also what lets the loop
      // notice stop_.
      if (wjEvent(h, &s, &e, &p, 100) != 0) continue;
      if (e == WJ_EVENT_LOGIN) login = Now();
      if (e == WJ_EVENT_CONNECT) {
        ++connects;
        lastConnect = Now();
      }
      if (e != WJ_EVENT_READ) continue;
      uint32_t prio = 0;
      int n;
      // Reads until nothing is left, so several messages behind one event are all taken.
      while ((n = wjRead(h, s, buf.data(), static_cast<uint32_t>(buf.size()), &prio)) > 0) {
        bytes += static_cast<uint64_t>(n);
        ++messages;
        if (echo_) Write(s, buf.data(), static_cast<uint32_t>(n), prio);
        else ++echoes;
      }
    }
  }
  bool echo_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// The TCP reference: one connection on loopback, framed messages.
struct TcpPair {
  // -1 marks a descriptor not opened yet; the destructor closes the rest, so Open can return early
  // at any step.
  int listener = -1, a = -1, b = -1;
  // Binds to port 0 and asks getsockname which port the kernel chose. One thread can do both ends,
  // since the kernel completes the connect through the listen backlog before accept is called.
  // TCP_NODELAY keeps small frames from being held back, which would spoil the latency reference.
  bool Open() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof s;
    if (bind(listener, reinterpret_cast<sockaddr*>(&s), sizeof s) || listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&s), &len))
      return false;
    a = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(a, reinterpret_cast<sockaddr*>(&s), sizeof s)) return false;
    b = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return b >= 0;
  }
  ~TcpPair() {
    for (int fd : {listener, a, b})
      if (fd >= 0) close(fd);
  }
  static bool SendAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
      // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
      // an error return instead of a SIGPIPE that would end the process.
      ssize_t w = send(fd, c, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      c += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  static bool RecvAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n) {
      ssize_t r = recv(fd, c, n, 0);
      // 0 means the peer closed, which in the middle of a message is a failure too.
      if (r <= 0) return false;
      c += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // A frame is a 4-byte length in host byte order, then the contents; both ends live in this
  // process, so no conversion is needed.
  static bool SendMsg(int fd, const std::vector<char>& m) {
    uint32_t n = static_cast<uint32_t>(m.size());
    return SendAll(fd, &n, 4) && SendAll(fd, m.data(), m.size());
  }
  static bool RecvMsg(int fd, std::vector<char>& m) {
    uint32_t n = 0;
    if (!RecvAll(fd, &n, 4)) return false;
    m.resize(n);
    return RecvAll(fd, m.data(), n);
  }
};

void Row(const char* name, double ours, double ref, const char* unit, const char* note) {
  std::printf("BENCH|%s|%.3f %s|%.3f %s|%.2f|%s\n", name, ours, unit, ref, unit, ref > 0 ? ours / ref : 0.0, note);
  std::fflush(stdout);
}

// The server is declared first and so destroyed last, after both instances, even when Start gives
// up halfway.
struct World {
  orvsim::RendezvousSim server;
  std::unique_ptr<Instance> camera, client;
  uint32_t sess = 0;
  // Both sides must have logged in before the session is opened. With echo the camera sends every
  // message back, which Latency needs; without it the camera only counts, as Throughput wants.
  bool Start(bool echo) {
    if (!server.Start("127.0.31.1", 0, 200)) return false;
    server.AddUser("_CMR_bench", "pw");
    camera.reset(new Instance(server, WJ_MODE_CAMERA, "bench", echo));
    client.reset(new Instance(server, WJ_MODE_CLIENT, "viewer", false));
    if (!camera->h || !client->h || !camera->WaitFor(camera->login) || !client->WaitFor(client->login)) {
      std::fprintf(stderr, "bench_monitor: no login\n");
      return false;
    }
    if (wjOpen(client->h, "bench", &sess) != 0) return false;
    // Taken after wjOpen has returned, so the call's own duration is not part of connectTime.
    double open = Now();
    if (!client->WaitFor(client->lastConnect)) {
      std::fprintf(stderr, "bench_monitor: no connect\n");
      return false;
    }
    connectTime = client->lastConnect - open;
    return true;
  }
  void Stop() {
    client.reset();
    camera.reset();
    server.Stop();
  }
  double connectTime = 0;
};

// The reference covers creating the listener, connecting and one byte each way. If TCP fails,
// neither row is printed.
void Setup(World& w) {
  TcpPair t;
  double t0 = Now();
  bool ok = t.Open();
  char c = 1;
  ok = ok && TcpPair::SendAll(t.a, &c, 1) && TcpPair::RecvAll(t.b, &c, 1) && TcpPair::SendAll(t.b, &c, 1) &&
       TcpPair::RecvAll(t.a, &c, 1);
  double tcp = Now() - t0;
  if (!ok) return;
  Row("kit_login_time_vs_tcp_connect", (w.camera->login - w.camera->start) * 1000, tcp * 1000, "ms",
      "wjInitialize to WJ_EVENT_LOGIN; reference: TCP connect and one round trip");
  Row("kit_open_time_vs_tcp_connect", w.connectTime * 1000, tcp * 1000, "ms",
      "wjOpen to WJ_EVENT_CONNECT; reference: TCP connect and one round trip");
}

// One message is under way at a time, so the figures hold no queueing. A round trip of 200 us is
// recorded as 100. Needs a World started with echo; without it the first wait runs out after 5 s
// and no row appears.
void Latency(World& w) {
  const int n = 300;
  std::vector<double> ours, ref;
  char msg[64] = {};
  for (int i = 0; i < n; ++i) {
    // Read before the write, as the echo may be counted before Write returns.
    uint32_t before = w.client->echoes;
    double t0 = Now();
    if (w.client->Write(w.sess, msg, sizeof msg, 0) <= 0) return;
    // The wait yields rather than sleeps, since a sleep's granularity would show up in the
    // samples.
    double until = t0 + 5;
    while (w.client->echoes == before && Now() < until) std::this_thread::yield();
    if (w.client->echoes == before) return;
    ours.push_back((Now() - t0) * 1e6 / 2);
  }
  TcpPair t;
  if (!t.Open()) return;
  std::vector<char> m(64), back;
  for (int i = 0; i < n; ++i) {
    double t0 = Now();
    // This thread plays both TCP ends in turn, so the reference includes no hand-over between
    // threads, while the kit's path goes through both event threads.
    if (!TcpPair::SendMsg(t.a, m) || !TcpPair::RecvMsg(t.b, back) || !TcpPair::SendMsg(t.b, back) ||
        !TcpPair::RecvMsg(t.a, back))
      return;
    ref.push_back((Now() - t0) * 1e6 / 2);
  }
  Row("kit_latency_p50_vs_tcp", Pct(ours, 0.5), Pct(ref, 0.5), "us", "64 B at priority 0, half an echo round trip");
  Row("kit_latency_p99_vs_tcp", Pct(ours, 0.99), Pct(ref, 0.99), "us", "64 B at priority 0, half an echo round trip");
}

// Sends about 8 MiB per size, but at least 200 messages: 131072 messages of 64 bytes, 524 of
// 16000. The clock stops when the camera has counted all the bytes, not when the last write is
// accepted.
void Throughput(World& w, uint32_t size) {
  const uint64_t total = 8u << 20;
  const uint32_t count = static_cast<uint32_t>(std::max<uint64_t>(200, total / size));
  std::vector<char> m(size, 'k');
  // The camera's counter runs on across the sizes measured in one World, so the target is relative
  // to its present value.
  uint64_t start = w.camera->bytes, want = start + static_cast<uint64_t>(count) * size;
  double t0 = Now();
  for (uint32_t i = 0; i < count; ++i) {
    int r = w.client->Write(w.sess, m.data(), size, 0);
    if (r <= 0) {
      std::printf("BENCH|kit_rate_%uB|-|-|-|write %u of %u refused: %d\n", size, i, count, r);
      return;
    }
  }
  double until = Now() + 60;
  while (w.camera->bytes < want && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  double ours = Now() - t0;
  if (w.camera->bytes < want) {
    std::printf("BENCH|kit_rate_%uB|-|-|-|not all arrived\n", size);
    return;
  }
  TcpPair t;
  if (!t.Open()) return;
  double r0 = Now();
  // The receiver needs its own thread: with 8 MiB under way a lone thread would block in send once
  // the socket buffers were full.
  std::thread rx([&] {
    std::vector<char> in;
    for (uint32_t i = 0; i < count; ++i)
      if (!TcpPair::RecvMsg(t.b, in)) return;
  });
  for (uint32_t i = 0; i < count; ++i)
    if (!TcpPair::SendMsg(t.a, m)) break;
  rx.join();
  double ref = Now() - r0;
  char name[64], note[96];
  std::snprintf(name, sizeof name, "kit_msgs_per_s_%uB_vs_tcp", size);
  std::snprintf(note, sizeof note, "%u messages at priority 0", count);
  Row(name, count / ours, count / ref, "msg/s", note);
  std::snprintf(name, sizeof name, "kit_goodput_%uB_vs_tcp", size);
  Row(name, count * double(size) / ours / 1e6, count * double(size) / ref / 1e6, "MB/s", note);
}

// Relies on main's anchor instance being alive: 63 here plus that one make 64. Memory is the
// growth in resident size divided by 63, and includes what the in-process server allocates for
// these logins.
void SixtyFour() {
  orvsim::RendezvousSim server;
  if (!server.Start("127.0.31.2", 0, 200)) return;
  // With the instance that holds the timer service, 64 in the process: the table is full.
  const int n = 63;
  for (int i = 0; i < n; ++i) server.AddUser("_CMR_m" + std::to_string(i), "pw");
  long rss0 = RssKiB();
  std::vector<std::unique_ptr<Instance>> v;
  for (int i = 0; i < n; ++i) v.emplace_back(new Instance(server, WJ_MODE_CAMERA, "m" + std::to_string(i), false));
  int in = 0;
  // Adds 1 per login; an instance that failed to initialize is skipped without waiting out the
  // timeout.
  for (auto& x : v) in += x->h && x->WaitFor(x->login);
  long rss1 = RssKiB();
  double c0 = CpuSeconds(), t0 = Now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // CPU seconds per second of wall time: 0.063 would be printed as 0.1 % for each of the 63.
  double cpu = (CpuSeconds() - c0) / (Now() - t0);
  char note[96];
  tagWJ_INIT_CFG_S cfg{};
  uint32_t more = 0;
  // One instance beyond the 64; its result code goes into the note, and should it succeed it is
  // released at once.
  int full = wjInitialize(&more, WJ_MODE_CAMERA, "more", "pw", server.AddressText().c_str(), "", &cfg, nullptr);
  if (full == 0) wjCleanup(more);
  std::snprintf(note, sizeof note, "%d of %d logged in, 64 in the process, the 65th: %d; reference: none", in, n, full);
  std::printf("BENCH|kit_memory_per_instance_64|%.0f KiB|-|-|%s\n", double(rss1 - rss0) / n, note);
  std::printf("BENCH|kit_idle_cpu_per_instance_64|%.3f %%|-|-|%s\n", cpu * 100 / n, note);
  std::fflush(stdout);
  // The instances go before the server they are logged in to.
  v.clear();
  server.Stop();
}

void ThirtyTwoCameras() {
  orvsim::RendezvousSim server;
  if (!server.Start("127.0.31.3", 0, 200)) return;
  std::vector<std::unique_ptr<Instance>> cams;
  for (int i = 0; i < 32; ++i) {
    server.AddUser("_CMR_c" + std::to_string(i), "pw");
    cams.emplace_back(new Instance(server, WJ_MODE_CAMERA, "c" + std::to_string(i), false));
  }
  Instance client(server, WJ_MODE_CLIENT, "many", false);
  for (auto& c : cams)
    if (!c->h || !c->WaitFor(c->login)) return;
  if (!client.WaitFor(client.login)) return;
  std::vector<uint32_t> sess(32);
  double t0 = Now();
  // All sessions are requested before any is waited for, so the connect time in the note is for 32
  // overlapping connects.
  for (int i = 0; i < 32; ++i)
    if (wjOpen(client.h, ("c" + std::to_string(i)).c_str(), &sess[i]) != 0) return;
  double until = t0 + 60;
  while (client.connects < 32 && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double open = Now() - t0;
  // 4 Mbit/s each: 50 messages of 10000 bytes a second, for 3 seconds.
  std::vector<char> m(10000, 'v');
  double s0 = Now();
  uint64_t sent = 0;
  // Each tick sends one message to every camera: 150 ticks of 20 ms make 3 s and 48 MB in total.
  // Only accepted writes are added to sent.
  for (int tick = 0; tick < 150; ++tick) {
    for (int i = 0; i < 32; ++i)
      if (client.Write(sess[i], m.data(), static_cast<uint32_t>(m.size()), 0) > 0) sent += m.size();
    // Counted from the start and not from the previous tick, so a late tick is caught up and the
    // delay doesn't add up.
    double next = s0 + (tick + 1) * 0.02;
    while (Now() < next) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  until = Now() + 30;
  auto got = [&] {
    uint64_t b = 0;
    for (auto& c : cams) b += c->bytes;
    return b;
  };
  while (got() < sent && Now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Includes the wait for the last bytes, so a backlog lowers the rate: 48 MB in 3.2 s gives 3.75
  // Mbit/s each, a ratio of 0.94.
  double secs = Now() - s0;
  char note[128];
  std::snprintf(note, sizeof note, "%u of 32 connected in %.2f s; %.1f of %.1f MB arrived (target 4 Mbit/s each)",
                client.connects.load(), open, got() / 1e6, sent / 1e6);
  std::printf("BENCH|kit_32_cameras_mbit_per_s_each|%.2f Mbit/s|4.00 Mbit/s|%.2f|%s\n",
              got() * 8.0 / 1e6 / secs / 32, got() * 8.0 / 1e6 / secs / 32 / 4.0, note);
  std::fflush(stdout);
}

}  // namespace

int main() {
  char home[] = "/tmp/orv-bench-monitor-XXXXXX";
  // HOME points to a fresh directory before the first instance exists, so that files put under it
  // can be removed at the end.
  if (mkdtemp(home)) setenv("HOME", home, 1);
  // The first instance starts the process's timer service, which the in-process
  // server's node needs too: one instance that logs in nowhere holds it.
  tagWJ_INIT_CFG_S cfg{};
  uint32_t anchor = 0;
  if (wjInitialize(&anchor, WJ_MODE_CAMERA, "anchor", "pw", "127.0.0.1:9", "", &cfg, nullptr) != 0) return 1;
  {
    // The scope ends this World before the next one starts a server on the same address.
    World w;
    if (!w.Start(false)) {
      std::printf("BENCH|kit_monitor|-|-|-|the instances could not log in or connect\n");
      return 0;
    }
    Setup(w);
    for (uint32_t size : {64u, 1280u, 1281u, 16000u}) Throughput(w, size);
    std::printf("BENCH|kit_rate_64KiB_160KiB|-|-|-|refused: the data class takes messages of at most %u bytes\n",
                static_cast<unsigned>(WJ_DATA_RECV_SIZE - 1));
    w.Stop();
  }
  {
    World w;
    if (w.Start(true)) Latency(w);
    w.Stop();
  }
  SixtyFour();
  ThirtyTwoCameras();
  // Released last, after every server that depends on the timer service has stopped.
  wjCleanup(anchor);
  // FTW_DEPTH visits a directory after its contents, so remove finds it empty; FTW_PHYS keeps the
  // walk from following symbolic links out of the tree.
  nftw(home, [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
       FTW_DEPTH | FTW_PHYS);
  return 0;
}
