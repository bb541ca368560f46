#include "platform/Jpeg.h"

#include <turbojpeg.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Platform;
}  // namespace

namespace orv {

bool EncodeJpegRgb(const uint8_t* rgb, int width, int height, int stride, int quality, std::vector<uint8_t>* out,
                   bool fullChroma) {
  if (!rgb || width <= 0 || height <= 0 || stride < width * 3 || !out) return false;
  tjhandle h = tjInitCompress();
  if (!h) return false;
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  int q = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
  int rc = tjCompress2(h, rgb, width, stride, height, TJPF_RGB, &jpeg, &size, fullChroma ? TJSAMP_444 : TJSAMP_420, q,
                       TJFLAG_ACCURATEDCT);
  if (rc == 0) out->assign(jpeg, jpeg + size);
  else orv::LogWarn(kLogOwner, "Jpeg: encoding failed: %s", tjGetErrorStr2(h));
  tjFree(jpeg);
  tjDestroy(h);
  return rc == 0;
}

bool DecodeJpegRgb(const uint8_t* data, size_t size, std::vector<uint8_t>* rgb, int* width, int* height) {
  if (!data || size == 0 || !rgb) return false;
  tjhandle h = tjInitDecompress();
  if (!h) return false;
  int w = 0, hgt = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(h, data, static_cast<unsigned long>(size), &w, &hgt, &sub, &cs) == 0 && w > 0 &&
            hgt > 0 && static_cast<long long>(w) * hgt <= (1LL << 28);
  if (ok) {
    rgb->resize(static_cast<size_t>(w) * hgt * 3);
    ok = tjDecompress2(h, data, static_cast<unsigned long>(size), rgb->data(), w, w * 3, hgt, TJPF_RGB, 0) == 0;
  }
  tjDestroy(h);
  if (ok) {
    *width = w;
    *height = hgt;
  }
  return ok;
}

bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ok && ::fchmod(fd, 0644) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace orv
