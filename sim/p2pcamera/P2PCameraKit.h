// The camera simulator as a kit camera instance: signed in to the rendezvous server under its
// camera identifier, it takes every client's kit session (each channel of a recorder is watched
// over a session of its own) and speaks the device protocol over each (P2PCameraCore), streaming
// its clip at the clip's frame rate on every session that asked for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "sim/P2PCameraSim.h"

namespace orvsim {

// Makes the kit's instances run on the kit's own nodes (wjNewNode): the simulated world's client
// and camera instances.
void UseRealKitNodes();

class P2PCameraKit {
 public:
  P2PCameraKit();
  ~P2PCameraKit();
  P2PCameraKit(const P2PCameraKit&) = delete;
  P2PCameraKit& operator=(const P2PCameraKit&) = delete;

  P2PCameraCore& Core() { return core_; }
  // Makes the camera instance (kit mode 1) for cameraId, signing in to server ("addr:port").
  bool Start(const std::string& cameraId, const std::string& password, const std::string& server);
  void Stop();
  bool WaitLogin(std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) const;
  bool LoggedIn() const { return loggedIn_.load(); }
  // Sign-ins to the rendezvous server so far (the first, and each after the server was lost).
  int Logins() const { return logins_.load(); }
  // Kit sessions taken so far, and those open now.
  int Sessions() const { return sessions_.load(); }
  size_t OpenSessions() const;
  void SetFramePeriodMs(int ms) { periodMs_ = ms; }

 private:
  void Loop();
  void PaceLoop();
  bool WriteWhole(uint32_t sess, const std::string& bytes);
  bool Open(uint32_t sess) const;
  // Forgets the session and closes it in the kit; false when it was not open.
  bool Forget(uint32_t sess);

  P2PCameraCore core_;
  std::atomic<uint32_t> inst_{0};
  mutable std::mutex sessMu_;
  std::set<uint32_t> open_;  // the kit sessions the core serves
  std::atomic<bool> stop_{false};
  std::atomic<bool> loggedIn_{false};
  std::atomic<int> sessions_{0};
  std::atomic<int> logins_{0};
  std::atomic<int> periodMs_{40};
  std::thread thread_;
  std::thread pacer_;  // sends the clip's frames at its rate
};

}  // namespace orvsim
