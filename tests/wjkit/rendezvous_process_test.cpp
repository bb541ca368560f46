// The rendezvous server as a process of its own, the way the kit's world runs
// it: clients and cameras in this process log in to it over loopback, find
// each other through it and talk directly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/wjkit/PeerWorld.h"
#include "sim/RendezvousProcess.h"
#include "p2p/transport/wjTimer.h"

using peertest::KitNode;

namespace {

using orvsim::RendezvousProcess;

// /proc/PID/NAME, whole.
std::string ReadProc(pid_t pid, const char* name) {
  std::string text;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + name).c_str(), "r");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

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
    ASSERT_TRUE(server.Start(std::string(ORV_BINARY_DIR) + "/sim/orvanta-rendezvous-sim", "127.0.19.30", "_CMR_door door-pass 272\n_CLT_bob bob-pass"));
    WJ_ADDR_S at{};
    ASSERT_EQ(wjStrToAddr(server.Address().c_str(), &at), 1u);
    KitNode cam, bob, eve;
    cam.onRequest = [&cam](const KitNode::Request& r) -> int32_t {
      if (r.method != 35) return 0;
      cam.node->ObjectExtReply(r.object, 0, "open", 0, r.handle);
      return -1;
    };
    uint32_t error = 99;
    ASSERT_TRUE(LogIn(cam, at, "127.0.19.31:0", "_CMR_door", "door-pass", &error));
    EXPECT_EQ(error, 0u);
    ASSERT_TRUE(LogIn(eve, at, "127.0.19.33:0", "_CLT_bob", "guess", &error));
    EXPECT_EQ(error, WJ_NODE_ERR_LOGIN) << "a wrong password";
    ASSERT_TRUE(LogIn(bob, at, "127.0.19.32:0", "_CLT_bob", "bob-pass", &error));
    EXPECT_EQ(error, 0u);

    uint32_t door = bob.node->ObjectAdd("_CMR_door", 0, 0, 0x10000);
    ASSERT_NE(door, 0u);
    ASSERT_TRUE(bob.WaitStatus(door, 3));
    ASSERT_NE(cam.WaitPeerObject("_CLT_bob", 3), 0u) << "the camera vets the caller before it takes a call";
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

// Ctrl-C in the terminal reaches the world that started the server, not the server: the world
// stops its cameras (they sign out of the server) before it ends the server. Out of the
// terminal's foreground group, the server's words on standard error still go there.
TEST(RendezvousProcess, RunsInAProcessGroupOfItsOwnThatMayWriteToTheTerminal) {
  RendezvousProcess server;
  ASSERT_TRUE(server.Start(std::string(ORV_BINARY_DIR) + "/sim/orvanta-rendezvous-sim", "127.0.19.34", "_CLT_bob bob-pass"));
  const pid_t pid = server.Pid();
  ASSERT_GT(pid, 0);
  std::string stat = ReadProc(pid, "stat"), status = ReadProc(pid, "status");
  // pid (comm) state ppid pgrp ...: the group is the fifth field, after the name in brackets.
  size_t afterName = stat.rfind(')');
  ASSERT_NE(afterName, std::string::npos) << stat;
  int ppid = 0, pgrp = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(stat.c_str() + afterName + 1, " %c %d %d", &state, &ppid, &pgrp), 3) << stat;
  EXPECT_EQ(pgrp, pid) << "not the leader of a process group of its own";
  EXPECT_NE(pgrp, getpgrp());
  size_t ign = status.find("SigIgn:");
  ASSERT_NE(ign, std::string::npos) << status;
  unsigned long long mask = std::strtoull(status.c_str() + ign + 7, nullptr, 16);
  EXPECT_NE(mask & (1ull << (SIGTTOU - 1)), 0u) << status.substr(ign, 30);
  int ended = server.Stop();
  EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << ended;
}

}  // namespace
