// Random numbers of the RTSP client: SSRCs (RFC 3550 A.6 without the host identifier) and the
// receiver-report interval.
#include <fcntl.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Funclib/Rtsp/random32.h"
#include "Funclib/DevProto/sdk_md5.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Rtsp;
}  // namespace

namespace rtsp {

// Hashes time and process data with MD5 and folds three of the four digest words into one. type
// keeps two calls made close together apart, as initrtpinfo makes for its two tracks.
uint32_t random32(int type) {
  struct {
    int type;
    struct timeval tv;
    clock_t cpu;
    pid_t pid;
    uid_t uid;
    gid_t gid;
    struct utsname name;
  } s;
  // The struct is hashed with its padding, so it is cleared first.
  std::memset(&s, 0, sizeof s);
  s.type = type;
  gettimeofday(&s.tv, nullptr);
  s.cpu = clock();
  s.pid = getpid();
  s.uid = getuid();
  s.gid = getgid();
  uname(&s.name);
  sdk_MD5_CTX c;
  unsigned char d[16];
  sdk_MD5Init(&c);
  sdk_MD5Update(&c, reinterpret_cast<const unsigned char*>(&s), sizeof s);
  sdk_MD5Final(d, &c);
  uint32_t w[4];
  std::memcpy(w, d, sizeof w);
  return w[0] ^ w[1] ^ w[2];
}

// Seeds rand() anew on each call, which restarts its sequence for the whole process. The remainder
// gives 0 to n - 1, and an n of 0 gives 0.
unsigned simplerand(unsigned n) {
  unsigned seed = 0;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t r = ::read(fd, &seed, sizeof seed);
    if (r != static_cast<ssize_t>(sizeof seed)) {
      orv::LogWarn(kLogOwner, "simplerand error, ret:%u, sizeof(seed):%u\n", static_cast<unsigned>(r < 0 ? 0 : r),
                  static_cast<unsigned>(sizeof seed));
    }
    ::close(fd);
  } else {
    seed = static_cast<unsigned>(time(nullptr));
  }
  srand(seed);
  return static_cast<unsigned>(std::abs(rand())) % (n ? n : 1);
}

}  // namespace rtsp
