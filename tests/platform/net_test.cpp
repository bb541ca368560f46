// The shared socket plumbing: the owning descriptor and the connect with a bounded wait, against
// loopback listeners in each state a peer can be in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "platform/Net.h"

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesWhatItOwnsAndHandsOverOnRelease) {
  int raw = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(raw, 0);
  {
    orv::UniqueFd fd(raw);
    EXPECT_TRUE(fd.valid());
  }
  EXPECT_FALSE(IsOpen(raw));

  int a = ::socket(AF_INET, SOCK_STREAM, 0), b = ::socket(AF_INET, SOCK_STREAM, 0);
  orv::UniqueFd first(a);
  orv::UniqueFd second(b);
  second = std::move(first);  // b is closed, a changes owner
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), a);
  int released = second.release();
  EXPECT_EQ(released, a);
  EXPECT_FALSE(second.valid());
  EXPECT_TRUE(IsOpen(a));  // no longer owned: not closed
  ::close(a);
}

sockaddr_in Loopback(const char* ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// A socket bound to a free port of ip, listening with the given backlog (or not listening).
orv::UniqueFd Bound(const char* ip, bool listening, int backlog, sockaddr_in* addr) {
  orv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  *addr = Loopback(ip);
  socklen_t len = sizeof *addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(addr), &len) != 0 ||
      (listening && ::listen(fd.get(), backlog) != 0))
    return orv::UniqueFd();
  return fd;
}

TEST(ConnectWithTimeout, EndsAsThePeerAnswers) {
  sockaddr_in open{}, closed{};
  orv::UniqueFd listener = Bound("127.0.11.20", true, 4, &open);
  orv::UniqueFd notListening = Bound("127.0.11.20", false, 0, &closed);
  ASSERT_TRUE(listener.valid());
  ASSERT_TRUE(notListening.valid());
  struct Row {
    const char* name;
    sockaddr_in to;
    orv::ConnectResult expected;
  };
  for (const Row& r : {Row{"listening", open, orv::ConnectResult::kConnected},
                       Row{"nobody listens", closed, orv::ConnectResult::kRefused}}) {
    orv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    orv::ConnectWait wait;
    wait.stepMs = 2000;
    wait.steps = 5;
    EXPECT_EQ(orv::ConnectWithTimeout(fd.get(), r.to, wait), r.expected) << r.name;
    EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << r.name;
  }
}

TEST(ConnectWithTimeout, ABacklogThatDropsTheAttemptTimesOutOrIsCancelled) {
  // A listener whose backlog is full drops further attempts: they stay pending.
  sockaddr_in full{};
  orv::UniqueFd listener = Bound("127.0.11.21", true, 0, &full);
  ASSERT_TRUE(listener.valid());
  std::vector<orv::UniqueFd> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ::connect(fillers.back().get(), reinterpret_cast<sockaddr*>(&full), sizeof full);
  }
  pollfd p{fillers[0].get(), POLLOUT, 0};
  ASSERT_EQ(1, ::poll(&p, 1, 5000));  // the first one took the backlog's place

  orv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int timedOut = 0;
  orv::ConnectWait wait;
  wait.stepMs = 20;
  wait.steps = 3;
  wait.onWaitTimedOut = [&] { ++timedOut; };
  EXPECT_EQ(orv::ConnectWithTimeout(fd.get(), full, wait), orv::ConnectResult::kTimedOut);
  EXPECT_EQ(timedOut, 3);

  orv::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int asked = 0;
  wait.keepGoing = [&] { return ++asked < 2; };  // one wait, then a stop
  timedOut = 0;
  EXPECT_EQ(orv::ConnectWithTimeout(other.get(), full, wait), orv::ConnectResult::kCancelled);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(timedOut, 1);

  // A wait without limit ends when the wake descriptor becomes readable.
  int wake[2];
  ASSERT_EQ(0, ::pipe(wake));
  ASSERT_EQ(1, ::write(wake[1], "x", 1));
  orv::UniqueFd third(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  orv::ConnectWait endless;
  endless.stepMs = -1;
  endless.wakeFd = wake[0];
  EXPECT_EQ(orv::ConnectWithTimeout(third.get(), full, endless), orv::ConnectResult::kCancelled);
  ::close(wake[0]);
  ::close(wake[1]);
}

}  // namespace
