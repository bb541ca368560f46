// scripts/demo as a newcomer runs it, twice at once: each run builds the folder (configuring it
// first where needed) before it starts its demo, and two runs in one folder must both end with
// the live view; a run that finds the folder's build under way waits for it and says so.
// Configurations of one folder at once (cmake by hand beside a script) all succeed. The report at
// the end of scripts/test gives each failure's output in full and each skip's reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tests/support/DemoRun.h"
#include "tests/support/Files.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kScript = std::string(ORV_SOURCE_DIR) + "/scripts/demo";
// The scripts build this test's own folder (up to date by now: nothing is built again).
const std::string kEnv = "ORV_BUILD_DIR='" + std::string(ORV_BINARY_DIR) + "'";

void ExpectLiveView(int status, const std::string& out) {
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out;
  EXPECT_EQ(out.find("CMake Error"), std::string::npos) << out;
  EXPECT_NE(orvtest::LastLine(out).find(" pictures decoded and shown in the live view of 200000101"),
            std::string::npos)
      << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
}

TEST(DemoScript, TwoRunsStartedTogetherBothShowTheLiveView) {
  auto run = [] { return orvtest::RunAsDemo(kScript, "--headless", kEnv); };
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  auto [s1, out1] = first.get();
  auto [s2, out2] = second.get();
  {
    SCOPED_TRACE("first run");
    ExpectLiveView(s1, out1);
  }
  {
    SCOPED_TRACE("second run");
    ExpectLiveView(s2, out2);
  }
}

// The header links of the libraries are made at configuration: configurations of one folder at
// once (four here) all make them. Every other round starts without the links, so that they all
// make the same ones at the same moment; the others start with them in place and with a link of a
// header that has left its library, which goes. Ten rounds, as one run alone may meet no other.
TEST(DemoScript, ConfigurationsOfOneFolderAtOnceAllSucceed) {
  orvtest::TempDir dir;
  const std::string folder = dir.path + "/build";
  const std::string configure = "'" + std::string(ORV_CMAKE) + "' -S '" + ORV_SOURCE_DIR + "' -B '" + folder +
                                "' -G Ninja 2>&1";
  auto made = mp4test::Run(configure);
  ASSERT_EQ(made.exitCode, 0) << made.out;
  const std::string link = folder + "/include/platform/platform/Log.h";
  const std::string gone = folder + "/include/platform/platform/Gone.h";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round % 2 == 0) {
      ASSERT_EQ(mp4test::Run("rm -rf '" + folder + "/include'").exitCode, 0);
    } else {
      ASSERT_EQ(symlink("/nonexistent/Gone.h", gone.c_str()), 0) << gone;
    }
    std::vector<std::future<mp4test::CmdResult>> runs;
    for (int i = 0; i < 4; ++i) runs.push_back(std::async(std::launch::async, [&] { return mp4test::Run(configure); }));
    for (auto& run : runs) {
      const mp4test::CmdResult r = run.get();
      EXPECT_EQ(r.exitCode, 0) << r.out;
      EXPECT_EQ(r.out.find("CMake Error"), std::string::npos) << r.out;
    }
    char target[4096] = {};
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0) << link << " is not a link";
    EXPECT_EQ(std::string(target, static_cast<size_t>(n)), std::string(ORV_SOURCE_DIR) + "/platform/Log.h");
    EXPECT_EQ(readlink(gone.c_str(), target, sizeof target - 1), -1) << gone << " is still there";
    if (HasFailure()) return;
  }
}

