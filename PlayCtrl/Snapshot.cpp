#include "Snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Log.h"

namespace {
bool WriteAll(int fd, const unsigned char* p, unsigned long n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<unsigned long>(w);
  }
  return true;
}
}  // namespace

int WriteJpegFile(const char* path, const uint8_t* rgb, int width, int height) {
  if (!path || !*path || !rgb || width <= 0 || height <= 0) {
    orv::LogLine("CVideoDecCtrl: save picture failed, bad arguments ");
    return -1;
  }
  tjhandle tj = tjInitCompress();
  if (!tj) {
    orv::LogLine("CVideoDecCtrl: save picture failed, no JPEG encoder ");
    return -1;
  }
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  const int rc = tjCompress2(tj, rgb, width, width * 3, height, TJPF_RGB, &jpeg, &jpegSize, TJSAMP_444, 100,
                             TJFLAG_ACCURATEDCT);
  if (rc != 0) {
    orv::LogLine("CVideoDecCtrl: save picture failed, JPEG encoding: %s ", tjGetErrorStr2(tj));
    tjFree(jpeg);
    tjDestroy(tj);
    return -1;
  }
  tjDestroy(tj);

  std::string tmp = std::string(path) + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    orv::LogLine("CVideoDecCtrl: save picture failed, cannot create a file beside %s: %s ", path,
                 std::strerror(errno));
    tjFree(jpeg);
    return -1;
  }
  bool ok = WriteAll(fd, jpeg, jpegSize);
  tjFree(jpeg);
  ok = (::fchmod(fd, 0644) == 0) && ok;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path) != 0) {
    orv::LogLine("CVideoDecCtrl: save picture failed, cannot write %s: %s ", path, std::strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  orv::LogLine("CVideoDecCtrl: save picture success, %dx%d, path=%s ", width, height, path);
  return 0;
}
