// The simulated world's program as the demo runs it: it says why it cannot serve, and it notices
// a rendezvous server process that ended and starts it again where the cameras look for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string kProgram = std::string(ORV_BINARY_DIR) + "/sim/orvanta-sim";

// The program as a child, its standard output and error read line by line (bounded waits).
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kProgram.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The next line that contains `part` (every line read is kept in All()); false when the
  // output ends or nothing more comes within the limit.
  bool WaitLine(const std::string& part, std::string* line = nullptr,
                std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        all_ += l + "\n";
        if (l.find(part) != std::string::npos) {
          if (line) *line = l;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Waits for the program to end; its wait status.
  int Wait() {
    int status = -1;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  const std::string& All() const { return all_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_, all_;
};

// The process number in "(process N)" of a line, or -1.
pid_t ProcessIn(const std::string& line) {
  size_t at = line.find("(process ");
  if (at == std::string::npos) return -1;
  return static_cast<pid_t>(std::atol(line.c_str() + at + 9));
}

// A listening socket on port 80 of addr, or -1 with the reason (port 80 needs root).
int HoldPort80(const char* addr, std::string* why) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(80);
  inet_pton(AF_INET, addr, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 1) != 0) {
    *why = std::string("port 80 of ") + addr + " cannot be bound here (it needs root): " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// True when port 80 of addr may be served here; else *why says why not.
bool Port80Free(const char* addr, std::string* why) {
  int fd = HoldPort80(addr, why);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(SimProgram, APortTakenByAnotherServerIsToldAsSuch) {
  const char* addr = "127.77.9.9";
  std::string why;
  int fd = HoldPort80(addr, &why);
  if (fd < 0) GTEST_SKIP() << why;
  Child sim({"--address", addr});
  std::string line;
  ASSERT_TRUE(sim.WaitLine("cannot listen on port 80", &line)) << sim.All();
  EXPECT_NE(line.find(addr), std::string::npos) << line;
  EXPECT_NE(line.find(std::strerror(EADDRINUSE)), std::string::npos) << line;
  EXPECT_EQ(line.find("needs root"), std::string::npos) << line;
  int status = sim.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  close(fd);
}

TEST(SimProgram, ARendezvousServerThatDiesIsStartedAgainAtItsAddress) {
  const char* addr = "127.77.9.10";
  std::string why;
  if (!Port80Free(addr, &why)) GTEST_SKIP() << why;
  Child sim({"--address", addr});
  std::string first;
  ASSERT_TRUE(sim.WaitLine("rendezvous server of the peer-to-peer kit at ", &first)) << sim.All();
  ASSERT_TRUE(sim.WaitLine("ORVANTA_SIM address=")) << sim.All();
  pid_t old = ProcessIn(first);
  ASSERT_GT(old, 0) << first;
  std::string where = first.substr(first.find(" at ") + 4);
  where = where.substr(0, where.find(' '));
  ASSERT_EQ(kill(old, SIGKILL), 0);
  ASSERT_TRUE(sim.WaitLine("the rendezvous server ended")) << sim.All();
  std::string again;
  ASSERT_TRUE(sim.WaitLine(" again (process ", &again)) << sim.All();
  EXPECT_NE(again.find("at " + where + " again"), std::string::npos) << again << " / " << where;
  pid_t fresh = ProcessIn(again);
  ASSERT_GT(fresh, 0) << again;
  EXPECT_NE(fresh, old);
  EXPECT_EQ(kill(fresh, 0), 0) << "the new rendezvous server should run";
  // The cameras find it where they knew it (the kit's own timers tell them the old one is gone).
  EXPECT_TRUE(sim.WaitLine("kit cameras signed in to the rendezvous server again", nullptr, std::chrono::seconds(120)))
      << sim.All();
  sim.Signal(SIGTERM);
  EXPECT_TRUE(sim.WaitLine("orvanta-sim: stopped")) << sim.All();
  int status = sim.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The restarted server ends with the world.
  EXPECT_NE(kill(fresh, 0), 0);
}

// The world's size is a setting: counts that are no numbers, or more devices than the kit's 64
// instances of one process, are refused before anything is served.
TEST(SimProgram, CamerasAndRecordersOutsideTheirRangeAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cameras", "65"}, {"--recorders", "65"}, {"--cameras", "40", "--recorders", "30"},
      {"--cameras", "-1"}, {"--cameras", "2x"},   {"--cameras", ""},
      {"--recorders"}};
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    SCOPED_TRACE(joined);
    Child sim(args);
    sim.WaitLine("\x01", nullptr, std::chrono::seconds(20));  // reads all it prints, to its end
    int status = sim.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status << "\n" << sim.All();
    // The usage text names the line; the line itself, at the start of one, would mean it runs.
    EXPECT_EQ(("\n" + sim.All()).find("\nORVANTA_SIM "), std::string::npos) << sim.All();
  }
}

TEST(SimProgram, AWorldOfFiveCamerasAndTwoRecordersStreamsThemAll) {
  const char* addr = "127.77.9.11";
  std::string why;
  if (!Port80Free(addr, &why)) GTEST_SKIP() << why;
  Child sim({"--address", addr, "--cameras", "5", "--recorders", "2"});
  std::string listed;
  ASSERT_TRUE(sim.WaitLine("orvanta-sim: cloud service at", &listed)) << sim.All();
  for (const char* dev : {"camera 200000101 (Front door)", "camera 200000102 (Garden)", "camera 200000105 (Camera 5)",
                          "recorder 200000200 (Recorder, 4 channels)", "recorder 200000201 (Recorder 2, 4 channels)"})
    EXPECT_NE(listed.find(dev), std::string::npos) << dev << " in " << listed;
  EXPECT_EQ(listed.find("200000106"), std::string::npos) << listed;
  EXPECT_TRUE(sim.WaitLine("7 of 7 devices stream")) << sim.All();
  ASSERT_TRUE(sim.WaitLine("ORVANTA_SIM address=")) << sim.All();
  sim.Signal(SIGTERM);
  EXPECT_TRUE(sim.WaitLine("orvanta-sim: stopped")) << sim.All();
  int status = sim.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
