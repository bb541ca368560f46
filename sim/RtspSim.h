// Simulated RTSP server (RTSP 1.0, Digest authentication, SDP, RTP over interleaved TCP or UDP,
// RTCP sender reports), on a loopback address and port chosen by the test. It speaks from the
// wire texts alone (its own request parser, packetiser and MD5), so a fault shared with the
// client's code cannot hide. Scripted: replies, SDP, packetisation, loss, reordering and faults;
// inspectable: every request and every RTCP packet it received.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimServer.h"

namespace orvsim {

// One H.264 access unit: its NAL units (without start codes).
struct H264AccessUnit {
  std::vector<std::vector<uint8_t>> nals;
  bool key = false;  // holds an IDR slice
};

// Splits an Annex-B byte stream into access units.
std::vector<H264AccessUnit> SplitAnnexB(const std::vector<uint8_t>& stream);
std::vector<H264AccessUnit> LoadAnnexB(const std::string& path);
// The access unit in the form the client must deliver: 00 00 00 01 before every NAL unit.
std::vector<uint8_t> AnnexB4(const H264AccessUnit& au);

struct RtspSimRequest {
  std::string method;
  std::string uri;
  std::string text;  // the whole request as received
  int connection = 0;
  std::string Header(const std::string& name) const;  // "" when absent
};

class RtspSim : public SimServer {
 public:
  // Faults of the session itself; faults of the wire are Script::faults.
  enum class Fault {
    kNone,
    kSilentAfterPlay,  // answers PLAY, then sends nothing
    kDropAfter,        // closes the connection after dropAfterPackets RTP packets (first connection)
    kIgnoreTeardown,   // never answers TEARDOWN and streams on (with loops 0: for ever)
  };

  struct Script {
    // Authentication: Digest required when user is set.
    std::string user, password;
    std::string realm = "RtspSim";
    std::string nonce = "5f3e0c1a9b7d";
    bool nonceBeforeRealm = false;  // challenge lists the nonce first
    // SDP: empty means the standard one built from the stream (sprop-parameter-sets, no
    // dimensions); in a custom SDP "%VIDEO_SPROP%" is replaced by the parameter sets and "%URL%"
    // by the DESCRIBE request's URL.
    std::string sdp;
    std::string videoControl = "trackID=1";
    std::string audioControl = "trackID=2";
    bool audio = true;             // PCMU track
    std::string session = "9ac1F0e7-Live";  // session identifier text
    bool sessionTimeoutParam = true;        // ";timeout=60" behind it
    // Packetisation.
    size_t mtu = 400;              // payload bytes per packet before FU-A fragmentation
    bool stapA = true;             // SPS and PPS of a key frame in one STAP-A packet
    uint16_t firstSeq = 65500;     // wraps during a short stream
    uint32_t firstTs = 123456;
    bool rtpInfo = true;
    int csrcEvery = 0;             // every Nth packet carries 2 CSRCs, an extension and padding
    std::set<int> dropPackets;     // indexes of video RTP packets never sent (loss)
    std::set<int> swapPackets;     // packet i is sent after packet i+1 (reordering)
    int senderReportEvery = 10;    // frames between sender reports (0: none)
    int frameIntervalMs = 5;
    int loops = 1;                 // times the clip is sent (0: forever)
    // Faults.
    Fault fault = Fault::kNone;
    int dropAfterPackets = 0;
    SimFaults faults;              // applied to every reply (silence: requests are read, none answered;
                                   // a wrong length goes into Content-Length)
    bool rtpBehindPlay = false;    // first RTP packets in the same write as the PLAY reply
  };

  RtspSim();
  ~RtspSim();
  void SetScript(const Script& s);
  void SetVideo(const std::vector<H264AccessUnit>& aus);
  // Listens on addr:port (port 0: any free one). false when it cannot.
  bool Start(const std::string& addr, uint16_t port = 0);
  void Stop();
  std::string Url(const std::string& path = "/live/ch0") const;

  // Inspection.
  std::vector<RtspSimRequest> Requests() const;
  std::vector<std::vector<uint8_t>> RtcpReceived() const;  // from the client, any track
  // The UDP ports this server offered in its SETUP replies (RTP, RTCP of each track set up).
  std::vector<uint16_t> UdpServerPorts() const;
  int Connections() const { return connections_.load(); }
  int VideoPacketsSent() const { return videoPackets_.load(); }
  int AudioPacketsSent() const { return audioPackets_.load(); }
  int FramesSent() const { return framesSent_.load(); }
  // Waits (bounded) until the predicate holds; false on time-out.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs) const;
  static std::string Md5Hex(const std::string& s);

 private:
  struct Conn;
  struct Exchange;
  void Serve(int fd, const sockaddr_in& peer, int index) override;
  std::string BuildSdp() const;
  std::string Sprop() const;
  void Stream(Conn& c);
  bool SendReply(Conn& c, const std::string& reply, const std::vector<uint8_t>& tail = {});
  bool PumpIncoming(Conn& c, int waitMs);
  // One request: recorded, authorised, then answered by the handler of its method.
  void HandleRequest(Conn& c, const std::string& req);
  bool Authorised(Conn& c, const Exchange& x);
  void OnOptions(Conn& c, const Exchange& x);
  void OnDescribe(Conn& c, const Exchange& x);
  void OnSetup(Conn& c, const Exchange& x);
  void OnPlay(Conn& c, const Exchange& x);
  void OnTeardown(Conn& c, const Exchange& x);
  // Two neighbouring UDP ports on the simulator's address for a track's RTP and RTCP.
  bool OpenUdpPair(Conn& c, int track);
  std::vector<std::vector<uint8_t>> BuildVideoPackets(const H264AccessUnit& au, uint16_t& seq, uint32_t ts) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<H264AccessUnit> video_;
  std::vector<RtspSimRequest> requests_;
  std::vector<std::vector<uint8_t>> rtcp_;
  std::vector<uint16_t> udpPorts_;
  std::atomic<int> connections_{0};
  std::atomic<int> videoPackets_{0};
  std::atomic<int> audioPackets_{0};
  std::atomic<int> framesSent_{0};
};

}  // namespace orvsim
