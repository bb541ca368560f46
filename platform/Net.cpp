/*
 * Connects a stream socket with a bounded wait that can be cancelled. The socket is made
 * non-blocking first, so connect returns while the handshake is pending and poll does the waiting.
 * The loop ends when the socket has an outcome, the caller cancels, or the last step runs out.
 */
#include "platform/Net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orv {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool SetNonBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  if (fl < 0) return false;
  int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  return want == fl || ::fcntl(fd, F_SETFL, want) == 0;
}

ConnectResult ConnectWithTimeout(int fd, const sockaddr_in& addr, const ConnectWait& wait, ConnectDetail* detail) {
  ConnectDetail unused;
  if (!detail) detail = &unused;
  *detail = ConnectDetail();
  if (!SetNonBlocking(fd)) return ConnectResult::kError;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (rc == 0 || (errno != EINPROGRESS && errno != EINTR)) {
    detail->atOnce = true;
    detail->error = rc == 0 ? 0 : errno;
    return rc == 0 ? ConnectResult::kConnected : ConnectResult::kRefused;
  }
  for (int i = 0; i < wait.steps; ++i) {
    if (wait.keepGoing && !wait.keepGoing()) return ConnectResult::kCancelled;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wait.wakeFd, POLLIN, 0}};
    int n = ::poll(p, wait.wakeFd >= 0 ? 2 : 1, wait.stepMs);
    if (n < 0 && errno == EINTR) {
      --i;  // an interrupted wait is waited again
      continue;
    }
    // Tested before the socket, so a wake wins even when both are ready in the same poll.
    if (n > 0 && wait.wakeFd >= 0 && p[1].revents) return ConnectResult::kCancelled;
    if (n == 0) {
      if (wait.onWaitTimedOut) wait.onWaitTimedOut();
      continue;
    }
    // Ready (or failed): the pending error says which.
    int err = 0;
    // Being ready does not mean success: a failed connect also wakes poll, and SO_ERROR tells the
    // two apart, 0 meaning connected.
    socklen_t len = sizeof err;
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    detail->error = err;
    return err == 0 ? ConnectResult::kConnected : ConnectResult::kRefused;
  }
  return ConnectResult::kTimedOut;
}

}  // namespace orv
