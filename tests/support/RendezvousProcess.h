// The kit's rendezvous server program in a process of its own, fed the users it
// admits ("NAME PASSWORD [TYPE]" lines) on its input; its canonical address is
// read from its first line. Closing its input ends it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace orvtest {

class RendezvousProcess {
 public:
  RendezvousProcess() = default;
  RendezvousProcess(const RendezvousProcess&) = delete;
  RendezvousProcess& operator=(const RendezvousProcess&) = delete;
  ~RendezvousProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Stop();
    }
  }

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
      std::string bin = std::string(ORV_BINARY_DIR) + "/sim/orvanta-rendezvous-sim";
      execl(bin.c_str(), bin.c_str(), "--address", host.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string text = users + "\n\n";  // an empty line ends the users
    if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      close(out[0]);
      return false;
    }
    // The bound only keeps a broken build from hanging a test.
    std::string line;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out[0], &c, 1) != 1) break;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      const std::string tag = "ORVANTA_RENDEZVOUS address=";
      if (line.rfind(tag, 0) == 0) {
        address_ = line.substr(tag.size());
        break;
      }
      line.clear();
    }
    close(out[0]);
    return !address_.empty();
  }
  // Ends it by closing its input; its wait status.
  int Stop() {
    if (pid_ <= 0) return -1;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace orvtest
