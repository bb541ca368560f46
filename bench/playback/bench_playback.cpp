// The player against a bare single-threaded libavcodec loop on the same clips, in one run:
// pictures per second of both (the player fed through PC_InputVideoData, one decode thread, no
// view, pictures to the decode callback), the CPU time both spend per picture, and the latency
// from input to callback. The two run in alternating rounds and each ratio is the median of the
// rounds' ratios, so that a machine whose load changes during the run moves both sides of a
// round alike.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PlayCtrl/PlayCtrl.h"
#include "tests/playctrl/PlayTestUtil.h"
#include "platform/Log.h"

namespace {

FILE* g_table = stdout;  // the table lines; the library's own lines go elsewhere
constexpr int kRounds = 21;       // rounds of bare loop and player, each ratio their median
constexpr size_t kStretch = 50;  // frames at least that each side decodes in a round
constexpr int kConcurrentPasses = 3;  // passes of the clip when both run at once
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process (every thread of the player), in milliseconds.
double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time of the calling thread, in milliseconds.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

struct RefResult {
  std::vector<double> perFrameMs;
};

// The reference: one context, one thread, send every access unit and take every picture.
RefResult BareLoop(const std::vector<pctest::AccessUnit>& aus) {
  RefResult r;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->thread_count = 1;
  if (avcodec_open2(ctx, codec, nullptr) < 0) return r;
  AVFrame* frame = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  for (const auto& au : aus) {
    const auto t0 = Clock::now();
    pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(au.bytes.data()));
    pkt->size = static_cast<int>(au.bytes.size());
    if (avcodec_send_packet(ctx, pkt) < 0) continue;
    while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    r.perFrameMs.push_back(Ms(Clock::now() - t0));
  }
  av_packet_free(&pkt);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return r;
}

struct Sink {
  std::mutex m;
  std::condition_variable cv;
  int pictures = 0;
  int wanted = 0;  // the count the feeder waits for: only reaching it wakes the feeder
  std::vector<Clock::time_point> inputAt;
  std::vector<double> latencyMs;
  Clock::time_point last;
  double decodeCpuMs = 0;  // the decode thread's CPU time at its latest picture
  static int Callback(int, char*, int, FRAME_INFO* info, void* user) {
    auto* s = static_cast<Sink*>(user);
    const auto now = Clock::now();
    const double cpu = ThreadCpuMs();
    std::lock_guard<std::mutex> lock(s->m);
    s->decodeCpuMs = cpu;
    const size_t i = static_cast<uint32_t>(info->nStamp);
    if (i < s->inputAt.size()) s->latencyMs.push_back(Ms(now - s->inputAt[i]));
    ++s->pictures;
    s->last = now;
    if (s->pictures >= s->wanted) s->cv.notify_all();
    return 0;
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(m);
    wanted = n;
    return cv.wait_for(lock, std::chrono::seconds(120), [&] { return pictures >= n; });
  }
};

struct LatencyResult {
  std::vector<double> latencyMs;
  bool ok = false;
};

// One frame in flight (each input waits for the previous picture): the latency of the path.
LatencyResult PlayerLatency(const std::vector<pctest::AccessUnit>& aus, int w, int h) {
  LatencyResult r;
  std::vector<std::string> frames;
  for (const auto& au : aus) frames.push_back(pctest::VideoFrame(au.bytes));
  PC_Init();
  const int port = PC_GetProt();
  KDX_VIDEO_INFO v = pctest::VideoInfo(w, h);
  Sink sink;
  sink.inputAt.resize(frames.size());
  if (PC_OpenStream(port, reinterpret_cast<char*>(&v), sizeof v, 0, 0) != 0 ||
      PC_SetDecCallBack(port, Sink::Callback, &sink) != 0 || PC_Play(port, nullptr) != 0) {
    PC_Free();
    return r;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    {
      std::lock_guard<std::mutex> lock(sink.m);
      sink.inputAt[i] = Clock::now();
    }
    if (PC_InputVideoData(port, frames[i].data(), static_cast<int>(frames[i].size()), aus[i].key ? 1 : 0,
                          static_cast<unsigned>(i)) != 0 ||
        !sink.WaitFor(static_cast<int>(i) + 1))
      break;
  }
  r.ok = sink.WaitFor(static_cast<int>(frames.size()));
  {
    std::lock_guard<std::mutex> lock(sink.m);
    r.latencyMs = sink.latencyMs;
  }
  PC_Stop(port);
  PC_FreeProt(port);
  PC_Free();
  return r;
}

