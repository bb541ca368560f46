// The demo program interrupted: while it signs in to a cloud service that takes the connection
// and never answers (as one that drops packets holds every exchange through all its waits), one
// SIGINT ends it at once instead of after the sign-in's waits; during the live view, Ctrl-C (or
// SIGTERM) ends it and its world in about a second, with the status of an interrupted program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/DemoRun.h"
#include "tests/support/Files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A service on port 80 that never takes a connection off its queue: the kernel completes the
// handshake, the request goes out, and no answer ever comes.
class MuteService {
 public:
  explicit MuteService(const char* addr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 16) == 0;
  }
  ~MuteService() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The program as a child with its output on a pipe, read as it comes.
class Demo {
 public:
  // ownGroup: the program leads a process group of its own, as a terminal's foreground job does.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env, bool ownGroup = false) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> all = env;
    for (char** e = environ; *e; ++e) all.push_back(*e);
    for (const auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    int r = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    out_ = p[0];
    return r == 0;
  }
  ~Demo() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);  // its world ends with it
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // Reads what has come, waiting up to ms for more.
  void Read(int ms) {
    pollfd f{out_, POLLIN, 0};
    if (::poll(&f, 1, ms) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) text_.append(buf, static_cast<size_t>(n));
  }
  bool WaitOutput(const std::string& part, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (text_.find(part) == std::string::npos && Clock::now() < end && !Exited()) Read(50);
    return text_.find(part) != std::string::npos;
  }
  bool Exited() {
    if (exited_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = st;
    }
    return exited_;
  }
  bool WaitExit(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!Exited() && Clock::now() < end) Read(20);
    for (int i = 0; i < 20; ++i) Read(5);  // what is left on the pipe
    return exited_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // To the program's process group: what Ctrl-C in a terminal does to the job it runs.
  void SignalGroup(int sig) { ::kill(-pid_, sig); }
  int Status() const { return status_; }
  const std::string& Text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string text_;
};

TEST(DemoProgram, CtrlCDuringASignInEndsTheProgramAtOnce) {
  const char* addr = "127.0.5.7";
  MuteService mute(addr);
  ASSERT_TRUE(mute.ok()) << "port 80 of " << addr << " cannot be had";
  Demo demo;
  ASSERT_TRUE(demo.Start({std::string(ORV_BINARY_DIR) + "/app/orvanta", "--no-sim", "--headless", "--user", "alice",
                          "--password", "secret", "--server", addr},
                         {std::string("ORVANTA_CLOUD_HOST=") + addr, std::string("ORVANTA_REPORT_HOST=") + addr,
                          "ORVANTA_REPORT_WAIT_MS=50", "ORVANTA_LOG=debug", "SDL_VIDEODRIVER=offscreen",
                          "SDL_AUDIODRIVER=dummy",
                          "ASAN_OPTIONS=detect_leaks=0", "TSAN_OPTIONS=report_bugs=0"}));
  // The sign-in is under way once its first exchange has been sent (its request is written
  // after this line) and waits for an answer that never comes.
  ASSERT_TRUE(demo.WaitOutput("CCSInf: gethostbyname success. IpAddr=127.0.5.7, Port=80.", std::chrono::seconds(60)))
      << demo.Text();
  ASSERT_FALSE(demo.Exited()) << demo.Text();
  demo.Signal(SIGINT);
  // The sign-in alone would wait 50 s; the program must not.
  ASSERT_TRUE(demo.WaitExit(std::chrono::seconds(25))) << "still running after SIGINT:\n" << demo.Text();
  EXPECT_TRUE(WIFEXITED(demo.Status()));
  // The logout on the way out cuts the sign-in's exchange short: it ends, and says so.
  EXPECT_NE(demo.Text().find("CCSInf: the exchange was cut short by a logout."), std::string::npos) << demo.Text();
  EXPECT_NE(demo.Text().find("FC_Login resutl:-121"), std::string::npos) << demo.Text();
}

// Ctrl-C in a terminal reaches the whole job: the demo and the world it started. The demo ends
// its world itself, in order; a world that took the signal too would stop its rendezvous server
// before its cameras had signed out of it, and each camera would wait out its sign-out (5 s in
// all, and the status of a program that ended by itself).
TEST(DemoProgram, CtrlCOrSigtermDuringTheLiveViewEndsItInASecondWithTheSignalsStatus) {
  struct Case {
    const char* name;
    int sig;
    bool group;
    int status;
  } cases[] = {{"Ctrl-C in the terminal", SIGINT, true, 130}, {"SIGTERM to the demo", SIGTERM, false, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::TempDir dir;  // the world's log
    Demo demo;
    ASSERT_TRUE(demo.Start({std::string(ORV_BINARY_DIR) + "/app/orvanta", "--headless"},
                           {"SDL_VIDEODRIVER=offscreen", "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0",
                            "TSAN_OPTIONS=report_bugs=0", "TMPDIR=" + dir.path},
                           true));
    ASSERT_TRUE(demo.WaitOutput("orvanta: opening the live view of 200000101", std::chrono::seconds(60)))
        << demo.Text();
    ASSERT_FALSE(demo.Exited()) << demo.Text();
    auto at = Clock::now();
    if (c.group) demo.SignalGroup(c.sig);
    else demo.Signal(c.sig);
    ASSERT_TRUE(demo.WaitExit(std::chrono::seconds(30))) << "still running after the signal:\n" << demo.Text();
    double took = std::chrono::duration<double>(Clock::now() - at).count();
    // About half a second here; the bound leaves a loaded machine room and is still under the 5 s
    // of a world that took the signal too and waited for its rendezvous server.
    EXPECT_LT(took, 4.0) << demo.Text();
    EXPECT_TRUE(WIFEXITED(demo.Status()) && WEXITSTATUS(demo.Status()) == c.status) << demo.Status() << " after " << took << " s";
    // A run the user ended is no error: its result is a warning.
    std::string last = orvtest::LastLine(demo.Text());
    EXPECT_EQ(last.rfind("warn  [app] orvanta: interrupted; ", 0), 0u) << last;
    // The world was ended by the demo, not by the terminal's signal; it says so in its log.
    const std::string world = orvtest::ReadWorldLog(demo.Text());
    EXPECT_NE(world.find("orvanta-sim: stopped on SIGTERM"), std::string::npos) << demo.Text() << world;
  }
}

}  // namespace
