#include "sim/RendezvousProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace orvsim {

RendezvousProcess::~RendezvousProcess() { Stop(); }

namespace {

// The port field of the kit's canonical address text ("%x:%x:%x:%x:%u:%u": the fifth).
uint16_t PortOf(const std::string& canonical) {
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    at = canonical.find(':', at);
    if (at == std::string::npos) return 0;
    ++at;
  }
  unsigned long port = std::strtoul(canonical.c_str() + at, nullptr, 10);
  return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

bool RendezvousProcess::Start(const std::string& program, const std::string& host, const std::string& users,
                              std::chrono::milliseconds limit, uint16_t port) {
  Stop();
  program_ = program;
  host_ = host;
  users_ = users;
  const std::string portText = std::to_string(port);
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC)) return false;
  if (pipe2(out, O_CLOEXEC)) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own: Ctrl-C in the terminal reaches the world alone, which stops its
    // cameras (they sign out of this server) before it closes this server's input.
    setpgid(0, 0);
    signal(SIGTTOU, SIG_IGN);  // its words on standard error must not stop it (stty tostop)
    dup2(in[0], 0);
    dup2(out[1], 1);
    signal(SIGPIPE, SIG_IGN);  // its output is read only up to the address line
    if (port)
      execl(program.c_str(), program.c_str(), "--address", host.c_str(), "--port", portText.c_str(),
            static_cast<char*>(nullptr));
    else
      execl(program.c_str(), program.c_str(), "--address", host.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid_ < 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  stdin_ = in[1];
  std::string text = users + "\n\n";
  bool ok = write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (ok && std::chrono::steady_clock::now() < end) {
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
  if (address_.empty()) Stop();
  else port_ = PortOf(address_);
  return !address_.empty();
}

bool RendezvousProcess::Ended(int* status) {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
  pid_ = -1;
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  address_.clear();
  if (status) *status = st;
  return true;
}

bool RendezvousProcess::Restart(std::chrono::milliseconds limit) {
  if (program_.empty()) return false;
  std::string program = program_, host = host_, users = users_;
  return Start(program, host, users, limit, port_);
}

int RendezvousProcess::Stop() {
  if (stdin_ >= 0) close(stdin_);  // its closed input ends it
  stdin_ = -1;
  int status = -1;
  if (pid_ > 0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) poll(nullptr, 0, 10);
    if (done != pid_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  address_.clear();
  return status;
}

}  // namespace orvsim
