// Live view of the direct device path under load: N device sessions (FC_LoginDev) each playing
// the device simulator's RTSP stream through a stream object (FC_RealPlay) to the frame callback,
// for N = 1, 16 and 64. Reference, in the same run: the same streams read by bare RTSP client
// sessions (realplay) with a callback that only counts, so the ratio is what the SDK's device
// sessions and stream objects add. Prints frames per second, process CPU per frame and resident
// memory per session. Each measurement runs in a process of its own (this program again, with
// --one): run one after the other in one process, the second would be housed in pages the first
// freed and left resident, and the order, not the sessions, would decide the ratio.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/DeviceSim.h"
#include "Funclib/Funclib.h"
#include "Funclib/Rtsp/rtspclient.h"

namespace {

std::atomic<long> g_frames{0};

long OnFrame(long, unsigned long type, unsigned char*, unsigned long, FRAME_EXTDATA*) {
  if (type == 0) ++g_frames;
  return 0;
}

long OnRtspData(long, unsigned long type, char*, unsigned long, void*) {
  if (type == 0) ++g_frames;
  return 0;
}
int OnRtspEvent(unsigned int, unsigned int, const unsigned char*, int, void*) { return 0; }

long OnStatus(long, long status, char*, void* user) {
  if (status == 4) ++*static_cast<std::atomic<int>*>(user);
  return 0;
}

double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double RssMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return rss * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Result {
  double fps = 0;          // frames per second, all sessions together
  double cpuPerFrameUs = 0;
  double rssPerSessionKiB = 0;
  bool ok = false;
};

const double kSeconds = 2.0;

// Measures the running streams: a warm-up, then kSeconds of frames and CPU.
Result Measure(double rssBefore, int n) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Result r;
  long f0 = g_frames.load();
  double c0 = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  long f1 = g_frames.load();
  double c1 = CpuSeconds();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long frames = f1 - f0;
  r.fps = frames / wall;
  r.cpuPerFrameUs = frames > 0 ? (c1 - c0) * 1e6 / frames : 0;
  r.rssPerSessionKiB = (RssMiB() - rssBefore) * 1024.0 / n;
  r.ok = frames > 0;
  return r;
}

Result RunOurs(orvsim::DeviceSim& dev, int n) {
  std::atomic<int> logins{0};
  FC_SetStatusEventCallBack(OnStatus, &logins);
  double rss0 = RssMiB();
  std::vector<long> handles, streams;
  std::vector<USRE_VIDEOINFO> infos(n);
  for (int i = 0; i < n; ++i) handles.push_back(FC_LoginDev(dev.Address().c_str(), dev.Port(), "admin", "pw"));
  for (int i = 0; i < 200 && logins.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < n; ++i) {
    infos[i] = USRE_VIDEOINFO{dev.StreamPort(), 1, 0x10000, nullptr};
    streams.push_back(FC_RealPlay(handles[i], OnFrame, &infos[i]));
  }
  Result r = Measure(rss0, n);
  r.ok = r.ok && logins.load() >= n;
  for (long s : streams) FC_StopRealPlay(s);
  for (long h : handles) FC_LogOutDev(h);
  return r;
}

Result RunReference(orvsim::DeviceSim& dev, int n) {
  double rss0 = RssMiB();
  std::string url = "rtsp://" + dev.Address() + ":" + std::to_string(dev.StreamPort()) + "/h264-10";
  std::vector<long> sessions;
  for (int i = 0; i < n; ++i) {
    realplay_param_ p;
    std::memset(&p, 0, sizeof p);
    p.url = &url[0];
    p.user = const_cast<char*>("admin");
    p.password = const_cast<char*>("pw");
    p.substream = 1;
    p.transport = 1;
    p.reconnect = 1;
    p.nodatatimeout = 5;
    p.reconnectdelay = 2;
    p.eventcb = OnRtspEvent;
    p.datacb = OnRtspData;
    p.user_data = nullptr;
    sessions.push_back(realplay(&p));
  }
  Result r = Measure(rss0, n);
  for (long s : sessions) stopplay(s);
  return r;
}

