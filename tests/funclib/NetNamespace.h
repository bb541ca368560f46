// Runs a test body inside a private user and network namespace, where the test may broadcast,
// open raw sockets and set up interfaces without touching the machine's network. The test binary
// starts itself again for that one test under `unshare -rn` (a process started afresh, so this
// works under the thread sanitizer too, whose helper thread forbids unsharing in a fork), after
// the network set-up has run with the system's "ip" tool. The phone's side is a veth interface
// "eth0" (its peer "cam0" has no address) with the addresses and default route of the test's
// choice. The body uses the usual EXPECT/ASSERT macros; the inner run prints their failures.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace netsdktest {

constexpr int kNoNamespace = 77;
constexpr char kInnerVar[] = "ORV_NETNS_TEST";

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

// Runs a program found on PATH with the given environment; its exit code, 127 when it cannot be
// started, 101 when it did not exit.
inline int Spawn(std::vector<std::string> args, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::fflush(stdout);
  pid_t pid;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return 127;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

// In the outer run: starts the inner run and returns its exit code (0 passed, kNoNamespace when
// no namespace or no set-up can be made here, else failed). In the inner run: runs body and
// returns 0, its failures being the inner run's own.
inline int RunInNamespace(const std::vector<std::string>& commands, const std::function<void()>& body) {
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(t->test_suite_name()) + "." + t->name();
  const char* inner = std::getenv(kInnerVar);
  if (inner && name == inner) {
    body();
    return 0;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind(std::string(kInnerVar) + "=", 0) != 0) env.push_back(*e);
  if (Spawn({"unshare", "-rn", "true"}, env) != 0) return kNoNamespace;
  std::string script = "ip link set lo up >/dev/null 2>&1 || exit 77";
  for (const auto& c : commands)
    script += "; ip " + c + " >/dev/null 2>&1 || { echo 'namespace set-up failed: ip " + c + "'; exit 77; }";
  script += "; exec \"$0\" --gtest_filter=\"$1\"";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return kNoNamespace;
  self[n] = '\0';
  env.push_back(std::string(kInnerVar) + "=" + name);
  return Spawn({"unshare", "-rn", "sh", "-c", script, self, name}, env);
}

// In the test body: skips with the reason when the namespace could not be made, else expects the
// inner run to have passed.
#define ORV_EXPECT_NAMESPACE_PASSED(rc)                                                            \
  do {                                                                                            \
    if ((rc) == ::netsdktest::kNoNamespace)                                                       \
      GTEST_SKIP() << "no private user and network namespace with a veth pair here (unshare -rn; " \
                      "ip link add ... type veth): this LAN test cannot run";                     \
    EXPECT_EQ((rc), 0) << "failures inside the namespace, printed above";                         \
  } while (0)

}  // namespace netsdktest
