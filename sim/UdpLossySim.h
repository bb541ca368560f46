// A lossy stretch of network between two UDP peers, in user space (no netem
// here): each peer sends to its own face of the forwarder, and the datagram
// leaves the other face towards the other peer, after the link's delay and
// jitter, unless it is lost; some are sent twice. Loss, duplication and jitter
// are drawn from a seeded generator, so a run can be repeated.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvsim {

struct UdpLinkFaults {
  uint32_t lossPerMille = 0;
  uint32_t dupPerMille = 0;
  uint32_t delayMs = 0;   // one way
  uint32_t jitterMs = 0;  // each datagram: delay + [0, jitter]
  uint32_t seed = 1;
};

class UdpLossySim {
 public:
  UdpLossySim() = default;
  ~UdpLossySim();
  UdpLossySim(const UdpLossySim&) = delete;
  UdpLossySim& operator=(const UdpLossySim&) = delete;

  // Binds face A and face B on addr (ports chosen by the system) and forwards
  // between peerA (who talks to face A) and peerB (who talks to face B). Only
  // datagrams from the expected peer are forwarded. False when a socket fails.
  bool Start(const std::string& addr, const sockaddr_in& peerA, const sockaddr_in& peerB);
  void Stop();
  void SetFaults(const UdpLinkFaults& faults);
  // Sees every datagram an expected peer sent to its face, before loss and delay:
  // fromA tells which peer. Called on the forwarder's thread.
  using Tap = std::function<void(bool fromA, const uint8_t* bytes, size_t length)>;
  void SetTap(Tap tap);

  uint16_t PortA() const { return portA_; }
  uint16_t PortB() const { return portB_; }
  uint64_t Forwarded() const { return forwarded_.load(); }
  uint64_t Lost() const { return lost_.load(); }

 private:
  struct Pending {
    int fd;  // the face it leaves from
    sockaddr_in to;
    std::vector<uint8_t> bytes;
  };
  using Clock = std::chrono::steady_clock;

  void Loop();
  void Take(int from, int to, const sockaddr_in& expected, const sockaddr_in& dest);

  int faceA_ = -1, faceB_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t portA_ = 0, portB_ = 0;
  sockaddr_in peerA_{}, peerB_{};
  std::mutex mutex_;
  UdpLinkFaults faults_;
  Tap tap_;
  std::mt19937 rng_{1};
  std::multimap<Clock::time_point, Pending> queue_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> forwarded_{0}, lost_{0};
  std::thread thread_;
};

}  // namespace orvsim
