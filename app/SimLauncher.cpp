#include "app/SimLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"

namespace {

constexpr orv::LogOwner kLogOwner = orv::LogOwner::Sim;

std::string Field(const std::string& line, const std::string& key) {
  std::string k = " " + key + "=";
  size_t p = line.find(k);
  if (p == std::string::npos) return std::string();
  p += k.size();
  size_t e = line.find(' ', p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// One line of the world's log: kept in its file, and when it is a warning or an error, said in
// this program's log too. A line that is no record (the world's own words before its log
// starts) counts as information.
void WorldLine(const std::string& line, FILE* file) {
  if (file) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
  }
  orv::Level level = orv::Level::Info;
  std::string text = line;
  size_t open = line.find(" [");
  size_t close = open == std::string::npos ? open : line.find("] ", open);
  std::string tag = open == std::string::npos ? std::string() : line.substr(0, open);
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  if (close != std::string::npos && orv::ParseLevel(tag, &level)) text = line.substr(close + 2);
  if (static_cast<int>(level) <= static_cast<int>(orv::Level::Warning) || !file) orv::LogText(level, kLogOwner, text);
}

}  // namespace

SimLauncher::~SimLauncher() { Stop(); }

std::string SimLauncher::SimulatorPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "orvanta-sim";
  std::string exe(buf, static_cast<size_t>(n));
  std::string dir = exe.substr(0, exe.rfind('/'));
  return dir + "/../sim/orvanta-sim";
}

bool SimLauncher::Start(const std::string& path, const std::vector<std::string>& args) {
  // The argument list is made before the fork: the child only execs.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Made before the fork: the child may only call what is safe after one.
  const std::string cannotStart = "orvanta: cannot start " + path + "\n";
  const char* tmp = std::getenv("TMPDIR");
  // A name of its own, made with the file: in a folder others may write to, a name known in
  // advance could be theirs already (a link to a file of the user's, which "w" would empty).
  std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvanta-sim." + std::to_string(getpid()) + ".XXXXXX.log";
  const int logFd = mkstemps(&name[0], 4);
  log_ = logFd >= 0 ? fdopen(logFd, "w") : nullptr;
  if (!log_ && logFd >= 0) close(logFd);
  logPath_ = name;
  if (!log_) {
    orv::LogWarn(orv::LogOwner::App, "orvanta: the simulated world's log cannot be written to %s: %s; its lines go to this log",
                 logPath_.c_str(), std::strerror(errno));
    logPath_.clear();
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid_ == 0) {
    // The world ends with the demo, even when the demo is killed. It is a process group of its
    // own: Ctrl-C in the terminal reaches the demo alone, which ends its world in order (a world
    // interrupted too would stop its rendezvous server before its cameras had signed out of it,
    // and each camera would wait out its sign-out).
    setpgid(0, 0);
    // Out of the terminal's foreground group, its words on standard error (why it cannot serve)
    // would stop it where the terminal stops background writers (stty tostop).
    signal(SIGTTOU, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(fds[1], STDOUT_FILENO);
    execv(path.c_str(), argv.data());
    ssize_t ignored = write(STDERR_FILENO, cannotStart.data(), cannotStart.size());  // lint: console
    (void)ignored;
    _exit(127);
  }
  close(fds[1]);
  out_ = fds[0];
  // Wait (bounded) for the line that says where the world is.
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[512];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    pending.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("ORVANTA_SIM ", 0) == 0) {
        address_ = Field(line, "address");
        user_ = Field(line, "user");
        password_ = Field(line, "password");
      } else {
        WorldLine(line, log_);
      }
    }
    if (!address_.empty()) break;
  }
  if (address_.empty()) {
    orv::LogError(orv::LogOwner::App, "orvanta: the simulated world did not start (%s)", path.c_str());
    Stop();
    return false;
  }
  // Keep what the simulator says from now on, line by line; the pipe must not fill up.
  int fd = out_;
  FILE* file = log_;
  drain_ = std::thread([fd, file, pending]() mutable {
    char chunk[512];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
      pending.append(chunk, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        WorldLine(pending.substr(0, nl), file);
        pending.erase(0, nl + 1);
      }
      // A line longer than any the world writes is kept in pieces rather than without bound.
      if (pending.size() > 65536) {
        WorldLine(pending, file);
        pending.clear();
      }
    }
    if (!pending.empty()) WorldLine(pending, file);
  });
  return true;
}

void SimLauncher::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // It ends in a fraction of a second; one that does not is not waited for long.
    auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < giveUpAt)
      poll(nullptr, 0, 10);
    if (done == 0) {
      orv::LogWarn(orv::LogOwner::App, "orvanta: the simulated world did not end within 3 s of SIGTERM; killing it");
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (drain_.joinable()) drain_.join();
  if (out_ >= 0) close(out_);
  out_ = -1;
  if (log_) std::fclose(log_);
  log_ = nullptr;
}
