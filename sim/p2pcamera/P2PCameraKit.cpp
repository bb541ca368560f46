/*
 * Runs a simulated camera on a kit instance and carries bytes between the kit's sessions and the
 * protocol core. One thread waits for kit events and feeds what it reads to the core; a second one
 * ticks the core once per frame period. What the core sends comes back through the callbacks given
 * in the constructor, which end in WriteWhole. Both threads share the set of open sessions under a
 * mutex, and a write to a session that has left the set fails before it reaches the kit. Stop
 * joins both threads before it cleans up the instance.
 */
#include "sim/p2pcamera/P2PCameraKit.h"

#include <cstring>
#include <vector>

#include "p2p/wj.h"
#include "p2p/wjServer.h"
#include "platform/KitLog.h"
#include "platform/Log.h"

namespace orvsim {
namespace {

// The kit's lines, with the simulator's prefix.
void KitLog(unsigned int level, const char* line) {
  orv::LogKitLine(orv::LogOwner::Sim, "P2PCameraKit: ", level, wjLogLineLevel(), line);
}

}  // namespace

void UseRealKitNodes() { wjUseKitNodes(); }

P2PCameraKit::P2PCameraKit()
    : core_({[this](uint32_t sess, const std::string& payload) {
               // A device frame goes out as the sync word, the length and the payload.
               std::string head = P2PCameraCore::FrameHead(static_cast<int32_t>(payload.size()));
               // The && chain stops at the first failed write, so no payload follows a header that
               // did not go out.
               return WriteWhole(sess, head.substr(0, 4)) && WriteWhole(sess, head.substr(4, 4)) &&
                      WriteWhole(sess, payload);
             },
             [this](uint32_t sess, const std::string& bytes) { return WriteWhole(sess, bytes); },
             [this](uint32_t sess) {
               if (Forget(sess)) core_.OnSessionEnd(sess);
             }}) {}

P2PCameraKit::~P2PCameraKit() { Stop(); }

bool P2PCameraKit::Start(const std::string& cameraId, const std::string& password, const std::string& server) {
  tagWJ_INIT_CFG_S cfg;
  std::memset(&cfg, 0, sizeof cfg);
  cfg.uQueueSize[0] = 1000;
  uint32_t inst = 0;
  if (wjInitialize(&inst, WJ_MODE_CAMERA, cameraId.c_str(), password.c_str(), server.c_str(), "", &cfg, &KitLog) != 0)
    return false;
  // Set before the threads start, since both reach the kit through inst_; clearing stop_ lets a
  // Start after a Stop run its loops.
  inst_ = inst;
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
  pacer_ = std::thread([this] { PaceLoop(); });
  return true;
}

void P2PCameraKit::Stop() {
  // Ends both loops and also WriteWhole's wait on a full queue, so the joins below are not held up
  // by a client that reads slowly.
  stop_ = true;
  if (pacer_.joinable()) pacer_.join();
  if (thread_.joinable()) thread_.join();
  // The exchange leaves 0 behind, so a second Stop, such as the destructor's, skips the cleanup.
  uint32_t inst = inst_.exchange(0);
  if (inst) wjCleanup(inst);
  std::set<uint32_t> gone;
  {
    std::lock_guard<std::mutex> lock(sessMu_);
    // Taken out under the lock and walked without it, because the core's callbacks lock sessMu_
    // themselves.
    gone.swap(open_);
  }
  for (uint32_t s : gone) core_.OnSessionEnd(s);
  loggedIn_ = false;
}

bool P2PCameraKit::WaitLogin(std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!loggedIn_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return loggedIn_;
}

size_t P2PCameraKit::OpenSessions() const {
  std::lock_guard<std::mutex> lock(sessMu_);
  return open_.size();
}

bool P2PCameraKit::Open(uint32_t sess) const {
  std::lock_guard<std::mutex> lock(sessMu_);
  return open_.count(sess) != 0;
}

bool P2PCameraKit::Forget(uint32_t sess) {
  {
    std::lock_guard<std::mutex> lock(sessMu_);
    if (!open_.erase(sess)) return false;
  }
  wjClose(inst_, sess);
  return true;
}

bool P2PCameraKit::WriteWhole(uint32_t s, const std::string& bytes) {
  if (!Open(s)) return false;
  // A full queue is waited out (bounded): the camera's frames are never torn.
  for (int i = 0; i < 200 && !stop_ && Open(s); ++i) {
    int r = wjWrite(inst_, s, bytes.data(), static_cast<unsigned int>(bytes.size()), 0);
    if (r == static_cast<int>(bytes.size())) return true;
    // Only a busy queue is tried again, up to 200 times 5 ms, about a second; other results, a
    // partial count included, fail at once.
    if (r != WJ_ERROR_BUSY) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void P2PCameraKit::Loop() {
  std::vector<char> buf(4 << 20);
  while (!stop_) {
    uint32_t s = 0, ev = 0, prio = 4;
    int r = wjEvent(inst_, &s, &ev, &prio, 20);
    if (r == 0) {
      switch (ev) {
        case WJ_EVENT_LOGIN:
          loggedIn_ = true;
          ++logins_;
          break;
        case WJ_EVENT_LOGOUT:
          loggedIn_ = false;
          break;
        case WJ_EVENT_CONNECT: {
          {
            std::lock_guard<std::mutex> lock(sessMu_);
            // Entered before the core hears of the session: whatever it sends at once goes through
            // WriteWhole, which refuses sessions not in the set.
            open_.insert(s);
          }
          ++sessions_;
          core_.OnSessionStart(s);
          break;
        }
        case WJ_EVENT_CLOSE:
          // Forget closes the session in the kit when it was still in the set; otherwise the close
          // is made here.
          if (!Forget(s)) wjClose(inst_, s);
          core_.OnSessionEnd(s);
          break;
        case WJ_EVENT_READ:
          for (;;) {
            uint32_t p = 0;
            int n = wjRead(inst_, s, buf.data(), static_cast<unsigned int>(buf.size()), &p);
            if (n <= 0) break;
            // The core may have dropped the session during an earlier pass; the rest is still read
            // out of the kit but goes nowhere.
            if (Open(s)) core_.OnBytes(buf.data(), static_cast<size_t>(n), s);
          }
          break;
        default:
          break;
      }
    }
  }
}

void P2PCameraKit::PaceLoop() {
  // Frames have a thread of their own: the kit's event wait counts its time-out in ticks of the
  // kit's timer, far coarser than a frame period.
  FramePacer pacer(std::chrono::steady_clock::now());
  while (!stop_) {
    std::this_thread::sleep_for(pacer.WaitFor(std::chrono::steady_clock::now(), std::chrono::milliseconds(20)));
    // The period is loaded on each turn, so SetFramePeriodMs takes effect while the camera runs.
    if (pacer.Due(std::chrono::steady_clock::now(), std::chrono::milliseconds(periodMs_.load()))) core_.Tick();
  }
}

}  // namespace orvsim
