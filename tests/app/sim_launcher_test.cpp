// The demo's simulated world as a child process: in a process group of its own (Ctrl-C in the
// terminal reaches the demo alone, which ends its world in order), free to write to the terminal
// from there, and ended within a bound even when it does not end on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/SimLauncher.h"

namespace {

using Clock = std::chrono::steady_clock;

TEST(SimLauncher, TheWorldRunsInAGroupOfItsOwnAndEndsWithinABound) {
  struct Case {
    const char* name;
    const char* prelude;  // shell commands before the world's line
    double atMost;        // seconds that Stop may take
  } cases[] = {{"a world that ends on SIGTERM", "", 2.5}, {"a world that ignores SIGTERM", "trap '' TERM; ", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in world tells its process group, its process and the signals it ignores in the
    // fields of the line the launcher reads, then waits (as sleep, which keeps what it ignores).
    const std::string script = std::string(c.prelude) +
                               "echo \"ORVANTA_SIM address=127.0.0.1 user=$(cut -d' ' -f5 /proc/$$/stat) "
                               "password=$$,$(grep SigIgn /proc/$$/status | cut -f2)\"; exec sleep 60";
    SimLauncher sim;
    ASSERT_TRUE(sim.Start("/bin/sh", {"-c", script}));
    const std::string pid = sim.Password().substr(0, sim.Password().find(','));
    const std::string ignored = sim.Password().substr(sim.Password().find(',') + 1);
    ASSERT_FALSE(pid.empty()) << sim.Password();
    EXPECT_EQ(sim.User(), pid) << "not the leader of a process group of its own";
    EXPECT_NE(sim.User(), std::to_string(getpgrp()));
    EXPECT_NE(std::stoull(ignored, nullptr, 16) & (1ull << (SIGTTOU - 1)), 0u) << "SIGTTOU is not ignored: " << ignored;

    const auto at = Clock::now();
    sim.Stop();
    const double took = std::chrono::duration<double>(Clock::now() - at).count();
    EXPECT_LT(took, c.atMost);
    errno = 0;
    EXPECT_EQ(kill(std::stoi(pid), 0), -1) << "the world is still there";
    EXPECT_EQ(errno, ESRCH);
  }
}

// The world's log goes to a file made for it in TMPDIR, under a name nobody could have made
// before it: a link planted at the name a run would take, or an older run's file, is left alone.
TEST(SimLauncher, TheWorldsLogIsAFileOfItsOwn) {
  char dir[] = "/tmp/orv_simlog_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string folder = dir;
  const std::string victim = folder + "/victim";
  FILE* v = std::fopen(victim.c_str(), "w");
  ASSERT_NE(v, nullptr);
  std::fputs("keep me\n", v);
  std::fclose(v);
  // What a name made only of the process id would have been.
  const std::string guessed = folder + "/orvanta-sim." + std::to_string(getpid()) + ".log";
  ASSERT_EQ(symlink(victim.c_str(), guessed.c_str()), 0);
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir, 1);
  std::string first, second;
  for (std::string* path : {&first, &second}) {
    SimLauncher sim;
    ASSERT_TRUE(sim.Start("/bin/sh", {"-c", "echo 'ORVANTA_SIM address=127.0.0.1 user=u password=p'; exec sleep 60"}));
    *path = sim.LogPath();
    sim.Stop();
  }
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");
  for (const std::string* path : {&first, &second}) {
    EXPECT_EQ(path->rfind(folder + "/orvanta-sim.", 0), 0u) << *path;
    struct stat st {};
    ASSERT_EQ(lstat(path->c_str(), &st), 0) << *path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << *path;
    EXPECT_EQ(st.st_mode & 077, 0u) << "readable by others: " << *path;
  }
  EXPECT_NE(first, second);
  char text[32] = {};
  v = std::fopen(victim.c_str(), "r");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(std::fgets(text, sizeof text, v), nullptr);
  std::fclose(v);
  EXPECT_STREQ(text, "keep me\n");
  const int removed = std::system(("rm -rf " + folder).c_str());
  EXPECT_EQ(removed, 0);
}

}  // namespace
