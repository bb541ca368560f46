/*
 * Relays UDP datagrams between two peers through two sockets, losing, doubling and delaying them
 * on request. One thread runs Loop, which sends what is due from queue_, polls until the next due
 * time or an arrival, and lets Take filter and queue what came in. A datagram from peerA_ enters
 * at faceA_ and leaves through faceB_, so peerB_ sees faceB_ as its sender. mutex_ guards queue,
 * faults and tap.
 */
#include "sim/UdpLossySim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace orvsim {

namespace {

int BindUdp(const std::string& addr, uint16_t* port) {
  // Non-blocking because Take reads until the socket is empty and would otherwise hang on the last
  // read.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

bool Same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

UdpLossySim::~UdpLossySim() { Stop(); }

bool UdpLossySim::Start(const std::string& addr, const sockaddr_in& peerA, const sockaddr_in& peerB) {
  if (running_) return false;
  faceA_ = BindUdp(addr, &portA_);
  faceB_ = BindUdp(addr, &portB_);
  if (faceA_ < 0 || faceB_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    Stop();
    return false;
  }
  peerA_ = peerA;
  peerB_ = peerB;
  running_ = true;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void UdpLossySim::Stop() {
  if (running_.exchange(false) && wake_[1] >= 0) {
    char c = 1;
    (void)!write(wake_[1], &c, 1);
  }
  // Joined before the descriptors are closed, since Loop still polls and sends on them.
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&faceA_, &faceB_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
}

void UdpLossySim::SetFaults(const UdpLinkFaults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  // Reseeding restarts the random sequence, so the same seed repeats the same draws.
  rng_.seed(faults.seed);
}

void UdpLossySim::SetTap(Tap tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  tap_ = std::move(tap);
}

void UdpLossySim::Take(int from, int to, const sockaddr_in& expected, const sockaddr_in& dest) {
  uint8_t buf[65536];
  for (;;) {
    sockaddr_in src{};
    socklen_t len = sizeof src;
    ssize_t n = recvfrom(from, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return;  // drained (EAGAIN) or gone
    if (!Same(src, expected)) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The tap sees datagrams that are then lost. It runs under mutex_, so it must not call
    // SetFaults or SetTap, which take the same lock.
    if (tap_) tap_(from == faceA_, buf, static_cast<size_t>(n));
    // A rate of 250 drops the draws 0 to 249, a quarter on average.
    if (faults_.lossPerMille && rng_() % 1000 < faults_.lossPerMille) {
      ++lost_;
      continue;
    }
    int copies = faults_.dupPerMille && rng_() % 1000 < faults_.dupPerMille ? 2 : 1;
    for (int c = 0; c < copies; ++c) {
      // delayMs 20 with jitterMs 5 gives 20 to 25 ms; each copy draws its own, so datagrams can
      // overtake each other.
      uint32_t ms = faults_.delayMs + (faults_.jitterMs ? rng_() % (faults_.jitterMs + 1) : 0);
      queue_.emplace(Clock::now() + std::chrono::milliseconds(ms),
                     Pending{to, dest, std::vector<uint8_t>(buf, buf + n)});
    }
  }
}

void UdpLossySim::Loop() {
  while (running_) {
    int timeout = 100;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto now = Clock::now();
      while (!queue_.empty() && queue_.begin()->first <= now) {
        const Pending& p = queue_.begin()->second;
        if (sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to) >= 0)
          ++forwarded_;
        queue_.erase(queue_.begin());
      }
      if (!queue_.empty()) {
        // The cast truncates, so one is added: 3.7 ms left becomes 4, and poll does not wake
        // before the datagram is due.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.begin()->first - now).count() + 1;
        timeout = static_cast<int>(wait < timeout ? wait : timeout);
      }
    }
    pollfd fds[3] = {{faceA_, POLLIN, 0}, {faceB_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0 && errno != EINTR) break;
    if (fds[2].revents) break;
    if (fds[0].revents & POLLIN) Take(faceA_, faceB_, peerA_, peerB_);
    if (fds[1].revents & POLLIN) Take(faceB_, faceA_, peerB_, peerA_);
  }
}

}  // namespace orvsim