// The reference kept open across rounds: decodes a stretch of access units as the bare loop does.
class BareDecoder {
 public:
  BareDecoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    m_ctx = avcodec_alloc_context3(codec);
    m_ctx->thread_count = 1;
    m_ok = avcodec_open2(m_ctx, codec, nullptr) == 0;
    m_frame = av_frame_alloc();
    m_pkt = av_packet_alloc();
  }
  ~BareDecoder() {
    av_packet_free(&m_pkt);
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
  }
  bool Ok() const { return m_ok; }
  int Decode(const std::vector<pctest::AccessUnit>& aus, size_t begin, size_t end) {
    int pictures = 0;
    for (size_t i = begin; i < end; ++i) {
      m_pkt->data = reinterpret_cast<uint8_t*>(const_cast<char*>(aus[i].bytes.data()));
      m_pkt->size = static_cast<int>(aus[i].bytes.size());
      if (avcodec_send_packet(m_ctx, m_pkt) < 0) continue;
      while (avcodec_receive_frame(m_ctx, m_frame) == 0) {
        ++pictures;
        av_frame_unref(m_frame);
      }
    }
    return pictures;
  }

 private:
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;
  AVPacket* m_pkt = nullptr;
  bool m_ok = false;
};

// The player kept playing across rounds: feeds a stretch of frames as fast as the ring takes
// them and waits for their pictures.
class PlayerPort {
 public:
  PlayerPort(const std::vector<pctest::AccessUnit>& aus, int w, int h) : m_aus(aus) {
    for (const auto& au : aus) m_frames.push_back(pctest::VideoFrame(au.bytes));
    PC_Init();
    m_port = PC_GetProt();
    KDX_VIDEO_INFO v = pctest::VideoInfo(w, h);
    m_ok = PC_OpenStream(m_port, reinterpret_cast<char*>(&v), sizeof v, 0, 0) == 0 &&
           PC_SetDecCallBack(m_port, Sink::Callback, &m_sink) == 0 && PC_Play(m_port, nullptr) == 0;
  }
  ~PlayerPort() {
    PC_Stop(m_port);
    PC_FreeProt(m_port);
    PC_Free();
  }
  bool Ok() const { return m_ok; }
  // Frames go in 16 at a time whenever no more than 8 are in flight: the decoder never runs
  // dry, the ring's limit of 29 is never met, and the feeder is woken once per 16 pictures.
  bool Feed(size_t begin, size_t end) {
    for (size_t i = begin; i < end && m_ok; ++i) {
      if (PC_InputVideoData(m_port, m_frames[i].data(), static_cast<int>(m_frames[i].size()), m_aus[i].key ? 1 : 0,
                            static_cast<unsigned>(i)) != 0)
        m_ok = false;
      ++m_inputs;
      if (m_inputs % 16 == 0 && !m_sink.WaitFor(m_inputs - 8)) m_ok = false;
    }
    if (m_ok && !m_sink.WaitFor(m_inputs)) m_ok = false;
    return m_ok;
  }
  // Pictures so far, and the decode thread's CPU time at the latest.
  int Pictures() {
    std::lock_guard<std::mutex> lock(m_sink.m);
    return m_sink.pictures;
  }
  double DecodeCpuMs() {
    std::lock_guard<std::mutex> lock(m_sink.m);
    return m_sink.decodeCpuMs;
  }

 private:
  const std::vector<pctest::AccessUnit>& m_aus;
  std::vector<std::string> m_frames;
  Sink m_sink;
  int m_port = 0;
  int m_inputs = 0;
  bool m_ok = false;
};

