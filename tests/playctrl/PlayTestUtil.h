// Helpers of the playback tests: clips made by the ffmpeg CLI, access-unit splitting, stream
// headers and frames as the SDK hands them over, and a decode-callback collector.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "Funclib/FuncDefine.h"
#include "PlayCtrl/PlayCtrl.h"
#include "platform/Log.h"

#include "tests/support/LogCapture.h"

namespace pctest {


// FFmpeg's own expansion of G.711 mu-law codes (empty when its decoder cannot be opened).
inline std::vector<int16_t> FfmpegMulaw(const void* codes, size_t n) {
  std::vector<int16_t> out;
  const AVCodec* c = avcodec_find_decoder(AV_CODEC_ID_PCM_MULAW);
  AVCodecContext* ctx = c ? avcodec_alloc_context3(c) : nullptr;
  if (!ctx) return out;
  ctx->sample_rate = 8000;
  av_channel_layout_default(&ctx->ch_layout, 1);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* f = av_frame_alloc();
  if (avcodec_open2(ctx, c, nullptr) == 0 && pkt && f && av_new_packet(pkt, static_cast<int>(n)) == 0) {
    std::memcpy(pkt->data, codes, n);
    if (avcodec_send_packet(ctx, pkt) == 0) {
      while (avcodec_receive_frame(ctx, f) == 0) {
        const int16_t* s = reinterpret_cast<const int16_t*>(f->data[0]);
        out.insert(out.end(), s, s + f->nb_samples);
      }
    }
  }
  av_frame_free(&f);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}


inline std::string TempDir() {
  const char* base = getenv("TMPDIR");
  std::string t = std::string(base && *base ? base : "/tmp") + "/orv-playctrl-XXXXXX";
  if (!mkdtemp(t.data())) return {};
  return t;
}

inline void RemoveDir(const std::string& dir) {
  if (dir.size() > 5) (void)!system(("rm -rf '" + dir + "'").c_str());
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// An H.264 clip of `frames` pictures with an access unit delimiter before each, so that frames
// can be split without a parser. `extra` adds encoder options.
inline std::string MakeClip(const std::string& dir, int w, int h, int frames, int gop,
                            const std::string& extra = "-pix_fmt yuv420p") {
  char name[128];
  std::snprintf(name, sizeof name, "/clip_%dx%d_%d.h264", w, h, frames);
  const std::string out = dir + name;
  char cmd[1024];
  std::snprintf(cmd, sizeof cmd,
                "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=%dx%d:rate=25 -frames:v %d -c:v libx264 "
                "-preset ultrafast %s -g %d -bf 0 -x264-params aud=1 -f h264 '%s'",
                w, h, frames, extra.c_str(), gop, out.c_str());
  if (system(cmd) != 0) return {};
  return out;
}

struct AccessUnit {
  std::string bytes;
  bool key = false;
};

// Splits an Annex B stream at its access unit delimiters.
inline std::vector<AccessUnit> SplitAccessUnits(const std::string& s) {
  std::vector<size_t> starts;  // offsets of start codes of delimiter NAL units
  std::vector<AccessUnit> out;
  auto nalAt = [&](size_t i) -> int { return static_cast<uint8_t>(s[i]) & 0x1F; };
  std::vector<std::pair<size_t, int>> nals;  // (offset of start code, nal type)
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const size_t sc = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      nals.push_back({sc, nalAt(i + 3)});
      i += 2;
    }
  }
  for (size_t k = 0; k < nals.size(); ++k) {
    if (nals[k].second == 9) starts.push_back(nals[k].first);
  }
  for (size_t k = 0; k < starts.size(); ++k) {
    const size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
    AccessUnit au;
    au.bytes = s.substr(starts[k], end - starts[k]);
    for (auto& n : nals)
      if (n.first >= starts[k] && n.first < end && n.second == 5) au.key = true;
    out.push_back(std::move(au));
  }
  return out;
}

