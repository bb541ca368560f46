// Socket plumbing shared by every client: an owning descriptor and one non-blocking connect with
// a bounded wait. Waits use poll, so descriptors above 1023 work.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <utility>

namespace orv {

// Owns one descriptor and closes it when it goes; release() hands it over.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class ConnectResult {
  kConnected,
  kRefused,    // the peer (or the route) said no, at once or during the wait
  kTimedOut,   // every wait ran out
  kCancelled,  // keepGoing said stop, or the wake descriptor became readable
  kError,      // the descriptor could not be made non-blocking
};

// How long a connect may take: at most `steps` waits of `stepMs` (-1: a wait without limit).
// keepGoing (optional) is asked before every wait and ends the attempt when it says false (a
// logout, the session's own clock); a readable wakeFd (optional) ends it at once, mid-wait;
// onWaitTimedOut (optional) is called after each wait that ran out.
struct ConnectWait {
  int stepMs = 100;
  int steps = 1;
  std::function<bool()> keepGoing;
  int wakeFd = -1;
  std::function<void()> onWaitTimedOut;
};

// What a caller may want to tell about the attempt in its own words.
struct ConnectDetail {
  bool atOnce = false;  // connect itself answered (no wait)
  int error = 0;        // the error of a refusal: connect's errno at once, else the socket's error
};

// Connects fd (a fresh stream socket) to addr. The descriptor is left non-blocking whatever the
// result; the caller owns it throughout.
ConnectResult ConnectWithTimeout(int fd, const sockaddr_in& addr, const ConnectWait& wait,
                                 ConnectDetail* detail = nullptr);

// Makes fd non-blocking (or blocking again); false when the flags cannot be changed.
bool SetNonBlocking(int fd, bool on = true);

}  // namespace orv
