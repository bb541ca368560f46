// A camera instance in a process of its own for the monitor's end-to-end suite:
// it logs in to the server given as its first argument (user and password
// follow), echoes every message back on its priority, and prints its events
// one a line: "login", "connect SESS", "close SESS", "offline SESS". It ends
// when its input closes. With ORV_KIT_LOG in its environment the kit logs to
// standard error.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/wjkit/KitHostMain.h"
#include "p2p/wj.h"

namespace {

std::atomic<bool> g_stop{false};

void Say(const char* what, unsigned int sess) {
  if (sess)
    std::printf("%s %u\n", what, sess);
  else
    std::printf("%s\n", what);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  tagWJ_INIT_CFG_S cfg{};
  unsigned int h = 0;
  if (wjInitialize(&h, WJ_MODE_CAMERA, argv[2], argv[3], argv[1], "", &cfg, kithost::LogFromEnv()) != 0) {
    std::printf("failed\n");
    return 1;
  }
  kithost::LogLevels();
  std::thread input = kithost::WatchInput(g_stop);
  std::vector<char> buf(16384);  // the largest message the kit delivers, and one byte more
  while (!g_stop) {
    unsigned int s = 0, e = 0, p = 4;
    if (wjEvent(h, &s, &e, &p, 100) != 0) continue;
    switch (e) {
      case WJ_EVENT_LOGIN:
        Say("login", 0);
        break;
      case WJ_EVENT_CONNECT:
        Say("connect", s);
        break;
      case WJ_EVENT_CLOSE:
        Say("close", s);
        break;
      case WJ_EVENT_OFFLINE:
        Say("offline", s);
        break;
      case WJ_EVENT_READ: {
        unsigned int prio = 0;
        int n;
        while ((n = wjRead(h, s, buf.data(), static_cast<unsigned int>(buf.size()), &prio)) > 0) {
          // A full queue is waited out; the reader sees every message once.
          for (int tries = 0; tries < 5000 && !g_stop; ++tries) {
            int r = wjWrite(h, s, buf.data(), static_cast<unsigned int>(n), prio);
            if (r != WJ_ERROR_BUSY) break;
            usleep(2000);
          }
        }
        break;
      }
      default:
        break;
    }
  }
  input.join();
  wjCleanup(h);
  return 0;
}
