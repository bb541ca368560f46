// The relay tunnels through a real HTTP proxy: tinyproxy, started on loopback by the
// test, with and without Basic authentication, in front of the relay stand-in.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/wjkit/RelayPump.h"
#include "p2p/transport/wjSysNet.h"

using namespace socktest;

extern char** environ;

namespace {

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// tinyproxy as a process of its own. It is spawned, not forked: a fork of this
// many-threaded test process (relay threads, a sanitizer's own) may hang in the child
// before it reaches exec, which a loaded machine makes likely. Every wait is bounded by
// the clock, not by a count of polls that a loaded machine stretches.
class TinyProxy {
 public:
  // auth: "user password" or empty for none.
  bool Start(const std::string& auth) {
    // The port is free when chosen, not when tinyproxy binds it: another program may
    // take it in between, and then tinyproxy ends at once and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (StartOn(FreePort(), auth)) return true;
      Stop();
    }
    return false;
  }
  ~TinyProxy() { Stop(); }
  uint16_t port = 0;

 private:
  bool StartOn(uint16_t p, const std::string& auth) {
    port = p;
    conf = ::testing::TempDir() + "tinyproxy-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".conf";
    std::ofstream f(conf);
    f << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Critical\n";
    if (!auth.empty()) f << "BasicAuth " << auth << "\n";
    f.close();
    std::string prog = "/usr/bin/tinyproxy", d = "-d", c = "-c";
    char* argv[] = {&prog[0], &d[0], &c[0], &conf[0], nullptr};
    if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) {
      pid = -1;
      return false;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      if (Exited()) return false;
      // Listening, and still ours: a port taken by someone else makes tinyproxy end.
      if (Accepts(port)) return !Exited();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool Exited() {
    if (pid <= 0) return true;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return true;
    }
    return false;
  }
  void Stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!Exited() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    if (!conf.empty()) std::remove(conf.c_str());
    conf.clear();
  }
  pid_t pid = -1;
  std::string conf;
};

class RelayProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed (scripts/setup)";
    ASSERT_TRUE(relay.Start());
  }
  void TearDown() override { wjGetSysNet()->NetSetProxy(0, 0, "", "", ""); }
  orvsim::RelaySim relay;
};

}  // namespace

TEST_F(RelayProxy, TunnelsPassTinyproxyWithTheRightCredentialsOnly) {
  struct Case {
    const char* name;
    const char* auth;     // the proxy's BasicAuth line
    const char* user;     // what the node is configured with
    const char* pass;
    uint32_t kind;
    bool passes;
  };
  const Case cases[] = {
      {"tcp, no auth", "", "", "", 0, true},
      {"tcp, basic auth", "relayuser s3cret", "relayuser", "s3cret", 0, true},
      {"http, basic auth", "relayuser s3cret", "relayuser", "s3cret", 1, true},
      {"tcp, wrong password", "relayuser s3cret", "relayuser", "nope", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start(c.auth));
    std::string at = "127.0.0.1:" + std::to_string(proxy.port);
    wjGetSysNet()->NetSetProxy(0, 1, at.c_str(), c.user, c.pass);
    Pump a({Relay(c.kind, relay)}), b({Relay(c.kind, relay)});
    ASSERT_EQ(1u, a.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
    if (!c.passes) {
      // The proxy's 407 ends the tunnel: the address is reported lost, none learned.
      ASSERT_TRUE(a.Until([&] { return a.Lost(WJ_ADDR_TYPE_TUNNEL4); }));
      EXPECT_FALSE(a.HasOwn(WJ_ADDR_TYPE_TUNNEL4));
      continue;
    }
    ASSERT_EQ(1u, b.drv.Enable(WJ_ADDR_TYPE_TUNNEL4, 1));
    ASSERT_TRUE(a.Until([&] { return a.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
    ASSERT_TRUE(b.Until([&] { return b.HasOwn(WJ_ADDR_TYPE_TUNNEL4); }));
    EXPECT_EQ(16u + c.kind, a.Through());
    EXPECT_GT(a.SendTo(b.Own(WJ_ADDR_TYPE_TUNNEL4), "through the proxy"), 0);
    ASSERT_TRUE(b.Until([&] { return !b.data.empty(); }));
    EXPECT_EQ("through the proxy", Text(b.data[0].bytes));
  }
}
