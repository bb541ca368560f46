/*
 * Plays an HTTP proxy that accepts CONNECT requests, one per connection, with scripted answers and
 * faults. Serve gathers the request head, records it and asks AnswerFor whether to refuse; if not,
 * ConnectTarget dials the target and Carry moves bytes both ways until one side ends or the wake
 * descriptor fires. The setters and Serve share the script under mutex_, and Serve copies it once
 * the head is complete, so a change reaches only connections whose head is still incoming.
 */
#include "sim/ProxySim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/base64.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvsim {

namespace {

// The encoder needs room for a closing zero as well, so 512 bytes hold a plain text of up to 381
// bytes (508 characters encoded).
std::string Basic(const std::string& user, const std::string& pass) {
  std::string plain = user + ":" + pass;
  unsigned char out[512];
  size_t n = 0;
  if (mbedtls_base64_encode(out, sizeof out, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                            plain.size()) != 0)
    return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

// The value of a header line of head ("" when absent); names compare without case.
std::string Header(const std::string& head, const std::string& name) {
  // Starting at the first line end skips the request line; each turn leaves pos on the line end
  // before the next header. The first match wins.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2, end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return "";
}

}  // namespace

// With both empty no credentials are asked for; one non-empty value is enough to demand them.
void ProxySim::SetCredentials(const std::string& user, const std::string& pass) {
  std::lock_guard<std::mutex> l(mutex_);
  user_ = user;
  pass_ = pass;
}

void ProxySim::SetAnswer(Answer a) {
  std::lock_guard<std::mutex> l(mutex_);
  answer_ = a;
}

void ProxySim::SetFaults(const SimFaults& f) {
  std::lock_guard<std::mutex> l(mutex_);
  faults_ = f;
}

void ProxySim::SetBindAddress(const std::string& ip) {
  std::lock_guard<std::mutex> l(mutex_);
  bind_ = ip;
}

std::vector<std::string> ProxySim::Heads() {
  std::lock_guard<std::mutex> l(mutex_);
  return heads_;
}

// Counts tunnels opened so far; the end of one does not lower it.
int ProxySim::Tunnels() {
  std::lock_guard<std::mutex> l(mutex_);
  return tunnels_;
}

// An empty result means "go on and open the tunnel". Credentials are checked before the scripted
// answer, so a client with wrong ones gets 407 even under kForbidden.
std::string ProxySim::AnswerFor(const std::string& head, Answer a, const std::string& user,
                                const std::string& pass) const {
  if (head.compare(0, 8, "CONNECT ") != 0) return "HTTP/1.1 405 Method Not Allowed\r\n\r\n";
  if (!user.empty() || !pass.empty()) {
    std::string auth = Header(head, "Proxy-Authorization");
    if (auth.compare(0, 6, "Basic ") != 0 || auth.substr(6) != Basic(user, pass))
      return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"relay\"\r\n"
             "Content-Length: 0\r\n\r\n";
  }
  switch (a) {
    case Answer::kForbidden:
      return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
    case Answer::kBadGateway:
      return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    case Answer::kCutStatus:
      return "HTTP/1.1 20";
    case Answer::kLongStatus:
      return "HTTP/1.1 200 " + std::string(300, 'x') + "\r\n\r\n";
    default:
      return "";
  }
}

// Takes a numeric IPv4 address and port, split at the last colon; names are not looked up. The
// caller owns the returned socket, which is blocking again; every failure gives -1.
int ProxySim::ConnectTarget(const std::string& hostPort, const std::string& bind) const {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &to.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  if (!bind.empty() && (::inet_pton(AF_INET, bind.c_str(), &from.sin_addr) != 1 ||
                        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
    ::close(fd);
    return -1;
  }
  // A target that never answers must not hold the proxy past its stop.
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int err = 0;
  socklen_t len = sizeof err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {WakeFd(), POLLIN, 0}};
    // A socket also turns writable when its connect failed, so SO_ERROR decides. The wait ends
    // after 10 seconds or on a wake.
    if (errno != EINPROGRESS || ::poll(p, 2, 10000) <= 0 || p[1].revents ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

void ProxySim::Carry(int a, int b) const {
  char buf[16384];
  for (;;) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {WakeFd(), POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) continue;
    if (p[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN, so a hang-up or error reaches recv and ends the tunnel.
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
}

void ProxySim::Serve(int fd, const sockaddr_in&, int) {
  std::string buf;
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > 8192 || !WaitReadable(fd, 60000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // The client may send tunnel bytes right behind its head; they are already off the socket, so
  // rest keeps them for the target.
  std::string head = buf.substr(0, end + 4), rest = buf.substr(end + 4);
  std::string user, pass, bind;
  Answer a;
  SimFaults f;
  {
    // Copying lets the lock go before the slow network calls, which would otherwise block the
    // setters.
    std::lock_guard<std::mutex> l(mutex_);
    heads_.push_back(head);
    user = user_;
    pass = pass_;
    bind = bind_;
    a = answer_;
    f = faults_;
  }
  if (a == Answer::kSilence) f.silence = true;
  // Silence borrows the 403 text so that the answer is not empty and no target is dialled.
  std::string answer = AnswerFor(head, a == Answer::kSilence ? Answer::kForbidden : a, user, pass);
  if (!answer.empty()) {
    // A refusal or a cut answer ends the connection; silence holds it.
    if (SendFaulty(fd, answer, f) && f.silence) HoldSilent(fd);
    return;
  }
  size_t sp = head.find(' ', 8);
  int target = ConnectTarget(head.substr(8, sp == std::string::npos ? 0 : sp - 8), bind);
  if (target < 0) {
    static const char kNo[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendFaulty(fd, kNo, f);
    return;
  }
  {
    // Counted before the 200 goes out, so a client that has read it finds its tunnel in Tunnels().
    std::lock_guard<std::mutex> l(mutex_);
    ++tunnels_;
  }
  if (SendFaulty(fd, "HTTP/1.1 200 Connection established\r\n\r\n", f) &&
      (rest.empty() || SendAll(target, rest.data(), rest.size())) && !f.silence)
    Carry(fd, target);
  else if (f.silence)
    HoldSilent(fd);
  ::close(target);
}

}  // namespace orvsim
