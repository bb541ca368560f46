// Live streams through real NATs, and a server under a forged flood, end to end: the
// rendezvous server, a camera instance and a viewing client each run as a process of
// their own inside the namespaces of tests/wjkit/nat_netns.sh (the server outside, the
// camera behind a NAT of the kind under test, the client behind a full cone). The client
// streams frames that the camera echoes; every echo must come back intact and in order.
// Each test skips with its reason where the namespaces cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/MonitorE2E.h"
#include "tests/support/HostilePeer.h"

namespace {

using montest::ChildProcess;
using Clock = std::chrono::steady_clock;

std::string Script() { return std::string(ORV_SOURCE_DIR) + "/tests/wjkit/nat_netns.sh"; }

const char* IpTool() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// A program started inside a namespace.
struct NsProcess : ChildProcess {
  bool Start(const std::string& ns, const std::string& prog, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"netns", "exec", ns, prog};
    all.insert(all.end(), args.begin(), args.end());
    return Spawn(IpTool(), all);
  }
};

// The LoopRequest of a client reporting from local with the NAT type word type (0: no report).
hostile::Bytes LoopRequest(const WJ_ADDR_S& local, uint16_t type) {
  hostile::Bytes b(56, 0);
  b[1] = 0x81;
  hostile::PutUdp4Addr(b, 12, local);
  if (type) {
    b[2] = 1;
    b[44] = static_cast<uint8_t>(type >> 8);
    b[45] = static_cast<uint8_t>(type);
    b[46] = 20;
  }
  return b;
}

class NatStream : public ::testing::Test {
 protected:
  bool Build(const std::string& kinds, std::string* why) {
    if (geteuid() != 0) {
      *why = "needs root for network namespaces";
      return false;
    }
    static int serial = 0;
    prefix = "o42s" + std::to_string(getpid() % 100000) + "x" + std::to_string(serial++);
    if (std::system((Script() + " up " + prefix + " " + kinds + " >/dev/null 2>&1").c_str()) != 0) {
      *why = "network namespaces with nftables NAT cannot be made here (ip netns / nft failed)";
      return false;
    }
    built = true;
    return true;
  }
  void TearDown() override {
    client.Stop();
    camera.Stop();
    server.Stop();
    if (built) std::system((Script() + " down " + prefix + " >/dev/null 2>&1").c_str());
  }
  bool Command(const std::string& line) { return server.Send(line) && server.ReadLine() == "ok"; }
  // The server outside; the camera behind NAT 1, logged in.
  void StartServerAndCamera() {
    ASSERT_TRUE(server.Start(prefix + "w", ORV_RENDEZVOUS_HOST, {"198.18.0.1", "9000"}));
    std::string line = server.ReadLine();
    ASSERT_EQ(line.rfind("address=", 0), 0u) << line;
    address = line.substr(8);
    ASSERT_TRUE(Command("user _CMR_cam1 cam-pass"));
    auto t0 = Clock::now();
    ASSERT_TRUE(camera.Start(prefix + "c11", ORV_CAMERA_HOST, {address, "cam1", "cam-pass"}));
    ASSERT_EQ(camera.ReadLine(60), "login");
    cameraLoginMs = Ms(t0);
  }
  // The client behind NAT 2 streams frames to the camera; each line it prints goes to onLine.
  // Its last line, "done ...", is returned.
  std::string Stream(uint32_t frames, uint32_t fps, const std::function<void(const std::string&)>& onLine = {}) {
    auto t0 = Clock::now();
    if (!client.Start(prefix + "c21", ORV_STREAM_HOST,
                      {address, "alice", "alice-pass", "cam1", std::to_string(frames), std::to_string(fps)}))
      return "no start";
    std::string self = client.ReadLine();
    if (self.rfind("self ", 0) != 0 || !Command("user " + self.substr(5) + " alice-pass")) return "no self: " + self;
    for (;;) {
      std::string l = client.ReadLine(120);
      if (l == "login") clientLoginMs = Ms(t0);
      if (onLine) onLine(l);
      if (l.empty() || l.rfind("done", 0) == 0 || l.rfind("no ", 0) == 0) return l;
    }
  }
  static int64_t Ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  }
  // The value of key=... in a done line, -1 when missing.
  static long Field(const std::string& line, const std::string& key) {
    size_t at = line.find(key + "=");
    return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + key.size() + 1, nullptr, 10);
  }
  void ExpectWholeStream(const std::string& done, uint32_t frames) {
    ASSERT_EQ(done.rfind("done", 0), 0u) << done;
    EXPECT_EQ(Field(done, "sent"), long(frames)) << done;
    EXPECT_EQ(Field(done, "echoed"), long(frames)) << done;
    EXPECT_EQ(Field(done, "inorder"), 1) << "every frame intact and in order: " << done;
  }

  std::string prefix, address;
  bool built = false;
  NsProcess server, camera, client;
  int64_t cameraLoginMs = -1, clientLoginMs = -1;
};

#define BUILD_OR_SKIP(kinds)                      \
  do {                                            \
    std::string why;                              \
    if (!Build(kinds, &why)) GTEST_SKIP() << why; \
  } while (0)

// The camera's NAT gives every destination a port of its own: the client sees it under
// another port than the server does.
TEST_F(NatStream, ACameraBehindANatWithAPortPerDestinationStreams) {
  BUILD_OR_SKIP("sym fc");
  ASSERT_NO_FATAL_FAILURE(StartServerAndCamera());
  const uint32_t frames = 250;
  std::string done = Stream(frames, 25);
  ExpectWholeStream(done, frames);
  EXPECT_LT(Field(done, "maxgap"), 3000) << done;
  std::printf("[ figure ] port per destination: longest wait between two echoes %ld ms\n", Field(done, "maxgap"));
}

