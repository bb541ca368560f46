// The rendezvous server as a process of its own, the way the kit's world runs
// it: clients and cameras in this process log in to it over loopback, find
// each other through it and talk directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PeerWorld.h"
#include "p2p/transport/wjTimer.h"

using peertest::KitNode;

namespace {

// Starts the program with the users on its input; its address from its first line.
class RendezvousProcess {
 public:
  bool Start(const std::string& host, const std::string& users) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string prog = std::string(ORV_BINARY_DIR) + "/sim/orvanta-rendezvous-sim";
      execl(prog.c_str(), prog.c_str(), "--address", host.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    std::string text = users + "\n\n";  // an empty line ends the users
    if (write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    FILE* f = fdopen(out[0], "r");
    if (!f) return false;
    char line[512];
    bool ok = false;
    while (!ok && std::fgets(line, sizeof line, f)) {
      const char* key = "ORVANTA_RENDEZVOUS address=";
      if (std::strncmp(line, key, std::strlen(key)) != 0) continue;
      std::string a = line + std::strlen(key);
      while (!a.empty() && (a.back() == '\n' || a.back() == '\r')) a.pop_back();
      ok = wjStrToAddr(a.c_str(), &addr_) == 1 && addr_.port != 0;
    }
    std::fclose(f);
    return ok;
  }
  // Closing its input ends it.
  int Stop() {
    if (pid_ <= 0) return -1;
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }
  ~RendezvousProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Stop();
    }
  }
  WJ_ADDR_S Addr() const { return addr_; }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  WJ_ADDR_S addr_{};
};

bool LogIn(KitNode& n, const WJ_ADDR_S& server, const char* addr, const char* user, const char* pass,
           uint32_t* error) {
  if (!n.Start(addr) || !n.ServerAt(server)) return false;
  if (n.Login(user, pass, 0x21) != static_cast<uint32_t>(-1)) return false;
  KitNode::Reply r;
  if (!n.WaitReply(n.server, 0x21, &r)) return false;
  *error = r.error;
  return true;
}

TEST(RendezvousProcess, ClientsLogInFindACameraAndCallIt) {
  ASSERT_EQ(wjTimerInit(68), 1u);
  {
    RendezvousProcess server;
    ASSERT_TRUE(server.Start("127.0.19.30", "_CMR_door door-pass 272\n_CLT_bob bob-pass"));
    KitNode cam, bob, eve;
    cam.onRequest = [&cam](const KitNode::Request& r) -> int32_t {
      if (r.method != 35) return 0;
      cam.node->ObjectExtReply(r.object, 0, "open", 0, r.handle);
      return -1;
    };
    uint32_t error = 99;
    ASSERT_TRUE(LogIn(cam, server.Addr(), "127.0.19.31:0", "_CMR_door", "door-pass", &error));
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(LogIn(eve, server.Addr(), "127.0.19.33:0", "_CLT_bob", "guess", &error));
    EXPECT_EQ(error, WJ_NODE_ERR_LOGIN) << "a wrong password";
    ASSERT_TRUE(LogIn(bob, server.Addr(), "127.0.19.32:0", "_CLT_bob", "bob-pass", &error));
    EXPECT_EQ(error, 0u);

    uint32_t door = bob.node->ObjectAdd("_CMR_door", 0, 0, 0x10000);
    ASSERT_NE(door, 0u);
    ASSERT_TRUE(bob.WaitStatus(door, 3));
    ASSERT_EQ(bob.node->ObjectRequest(door, 35, "knock", 0, 0x22), static_cast<uint32_t>(-1));
    KitNode::Reply r;
    ASSERT_TRUE(bob.WaitReply(door, 0x22, &r));
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.data, std::string("open", 5));
    // The type the server admitted the camera with came along.
    char rec[260] = {};
    std::snprintf(rec + 4, 128, "272");
    EXPECT_EQ(bob.node->ObjectRequest(door, 41, rec, sizeof rec, 0), 0u);

    EXPECT_EQ(bob.node->ObjectRequest(bob.server, 33, nullptr, 0, 0), 0u);
    EXPECT_EQ(bob.peer->LoggedIn(), 0u);
    int status = server.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  wjTimerClean();
}

}  // namespace
