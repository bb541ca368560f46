/*
 * Checks the WS_ socket wrappers and the SDK_ thread helpers against the real system, using
 * loopback TCP connections, a socket pair, actual threads and signals. The socket tests cover
 * address conversion, connecting with and without a timeout, and descriptor sets that reach past
 * the system's limit of 1024. The thread tests start a probe that reports its own stack size
 * through a shared struct, and interrupt a sleep with a signal. Some tests change process-wide
 * state, namely the descriptor limit and the SIGUSR1 handler.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "Funclib/NetSDK/SDKSocket.h"
#include "Funclib/SdkThread/SDKThread.h"

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A TCP socket bound to a loopback port; it listens only when asked to.
struct BoundSocket {
  int fd = -1;
  uint16_t port = 0;
  // Binds to port 0 so the system picks a free port, then reads the number back with getsockname;
  // tests running side by side do not collide.
  explicit BoundSocket(bool listening) {
    fd = WS_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(0, WS_bind(fd, reinterpret_cast<WS_SOCKADDR*>(&a), sizeof a));
    int len = sizeof a;
    EXPECT_EQ(0, WS_getsockname(fd, reinterpret_cast<WS_SOCKADDR*>(&a), &len));
    port = ntohs(a.sin_port);
    if (listening) {
      EXPECT_EQ(0, WS_listen(fd, 4));
    }
  }
  ~BoundSocket() { WS_close(fd); }
};

TEST(SDKSocket, AddressTexts) {
  ws_in_addr a;
  EXPECT_EQ(0, WS_inet_aton(const_cast<char*>("1.2.3.4"), &a));
  EXPECT_EQ(a.s_addr, htonl(0x01020304));
  EXPECT_EQ(-1, WS_inet_aton(const_cast<char*>("x"), &a));
  EXPECT_EQ(-1, WS_inet_addr(const_cast<char*>("1.2.3.x")));

  char buf[16];
  a.s_addr = htonl(0xC0A80107);
  WS_inet_ntoa_b(a, buf);
  EXPECT_STREQ(buf, "192.168.1.7");
  a.s_addr = htonl(0xFFFFFFFF);
  WS_inet_ntoa_b(a, buf);
  EXPECT_STREQ(buf, "255.255.255.255");

  // The network part follows the old address classes: one number for 10.x, two for 172.16.x and
  // three for 192.168.x. The stale text shows that a bad address clears the buffer.
  const char* net[][2] = {{"10.1.2.3", "10"}, {"172.16.5.4", "172.16"}, {"192.168.1.7", "192.168.1"}, {"bad", ""}};
  for (auto& c : net) {
    std::strcpy(buf, "stale");
    WS_inet_netof_string(const_cast<char*>(c[0]), buf);
    EXPECT_STREQ(buf, c[1]) << c[0];
  }
  // These values hold on a little-endian machine, where the conversion swaps the bytes.
  EXPECT_EQ(WS_htons(0x1234), 0x3412);
  EXPECT_EQ(WS_htonl(0x01020304), 0x04030201);
  EXPECT_EQ(WS_ntohl(WS_htonl(0x7f000001)), 0x7f000001);
}

TEST(SDKSocket, NameResolution) {
  EXPECT_EQ(-1, WS_hostGetByName(const_cast<char*>("")));  // does not resolve: all ones
  EXPECT_EQ(static_cast<int>(htonl(0x7f000001)), WS_hostGetByName(const_cast<char*>("127.0.0.1")));
  char name[8];
  std::memset(name, '#', sizeof name);
  // The length passed is 4 although the array has 8 bytes, so the untouched '#' at index 4 proves
  // that nothing was written past the given size.
  ASSERT_EQ(0, WS_hostGetByAddr(static_cast<int>(htonl(0x7f000001)), name, 4));
  EXPECT_EQ(std::strlen(name), 3u);  // cut to the buffer and terminated
  EXPECT_EQ(name[4], '#');
}

TEST(SDKSocket, ConnectResults) {
  // Keeping the port bound for the whole block ensures that no other process can start listening
  // on it.
  BoundSocket closed(false);  // bound, not listening: connections are refused
  int fd = WS_socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(closed.port);
  errno = 0;
  EXPECT_EQ(-1, WS_connect(fd, reinterpret_cast<WS_SOCKADDR*>(&a), sizeof a));
  EXPECT_EQ(ECONNREFUSED, WS_getSocketErr());
  WS_timeval none = {0, 0};
  // With a zero timeout the caller still gets the real cause, ECONNREFUSED, and not a timeout
  // error.
  EXPECT_EQ(-1, WS_connectWithTimeout(fd, reinterpret_cast<WS_SOCKADDR*>(&a), sizeof a, &none));
  EXPECT_EQ(ECONNREFUSED, WS_getSocketErr());
  WS_close(fd);

  BoundSocket server(true);
  fd = WS_socket(AF_INET, SOCK_STREAM, 0);
  a = Loopback(server.port);
  WS_timeval t = {2, 0};
  EXPECT_EQ(0, WS_connectWithTimeout(fd, reinterpret_cast<WS_SOCKADDR*>(&a), sizeof a, &t));
  int len = sizeof a;
  int peer = WS_accept(server.fd, reinterpret_cast<WS_SOCKADDR*>(&a), &len);
  ASSERT_GE(peer, 0);
  char msg[] = "ping";
  EXPECT_EQ(4, WS_send(fd, msg, 4, 0));
  char in[8] = {0};
  EXPECT_EQ(4, WS_recv(peer, in, sizeof in, 0));
  EXPECT_STREQ(in, "ping");
  WS_close(peer);
  WS_close(fd);
  // A second close of the same descriptor fails, so the wrapper passes the system's error on.
  EXPECT_EQ(-1, WS_close(fd));
}

TEST(SDKSocket, DescriptorSetLayout) {
  WS_FDSET s;
  WS_FD_ZERO(&s);
  ASSERT_EQ(s.words.size(), 32u);
  WS_FD_SET(33, &s);
  // Descriptor 33 is bit 1 of word 1, as 33 = 32 + 1, which makes that word 2 and leaves the
  // others 0. Descriptor 1 has the same bit in word 0 and must stay clear.
  for (size_t i = 0; i < s.words.size(); i++) EXPECT_EQ(s.words[i], i == 1 ? 2u : 0u) << i;
  EXPECT_NE(0, WS_FD_ISSET(33, &s));
  EXPECT_EQ(0, WS_FD_ISSET(1, &s));
  WS_FD_SET(5000, &s);  // beyond the 1024 of a system set
  EXPECT_NE(0, WS_FD_ISSET(5000, &s));
  WS_FD_CLR(33, &s);
  EXPECT_EQ(0, WS_FD_ISSET(33, &s));
  EXPECT_EQ(0, WS_FD_ISSET(-1, &s));
}

TEST(SDKSocket, SelectWorksAboveDescriptor1023) {
  rlimit rl;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
  if (rl.rlim_cur < 1600) {
    // Raises the soft limit as far as the hard limit allows; if that is still below 1600,
    // descriptor 1500 cannot be created and the test is skipped.
    rl.rlim_cur = rl.rlim_max < 1600 ? rl.rlim_max : 1600;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit below 1600";
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
  const int high = 1500;
  ASSERT_EQ(high, dup2(sv[0], high));

  WS_FDSET rd, wr;
  WS_FD_ZERO(&rd);
  WS_FD_SET(high, &rd);
  WS_timeval zero = {0, 0};
  EXPECT_EQ(0, WS_select(high + 1, &rd, nullptr, nullptr, &zero));  // nothing to read yet
  EXPECT_EQ(0, WS_FD_ISSET(high, &rd));

  ASSERT_EQ(1, write(sv[1], "x", 1));
  // Select overwrites the sets with its result, so they have to be filled again before each call.
  WS_FD_ZERO(&rd);
  WS_FD_ZERO(&wr);
  WS_FD_SET(high, &rd);
  WS_FD_SET(high, &wr);
  WS_timeval t = {5, 0};
  // The count is per set: one descriptor ready for both reading and writing gives 2.
  EXPECT_EQ(2, WS_select(high + 1, &rd, &wr, nullptr, &t));
  EXPECT_NE(0, WS_FD_ISSET(high, &rd));
  EXPECT_NE(0, WS_FD_ISSET(high, &wr));

  close(high);
  WS_FD_ZERO(&rd);
  WS_FD_SET(high, &rd);
  EXPECT_EQ(-1, WS_select(high + 1, &rd, nullptr, nullptr, &zero));  // a closed descriptor
  EXPECT_EQ(EBADF, WS_getSocketErr());
  close(sv[0]);
  close(sv[1]);
}

struct SpawnProbe {
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  size_t stack = 0;
};

// Reads the stack size from inside the new thread. It notifies while holding the lock, so the
// waiting test cannot return and destroy the probe before the notification is made.
void* ProbeThread(void* arg) {
  auto* p = static_cast<SpawnProbe*>(arg);
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  std::lock_guard<std::mutex> lock(p->m);
  p->stack = size;
  p->ran = true;
  p->cv.notify_all();
  return nullptr;
}

TEST(SDKThread, SpawnRunsOnTheGivenStack) {
  SpawnProbe probe;
  ASSERT_EQ(0, SDK_ThreadSpawn(ProbeThread, 5242880, &probe));
  std::unique_lock<std::mutex> lock(probe.m);
  ASSERT_TRUE(probe.cv.wait_for(lock, std::chrono::seconds(30), [&] { return probe.ran; }));
  EXPECT_GE(probe.stack, 5242880u);
}

// Both refusals come back as error codes from the call, and no thread is started that could touch
// the local probe.
TEST(SDKThread, StackBelowTheMinimumIsRefused) {
  SpawnProbe probe;
  EXPECT_EQ(EINVAL, SDK_ThreadSpawn(ProbeThread, 1024, &probe));
  EXPECT_EQ(EINVAL, SDK_ThreadSpawn(nullptr, 262144, &probe));
}

void OnSignal(int) {}

TEST(SDKThread, SleepResults) {
  EXPECT_EQ(0, SDK_Sleep(0));
  EXPECT_EQ(0, SDK_Sleep(5));

  // A signal cuts a long sleep short: -1, and it is not resumed.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;  // no SA_RESTART
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  std::atomic<bool> done{false};
  pthread_t sleeper = pthread_self();
  // Signals repeatedly, because one that arrives before the sleep begins would have no effect on
  // it. The loop ends after about 30 seconds (6000 times 5 ms), well within the 60 second sleep.
  std::thread poker([&] {
    for (int i = 0; i < 6000 && !done.load(); i++) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  int rc = SDK_Sleep(60000);
  done.store(true);
  poker.join();
  // Restored only after the join: with the default action back in place, a late SIGUSR1 would end
  // the process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(-1, rc);
}

}  // namespace
