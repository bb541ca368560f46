// A viewing client in a process of its own for the NAT suites' live streams: it
// logs in to the server given as its first argument (user and password follow),
// opens a session to the camera named fourth, and streams frames to it at the
// given rate (frames, frames a second) while it reads the camera's echo of each.
// Every echo must be the frame sent, in order. It prints, one a line: "self NAME"
// (to be admitted by the server), "login", "connect", "echoed N" every 25 frames,
// and at the end "done sent=N echoed=M inorder=0|1 maxgap=MS", the longest wait
// between two echoes in milliseconds. It ends after that, or when its input closes.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/KitHostMain.h"
#include "p2p/wj.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A frame whose content its sequence number fixes; 600 to 3000 bytes.
std::string Frame(uint32_t seq) {
  std::string m(600 + (seq * 389) % 2400, '\0');
  uint32_t x = seq * 2654435761u + 1;
  for (char& c : m) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::memcpy(&m[0], &seq, 4);
  return m;
}

// The next event of a session, or of the instance (sess 0); false on a time-out.
bool WaitEvent(unsigned h, unsigned want, unsigned* sess, int seconds) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until && !g_stop) {
    unsigned s = 0, e = 0, p = 4;
    if (wjEvent(h, &s, &e, &p, 100) != 0) continue;
    if (e == want) {
      if (sess) *sess = s;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) return 2;
  const uint32_t frames = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
  const uint32_t fps = static_cast<uint32_t>(std::strtoul(argv[6], nullptr, 10));
  if (frames == 0 || fps == 0) return 2;
  tagWJ_INIT_CFG_S cfg{};
  unsigned h = 0;
  if (wjInitialize(&h, WJ_MODE_CLIENT, argv[2], argv[3], argv[1], "", &cfg, kithost::LogFromEnv()) != 0) {
    Say("failed");
    return 1;
  }
  kithost::LogLevels();
  std::thread input = kithost::WatchInput(g_stop);
  char self[128] = "";
  wjSelf(h, self, sizeof self);
  Say(std::string("self ") + self);
  unsigned sess = 0;
  // A first login may be refused before the server admits the name: the kit tries again.
  if (!WaitEvent(h, WJ_EVENT_LOGIN, nullptr, 120)) {
    Say("no login");
  } else {
    Say("login");
    if (wjOpen(h, argv[4], &sess) != 0 || !WaitEvent(h, WJ_EVENT_CONNECT, nullptr, 60)) {
      Say("no connect");
    } else {
      Say("connect");
      std::atomic<uint32_t> echoed{0};
      std::atomic<bool> inOrder{true};
      std::atomic<int64_t> maxGapMs{0};
      std::thread reader([&] {
        std::vector<char> buf(16384);  // the largest message the kit delivers, and one byte more
        auto last = Clock::now();
        while (!g_stop && echoed < frames) {
          unsigned s = 0, e = 0, p = 4;
          if (wjEvent(h, &s, &e, &p, 100) != 0 || e != WJ_EVENT_READ) continue;
          unsigned prio = 0;
          int n;
          while ((n = wjRead(h, s, buf.data(), static_cast<unsigned>(buf.size()), &prio)) > 0) {
            auto now = Clock::now();
            int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
            if (echoed > 0 && gap > maxGapMs) maxGapMs = gap;
            last = now;
            uint32_t k = echoed;
            if (std::string(buf.data(), static_cast<size_t>(n)) != Frame(k)) inOrder = false;
            echoed = k + 1;
            if (echoed % 25 == 0) Say("echoed " + std::to_string(echoed.load()));
          }
        }
      });
      auto start = Clock::now();
      uint32_t sent = 0;
      for (; sent < frames && !g_stop; ++sent) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000ll * sent / fps));
        const std::string f = Frame(sent);
        // A full queue is a path that does not carry yet: the frame waits, as a camera's would.
        int r;
        while ((r = wjWrite(h, sess, f.data(), static_cast<unsigned>(f.size()), 1)) == WJ_ERROR_BUSY && !g_stop)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (r < 0) break;
      }
      for (int i = 0; i < 600 && echoed < sent && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      g_stop = true;
      reader.join();
      Say("done sent=" + std::to_string(sent) + " echoed=" + std::to_string(echoed.load()) +
          " inorder=" + std::to_string(inOrder ? 1 : 0) + " maxgap=" + std::to_string(maxGapMs.load()));
    }
  }
  g_stop = true;
  close(0);
  input.detach();
  wjCleanup(h);
  return 0;
}
