// Starts the GStreamer RTSP server script (tests/interop/gst_rtsp_server.py) with Debian's
// python3 on a loopback address and a free port, and stops it again.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvtest {

class GstRtspServerProcess {
 public:
  // Result of Start: the server listens, the modules are missing, or it failed otherwise.
  enum class State { kReady, kMissing, kFailed };

  State Start(const std::string& address, const std::vector<std::string>& args) {
    address_ = address;
    int out[2];
    if (pipe(out) != 0) return State::kFailed;
    pid_ = fork();
    if (pid_ < 0) return State::kFailed;
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      std::vector<std::string> argv = {"/usr/bin/python3", ORV_SOURCE_DIR "/tests/interop/gst_rtsp_server.py",
                                       "--address", address};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char*> cargv;
      for (auto& s : argv) cargv.push_back(&s[0]);
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(77);
    }
    close(out[1]);
    std::string line;
    char c;
    // The first line within 20 s: "READY <port>" or "MISSING ...".
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      if (read(out[0], &c, 1) != 1) break;
      if (c == '\n') break;
      line += c;
    }
    close(out[0]);
    message_ = line;
    if (line.compare(0, 6, "READY ") == 0) {
      port_ = std::stoi(line.substr(6));
      return State::kReady;
    }
    // No python3 or no GStreamer modules: the child ends with 77.
    int st = 0;
    bool ended77 = false;
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        ended77 = WIFEXITED(st) && WEXITSTATUS(st) == 77;
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    Stop();
    if (line.empty() && ended77) message_ = "/usr/bin/python3 with gi and GstRtspServer not found";
    return line.compare(0, 7, "MISSING") == 0 || ended77 ? State::kMissing : State::kFailed;
  }

  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st;
      for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        usleep(10000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

  ~GstRtspServerProcess() { Stop(); }
  std::string Url() const { return "rtsp://" + address_ + ":" + std::to_string(port_) + "/live"; }
  const std::string& Message() const { return message_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string address_;
  std::string message_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvtest
