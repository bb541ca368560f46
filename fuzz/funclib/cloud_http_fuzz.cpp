// The cloud service's HTTP replies as the cloud client receives them over its connection: the
// receive loop, the split of head and body, the Set-Cookie value, the registration picture written
// to its file and the result of the account requests. A server thread on a loopback address of
// this process answers every connection with the input's bytes, then closes it.
// Input: a mode byte (which request the client makes), then the reply's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"

namespace {

struct Server {
  int fd = -1;
  std::string host;
  std::string dir;
  std::mutex mu;
  std::string reply;

  bool Start() {
    // An address of this process's own (the service's port is fixed at 80), so that parallel
    // runs and the simulators of the tests never meet.
    unsigned pid = static_cast<unsigned>(getpid());
    char ip[32];
    std::snprintf(ip, sizeof ip, "127.%u.%u.%u", 100 + (pid >> 16) % 100, (pid >> 8) & 0xFF, 1 + pid % 250);
    host = ip;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return false;
    setenv("ORVANTA_CLOUD_HOST", ip, 1);
    char t[] = "/tmp/orv-fuzz-cloud-XXXXXX";
    if (!mkdtemp(t)) return false;
    dir = t;
    std::thread(&Server::Loop, this).detach();
    return true;
  }
  void Loop() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string r;
      {
        std::lock_guard<std::mutex> lock(mu);
        r = reply;
      }
      for (size_t at = 0; at < r.size();) {
        ssize_t n = ::send(c, r.data() + at, r.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      // The request is read to its end (the client closes), so that the close is orderly and
      // the reply is never cut by a reset.
      ::shutdown(c, SHUT_WR);
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      while (::poll(&p, 1, 2000) > 0 && ::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    }
  }
};

Server* g_server = nullptr;
void RemoveDir() {
  std::remove((g_server->dir + "/reg.jpg").c_str());
  rmdir(g_server->dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    g_server = new Server();
    if (!g_server->Start()) return false;
    std::atexit(RemoveDir);  // registered late, so it runs before the program's own exit steps
    return true;
  }();
  static CCSInf* cs = new CCSInf();
  if (!ready || size < 1 || size > CCSInf::kRecvBuffer + 64) return 0;
  {
    std::lock_guard<std::mutex> lock(g_server->mu);
    g_server->reply.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  const std::string& host = g_server->host;
  switch (data[0] % 4) {
    case 0: {
      static const char kRequest[] = "POST /comm/getrand.php HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
      std::vector<char> body(1 + data[0] / 4 * 64);  // replies larger than the caller's buffer
      int len = static_cast<int>(body.size());
      char cookie[CCSInf::kCookieSize] = {0};
      int r = cs->SocketPost(host.c_str(), 80, kRequest, static_cast<int>(sizeof kRequest - 1), body.data(), &len,
                             cookie);
      if (r == 0 && (len < 0 || static_cast<size_t>(len) >= body.size() || body[static_cast<size_t>(len)] != 0))
        __builtin_trap();
      if (r == 0 && std::strlen(cookie) >= sizeof cookie) __builtin_trap();
      break;
    }
    case 1:
      cs->GetRegImg((g_server->dir + "/reg.jpg").c_str());
      std::remove((g_server->dir + "/reg.jpg").c_str());
      break;
    case 2:
      cs->RegUser("user", "pass", "a@b.c", "123", "code");
      break;
    default:
      cs->ModifyDevName("1234567", "name", 0);
      break;
  }
  return 0;
}
