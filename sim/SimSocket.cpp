/*
 * Opens a listening IPv4 TCP socket, closing it again when a later step fails.
 */
#include "sim/SimSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvsim {

int ListenTcp(const std::string& addr, uint16_t port, int backlog, uint16_t* boundPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    // inet_pton returns 0 for malformed text without setting errno, so the reason is set here.
    errno = EINVAL;
    return -1;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    // Saved because close may overwrite it.
    int error = errno;  // the caller tells why
    ::close(fd);
    errno = error;
    return -1;
  }
  if (boundPort) {
    // For port 0, getsockname replaces the zero with the assigned port.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *boundPort = ntohs(sa.sin_port);
  }
  return fd;
}

}  // namespace orvsim
