// A known H.264 clip and G.711 sound made at test time with the ffmpeg program, with ffmpeg's
// own decode of each as the reference.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/support/Files.h"
#include "tests/support/GlTestSupport.h"

namespace orvtest {

struct H264Clip {
  int width = 0, height = 0;
  std::vector<std::vector<uint8_t>> accessUnits;  // one per picture, Annex B
  std::vector<uint8_t> decoded;                   // ffmpeg's decode of the first picture, I420
  Yuv At(int x, int y) const {
    const uint8_t* Y = decoded.data();
    const uint8_t* U = Y + width * height;
    const uint8_t* V = U + (width / 2) * (height / 2);
    size_t c = static_cast<size_t>(y / 2) * (width / 2) + x / 2;
    return {Y[static_cast<size_t>(y) * width + x], U[c], V[c]};
  }
};

// Encodes `frames` pictures of four colour quadrants (top-left, top-right, bottom-left, bottom-right).
inline bool MakeH264Clip(const std::string& dir, int w, int h, int frames, const Yuv quadrants[4], H264Clip* clip) {
  auto packed = QuadrantPicture(w, h, quadrants);  // Y, V, U (w and h even here)
  std::vector<uint8_t> i420(packed.size());
  size_t ys = static_cast<size_t>(w) * h, cs = ys / 4;
  std::copy_n(packed.begin(), ys, i420.begin());
  std::copy_n(packed.begin() + ys + cs, cs, i420.begin() + ys);  // U
  std::copy_n(packed.begin() + ys, cs, i420.begin() + ys + cs);  // V
  std::string raw = dir + "/in.yuv", es = dir + "/clip.h264", ref = dir + "/ref.yuv";
  {
    std::ofstream f(raw, std::ios::binary);
    for (int i = 0; i < frames; ++i) f.write(reinterpret_cast<const char*>(i420.data()), static_cast<std::streamsize>(i420.size()));
  }
  std::string size = std::to_string(w) + "x" + std::to_string(h);
  std::string enc = "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s " + size + " -r 25 -i '" + raw +
                    "' -c:v libx264 -preset ultrafast -bf 0 -g 10 -x264-params aud=1 -f h264 '" + es + "'";
  std::string dec = "ffmpeg -v error -y -i '" + es + "' -frames:v 1 -f rawvideo -pix_fmt yuv420p '" + ref + "'";
  if (std::system(enc.c_str()) != 0 || std::system(dec.c_str()) != 0) return false;
  std::vector<uint8_t> bytes = ReadFile(es);
  clip->decoded = ReadFile(ref);
  clip->width = w;
  clip->height = h;
  if (clip->decoded.size() != i420.size()) return false;
  // Split at the access unit delimiters (start code + NAL type 9).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < bytes.size(); ++i)
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 && (bytes[i + 4] & 0x1F) == 9)
      starts.push_back(i);
  starts.push_back(bytes.size());
  for (size_t k = 0; k + 1 < starts.size(); ++k)
    clip->accessUnits.emplace_back(bytes.begin() + static_cast<long>(starts[k]), bytes.begin() + static_cast<long>(starts[k + 1]));
  return !clip->accessUnits.empty();
}

// A video frame as the SDK hands it on: the access unit followed by FRAME_TAIL.
inline std::vector<char> WithTail(const std::vector<uint8_t>& au) {
  std::vector<char> f(au.begin(), au.end());
  const uint32_t tail[3] = {0x6C6D7E8Fu, 0, 0};
  f.insert(f.end(), reinterpret_cast<const char*>(tail), reinterpret_cast<const char*>(tail) + 12);
  return f;
}

// G.711 mu-law bytes that never decode to 0 (0xFF and 0x7F do), and ffmpeg's decode of them.
inline bool MakeMulaw(const std::string& dir, size_t n, std::vector<uint8_t>* ulaw, std::vector<int16_t>* pcm) {
  ulaw->clear();
  for (size_t i = 0; ulaw->size() < n; ++i) {
    uint8_t b = static_cast<uint8_t>((i * 37) % 256);
    if (b != 0xFF && b != 0x7F) ulaw->push_back(b);
  }
  std::string in = dir + "/in.ul", out = dir + "/out.s16";
  if (!WriteFile(in, ulaw->data(), ulaw->size())) return false;
  std::string cmd = "ffmpeg -v error -y -f mulaw -ar 8000 -ac 1 -i '" + in + "' -f s16le -c:a pcm_s16le '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  auto bytes = ReadFile(out);
  pcm->resize(bytes.size() / 2);
  std::copy_n(bytes.data(), pcm->size() * 2, reinterpret_cast<uint8_t*>(pcm->data()));
  return pcm->size() == n;
}

}  // namespace orvtest
