// Live view of 32 cameras through the SDK end to end, in one run: one client signed in to the
// simulated world (orvanta-sim --cameras 32, a process of its own, so that only the client's CPU
// is counted), every camera watched over its own peer-to-peer session and every stream decoded
// through a play port of its own, as the demo does. Ours: pictures per second of each camera and
// the client process's CPU per stream. Reference, in the same run and process: the same number of
// the clip's pictures decoded by a bare single-threaded libavcodec loop, so that the ratio is what
// the SDK, the kit and the player cost on top of the decoding itself. Prints
// "BENCH|name|ours|reference|ratio|note" lines.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "Funclib/Funclib.h"
#include "PlayCtrl/PlayCtrl.h"
#include "app/SimLauncher.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "sim/RtspSim.h"
#include "tests/support/LiveViewPorts.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCameras = 32;
constexpr int kFirstId = 200000101;  // orvanta-sim's first camera
constexpr double kSeconds = 10.0;

FILE* g_table = stdout;  // the table lines; the SDK's and the world's own lines go elsewhere

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string Fmt(const char* f, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

void Row(const std::string& name, const std::string& ours, const std::string& ref, double ratio,
         const std::string& note) {
  char r[32] = "-";
  if (ratio > 0) std::snprintf(r, sizeof r, "%.2f", ratio);
  std::fprintf(g_table, "BENCH|%s|%s|%s|%s|%s\n", name.c_str(), ours.c_str(), ref.c_str(), r, note.c_str());
  std::fflush(g_table);
}

// The reference: `pictures` pictures of the clip (looped, as the cameras loop it) through one
// decoder context on one thread; its CPU time in seconds, or -1.
double BareDecodeSeconds(const std::vector<orvsim::H264AccessUnit>& clip, long pictures) {
  std::vector<std::string> aus;
  for (const auto& au : clip) {
    std::string b;
    for (const auto& n : au.nals) b.append("\0\0\0\1", 4).append(reinterpret_cast<const char*>(n.data()), n.size());
    aus.push_back(b);
  }
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!ctx || aus.empty()) return -1;
  ctx->thread_count = 1;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  double seconds = -1;
  if (avcodec_open2(ctx, codec, nullptr) == 0 && frame && pkt) {
    const double t0 = ThreadCpuSeconds();
    long got = 0;
    for (size_t i = 0; got < pictures; i = (i + 1) % aus.size()) {
      pkt->data = reinterpret_cast<uint8_t*>(&aus[i][0]);
      pkt->size = static_cast<int>(aus[i].size());
      if (avcodec_send_packet(ctx, pkt) < 0) continue;
      while (avcodec_receive_frame(ctx, frame) == 0) {
        ++got;
        av_frame_unref(frame);
      }
    }
    seconds = ThreadCpuSeconds() - t0;
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return seconds;
}

int Run() {
  const std::string name = "sdk_32_cameras_decoded";
  SimLauncher sim;
  if (!sim.Start(std::string(ORV_BINARY_DIR) + "/sim/orvanta-sim",
                 {"--cameras", std::to_string(kCameras), "--recorders", "0"})) {
    Row(name, "-", "-", 0, "the simulated world did not start (its cloud service needs port 80: root, or scripts/bench's "
                           "private network namespace)");
    return 0;
  }
  orv::OverrideSetting("CLOUD_HOST", sim.Address());
  orv::OverrideSetting("REPORT_HOST", sim.Address());
  orv::OverrideSetting("CLOUD_SITE", "http://" + sim.Address() + "/");
  orvtest::LiveViewPorts& v = orvtest::LiveViewPorts::Get();
  std::vector<std::string> ids;
  for (int i = 0; i < kCameras; ++i) ids.push_back(std::to_string(kFirstId + i));
  v.Watch(ids);
  PC_Init();
  FC_init();
  FC_SetMsgRspCallBack(&orvtest::LiveViewPorts::OnMsg);
  FC_SetMediaRecvCallBack(&orvtest::LiveViewPorts::OnMedia);
  if (FC_Login(sim.User().c_str(), sim.Password().c_str(), sim.Address().c_str(), 80) != 0) {
    Row(name, "-", "-", 0, "the sign-in to the simulated world failed");
    return 0;
  }
  for (const std::string& id : ids) FC_AddWatch(id.c_str(), 1, 0);
  // Every camera streaming and decoded before the count starts (bounded).
  auto streaming = [&] {
    int n = 0;
    for (int i = 0; i < kCameras; ++i) n += v.Pictures(i) >= 25;
    return n;
  };
  const auto until = Clock::now() + std::chrono::seconds(120);
  while (streaming() < kCameras && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<long> p0(kCameras);
  for (int i = 0; i < kCameras; ++i) p0[i] = v.Pictures(i);
  const double c0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
  const double cpu = CpuSeconds() - c0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> fps(kCameras);
  long pictures = 0;
  for (int i = 0; i < kCameras; ++i) {
    long n = v.Pictures(i) - p0[i];
    pictures += n;
    fps[i] = n / wall;
  }
  const int live = static_cast<int>(std::count_if(fps.begin(), fps.end(), [](double f) { return f > 0; }));
  FC_Free();
  v.CloseAll();

  std::sort(fps.begin(), fps.end());
  const double median = fps[kCameras / 2], low = fps.front();
  // CPU per stream: milliseconds of CPU time each stream costs per second of live view.
  const double oursMs = cpu / wall / kCameras * 1e3;
  const double bare = pictures > 0 ? BareDecodeSeconds(orvsim::LoadAnnexB(std::string(ORV_SOURCE_DIR) + "/tests/data/clip.h264"),
                                                       pictures)
                                   : -1;
  const double refMs = bare > 0 ? bare / wall / kCameras * 1e3 : 0;
  Row(name,
      Fmt("%.0f/32 streaming, %.1f fps per camera (lowest %.1f), %.1f ms CPU per stream-second", live, median, low,
          oursMs),
      bare > 0 ? Fmt("%.1f ms CPU per stream-second", refMs) : "-", refMs > 0 ? oursMs / refMs : 0,
      "one client, orvanta-sim --cameras 32 (176x144 at 25 fps, each camera a kit instance of its process): every "
      "camera over its own peer-to-peer session and decoded through its own play port; " +
          Fmt("%.0f s; the client process's CPU; reference: the same pictures decoded by a bare single-threaded "
              "libavcodec loop in this process; ratio of CPU",
              kSeconds));
  PC_Free();
  orv::ClearSettingOverrides();
  return 0;
}

}  // namespace

int main() {
  // The table goes to the standard output as it was; everything else printed there (the SDK's
  // lines, the world's echoed output) is dropped.
  int fd = dup(STDOUT_FILENO);
  FILE* table = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (table) {
    g_table = table;
    if (!std::freopen("/dev/null", "w", stdout)) g_table = stdout;
  }
  orv::SetLogQuiet(true);
  return Run();
}
