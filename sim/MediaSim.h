// Simulated media server of the VMS path: control datagrams on UDP (invite, stop, PTZ, talk and
// heartbeats, each recorded as it was received), and the stream of a clip over TCP in packed
// frames after the 12-byte opening. Written from the byte layouts with its own zlib calls.
// Faults: replies from another address or with another request number, a stream that falls
// silent or closes mid-frame, a lost pack, pack numbers that wrap past 65535, an oversized frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/DeviceMediaSim.h"
#include "sim/SimServer.h"

namespace orvsim {

struct MediaReceived {
  uint32_t type = 0, param1 = 0, param2 = 0;
  uint8_t zipType = 0;
  std::vector<uint8_t> head;  // the 28-byte control head
  std::vector<uint8_t> body;  // inflated (1528 bytes for a well-formed request)
};

struct MediaFaults {
  bool replyFromElsewhere = false;  // control replies leave from another local address
  bool wrongRequestNumber = false;  // the invite reply names another request number
  bool sharedNumbering = true;      // audio and video frames in one frame_index sequence
  int silentAfter = -1;             // frames per connection before the stream falls silent
  int closeMidFrameAfter = -1;      // frames per connection before a close halfway through a frame
  int losePackOfFrame = -1;         // the middle pack of this frame (0-based) is not sent
  uint16_t firstPackSeq = 0;        // start near 65535 to wrap
  int oversizedBefore = -1;         // a 1.2 MB frame is sent before this frame
  int faultConnections = 1;         // the stream faults apply to this many first connections
};

class MediaSim : public SimServer {
 public:
  MediaSim(std::string address, uint16_t udpPort, uint16_t tcpPort);
  ~MediaSim() override;
  bool Start();
  void Stop();

  void SetClip(const std::vector<ClipFrame>& clip, size_t maxPack = 1400);
  void SetFaults(const MediaFaults& f);
  uint16_t UdpPort() const { return udpPort_; }
  uint16_t TcpPort() const { return Port(); }

  std::vector<MediaReceived> Received() const;
  bool WaitFor(uint32_t type, size_t n, int timeoutMs) const;
  size_t Count(uint32_t type) const;
  int StreamConnections() const { return streams_.load(); }
  bool WaitStreams(int n, int timeoutMs) const;
  std::vector<uint32_t> Openings() const;  // session handles of the openings, in order

  // Server handle given with the n-th invite (from 1).
  static uint32_t Handle(int n) { return 0x5A000000u + static_cast<uint32_t>(n); }
  static uint32_t SessionId(int n) { return 700u + static_cast<uint32_t>(n); }

 private:
  class Control;
  void Serve(int fd, const sockaddr_in& peer, int index) override;
  void OnControl(int fd, const sockaddr_in& from, const std::string& data);
  std::string Reply(uint32_t type, uint32_t p1, uint32_t p2, uint32_t mode, uint32_t sessionId,
                    const std::string& body) const;

  std::string address_;
  uint16_t udpPort_, tcpPort_;
  std::unique_ptr<Control> control_;
  int elsewhere_ = -1;
  std::atomic<int> streams_{0};
  mutable std::mutex mu_;
  std::vector<ClipFrame> clip_;
  size_t maxPack_ = 1400;
  MediaFaults faults_;
  std::vector<MediaReceived> received_;
  std::vector<uint32_t> openings_;
  int invites_ = 0;
};

}  // namespace orvsim