// The access unit with the picture size of its sequence parameter sets rewritten to wMbs x hMbs
// macroblocks (a camera that claims a size its slices do not have). Profiles without the chroma
// fields only (the baseline and main profiles); empty for any other.
inline std::string WithPictureSize(const std::string& au, uint32_t wMbs, uint32_t hMbs) {
  struct Reader {
    std::vector<uint8_t> b;
    size_t pos = 0;
    int Bit() {
      if (pos >= b.size() * 8) return 0;
      int v = (b[pos / 8] >> (7 - pos % 8)) & 1;
      ++pos;
      return v;
    }
    uint32_t Bits(int n) {
      uint32_t v = 0;
      while (n--) v = (v << 1) | static_cast<uint32_t>(Bit());
      return v;
    }
    uint32_t Ue() {
      int zeros = 0;
      while (!Bit() && zeros < 32) ++zeros;
      return (1u << zeros) - 1 + Bits(zeros);
    }
  };
  struct Writer {
    std::vector<uint8_t> b;
    size_t n = 0;
    void Bit(int v) {
      if (n % 8 == 0) b.push_back(0);
      if (v) b.back() |= static_cast<uint8_t>(1 << (7 - n % 8));
      ++n;
    }
    void Bits(uint32_t v, int k) {
      while (k--) Bit((v >> k) & 1);
    }
    void Ue(uint32_t v) {
      uint32_t x = v + 1;
      int len = 0;
      for (uint32_t t = x; t > 1; t >>= 1) ++len;
      Bits(0, len);
      Bits(x, len + 1);
    }
  };
  std::string out;
  size_t i = 0;
  while (i < au.size()) {
    // One NAL unit: its start code, then the bytes up to the next start code.
    size_t sc = au.find(std::string("\0\0\1", 3), i);
    if (sc == std::string::npos) break;
    size_t start = sc + 3;
    size_t next = au.find(std::string("\0\0\1", 3), start);
    size_t end = next == std::string::npos ? au.size() : (au[next - 1] == 0 ? next - 1 : next);
    std::string nal = au.substr(start, end - start);
    out += au.substr(i, start - i);
    i = end;
    if (nal.empty() || (nal[0] & 0x1F) != 7) {
      out += nal;
      continue;
    }
    Reader in;
    int zeros = 0;
    for (size_t k = 1; k < nal.size(); ++k) {  // without the emulation prevention bytes
      uint8_t c = static_cast<uint8_t>(nal[k]);
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      in.b.push_back(c);
      zeros = c == 0 ? zeros + 1 : 0;
    }
    Writer w;
    const uint32_t profile = in.Bits(8);
    if (profile != 66 && profile != 77 && profile != 88) return std::string();
    w.Bits(profile, 8);
    w.Bits(in.Bits(8), 8);  // constraint flags
    w.Bits(in.Bits(8), 8);  // level
    w.Ue(in.Ue());          // parameter set id
    w.Ue(in.Ue());          // log2 of the largest frame number, less 4
    const uint32_t poc = in.Ue();
    w.Ue(poc);
    if (poc == 0) w.Ue(in.Ue());
    else if (poc == 1) return std::string();
    w.Ue(in.Ue());          // reference frames
    w.Bit(in.Bit());        // gaps allowed
    in.Ue();
    in.Ue();
    w.Ue(wMbs - 1);
    w.Ue(hMbs - 1);
    while (in.pos < in.b.size() * 8) w.Bit(in.Bit());
    std::string rewritten(1, nal[0]);
    zeros = 0;
    for (uint8_t c : w.b) {
      if (zeros >= 2 && c <= 3) {
        rewritten += '\3';
        zeros = 0;
      }
      rewritten += static_cast<char>(c);
      zeros = c == 0 ? zeros + 1 : 0;
    }
    out += rewritten;
  }
  out += au.substr(i);
  return out;
}

// FFmpeg's own decode of the clip: one MD5 per picture (planes Y, U, V packed).
inline std::vector<std::string> FrameMd5(const std::string& clip, const std::string& dir) {
  const std::string out = dir + "/ref.framemd5";
  const std::string cmd = "ffmpeg -nostdin -v error -y -f h264 -i '" + clip +
                          "' -fps_mode passthrough -pix_fmt yuv420p -f framemd5 '" + out + "'";
  std::vector<std::string> md5;
  if (system(cmd.c_str()) != 0) return md5;
  std::istringstream in(ReadFile(out));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string h = line.substr(comma + 1);
    h.erase(0, h.find_first_not_of(' '));
    md5.push_back(h);
  }
  return md5;
}

