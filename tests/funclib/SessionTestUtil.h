// What the device-session suites share: recorders behind the two application callbacks and
// H.264 frames of the bundled clip in the forms the sessions receive them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Media/MediaOutput.h"
#include "sim/RtspSim.h"

namespace sessiontest {

using Bytes = std::vector<uint8_t>;

struct MediaFrame {
  std::string devId;
  unsigned type;
  Bytes data;
  int flag;
  double stamp;
};
struct Message {
  unsigned code;
  std::string data;
};

// Everything the callbacks received, process-wide (the callbacks are plain functions); it is
// also the media and message sink tests hand the sessions.
class Recorder : public orv::IMediaSink, public IDevMsgSink {
 public:
  static Recorder& Get() {
    static Recorder r;
    return r;
  }
  // Installs both callbacks and forgets what came before.
  void Install() {
    g_fMediaRecvCallBack = &OnMediaCallback;
    g_fMsgRspCallBack = &OnMsg;
    Clear();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.clear();
    msgs_.clear();
  }
  std::vector<MediaFrame> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }
  std::vector<Message> Msgs() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }
  std::vector<Message> MsgsOf(unsigned code) {
    std::vector<Message> out;
    for (auto& m : Msgs())
      if (m.code == code) out.push_back(m);
    return out;
  }
  size_t VideoCount() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& f : frames_) n += f.type == 0 ? 1 : 0;
    return n;
  }
  // Waits (bounded) until pred holds.
  bool WaitFor(const std::function<bool()>& pred, int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      lock.unlock();
      bool ok = pred();
      lock.lock();
      return ok;
    });
  }
  bool WaitVideo(size_t n, int ms = 20000) {
    return WaitFor([&] { return VideoCount() >= n; }, ms);
  }
  bool WaitMsg(unsigned code, size_t n = 1, int ms = 20000) {
    return WaitFor([&] { return MsgsOf(code).size() >= n; }, ms);
  }

  void OnMedia(char* devId, const orv::MediaFrame& f) override {
    KDX_EXT_DATA ext = f.Ext();
    OnMediaCallback(devId, f.type, const_cast<unsigned char*>(f.data), static_cast<unsigned>(f.len), &ext);
  }
  void OnDevMessage(unsigned code, char* data, unsigned len) override { OnMsg(code, data, len); }

 private:
  static int OnMediaCallback(char* devId, unsigned type, unsigned char* data, unsigned len, KDX_EXT_DATA* ext) {
    Recorder& r = Get();
    std::lock_guard<std::mutex> lock(r.mu_);
    r.frames_.push_back(MediaFrame{devId ? devId : "", type, Bytes(data, data + len), ext ? ext->flag : -99,
                                   ext ? ext->timestamp : -1});
    r.cv_.notify_all();
    return 0;
  }
  static int OnMsg(unsigned code, char* data, unsigned len) {
    Recorder& r = Get();
    std::lock_guard<std::mutex> lock(r.mu_);
    r.msgs_.push_back(Message{code, data ? std::string(data, len) : std::string()});
    r.cv_.notify_all();
    return 0;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MediaFrame> frames_;
  std::vector<Message> msgs_;
};

// Polls pred every 10 ms until it holds or ms pass.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 20000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A loopback port that nothing listens on (bound, read, closed).
inline uint16_t UnusedPort(const char* addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline bool EndsWithTail(const Bytes& b) {
  if (b.size() < 12) return false;
  uint32_t tag;
  std::memcpy(&tag, &b[b.size() - 12], 4);
  for (size_t i = b.size() - 8; i < b.size(); ++i)
    if (b[i] != 0) return false;
  return tag == KDX_FRAME_TAIL_TAG;
}

// One NAL unit behind a 4-byte start code.
inline Bytes WithStartCode(const std::vector<uint8_t>& nal) {
  Bytes b = {0, 0, 0, 1};
  b.insert(b.end(), nal.begin(), nal.end());
  return b;
}

inline std::vector<orvsim::H264AccessUnit> Clip() { return orvsim::LoadAnnexB(ORV_TEST_DATA "/clip.h264"); }

// The clip's SPS and PPS, each behind a start code, as a stream description carries them.
inline Bytes ClipConfig() {
  for (auto& au : Clip()) {
    Bytes cfg;
    for (auto& n : au.nals)
      if (!n.empty() && ((n[0] & 0x1F) == 7 || (n[0] & 0x1F) == 8)) {
        Bytes b = WithStartCode(n);
        cfg.insert(cfg.end(), b.begin(), b.end());
      }
    if (!cfg.empty()) return cfg;
  }
  return Bytes();
}

}  // namespace sessiontest
