// Replay answer bodies through both stream-description readers.
#include <cstdint>
#include <cstring>
#include <string>

#include "Funclib/DevProto/DevPlayback.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  __STREAM_AV_PARAM av;
  uint32_t seconds = 0;
  int r = ParseFrontReplayAnswer(text.c_str(), &av, &seconds);
  // strnlen keeps the check inside the codec field even when the parser left no terminator there.
  if (r == 1 && (strnlen(av.videoParam.codec, sizeof av.videoParam.codec) > 32 ||
                 strnlen(av.audioParam.codec, sizeof av.audioParam.codec) > 32))
    __builtin_trap();
  if (r != 1 && (av.bHaveVideo || av.bHaveAudio)) __builtin_trap();
  // The same av goes in again, so flags set by a first result of 1 may still stand: a negative
  // result must have cleared both, 3 must leave audio off and 4 video off.
  r = ParseRecorderReplayAnswer(text.c_str(), &av);
  if (r < 0 && (av.bHaveVideo || av.bHaveAudio)) __builtin_trap();
  if (r == 3 && av.bHaveAudio) __builtin_trap();
  if (r == 4 && av.bHaveVideo) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kCommandSessionStack, FuzzOne, data, size);
}