// What scripts/test prints after ctest, from the log of a real ctest run: a failure's whole output
// (longer than the 8 KB that mawk's sprintf makes), a skip's reason, nothing of a test that passed.
TEST(TestScript, ReportsEachFailureInFullAndEachSkipWithItsReason) {
  orvtest::TempDir dir;
  const std::string project = "cmake_minimum_required(VERSION 3.25)\n"
                              "project(report NONE)\n"
                              "enable_testing()\n"
                              "add_test(NAME Suite.Passes COMMAND sh -c \"echo quiet-when-passed\")\n"
                              "add_test(NAME Suite.Fails COMMAND sh -c \"echo first-line; seq 1 6000; echo last-line; "
                              "exit 1\")\n"
                              "add_test(NAME Suite.Skips COMMAND sh -c \"echo 'x_test.cpp:3: Skipped'; echo 'no tool'; "
                              "echo 'to run it'; echo; echo '[  SKIPPED ] Suite.Skips (0 ms)'\")\n"
                              "set_tests_properties(Suite.Skips PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED "
                              "\\\\]\")\n";
  ASSERT_TRUE(orvtest::WriteFile(dir.File("CMakeLists.txt"), project.data(), project.size()));
  auto r = mp4test::Run("cd '" + dir.path + "' && '" + ORV_CMAKE + "' -S . -B b && cd b && '" + ORV_CTEST + "'");
  ASSERT_NE(r.exitCode, 0) << "one test fails:\n" << r.out;
  r = mp4test::Run("awk -f '" + std::string(ORV_SOURCE_DIR) + "/scripts/test-report.awk' '" + dir.path +
                   "/b/Testing/Temporary/LastTest.log'");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string whole = "first-line\n";
  for (int i = 1; i <= 6000; ++i) whole += std::to_string(i) + "\n";
  whole += "last-line\n";
  ASSERT_GT(whole.size(), 8192u);
  EXPECT_NE(r.out.find("==== failed: Suite.Fails ====\n" + whole), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("skipped: Suite.Skips: no tool to run it\n"), std::string::npos) << r.out.substr(0, 2000);
  EXPECT_EQ(r.out.find("Suite.Passes"), std::string::npos);
  EXPECT_EQ(r.out.find("quiet-when-passed"), std::string::npos);
}

// While another run builds the folder, a run waits for it, says so, and goes on once it is done.
TEST(DemoScript, ARunWaitsForTheBuildOfAnotherAndSaysSo) {
  const std::string lockPath = std::string(ORV_BINARY_DIR) + "/.orvanta-build.lock";
  // Given back however the test ends, so that the script never waits for ever.
  struct Lock {
    int fd = -1;
    ~Lock() {
      if (fd >= 0) close(fd);
    }
  } held;
  held.fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int lock = held.fd;
  ASSERT_GE(lock, 0) << lockPath;
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // the "other run", holding the folder as a build does
  {
    FILE* owner = fopen((std::string(ORV_BINARY_DIR) + "/.orvanta-build.owner").c_str(), "w");
    ASSERT_TRUE(owner);
    fprintf(owner, "the test, process %d\n", static_cast<int>(getpid()));
    fclose(owner);
  }
  std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER SDL_AUDIODRIVER=dummy "
                    "ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=report_bugs=0 " +
                    kEnv + " '" + kScript + "' --headless 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  int fd = fileno(p);
  std::string out;
  auto readFor = [&](std::chrono::milliseconds limit, const std::string& until) {
    orvtest::ReadUntil(fd, &out, until, limit);
  };
  const std::string waiting = "demo: another run (the test, process " + std::to_string(getpid()) + ") is using " +
                              std::string(ORV_BINARY_DIR) + " for its build; waiting for it to finish\n";
  readFor(std::chrono::seconds(30), waiting);
  ASSERT_NE(out.find(waiting), std::string::npos) << out;
  // Held back: nothing of its own build or demo starts, however long the other one takes.
  const size_t said = out.size();
  readFor(std::chrono::milliseconds(1500), std::string(1, '\x01'));  // something that never comes
  EXPECT_EQ(out.substr(said), "");
  close(lock);
  held.fd = -1;
  readFor(std::chrono::seconds(100), "");
  int status = pclose(p);
  EXPECT_NE(out.find("demo: the other run's build in " + std::string(ORV_BINARY_DIR) + " has finished; going on"),
            std::string::npos)
      << out;
  ExpectLiveView(status, out);
}

}  // namespace
