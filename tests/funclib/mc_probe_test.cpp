// The media-server client's media port probe, used by watches opened at the same time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Funclib/MediaServer/MCInf.h"

namespace {

// Two watches opened at once probe ports side by side; a third part of the process opens and uses
// descriptors meanwhile. No probe may close a descriptor it does not own: the other part's socket
// keeps its kind, and every probe gives a port of its range.
TEST(McInfProbe, ConcurrentProbesCloseOnlyTheirOwnSocket) {
  CMCInf mc;
  std::atomic<bool> done{false};
  std::atomic<int> badPorts{0}, lostDescriptors{0};
  std::vector<std::thread> probes;
  for (int t = 0; t < 2; ++t)
    probes.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        int port = mc.CreateUDPMediaRecvPort();
        if (port < 5000 || port > 54999) ++badPorts;
      }
    });
  std::thread other([&] {
    while (!done.load()) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      for (int k = 0; k < 20; ++k) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
          ++lostDescriptors;
          fd = -1;
          break;
        }
      }
      if (fd >= 0) close(fd);
    }
  });
  for (auto& t : probes) t.join();
  done = true;
  other.join();
  EXPECT_EQ(badPorts.load(), 0);
  EXPECT_EQ(lostDescriptors.load(), 0);
}

}  // namespace
