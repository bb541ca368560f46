// Runs a test body in a forked child inside a private user and network namespace, where the test
// may broadcast, open raw sockets and set up interfaces without touching the machine's network.
// The phone's side is a veth interface "eth0" (its peer "cam0" has no address), given the
// addresses and default route of the test's choice. The body uses the usual EXPECT/ASSERT macros;
// their failures are printed by the child and make its exit code non-zero.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace netsdktest {

constexpr int kNoNamespace = 77;

inline bool WriteFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: the namespace with lo up and root mapped to the caller's user.
inline bool EnterNamespace() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  WriteFile("/proc/self/setgroups", "deny");
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
  if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
  return std::system("ip link set lo up >/dev/null 2>&1") == 0;
}

// Runs each command of the network set-up with the system's "ip" tool; false at the first that fails.
inline bool RunIp(const std::vector<std::string>& commands) {
  for (const auto& c : commands) {
    std::string line = "ip " + c + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) {
      std::fprintf(stderr, "namespace set-up failed: %s\n", line.c_str());
      return false;
    }
  }
  return true;
}

// The phone at `address` (with its prefix length) on eth0, further addresses on eth0, and the
// default route through `gateway`.
inline std::vector<std::string> PhoneNetwork(const std::string& address, const std::string& gateway,
                                             const std::vector<std::string>& more = {}) {
  std::vector<std::string> c = {"link add eth0 type veth peer name cam0", "link set cam0 up", "link set eth0 up",
                                "addr add " + address + " dev eth0"};
  for (const auto& m : more) c.push_back("addr add " + m + " dev eth0");
  c.push_back("route add default via " + gateway + " dev eth0");
  return c;
}

// Forks, enters the namespace, sets up the network and runs body in the child. The child's exit
// code: 0 passed, kNoNamespace when no namespace (or no set-up) can be made here, else failed.
inline int RunInNamespace(const std::vector<std::string>& commands, const std::function<void()>& body) {
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) return 100;
  if (pid == 0) {
    if (!EnterNamespace() || !RunIp(commands)) _exit(kNoNamespace);
    body();
    std::fflush(stdout);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

// In the test body: skips with the reason when the namespace could not be made, else expects the
// child to have passed.
#define ORV_EXPECT_NAMESPACE_PASSED(rc)                                                            \
  do {                                                                                            \
    if ((rc) == ::netsdktest::kNoNamespace)                                                       \
      GTEST_SKIP() << "no private user and network namespace with a veth pair here (unshare -rn; " \
                      "ip link add ... type veth): this LAN test cannot run";                     \
    EXPECT_EQ((rc), 0) << "failures inside the namespace, printed above";                         \
  } while (0)

}  // namespace netsdktest