// The camera's NAT makes its mapping towards the client anew in the middle of the stream
// (its mapping towards the server stays): the camera's packets come from a new port.
TEST_F(NatStream, ACameraWhoseNatRebindsKeepsItsStream) {
  BUILD_OR_SKIP("rb fc");
  ASSERT_NO_FATAL_FAILURE(StartServerAndCamera());
  const uint32_t frames = 300;
  bool rebound = false;
  std::string done = Stream(frames, 25, [&](const std::string& l) {
    if (l == "echoed 75" && !rebound)
      rebound = std::system((Script() + " rebind " + prefix + " 1 198.19.2.1 >/dev/null 2>&1").c_str()) == 0;
  });
  ASSERT_TRUE(rebound);
  ExpectWholeStream(done, frames);
  EXPECT_LT(Field(done, "maxgap"), 5000) << "a pause of seconds at the rebinding at most: " << done;
  std::printf("[ figure ] rebinding NAT: the stream paused %ld ms at the rebinding\n", Field(done, "maxgap"));
}

// A blind host forges LoopRequests in a victim's name (from many of its ports, with NAT
// reports that flip) at four times the server's loop budget a second, and session init
// queries from a hundred sources of its choice at a hundred a second, while a camera and
// a client log in and stream: both log in within their usual time and the stream runs as
// without the flood, and the server sends the victim no more than one datagram per forged
// request.
TEST_F(NatStream, AServerUnderAForgedLoopRequestFloodServesItsClients) {
  BUILD_OR_SKIP("pr fc");
  const std::string w = prefix + "w";
  const std::string counter = std::string(IpTool()) + " netns exec " + w + " nft ";
  ASSERT_EQ(0, std::system((counter + "add table ip o42c").c_str()));
  ASSERT_EQ(0, std::system((counter + "'add chain ip o42c out { type filter hook output priority 0; }'").c_str()));
  ASSERT_EQ(0, std::system((counter + "add rule ip o42c out ip daddr 198.18.0.12 udp sport 9000 counter").c_str()));
  // The init queries' sources: addresses of the outside namespace, so that they can be bound.
  for (int i = 1; i <= 100; ++i)
    ASSERT_EQ(0, std::system((std::string(IpTool()) + " -n " + w + " addr add 198.18.50." + std::to_string(i) +
                              "/32 dev lo")
                                 .c_str()));

  // The flood leaves from the outside namespace, from sockets bound to the victim's address.
  std::atomic<bool> stop{false};
  std::atomic<size_t> forged{0};
  std::thread flood([&] {
    int ns = open(("/run/netns/" + w).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return;
    close(ns);
    hostile::HostilePeer h;
    const WJ_ADDR_S to = hostile::Ip4("198.18.0.1", 9000);
    // 512 a second (four times the budget of 128), evenly: requests from ports 1000 to
    // 2279 of the victim, each naming a local address of one subnet, and every tenth
    // one from port 3000 with a NAT report of that subnet that flips.
    auto start = Clock::now();
    for (uint32_t n = 0; !stop; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1953ll * n));
      uint16_t port = static_cast<uint16_t>(n % 10 == 9 ? 3000 : 1000 + n % 1280);
      uint16_t type = n % 10 == 9 ? ((n / 10) % 2 ? 2 : 3) : 0;
      if (h.Send(hostile::Ip4("198.18.0.12", port), to, LoopRequest(hostile::Ip4("10.9.0.2", port), type)))
        ++forged;
      if (n % 5 == 0) {
        // Init queries that never finish the handshake: each takes a pending session.
        char ip[32];
        std::snprintf(ip, sizeof ip, "198.18.50.%u", 1 + (n / 5) % 100);
        h.Send(hostile::Ip4(ip, uint16_t(20000 + (n / 500) % 1000)), to,
               hostile::SessionInit(1, 0, 1000 + n, "_CLT_forged" + std::to_string(n % 7)));
      }
      if (n % 64 == 0) h.Collect(0);  // what came back to the forged ports is read off
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood runs before anybody logs in
  ASSERT_NO_FATAL_FAILURE(StartServerAndCamera());
  const uint32_t frames = 150;
  std::string done = Stream(frames, 25);
  stop = true;
  flood.join();
  ExpectWholeStream(done, frames);
  EXPECT_LT(cameraLoginMs, 10000) << "the camera logs in within its usual time";
  EXPECT_LT(clientLoginMs, 10000) << "the client logs in within its usual time";

  FILE* f = popen((counter + "list chain ip o42c out").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  long toVictim = -1;
  while (std::fgets(line, sizeof line, f)) {
    const char* at = std::strstr(line, "packets ");
    if (at) toVictim = std::strtol(at + 8, nullptr, 10);
  }
  pclose(f);
  ASSERT_GE(toVictim, 0);
  std::printf("[ figure ] forged flood: %zu forged requests, %ld datagrams to the victim; logins in %lld and %lld ms\n",
              forged.load(), toVictim, static_cast<long long>(cameraLoginMs), static_cast<long long>(clientLoginMs));
  EXPECT_GT(forged.load(), 0u);
  EXPECT_LE(toVictim, long(forged.load())) << "no more than one datagram to the victim per forged request";
}

}  // namespace
