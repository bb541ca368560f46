// Recording speed: the same clip (H.264 720p and G.711 µ-law, from raw files on disk) written into
// an MP4 file through the ZV_MP4_ functions and through `ffmpeg -c copy`, CPU seconds of each.
// (ffmpeg writes through its mov muxer: its mp4 muxer refuses G.711.)
// Ours includes reading the raw files and cutting the stream into access units, as ffmpeg must.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Funclib/MP4/Mp4AnnexB.h"
#include "Funclib/MP4/mp4.h"

extern char** environ;

namespace {

const int kWidth = 1280, kHeight = 720, kFps = 25, kSeconds = 60, kRuns = 5;

double CpuNow() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int Shell(const std::string& cmd) {
  int st = system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return data;
  fseek(f, 0, SEEK_END);
  data.resize(size_t(ftell(f)));
  fseek(f, 0, SEEK_SET);
  if (fread(data.data(), 1, data.size(), f) != data.size()) data.clear();
  fclose(f);
  return data;
}

// Runs ffmpeg with the given arguments; returns its CPU seconds (user + system), -1 on failure.
double RunFfmpeg(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "ffmpeg";
  argv.push_back(&prog[0]);
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int st = 0;
  rusage ru{};
  if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6 + double(ru.ru_stime.tv_sec) +
         double(ru.ru_stime.tv_usec) / 1e6;
}

struct Unit {
  size_t offset, size;
};

// Reads the raw files, cuts the video into access units and records everything; false on failure.
bool RecordOurs(const std::string& h264, const std::string& ulaw, const std::string& out, size_t* frames) {
  std::vector<uint8_t> video = ReadAll(h264), audio = ReadAll(ulaw);
  if (video.empty() || audio.empty()) return false;
  // Access units: a new one begins at a parameter set, SEI or delimiter after a slice, or at a
  // slice whose first macroblock is 0 after a slice.
  std::vector<Unit> aus;
  std::vector<bool> keys;
  bool haveSlice = false;
  size_t auStart = 0, prevEnd = 0;
  std::vector<uint8_t> config;
  orv::mp4::ForEachNal(video.data(), video.size(), [&](size_t off, size_t size) {
    int type = video[off] & 0x1F;
    bool slice = type == 1 || type == 5;
    bool begins = haveSlice && ((!slice && type >= 6 && type <= 9) || (slice && size > 1 && (video[off + 1] & 0x80)));
    size_t codeAt = off - 3;
    if (codeAt > 0 && video[codeAt - 1] == 0) --codeAt;
    if (begins) {
      aus.push_back({auStart, prevEnd - auStart});
      keys.push_back(false);
      auStart = codeAt;
      haveSlice = false;
    }
    if (aus.empty() && (type == 7 || type == 8) && config.size() + size + 4 <= 256) {
      config.insert(config.end(), {0, 0, 0, 1});
      config.insert(config.end(), video.begin() + long(off), video.begin() + long(off + size));
    }
    if (keys.size() == aus.size()) keys.push_back(false);
    if (type == 5) keys[aus.size()] = true;
    haveSlice = haveSlice || slice;
    prevEnd = off + size;
  });
  aus.push_back({auStart, prevEnd - auStart});

  NetSDK_VIDEO_PARAM vp{};
  strcpy(vp.codec, "H264");
  vp.width = kWidth;
  vp.height = kHeight;
  vp.framerate = kFps;
  memcpy(vp.config, config.data(), config.size());
  vp.configLen = int(config.size());
  NetSDK_AUDIO_PARAM ap{};
  strcpy(ap.codec, "PCMU");
  ap.samplerate = 8000;
  ap.bitspersample = 8;
  ap.channels = 1;
  ap.framerate = 25;  // 320-byte frames, one per video frame
  ap.bitrate = 64000;
  unlink(out.c_str());
  void* h = ZV_MP4_OpenWrite(out.c_str(), &vp, &ap);
  if (!h) return false;
  bool ok = true;
  size_t audioAt = 0;
  for (size_t i = 0; i < aus.size() && ok; ++i) {
    ok = ZV_MP4_WriteVideo(h, video.data() + aus[i].offset, int(aus[i].size), keys[i], double(i) * 40.0) == 1;
    if (ok && audioAt + 320 <= audio.size()) {
      ok = ZV_MP4_WriteAudio(h, audio.data() + audioAt, 320, double(i) * 40.0) == 1;
      audioAt += 320;
    }
  }
  ok = ZV_MP4_Write_Close(h) == 1 && ok;
  *frames = aus.size();
  return ok;
}

}  // namespace

int main() {
  ZV_MP4_SetLogCallBack(nullptr);
  std::string dir = std::string(ORV_BINARY_DIR) + "/bench/mp4/data";
  Shell("mkdir -p '" + dir + "'");
  std::string h264 = dir + "/clip720p.h264", ulaw = dir + "/clip.ul";
  struct stat st;
  if (stat(h264.c_str(), &st) != 0) {
    std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    if (Shell("ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=" + size + ":rate=" + std::to_string(kFps) +
              " -t " + std::to_string(kSeconds) +
              " -pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 50 -b:v 6M -f h264 '" + h264 + ".tmp' && mv '" +
              h264 + ".tmp' '" + h264 + "'") != 0 ||
        Shell("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
              std::to_string(kSeconds) + " -ac 1 -c:a pcm_mulaw -f mulaw '" + ulaw + "'") != 0) {
      fprintf(stderr, "bench_mp4: cannot make the clip with ffmpeg\n");
      return 1;
    }
  }
  std::string oursOut = dir + "/ours.mp4", refOut = dir + "/ref.mp4";
  // Warm the page cache for both.
  ReadAll(h264);
  ReadAll(ulaw);
  double ours = 0, ref = 0;
  size_t frames = 0;
  for (int r = 0; r < kRuns; ++r) {
    double t0 = CpuNow();
    if (!RecordOurs(h264, ulaw, oursOut, &frames)) {
      fprintf(stderr, "bench_mp4: recording through ZV_MP4_ failed\n");
      return 1;
    }
    ours += CpuNow() - t0;
    double c = RunFfmpeg({"-v", "error", "-nostdin", "-y", "-f", "h264", "-framerate", std::to_string(kFps), "-i", h264,
                          "-f", "mulaw", "-ar", "8000", "-ac", "1", "-i", ulaw, "-c", "copy", "-f", "mov", refOut});
    if (c < 0) {
      fprintf(stderr, "bench_mp4: ffmpeg -c copy failed\n");
      return 1;
    }
    ref += c;
  }
  stat(h264.c_str(), &st);
  char note[256];
  snprintf(note, sizeof note, "%dx%d %d fps %d s H.264 (%.1f MB, %zu frames) + G.711, %d runs, CPU s; ratio ours/reference; ffmpeg writes with its mov muxer (its mp4 muxer takes no G.711)",
           kWidth, kHeight, kFps, kSeconds, double(st.st_size) / 1e6, frames, kRuns);
  printf("BENCH|mp4_record_vs_ffmpeg_copy|%.3f|%.3f|%.2f|%s\n", ours, ref, ref > 0 ? ours / ref : 0.0, note);
  unlink(oursOut.c_str());
  unlink(refOut.c_str());
  return 0;
}
