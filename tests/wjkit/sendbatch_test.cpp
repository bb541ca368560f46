// Datagrams batched on a thread: nothing leaves before the scope closes, then
// everything in the order it was sent, across a full batch and a change of socket.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "p2p/transport/wjSendBatch.h"

namespace {

struct Udp {
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &n);
  }
  ~Udp() { close(fd); }
  // Everything waiting, without blocking.
  std::vector<std::string> Drain() const {
    std::vector<std::string> got;
    static char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return got;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
  }
  int fd = -1;
  sockaddr_in addr{};
};

bool Add(const Udp& from, const Udp& to, const std::string& s) {
  return wjSendBatchAdd(from.fd, reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()), to.addr);
}

TEST(SendBatch, NothingLeavesBeforeTheScopeClosesThenAllInOrder) {
  Udp a, b, sink;
  EXPECT_FALSE(Add(a, sink, "alone")) << "no scope open: the caller sends";
  std::vector<std::string> want;
  {
    CWJSendBatch outer;
    {
      CWJSendBatch inner;
      // More than one batch holds: the first sixteen leave when it is full.
      for (int k = 0; k < 20; ++k) {
        want.push_back("a" + std::to_string(k));
        ASSERT_TRUE(Add(a, sink, want.back()));
      }
    }
    // Another socket's datagram sends what the first had batched.
    want.push_back("b0");
    ASSERT_TRUE(Add(b, sink, want.back()));
    EXPECT_EQ(sink.Drain(), std::vector<std::string>(want.begin(), want.begin() + 20));
    // Too large for the batch: the caller sends it, after what was batched.
    std::string big(20000, 'x');
    EXPECT_FALSE(Add(a, sink, big));
    EXPECT_EQ(sink.Drain(), std::vector<std::string>{"b0"});
    want = {"a-last"};
    ASSERT_TRUE(Add(a, sink, want.back()));
    EXPECT_TRUE(sink.Drain().empty()) << "the outer scope is still open";
  }
  EXPECT_EQ(sink.Drain(), want);
}

TEST(SendBatch, AClosedScopeSendsAndTheDestructorDoesNotCloseItAgain) {
  Udp a, sink;
  CWJSendBatch outer;
  {
    CWJSendBatch early;
    ASSERT_TRUE(Add(a, sink, "one"));
    early.Close();
    EXPECT_TRUE(sink.Drain().empty()) << "the outer scope holds it";
  }
  ASSERT_TRUE(Add(a, sink, "two"));
  outer.Close();
  EXPECT_EQ(sink.Drain(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(Add(a, sink, "three"));
}

}  // namespace
