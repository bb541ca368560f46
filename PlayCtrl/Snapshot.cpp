/*
 * Encodes the whole picture in memory before touching the disk, so a failed encode leaves an
 * earlier file at the path as it was.
 */
#include "PlayCtrl/Snapshot.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Jpeg.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

int WriteJpegFile(const char* path, const uint8_t* rgb, int width, int height) {
  if (!path || !*path || !rgb || width <= 0 || height <= 0) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: save picture failed, bad arguments ");
    return -1;
  }
  std::vector<uint8_t> jpeg;
  // The rows are packed without padding, so the stride is three bytes a pixel: a width of 1920
  // gives 5760.
  if (!orv::EncodeJpegRgb(rgb, width, height, width * 3, 100, &jpeg, true)) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: save picture failed, the picture cannot be encoded as JPEG ");
    return -1;
  }
  if (!orv::WriteFileAtomically(path, jpeg.data(), jpeg.size())) {
    orv::LogWarn(kLogOwner, "CVideoDecCtrl: save picture failed, cannot write %s: %s ", path, std::strerror(errno));
    return -1;
  }
  orv::LogDebug(kLogOwner, "CVideoDecCtrl: save picture success, %dx%d, path=%s ", width, height, path);
  return 0;
}