inline std::string Md5Hex(const std::vector<std::pair<const uint8_t*, size_t>>& parts) {
  AVMD5* ctx = av_md5_alloc();
  av_md5_init(ctx);
  for (auto& p : parts) av_md5_update(ctx, p.first, p.second);
  uint8_t d[16];
  av_md5_final(ctx, d);
  av_free(ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// MD5 of a decode-callback picture in FFmpeg's plane order (Y, U, V), each row at the width.
inline std::string PictureMd5(const char* buf, const FRAME_INFO& fi) {
  int32_t head[4];
  std::memcpy(head, buf, 16);
  const int w = fi.nWidth, h = fi.nHeight, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const uint8_t* y = reinterpret_cast<const uint8_t*>(buf) + 16;
  const uint8_t* v = y + static_cast<size_t>(head[0]) * h;
  const uint8_t* u = v + static_cast<size_t>(head[2]) * ch;
  std::vector<std::pair<const uint8_t*, size_t>> parts;
  for (int r = 0; r < h; ++r) parts.push_back({y + static_cast<size_t>(r) * head[0], static_cast<size_t>(w)});
  for (int r = 0; r < ch; ++r) parts.push_back({u + static_cast<size_t>(r) * head[1], static_cast<size_t>(cw)});
  for (int r = 0; r < ch; ++r) parts.push_back({v + static_cast<size_t>(r) * head[2], static_cast<size_t>(cw)});
  return Md5Hex(parts);
}

inline KDX_VIDEO_INFO VideoInfo(int w, int h, int rate = 25, const char* codec = "H264") {
  KDX_VIDEO_INFO v;
  std::memset(&v, 0, sizeof v);
  std::memcpy(v.codec, codec, std::min(std::strlen(codec), sizeof v.codec));
  v.width = w;
  v.height = h;
  v.framerate = rate;
  v.framerate4 = rate * 4;
  return v;
}

inline KDX_AUDIO_INFO AudioInfo(const char* codec = "G711", int frameRateWord = 8) {
  KDX_AUDIO_INFO a;
  std::memset(&a, 0, sizeof a);
  std::memcpy(a.codec, codec, std::min(std::strlen(codec), sizeof a.codec));
  a.samplerate = 8000;
  a.bitspersample = 16;
  a.channels = 1;
  a.framerate = frameRateWord;
  return a;
}

// A video frame as the SDK's media callback delivers it: data, optional index block, FRAME_TAIL.
inline std::string VideoFrame(const std::string& data, bool withIndex = false, uint32_t frameIndex = 0,
                              uint32_t keyIndex = 0) {
  std::string f = data;
  if (withIndex) {
    KDX_VIDEO_FRAME_HEADER h{KDX_VIDEO_FRAME_HEADER_TAG, 0, frameIndex, keyIndex};
    f.append(reinterpret_cast<const char*>(&h), sizeof h);
  }
  FRAME_TAIL t{KDX_FRAME_TAIL_TAG, {0, 0}};
  f.append(reinterpret_cast<const char*>(&t), sizeof t);
  return f;
}

// Gathers what reaches a decode callback.
struct Collector {
  struct Item {
    int port;
    int len;
    FRAME_INFO info;
    std::string data;
    std::string md5;  // pictures only
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Item> items;
  bool keepData = false;
  bool scribble = false;  // overwrite each buffer once it is read, as a callback may

  static int Callback(int port, char* buf, int len, FRAME_INFO* info, void* user) {
    auto* c = static_cast<Collector*>(user);
    Item it{port, len, *info, {}, {}};
    if (info->nStreamType == 1) it.md5 = PictureMd5(buf, *info);
    if (c->keepData || info->nStreamType == 0) it.data.assign(buf, static_cast<size_t>(len));
    if (c->scribble) std::memset(buf, 0x5A, static_cast<size_t>(len));
    std::lock_guard<std::mutex> lock(c->m);
    c->items.push_back(std::move(it));
    c->cv.notify_all();
    return 0;
  }
  // Waits (bounded, as a guard against a hang) until at least n items have arrived.
  bool WaitFor(size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return items.size() >= n; });
  }
  // Waits (bounded) until an item with this timestamp has arrived.
  bool WaitForStamp(int32_t stamp, int seconds = 60) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (auto& it : items)
        if (it.info.nStamp == stamp) return true;
      return false;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m);
    return items.size();
  }
  std::vector<Item> Snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return items;
  }
};

}  // namespace pctest