// One measurement in this process, with its own simulated device: "ours" or "ref", n sessions.
int RunOne(bool ours, int n) {
  setlogcallback(nullptr);
  rtspclientinit(64);  // room for 64 sessions; FC_init then keeps this pool
  FC_init();
  setlogcallback(nullptr);  // per-session lines would dominate the measurement
  auto clip = orvsim::LoadAnnexB(ORV_SOURCE_DIR "/tests/data/clip.h264");
  if (clip.empty()) {
    std::fprintf(stderr, "bench_devices: no clip\n");
    return 1;
  }
  orvsim::DeviceSim dev;
  if (!dev.Start("127.0.9.250", 0)) {
    std::fprintf(stderr, "bench_devices: the device simulator did not start\n");
    return 1;
  }
  orvsim::RtspSim::Script script;
  script.loops = 0;
  script.frameIntervalMs = 2;  // about 500 frames per second per stream, paced by the device
  script.audio = false;
  if (!dev.StartStream(script, clip)) {
    std::fprintf(stderr, "bench_devices: the stream did not start\n");
    return 1;
  }
  Result r = ours ? RunOurs(dev, n) : RunReference(dev, n);
  std::printf("RESULT %d %.3f %.3f %.3f\n", r.ok ? 1 : 0, r.fps, r.cpuPerFrameUs, r.rssPerSessionKiB);
  std::fflush(stdout);
  dev.Stop();
  FC_Free();
  return r.ok ? 0 : 1;
}

// Runs this program with --one in a child and reads its result line.
Result RunChild(const char* self, bool ours, int n) {
  Result r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::string count = std::to_string(n);
    execl(self, self, "--one", ours ? "ours" : "ref", count.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t k; (k = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(k));
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  // The child's log may share its output: the result is the line marked as such.
  size_t at = out.find("RESULT ");
  int ok = 0;
  if (pid > 0 && WIFEXITED(status) && at != std::string::npos &&
      std::sscanf(out.c_str() + at, "RESULT %d %lf %lf %lf", &ok, &r.fps, &r.cpuPerFrameUs, &r.rssPerSessionKiB) == 4)
    r.ok = ok == 1 && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--one") == 0)
    return RunOne(std::strcmp(argv[2], "ours") == 0, std::atoi(argv[3]));
  const char* self = "/proc/self/exe";
  int rc = 0;
  for (int n : {1, 16, 64}) {
    Result ours = RunChild(self, true, n);
    Result ref = RunChild(self, false, n);
    if (!ours.ok || !ref.ok) rc = 1;
    char a[64], b[64], note[160];
    std::snprintf(a, sizeof a, "%.0f", ours.fps);
    std::snprintf(b, sizeof b, "%.0f", ref.fps);
    std::printf("BENCH|devices_fps_%d|%s|%s|%.2f|frames/s delivered, all %d sessions (higher is better)\n", n, a, b,
                ref.fps > 0 ? ours.fps / ref.fps : 0.0, n);
    std::snprintf(a, sizeof a, "%.1f", ours.cpuPerFrameUs);
    std::snprintf(b, sizeof b, "%.1f", ref.cpuPerFrameUs);
    std::printf("BENCH|devices_cpu_us_per_frame_%d|%s|%s|%.2f|process CPU per frame incl. simulator (lower is better)\n",
                n, a, b, ref.cpuPerFrameUs > 0 ? ours.cpuPerFrameUs / ref.cpuPerFrameUs : 0.0);
    std::snprintf(a, sizeof a, "%.0f", ours.rssPerSessionKiB);
    std::snprintf(b, sizeof b, "%.0f", ref.rssPerSessionKiB);
    std::snprintf(note, sizeof note, "resident KiB per session: device session + stream object vs bare RTSP session");
    std::printf("BENCH|devices_rss_kib_per_session_%d|%s|%s|%.2f|%s\n", n, a, b,
                ref.rssPerSessionKiB > 0 ? ours.rssPerSessionKiB / ref.rssPerSessionKiB : 0.0, note);
    std::fflush(stdout);
  }
  return rc;
}