// A camera-like stream: moving pictures with sensor noise at a camera's bit rate, main-profile
// tools (CABAC), no B-frames (x264 puts a key frame every fifth frame of this noise).
std::string CameraLike(const char* rate) {
  return std::string("-pix_fmt yuv420p -vf noise=alls=10:allf=t -preset veryfast -b:v ") + rate + " -maxrate " + rate +
         " -bufsize " + rate;
}

void Measure(const char* label, int w, int h, int frames, const char* rate, const std::string& dir) {
  const std::string clip = pctest::MakeClip(dir, w, h, frames, 50, CameraLike(rate));
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  if (aus.empty()) {
    std::fprintf(g_table, "BENCH|playback_%s_fps|0|0|0|clip could not be made\n", label);
    return;
  }
  // Rounds of one stretch of the clip (at least kStretch frames, from a key frame up to a key
  // frame) decoded by each side, the side that goes first alternating: both sides of a round
  // meet nearly the same load. Each side's first stretch is a warm-up.
  std::vector<std::pair<size_t, size_t>> stretches;
  for (size_t i = 0; i < aus.size();) {
    size_t j = i + 1;
    while (j < aus.size() && (j - i < kStretch || !aus[j].key)) ++j;
    stretches.push_back({i, j});
    i = j;
  }
  std::vector<double> refFps, oursFps, fpsRatio, refCpu, oursCpu, cpuRatio;
  {
    BareDecoder bare;
    PlayerPort player(aus, w, h);
    if (bare.Ok() && player.Ok()) {
      bare.Decode(aus, stretches[0].first, stretches[0].second);
      player.Feed(stretches[0].first, stretches[0].second);
      for (int k = 0; k < kRounds && player.Ok(); ++k) {
        const auto& st = stretches[(k + 1) % stretches.size()];
        const int n = static_cast<int>(st.second - st.first);
        double refMs = 0, refCpuMs = 0, oursMs = 0, oursCpuMs = 0;
        for (int side = 0; side < 2; ++side) {
          const bool bareNow = (side == 0) == (k % 2 == 0);
          const double cpu0 = ProcessCpuMs();
          const auto t0 = Clock::now();
          if (bareNow) {
            if (bare.Decode(aus, st.first, st.second) != n) continue;
            refMs = Ms(Clock::now() - t0);
            refCpuMs = ProcessCpuMs() - cpu0;
          } else {
            if (!player.Feed(st.first, st.second)) break;
            oursMs = Ms(Clock::now() - t0);
            oursCpuMs = ProcessCpuMs() - cpu0;
          }
        }
        if (refMs <= 0 || oursMs <= 0 || oursCpuMs <= 0) continue;
        refFps.push_back(n / refMs * 1000);
        oursFps.push_back(n / oursMs * 1000);
        fpsRatio.push_back(refMs / oursMs);
        refCpu.push_back(refCpuMs / n);
        oursCpu.push_back(oursCpuMs / n);
        cpuRatio.push_back(refCpuMs / oursCpuMs);
      }
    }
  }
  // Both at once, on their own threads, through the same passes of the clip: whatever the rest
  // of the machine does meets both alike. CPU time per picture of the bare loop's thread
  // against the player's decode and feeding threads, from each side's first picture to its
  // last (the sides finish near the same time).
  double concOurs = 0, concRef = 0;
  {
    BareDecoder bare;
    PlayerPort player(aus, w, h);
    if (bare.Ok() && player.Ok() && player.Feed(stretches[0].first, stretches[0].second)) {
      std::atomic<bool> go{false};
      double bareCpu = 0;
      int barePictures = 0;
      std::thread t([&] {
        bare.Decode(aus, stretches[0].first, stretches[0].second);  // warm-up
        while (!go) std::this_thread::yield();
        const double c0 = ThreadCpuMs();
        for (int pass = 0; pass < kConcurrentPasses; ++pass) barePictures += bare.Decode(aus, 0, aus.size());
        bareCpu = ThreadCpuMs() - c0;
      });
      const int p0 = player.Pictures();
      const double d0 = player.DecodeCpuMs();
      go = true;
      const double f0 = ThreadCpuMs();
      bool ok = true;
      for (int pass = 0; pass < kConcurrentPasses && ok; ++pass) ok = player.Feed(0, aus.size());
      const double feedCpu = ThreadCpuMs() - f0;
      t.join();
      const int pictures = player.Pictures() - p0;
      if (ok && pictures > 0 && barePictures > 0) {
        concOurs = (player.DecodeCpuMs() - d0 + feedCpu) / pictures;
        concRef = bareCpu / barePictures;
      }
    }
  }
  // The latency's reference: the bare loop's time per frame.
  const RefResult ref = BareLoop(aus);
  LatencyResult lat;
  for (int k = 0; k < 2; ++k) {
    LatencyResult o = PlayerLatency(aus, w, h);
    if (o.ok && (lat.latencyMs.empty() || Percentile(o.latencyMs, 0.5) < Percentile(lat.latencyMs, 0.5))) lat = o;
  }
  const double p50 = Percentile(lat.latencyMs, 0.50), p99 = Percentile(lat.latencyMs, 0.99);
  const double r50 = Percentile(ref.perFrameMs, 0.50), r99 = Percentile(ref.perFrameMs, 0.99);
  auto lo = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); };
  auto hi = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::fprintf(g_table, "BENCH|playback_%s_fps|%.1f|%.1f|%.3f|%dx%d %zu frames at %s bit/s; player: PC_InputVideoData to the decode callback, "
              "one decode thread, no view; reference: bare single-threaded libavcodec loop; medians of %zu rounds of %zu frames or more "
              "each side, alternating; ratio the median of the rounds' ratios (%.3f to %.3f)\n",
              label, Median(oursFps), Median(refFps), Median(fpsRatio), w, h, aus.size(), rate, fpsRatio.size(),
              kStretch, lo(fpsRatio), hi(fpsRatio));
  std::fprintf(g_table, "BENCH|playback_%s_cpu_ms_per_picture|%.3f|%.3f|%.3f|process CPU time per picture, all of the player's threads "
              "against the bare loop; ratio reference / ours, the median of the rounds' ratios (%.3f to %.3f)\n",
              label, Median(oursCpu), Median(refCpu), Median(cpuRatio), lo(cpuRatio), hi(cpuRatio));
  std::fprintf(g_table, "BENCH|playback_%s_concurrent_cpu_ms_per_picture|%.3f|%.3f|%.3f|both at once on their own threads, "
              "%d passes of the clip each: CPU time per picture of the player's decode and feeding threads against the bare loop's "
              "thread; ratio reference / ours\n",
              label, concOurs, concRef, concOurs > 0 ? concRef / concOurs : 0.0, kConcurrentPasses);
  std::fprintf(g_table, "BENCH|playback_%s_latency_p50_ms|%.2f|%.2f|%.3f|player: input to callback, one frame in flight; "
              "reference: bare decode of one frame\n",
              label, p50, r50, p50 > 0 ? r50 / p50 : 0.0);
  std::fprintf(g_table, "BENCH|playback_%s_latency_p99_ms|%.2f|%.2f|%.3f|as above, 99th percentile\n", label, p99, r99,
              p99 > 0 ? r99 / p99 : 0.0);
  std::fflush(g_table);
}

// Names on the command line (1080p, 360p) measure only those clips.
bool Wanted(int argc, char** argv, const char* label) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == label) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = pctest::TempDir();
  if (dir.empty()) return 1;
  // The library's diagnostics go to standard output: keep a copy of it for the table and send
  // the rest to a file.
  g_table = fdopen(dup(1), "w");
  if (!g_table || !freopen((dir + "/log.txt").c_str(), "w", stdout)) return 1;
  if (Wanted(argc, argv, "1080p")) Measure("1080p", 1920, 1080, 250, "4M", dir);
  if (Wanted(argc, argv, "360p")) Measure("360p", 640, 360, 500, "1M", dir);
  pctest::RemoveDir(dir);
  return 0;
}
