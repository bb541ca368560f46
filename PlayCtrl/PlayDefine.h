// Layouts the player reads in the SDK's stream headers and frames, and the per-frame record.
#pragma once
#include <stdint.h>

#include <cstddef>
#include <cstring>

#include "Funclib/FuncDefine.h"

namespace playctrl {

// Sizes and offsets are taken from the SDK structures, so the parsing follows their declarations;
// the assertion below stops the build if the header sizes stop being 316 and 56 bytes.
constexpr int kVideoInfoSize = sizeof(KDX_VIDEO_INFO);
constexpr int kAudioInfoSize = sizeof(KDX_AUDIO_INFO);
constexpr int kCodecNameOffset = offsetof(KDX_VIDEO_INFO, codec);
constexpr int kCodecNameSize = 32;
constexpr int kVideoWidthOffset = offsetof(KDX_VIDEO_INFO, width);
constexpr int kVideoHeightOffset = offsetof(KDX_VIDEO_INFO, height);
constexpr int kVideoFrameRateOffset = offsetof(KDX_VIDEO_INFO, framerate);
constexpr int kAudioSampleRateOffset = offsetof(KDX_AUDIO_INFO, samplerate);
constexpr int kAudioBitsOffset = offsetof(KDX_AUDIO_INFO, bitspersample);
constexpr int kAudioChannelsOffset = offsetof(KDX_AUDIO_INFO, channels);
constexpr int kAudioFrameRateOffset = offsetof(KDX_AUDIO_INFO, framerate);

constexpr uint32_t kFrameTailMagic = KDX_FRAME_TAIL_TAG;
constexpr int kFrameTailSize = sizeof(FRAME_TAIL);
constexpr uint32_t kFrameHeaderMagic = KDX_VIDEO_FRAME_HEADER_TAG;
constexpr int kFrameHeaderSize = sizeof(KDX_VIDEO_FRAME_HEADER);
static_assert(kVideoInfoSize == 316 && kAudioInfoSize == 56 && kCodecNameSize == sizeof(KDX_VIDEO_INFO::codec),
              "stream header layouts");

// Copied with memcpy because a header inside a caller's byte buffer need not be aligned for
// int32_t. The value is read in host byte order, and the caller must make sure that offset + 4
// bytes exist.
inline int32_t Word(const char* p, int offset) {
  int32_t v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

// The codec name of a header as a terminated string.
inline void CodecName(const char* header, char (&out)[kCodecNameSize + 1]) {
  // A name may fill all 32 bytes with no terminator, hence the 33rd byte in out.
  std::memcpy(out, header + kCodecNameOffset, kCodecNameSize);
  out[kCodecNameSize] = 0;
}

}  // namespace playctrl

// Kept apart from the audio record as a type of its own, although the members are the same.
struct VIDEO_FRAME_EXTRA {
  int32_t flag;
  double timestamp;
};
struct AUDIO_FRAME_EXTRA {
  int32_t flag;
  double timestamp;
};
