// The simulator base on its own: a small line simulator on it answers every line it reads, with
// the shared faults applied, so a raw socket sees exactly what each fault puts on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>

#include "sim/SimServer.h"

namespace {

// Reads each request line and answers "<length>:<line>" (the length announced through the
// faults), as long as the faults leave the connection open.
class LineSim : public orvsim::SimServer {
 public:
  explicit LineSim(Threading t = Threading::kPerConnection) : SimServer(t) {}
  ~LineSim() override { StopServer(); }
  bool Start(const std::string& addr) { return StartServer(addr, 0); }
  void Stop() { StopServer(); }
  void SetFaults(const orvsim::SimFaults& f) {
    std::lock_guard<std::mutex> l(mu_);
    faults_ = f;
  }
  int Served() const { return served_.load(); }
  // Waits (bounded) until n request lines have been read.
  bool WaitLines(int n) const {
    for (int i = 0; i < 5000 && lines_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return lines_.load() >= n;
  }

 private:
  void Serve(int fd, const sockaddr_in&, int) override {
    std::string in;
    char buf[256];
    for (;;) {
      if (!WaitReadable(fd, 50)) {
        if (!Running()) break;
        continue;
      }
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) break;
      in.append(buf, static_cast<size_t>(r));
      size_t eol;
      bool open = true;
      while (open && (eol = in.find('\n')) != std::string::npos) {
        std::string line = in.substr(0, eol);
        in.erase(0, eol + 1);
        ++lines_;
        orvsim::SimFaults f;
        {
          std::lock_guard<std::mutex> l(mu_);
          f = faults_;
        }
        open = SendFaulty(fd, std::to_string(f.AnnouncedLength(line.size())) + ":" + line, f);
      }
      if (!open) break;
    }
    ++served_;
  }
  std::mutex mu_;
  orvsim::SimFaults faults_;
  std::atomic<int> served_{0};
  std::atomic<int> lines_{0};
};

int ConnectTo(const orvsim::SimServer& sim) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(sim.Port());
  inet_pton(AF_INET, sim.Address().c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes (bounded), and whether it closed.
std::string ReadToClose(int fd, bool* closed, int limitMs = 5000) {
  std::string out;
  *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limitMs) <= 0) return out;
    char buf[256];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(r));
  }
}

TEST(SimServer, EachFaultPutsItsBytesOnTheWire) {
  struct Row {
    const char* name;
    orvsim::SimFaults faults;
    std::string expected;  // what the client reads before the server closes
  };
  auto F = [](auto set) {
    orvsim::SimFaults f;
    set(f);
    return f;
  };
  const std::vector<Row> rows = {
      {"none", {}, "10:abcdefghij"},
      {"split writes", F([](auto& f) { f.splitBytes = 3; }), "10:abcdefghij"},
      {"garbage first", F([](auto& f) { f.garbage = std::string("\x00\xff#", 3); }), std::string("\x00\xff#", 3) + "10:abcdefghij"},
      {"wrong length", F([](auto& f) { f.lengthDelta = -4; }), "6:abcdefghij"},
      {"early close", F([](auto& f) { f.earlyClose = true; }), "10:abc"},
      {"close at once", F([](auto& f) { f.closeAtOnce = true; }), ""},
  };
  LineSim sim;
  ASSERT_TRUE(sim.Start("127.0.11.2"));
  for (const auto& r : rows) {
    sim.SetFaults(r.faults);
    int fd = ConnectTo(sim);
    ASSERT_GE(fd, 0) << r.name;
    ASSERT_EQ(11, ::send(fd, "abcdefghij\n", 11, MSG_NOSIGNAL)) << r.name;
    // Ends the client's side once the answer may be read, so that faults which keep the line
    // open end too: the server sees the end of the requests and closes.
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(ReadToClose(fd, &closed), r.expected) << r.name;
    EXPECT_TRUE(closed) << r.name;
    ::close(fd);
  }
}

TEST(SimServer, SilenceAnswersNothingAndKeepsTheLineOpen) {
  LineSim sim;
  ASSERT_TRUE(sim.Start("127.0.11.3"));
  orvsim::SimFaults silent;
  silent.silence = true;
  sim.SetFaults(silent);
  int fd = ConnectTo(sim);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(6, ::send(fd, "first\n", 6, MSG_NOSIGNAL));
  ASSERT_TRUE(sim.WaitLines(1));
  // The line stays open under silence: once the faults are lifted the next request is answered
  // on the same connection, and nothing of the first came before it.
  sim.SetFaults(orvsim::SimFaults());
  ASSERT_EQ(7, ::send(fd, "second\n", 7, MSG_NOSIGNAL));
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  EXPECT_EQ(ReadToClose(fd, &closed), "6:second");
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST(SimServer, StopEndsConnectionsThatAreStillOpen) {
  for (auto threading : {orvsim::SimServer::Threading::kSerial, orvsim::SimServer::Threading::kPerConnection}) {
    LineSim sim(threading);
    ASSERT_TRUE(sim.Start("127.0.11.4"));
    int fd = ConnectTo(sim);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, ::send(fd, "hi\n", 3, MSG_NOSIGNAL));
    bool closed = false;
    char buf[8];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    ASSERT_EQ(4, ::recv(fd, buf, sizeof buf, 0));  // "2:hi": the connection is being served
    // The client never closes: Stop must wake the connection's wait and close it all the same.
    sim.Stop();
    EXPECT_EQ(sim.Served(), 1);
    EXPECT_EQ(ReadToClose(fd, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(sim.Running());
    ::close(fd);
    // A stopped simulator can start again on the same address.
    ASSERT_TRUE(sim.Start("127.0.11.4"));
    EXPECT_NE(sim.Port(), 0);
  }
}

TEST(SimServer, ConnectionsOfTheirOwnThreadsAreServedSideBySide) {
  LineSim sim;
  ASSERT_TRUE(sim.Start("127.0.11.5"));
  int a = ConnectTo(sim);
  int b = ConnectTo(sim);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // The first connection stays open and idle; the second is answered meanwhile.
  ASSERT_EQ(4, ::send(b, "two\n", 4, MSG_NOSIGNAL));
  ::shutdown(b, SHUT_WR);
  bool closed = false;
  EXPECT_EQ(ReadToClose(b, &closed), "3:two");
  EXPECT_TRUE(closed);
  ::close(b);
  ::close(a);
}

}  // namespace
