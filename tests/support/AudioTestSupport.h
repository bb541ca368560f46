// Helpers for tests that play or capture sound through SDL's disk audio driver.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace orvtest {

// A directory of its own for the disk device's files; SDL_DISKAUDIOFILE(IN) point into it.
struct DiskAudio {
  std::string dir, out, in;
  DiskAudio() {
    char tmpl[] = "/tmp/orv_audio_XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    out = dir + "/out.raw";
    in = dir + "/in.raw";
    setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
    setenv("SDL_DISKAUDIOFILEIN", in.c_str(), 1);
    // A few milliseconds per device period: faster than real time, yet the file stays small.
    setenv("SDL_DISKAUDIODELAY", "5", 0);
  }
  ~DiskAudio() {
    unlink(out.c_str());
    unlink(in.c_str());
    rmdir(dir.c_str());
  }
  std::vector<int16_t> Played() const {
    std::ifstream f(out, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    std::copy_n(bytes.data(), s.size() * 2, reinterpret_cast<char*>(s.data()));
    return s;
  }
  size_t PlayedBytes() const {
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    return f ? static_cast<size_t>(f.tellg()) : 0;
  }
};

// What was played, without the silence between buffers (the samples under test are never 0).
inline std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& s) {
  std::vector<int16_t> out;
  for (int16_t v : s)
    if (v != 0) out.push_back(v);
  return out;
}

}  // namespace orvtest
