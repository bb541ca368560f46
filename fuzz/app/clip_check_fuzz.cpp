// The demo's check of a clip given with --clip: any bytes decoded as the player decodes them,
// up to the first picture.
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/log.h>
}

#include "app/ClipCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  ClipVerdict v = CheckClip(data, size);
  // A verdict of a picture names its format and size; one without names none.
  if ((v.kind == ClipVerdict::kNoPicture) != v.format.empty()) __builtin_trap();
  (void)ClipRefusal(v);
  return 0;
}
