// A camera or recorder as seen on its command port: XML messages in length-framed packets over TCP.
// It speaks the device side of the command protocol from the bytes of the protocol itself (its own
// frame reader and envelope writer), accepts any number of connections, and lets a test script its
// answers and faults and inspect what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/RtspSim.h"
#include "sim/SimServer.h"

namespace orvsim {

class DeviceSim : public SimServer {
 public:
  // One message the device received from a client.
  struct Message {
    int conn = 0;          // connection number, from 1 in order of acceptance
    std::string type;      // Msg_type
    std::string code;      // Msg_code
    std::string flag;      // Msg_flag
    std::string body;      // everything between <MESSAGE_BODY> and </MESSAGE_BODY>, or empty
    std::string text;      // the XML text of the payload as received (up to its first NUL)
    std::string data;      // what follows the text and its four zero bytes (data messages)
  };
  // Sees every received message before the scripted reply; true when it answered the message
  // itself (no scripted reply is then sent).
  using Handler = std::function<bool(const Message& m)>;

  enum class LoginMode { kAccept, kRefuse, kSilent };

  DeviceSim();
  ~DeviceSim();

  // Listens on addr:port (port 0 picks a free one). False when the socket cannot be set up.
  bool Start(const std::string& addr, uint16_t port = 0);
  void Stop();

  // --- script ---------------------------------------------------------------------------------
  // Login: accept (flag 0 with the reply body below), refuse with a flag, or never answer.
  void SetLoginMode(LoginMode mode, int refuseFlag = 7);
  // The body of an accepting login reply, e.g. <USER_AUTH_RESPONSE Sessionid="..." .../>.
  void SetLoginReplyBody(const std::string& body);
  // The account the device expects; a login with other values is refused with flag 7.
  // Empty user and password accept any login.
  void SetAccount(const std::string& user, const std::string& password);
  void SetAnswerHeartbeats(bool answer);
  // The reply to requests of (type, code): flag and body. Without an entry the device answers
  // with flag 0 and an empty body. A reply with silent=true is not sent.
  void SetReply(const std::string& type, const std::string& code, int flag, const std::string& body,
                bool silent = false);

  // --- faults and reports pushed to every open connection ----------------------------------
  // Sends one framed XML message (the envelope is written here).
  bool SendMessage(const std::string& type, const std::string& code, int flag, const std::string& body);
  // Sends raw bytes as they are (garbage, a frame with a wrong length, ...).
  bool SendRaw(const std::string& bytes);
  // A frame head with the given length word followed by the given payload bytes.
  bool SendFrame(int32_t lengthWord, const std::string& payload);
  // Installs (or, with an empty function, removes) the handler.
  void SetHandler(Handler handler);
  // Sends bytes on one connection; false when it is closed.
  bool SendTo(int conn, const std::string& bytes);
  // Closes every open connection from the device's side.
  void CloseConnections();
  // While set, connections are accepted and closed at once.
  void SetRefuseConnections(bool refuse);
  // While set, the device reads nothing more from its connections (they stay open): what a
  // client sends piles up in the socket buffers until its sends can go no further.
  void SetStopReading(bool stop);
  // Wire faults applied to every answer the device writes from now on (SimFaults() for none); a
  // wrong length goes into the frame head's length word, silence leaves requests unanswered.
  void SetFaults(const SimFaults& faults);

  // --- live stream --------------------------------------------------------------------------
  // Serves the device's live stream over RTSP on the device's address (a port of its own, 0 for
  // any free one). The RTSP side is the scripted RTSP server; Stream() scripts and inspects it.
  bool StartStream(const RtspSim::Script& script, const std::vector<H264AccessUnit>& video, uint16_t port = 0);
  uint16_t StreamPort() const { return rtsp_ ? rtsp_->Port() : 0; }
  RtspSim* Stream() { return rtsp_.get(); }

  // --- live stream on the command connection ---------------------------------------------------
  // While set, "CMD_STREAM_START" is answered with this stream's description and its frames follow
  // as media payloads on the same connection, one picture every intervalMs; "CMD_STREAM_STOP" ends
  // them. A video frame ends in a frame-index block and has frame type 1 when it is a key frame,
  // else 0; each picture is followed by a 160-byte G.711 frame (type 2) when audio is set.
  struct LiveStream {
    std::vector<H264AccessUnit> video;
    bool audio = true;
    int intervalMs = 5;
    int loops = 0;       // times the clip is sent (0: until stopped)
    int streamId = 77;
    int width = 320, height = 240, fps = 25;
  };
  void SetLiveStream(const LiveStream& s);
  // Fault: the stream stops sending; the connection and the answers go on.
  void StopMedia();
  int MediaFramesSent() const { return mediaFrames_.load(); }
  // The payload of one media frame as the device writes it.
  static std::string MediaPayload(uint8_t frameType, uint32_t timestamp, const std::string& data);

  // --- inspection ----------------------------------------------------------------------------
  std::vector<Message> Received() const;
  std::vector<Message> ReceivedOfType(const std::string& type) const;
  std::vector<Message> ReceivedOf(const std::string& type, const std::string& code) const;
  // Waits (bounded) until n messages of (type, code) have come.
  bool WaitForMessages(const std::string& type, const std::string& code, size_t n = 1,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  int Connections() const;      // accepted so far
  int OpenConnections() const;  // open now
  void ClearReceived();
  // Waits (bounded) until pred holds on the received messages; true when it did.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  bool WaitForCount(const std::string& type, size_t count,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  bool WaitForOpenConnections(int count,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

  // The envelope the device writes: declaration, header with the three attributes, the body.
  static std::string Envelope(const std::string& type, const std::string& code, const std::string& flag,
                              const std::string& body);
  static std::string Frame(const std::string& payload);

 private:
  struct Conn {
    int id = 0;
    int fd = -1;
    std::mutex writeMutex;
    std::atomic<bool> open{true};
  };
  struct Reply {
    int flag = 0;
    std::string body;
    bool silent = false;
  };

  void Serve(int fd, const sockaddr_in& peer, int index) override;
  bool HandleLive(Conn* c, const Message& m);
  void LiveLoop(Conn* c, unsigned generation);
  void EndLive();
  void ConnLoop(Conn* c);
  void Handle(Conn* c, const std::string& payload);
  bool WriteTo(Conn* c, const std::string& bytes);
  bool Broadcast(const std::string& bytes);

  mutable std::mutex mu_;
  // Held by the live loop from its check of the generation to the count of the frame sent, so
  // that once StopMedia returns no frame is still on its way.
  std::mutex liveSendMu_;
  mutable std::condition_variable cv_;
  std::vector<Conn*> conns_;
  std::vector<Message> received_;
  int accepted_ = 0;
  int sessionCounter_ = 0;

  LoginMode loginMode_ = LoginMode::kAccept;
  int refuseFlag_ = 7;
  std::string loginBody_;
  std::string user_, password_;
  bool answerHeartbeats_ = true;
  bool refuseConnections_ = false;
  SimFaults faults_;
  std::map<std::pair<std::string, std::string>, Reply> replies_;
  std::unique_ptr<RtspSim> rtsp_;
  Handler handler_;
  std::unique_ptr<LiveStream> live_;
  std::thread liveThread_;
  unsigned liveGeneration_ = 0;  // a new start, a stop or StopMedia ends the stream before
  std::atomic<int> mediaFrames_{0};
  std::atomic<bool> stopReading_{false};
};

}  // namespace orvsim
