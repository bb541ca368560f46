/*
 * Turns raw text and the clock into parts of a file name, then joins directory and base and tries
 * numbered names until the recorder takes one or refuses.
 */
#include "Funclib/Media/RecordFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "Funclib/MP4/mp4.h"

namespace orv {
namespace {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SafeFileName(const char* raw) {
  std::string name;
  // A null text is read as an empty one, so both come out empty.
  for (const char* p = raw ? raw : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    name.push_back((c == '/' || c == '\\' || c < 0x20 || c == 0x7F) ? '_' : static_cast<char>(c));
  }
  // An empty name also has no character other than a dot. This keeps "." and ".." from being used
  // as names.
  if (name.find_first_not_of('.') == std::string::npos) return std::string();
  return name;
}

std::string RecordDateTime() {
  std::time_t now = std::time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d-%02d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return text;
}

void* OpenNewRecordFile(const std::string& dir, const std::string& base, NetSDK_VIDEO_PARAM* video,
                        NetSDK_AUDIO_PARAM* audio, std::string* path) {
  std::string prefix = dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::string p;
  void* h = nullptr;
  for (int n = 0; n < 1000; ++n) {
    // The first try is base.mp4, then base-1.mp4, up to base-999.mp4.
    p = prefix + base + (n ? "-" + std::to_string(n) : std::string()) + ".mp4";
    if (FileExists(p)) continue;
    // With neither video nor audio described, nothing is opened and the null handle ends the
    // search.
    h = (video || audio) ? ZV_MP4_OpenWrite(p.c_str(), video, audio) : nullptr;
    // A refusal for any reason but a name taken meanwhile ends the search.
    if (h || !FileExists(p)) break;
  }
  if (path) *path = p;
  return h;
}

}  // namespace orv
