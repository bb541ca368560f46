// The RTSP client against the ffmpeg command-line client, both reading the same stream from
// GStreamer's RTSP server over TCP: CPU seconds per megabit received, and their ratio; then 16
// sessions of ours at once on the same server.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Rtsp/rtspclient.h"
#include "tests/interop/GstRtspServer.h"

namespace {

constexpr int kClipFrames = 200;  // 8 s at 25 frames per second
// 190 frames are 7.6 s of the clip, so both clients can reach the count with up to 10 frames
// missing.
constexpr int kFrames = 190;      // read by each client: the server may not send the clip's first frame

double Cpu(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF sums all threads of this process, so threads the client starts are counted, while
// child processes are not.
double SelfCpu() {
  rusage r;
  getrusage(RUSAGE_SELF, &r);
  return Cpu(r);
}

// One per session. The fields are atomic because the callback may write them while RunOurs polls;
// lastMs stays 0 until the first data arrives.
struct Counter {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> frames{0};
  std::atomic<int64_t> lastMs{0};
  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // Types 0 and 1 add to the bytes but only type 0 counts as a frame; data of another type still
  // refreshes lastMs, so it keeps the session from looking silent.
  static long OnData(long, unsigned long type, char*, unsigned long len, void* ext) {
    auto* c = static_cast<Counter*>(static_cast<FRAME_EXTDATA*>(ext)->pUserData);
    if (type == 0 || type == 1) c->bytes += len;
    if (type == 0) ++c->frames;
    c->lastMs = Now();
    return 0;
  }
  static int OnEvent(unsigned, unsigned, const unsigned char*, int, void*) { return 0; }
};

// n sessions of ours until each has kFrames frames (or has been silent for 3 s).
bool RunOurs(const std::string& url, int n, double* cpu, double* mbit, int* frames) {
  // Sized once and never grown: each session holds a pointer to its element until stopplay.
  std::vector<Counter> counters(static_cast<size_t>(n));
  std::vector<long> handles;
  // Taken before the first realplay, so the cost of setting up the sessions is included.
  double c0 = SelfCpu();
  for (int i = 0; i < n; ++i) {
    std::string u = url;
    char empty[1] = "";
    realplay_param_ p = {&u[0], empty, empty, 0, 1, 0, 0, 5, 0, Counter::OnEvent, Counter::OnData, &counters[static_cast<size_t>(i)]};
    long h = realplay(&p);
    if (!h) return false;
    handles.push_back(h);
  }
  int64_t start = Counter::Now();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bool done = true;
    for (auto& c : counters) {
      int64_t last = c.lastMs.load();
      // Before the first data, silence is measured from start: a session that never delivers
      // counts as done after 3 s instead of holding up the others.
      bool silent = (last ? Counter::Now() - last : Counter::Now() - start) > 3000;
      if (c.frames.load() < kFrames && !silent) done = false;
    }
    // Reaching the 60 s limit is not a failure; whatever has arrived by then is still measured.
    if (done || Counter::Now() - start > 60000) break;
  }
  // Stopped before the CPU time is read, so teardown is part of the figure.
  for (long h : handles) stopplay(h);
  *cpu = SelfCpu() - c0;
  uint64_t bytes = 0;
  *frames = 0;
  for (auto& c : counters) {
    bytes += c.bytes.load();
    *frames += c.frames.load();
  }
  *mbit = static_cast<double>(bytes) * 8 / 1e6;
  // True even if nothing arrived, which is why callers also check for mbit <= 0.
  return true;
}

bool RunFfmpeg(const std::string& url, double* cpu, double* mbit) {
  std::string log = std::string(ORV_BINARY_DIR) + "/bench_rtsp_ffmpeg.log";
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // ffmpeg prints its closing size summary to stderr at info level; the parent reads the
    // megabits from this log.
    FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    std::string frames = std::to_string(kFrames);
    execlp("ffmpeg", "ffmpeg", "-v", "info", "-nostats", "-rtsp_transport", "tcp", "-i", url.c_str(), "-c", "copy",
           "-frames:v", frames.c_str(), "-f", "null", "-", static_cast<char*>(nullptr));
    // Reached only if ffmpeg could not be started; 127 then fails the exit status check in the
    // parent.
    _exit(127);
  }
  int status = 0;
  rusage ru;
  std::memset(&ru, 0, sizeof ru);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Polled without blocking so that the 60 s limit can apply; ru is filled when the child is
    // reaped.
    pid_t r = wait4(pid, &status, WNOHANG, &ru);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie remains.
      wait4(pid, &status, 0, &ru);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *cpu = Cpu(ru);
  // "video:13158kB audio:234kB ..." (kB of 1024 bytes)
  FILE* f = std::fopen(log.c_str(), "r");
  if (!f) return false;
  char line[1024];
  // v stays -1 if no summary is found, which is reported as failure; a missing audio figure counts
  // as 0.
  double v = -1, a = 0;
  while (std::fgets(line, sizeof line, f)) {
    const char* p = std::strstr(line, "video:");
    // The sample above gives (13158 + 234) * 1024 * 8 / 1e6, about 109.7 Mbit.
    if (p) std::sscanf(p, "video:%lfkB audio:%lfkB", &v, &a);
  }
  std::fclose(f);
  if (v < 0) return false;
  *mbit = (v + a) * 1024 * 8 / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  std::string dir = std::string(ORV_BINARY_DIR) + "/bench_rtsp";
  mkdir(dir.c_str(), 0755);
  std::string clip = dir + "/clip720p.mkv";
  std::string enc = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -frames:v " + std::to_string(kClipFrames) +
                    " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -g 25 -bf 0 -b:v 20M -maxrate 20M -bufsize 4M " + clip;
  if (std::system(enc.c_str()) != 0) {
    std::printf("BENCH|rtsp_tcp_cpu_per_mbit|-|-|-|could not encode the clip with ffmpeg\n");
    return 1;
  }
  orvtest::GstRtspServerProcess server;
  auto st = server.Start("127.0.7.250", {"--file", clip});
  if (st != orvtest::GstRtspServerProcess::State::kReady) {
    std::printf("BENCH|rtsp_tcp_cpu_per_mbit|-|-|-|GStreamer RTSP server not usable: %s\n", server.Message().c_str());
    return 1;
  }
  double ocpu = 0, ombit = 0, fcpu = 0, fmbit = 0;
  int oframes = 0;
  bool ok1 = RunOurs(server.Url(), 1, &ocpu, &ombit, &oframes);
  bool ok2 = RunFfmpeg(server.Url(), &fcpu, &fmbit);
  if (!ok1 || !ok2 || ombit <= 0 || fmbit <= 0) {
    std::printf("BENCH|rtsp_tcp_cpu_per_mbit|-|-|-|run failed (ours %d, ffmpeg %d)\n", ok1, ok2);
    return 1;
  }
  // Below 1 the ratio means less CPU per megabit than ffmpeg.
  double ours = ocpu / ombit, ref = fcpu / fmbit;
  std::printf("BENCH|rtsp_tcp_cpu_per_mbit|%.6f s/Mbit|%.6f s/Mbit|%.3f|ours %.1f Mbit %d frames %.3f s; ffmpeg %.1f Mbit %.3f s\n",
              ours, ref, ours / ref, ombit, oframes, ocpu, fmbit, fcpu);
  double mcpu = 0, mmbit = 0;
  int mframes = 0;
  if (!RunOurs(server.Url(), 16, &mcpu, &mmbit, &mframes) || mmbit <= 0) {
    std::printf("BENCH|rtsp_16_sessions_cpu_per_mbit|-|-|-|run failed\n");
    return 1;
  }
  // Total CPU over total megabits of all 16 sessions, so it compares directly with the single
  // ffmpeg run.
  double many = mcpu / mmbit;
  std::printf("BENCH|rtsp_16_sessions_cpu_per_mbit|%.6f s/Mbit|%.6f s/Mbit|%.3f|16 sessions %.1f Mbit %d frames (%d wanted) %.3f s; "
              "reference: one ffmpeg client\n",
              many, ref, many / ref, mmbit, mframes, 16 * kFrames, mcpu);
  std::fflush(stdout);
  return 0;
}
