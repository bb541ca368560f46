// A camera as the peer-to-peer device session sees it across one kit session: the device side of
// the device protocol (framed XML messages, the stream description, media frames, replies to every
// device request, alarm reports, alarm pictures), written from the byte layouts of the messages,
// never through the client's code. The core is fed the bytes the client sent and hands what the
// camera sends to its transport (a kit camera instance, or a test's pipe); a test scripts its
// answers and faults and inspects what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/RtspSim.h"

namespace orvsim {

// The pace of a camera's frames: each frame is due one period after the one before it was due,
// so a wait that ends late does not stretch the rate; a sender that fell more than a period
// behind (stopped, or starved) starts afresh from now rather than catching up in a burst.
class FramePacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FramePacer(Clock::time_point start) : next_(start) {}
  // True when a frame is due at `now` (the next one is then scheduled).
  bool Due(Clock::time_point now, std::chrono::milliseconds period);
  // How long the sender may wait for other work before the next frame is due, at most `most`.
  std::chrono::milliseconds WaitFor(Clock::time_point now, std::chrono::milliseconds most) const;

 private:
  Clock::time_point next_;
};

class P2PCameraCore {
 public:
  // A client's kit session with the camera, as its transport names it (0 for a transport with
  // only one).
  using Link = uint32_t;

  // One message the camera received.
  struct Message {
    std::string type, code, flag;
    std::string body;  // between <MESSAGE_BODY> and </MESSAGE_BODY>, or empty
    std::string text;  // the XML text as received
    Link link = 0;     // the session it came on
  };
  enum class AuthMode { kAccept, kRefuse, kSilent };

  // The transport, for one session: one device frame's payload (the transport writes the sync
  // word, the length and the payload as three messages), raw bytes as they are, and the end of
  // the kit session.
  struct Transport {
    std::function<bool(Link link, const std::string& payload)> sendFrame;
    std::function<bool(Link link, const std::string& bytes)> sendRaw;
    std::function<void(Link link)> close;
  };

  explicit P2PCameraCore(Transport transport);

  // The bytes a client sent on its session, in any split.
  void OnBytes(const void* data, size_t size, Link link = 0);
  // A kit session began (a client came, or reopened): reassembly starts afresh, nothing streams.
  void OnSessionStart(Link link = 0);
  // A kit session ended: what the camera kept of it goes.
  void OnSessionEnd(Link link);
  // Sends the next frame of the clip on every session whose stream runs (the transport calls it at
  // the clip's pace): video with its frame-index block, and audio after every video frame. Each
  // session has a stream of its own, as each channel of a recorder has.
  void Tick();

  // --- script ---------------------------------------------------------------------------------
  void SetAccount(const std::string& user, const std::string& password);
  void SetAuthMode(AuthMode mode, int refuseFlag = 7);
  // The clip the camera streams and its description: codec configuration from the clip's
  // parameter sets, picture size and frame rate from its sequence parameter set (fps where the
  // clip tells no rate).
  void SetClip(const std::vector<H264AccessUnit>& video, int fps);
  // The frame rate the camera announces, and at which its transport should tick.
  int Fps() const;
  // The flag of the reply to a request of (type, code), and its body where the reply carries one.
  void SetReply(const std::string& type, const std::string& code, int flag, const std::string& body = "");
  void SetTalkFlag(int flag);
  void SetAlarmPicture(const std::string& bytes);

  // --- faults (on every session) ----------------------------------------------------------------
  void SetVideoStopped(bool stopped);               // the streams go on without video
  void SetGarbageBetweenFrames(const std::string& g);  // these bytes before every frame
  bool SendOversizedMessage(size_t payloadBytes);   // one frame longer than the client's buffer
  void CloseSession();                              // the camera ends its kit sessions

  // --- reports pushed by the camera (to every session) ------------------------------------------
  bool SendAlarmReport(int count);
  bool SendAlertorAlarm(const std::string& body);
  bool SendMessage(const std::string& type, const std::string& code, int flag, const std::string& body);

  // --- inspection ------------------------------------------------------------------------------
  std::vector<Message> Received() const;
  std::vector<Message> ReceivedOf(const std::string& type, const std::string& code) const;
  bool WaitFor(const std::string& type, const std::string& code, size_t n,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  // The audio of every talk-audio message received, in order, and the packets' sequence numbers.
  std::string TalkAudio() const;
  std::vector<uint32_t> TalkSequence() const;
  bool WaitTalkBytes(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  // Some session's stream runs.
  bool Streaming() const;
  int VideoFramesSent() const { return videoSent_.load(); }
  int SessionsSeen() const { return sessions_.load(); }

  // The envelope and the frame as the camera writes them.
  static std::string Envelope(const std::string& type, const std::string& code, const std::string& flag,
                              const std::string& body);
  static std::string FrameHead(int32_t length);
  static std::string MediaPayload(uint8_t frameType, uint32_t stamp, const std::string& data);

 private:
  // What the camera keeps of one session: its reassembly and its stream's place in the clip.
  struct Session {
    std::string buf;
    bool streaming = false;
    size_t next = 0;
    uint32_t frameIndex = 0, keyIndex = 0;
    uint32_t stamp = 0;
  };
  // Sessions a camera keeps at most (the kit's own limit); bytes of further ones are dropped.
  static constexpr size_t kMaxSessions = 32;

  void Handle(Link link, const std::string& payload);
  bool Reply(Link link, const std::string& type, const std::string& code, int flag, const std::string& body);
  bool Send(Link link, const std::string& payload);
  bool SendToAll(const std::string& payload);
  std::vector<Link> Links() const;
  void SetStreaming(Link link, bool on);
  std::string StreamDescription() const;

  Transport transport_;
  std::mutex sendMu_;  // one message at a time on the transport
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<Link, Session> links_;
  std::vector<Message> received_;
  std::string talkAudio_;
  std::vector<uint32_t> talkSeq_;

  std::string user_, password_;
  AuthMode authMode_ = AuthMode::kAccept;
  int refuseFlag_ = 7;
  std::vector<std::string> video_;  // access units, Annex B
  std::vector<bool> key_;
  static constexpr int kDefaultWidth = 176, kDefaultHeight = 144;
  static constexpr size_t kMaxConfig = 256;  // the description's configuration field
  std::string config_;
  int fps_ = 25;
  int width_ = kDefaultWidth, height_ = kDefaultHeight;
  std::map<std::pair<std::string, std::string>, std::pair<int, std::string>> replies_;
  int talkFlag_ = 0;
  std::string picture_;
  std::string garbage_;
  std::atomic<bool> videoStopped_{false};
  std::atomic<int> videoSent_{0};
  std::atomic<int> sessions_{0};
  int sessionCounter_ = 0;
};

}  // namespace orvsim
