// Whether the player shows the pictures of an H.264 clip, told before the simulated cameras are
// given it: its first picture is decoded as the player decodes it. Bytes in, verdict out (no file,
// no log).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

struct ClipVerdict {
  enum Kind {
    kShown,           // its pictures are of a format the player shows
    kNoPicture,       // no H.264 picture could be decoded from it (not an H.264 Annex B stream)
    kFormatNotShown,  // decoded, but the player does not show pictures of its format
  };
  Kind kind = kNoPicture;
  std::string format;  // libavcodec's name of the first picture's format (once one was decoded)
  int width = 0, height = 0;
};

// At most kMaxBytes of the clip are looked at: its first picture comes well before.
constexpr size_t kClipCheckMaxBytes = 16u << 20;
ClipVerdict CheckClip(const uint8_t* data, size_t size);
// What the verdict means to the user: "" for a clip that is shown, else why it is not.
std::string ClipRefusal(const ClipVerdict& verdict);
