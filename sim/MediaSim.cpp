/*
 * Serves a clip the way a media server would: control requests arrive as UDP datagrams at the
 * nested Control server, which passes them to OnControl to be decoded, recorded and answered,
 * while the TCP side runs Serve for a connection. The invite reply carries the TCP port, which
 * links the two. Requests, clip, faults and openings are shared under mu_, and the stream count is
 * atomic. A connection copies clip and faults after its opening, so they must be set before that
 * to affect it.
 */
#include "sim/MediaSim.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace orvsim {
namespace {

// Stores the low n bytes of v, lowest first, over existing characters; the string must already
// reach at + n. With n = 2, 0x1002 becomes 02 10.
void Le(std::string& s, size_t at, uint32_t v, int n = 4) {
  for (int i = 0; i < n; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
uint32_t Get(const uint8_t* p, int n = 4) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// The 12-byte stream head before each packet.
std::string StreamHead(size_t dataLength) {
  // The length sits in bytes 10 and 11, so a packet may be at most 65535 bytes; 1400 (0x0578) is
  // stored as 78 05.
  std::string h = std::string("svpi") + std::string(8, '\0');
  Le(h, 10, static_cast<uint32_t>(dataLength), 2);
  return h;
}

}  // namespace

class MediaSim::Control : public SimServer {
 public:
  explicit Control(MediaSim* owner) : SimServer(Threading::kSerial), owner_(owner) {}
  ~Control() override { StopServer(); }
  bool Start(const std::string& a, uint16_t p) { return StartDatagram(a, p); }
  void Stop() { StopServer(); }
  void OnDatagram(int fd, const sockaddr_in& from, const std::string& data) override { owner_->OnControl(fd, from, data); }

 private:
  MediaSim* owner_;
};

MediaSim::MediaSim(std::string address, uint16_t udpPort, uint16_t tcpPort)
    : SimServer(Threading::kPerConnection), address_(std::move(address)), udpPort_(udpPort), tcpPort_(tcpPort) {}

MediaSim::~MediaSim() { Stop(); }

// The control server starts first because its bound port replaces udpPort_, which Reply writes
// into its heads. A false result can leave earlier parts open until Stop.
bool MediaSim::Start() {
  control_ = std::make_unique<Control>(this);
  if (!control_->Start(address_, udpPort_)) return false;
  udpPort_ = control_->Port();
  // The other address replies may come from: the same host, another local address.
  elsewhere_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (elsewhere_ < 0 || bind(elsewhere_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  return StartServer(address_, tcpPort_);
}

void MediaSim::Stop() {
  StopServer();
  // Control is stopped before elsewhere_ is closed, since OnControl may send through that socket.
  if (control_) control_->Stop();
  if (elsewhere_ >= 0) close(elsewhere_);
  elsewhere_ = -1;
}

void MediaSim::SetClip(const std::vector<ClipFrame>& clip, size_t maxPack) {
  std::lock_guard<std::mutex> lock(mu_);
  clip_ = clip;
  maxPack_ = maxPack;
}

void MediaSim::SetFaults(const MediaFaults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
}

std::vector<MediaReceived> MediaSim::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t MediaSim::Count(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& r : received_) n += r.type == type;
  return n;
}

bool MediaSim::WaitFor(uint32_t type, size_t n, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Polls through Count, which holds the lock just for the count, so OnControl can record in
  // between. A condition already met returns true even with a zero timeout.
  while (Count(type) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool MediaSim::WaitStreams(int n, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (streams_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<uint32_t> MediaSim::Openings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return openings_;
}

std::string MediaSim::Reply(uint32_t type, uint32_t p1, uint32_t p2, uint32_t mode, uint32_t sessionId,
                            const std::string& body) const {
  std::string out(52, '\0');
  std::memcpy(&out[0], "SVPI", 4);
  out[4] = 2;
  out[5] = 1;
  Le(out, 12, type);
  Le(out, 16, p1);
  Le(out, 20, p2);
  in_addr a{};
  inet_pton(AF_INET, address_.c_str(), &a);
  std::memcpy(&out[28], &a, 4);
  Le(out, 32, udpPort_, 2);
  Le(out, 44, mode);
  Le(out, 48, sessionId);
  // compressBound gives a buffer that fits the worst case; compress then puts the real size in zl,
  // which trims the output and completes the total length at offset 6.
  std::string z(compressBound(body.size()), '\0');
  uLongf zl = z.size();
  compress(reinterpret_cast<Bytef*>(&z[0]), &zl, reinterpret_cast<const Bytef*>(body.data()), body.size());
  Le(out, 6, static_cast<uint32_t>(52 + zl), 2);
  return out + z.substr(0, zl);
}

void MediaSim::OnControl(int fd, const sockaddr_in& from, const std::string& data) {
  if (data.size() < 52 || data.compare(0, 4, "SVPI") != 0) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  MediaReceived r;
  r.zipType = p[4];
  r.type = Get(p + 12);
  r.param1 = Get(p + 16);
  r.param2 = Get(p + 20);
  r.head.assign(p + 24, p + 52);
  if (r.zipType == 2) {
    // Inflating is capped at 4096 bytes; a larger or damaged body makes uncompress fail, and the
    // request is dropped without being recorded.
    r.body.resize(4096);
    uLongf bl = r.body.size();
    if (uncompress(r.body.data(), &bl, p + 52, data.size() - 52) != Z_OK) return;
    r.body.resize(bl);
  } else {
    r.body.assign(p + 52, p + data.size());
  }
  MediaFaults f;
  int n;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(r);
    f = faults_;
    // An invite takes the next number under the lock, and its handle and session id derive from
    // it: the first gets 0x5A000001 and 701.
    n = r.type == 0x1001 ? ++invites_ : invites_;
  }
  std::string dev(reinterpret_cast<const char*>(r.body.data()), strnlen(reinterpret_cast<const char*>(r.body.data()), 32));
  std::string reply;
  switch (r.type) {
    case 0x1001: {
      std::string b(430, '\0');
      std::memcpy(&b[14], dev.data(), dev.size());
      Le(b, 8, 0x11);
      Le(b, 12, 0x22, 2);
      Le(b, 46, 257, 2);
      Le(b, 48, Port(), 2);
      // The blocks must come back as exactly 316 and 56 bytes to keep the layout: 52 + 316 = 368,
      // 368 + 56 = 424.
      b.replace(52, 316, KdxVideoInfoBytes("H264", 0, 0, 25, 0, ""));
      b.replace(368, 56, KdxAudioInfoBytes("G711", 8000, 16, 1, 64000));
      Le(b, 424, 6001, 2);
      reply = Reply(0x1002, Handle(n), r.param1 + (f.wrongRequestNumber ? 1 : 0), 1, SessionId(n), b);
      break;
    }
    case 0x1005:
    case 0x1007: {
      std::string b(36, '\0');
      std::memcpy(&b[4], dev.data(), dev.size());
      reply = Reply(r.type + 1, 0, 0, 0, 0, b);
      break;
    }
    case 0x1009: {
      std::string b(98, '\0');
      std::memcpy(&b[4], dev.data(), dev.size());
      Le(b, 36, 0x33, 2);
      b.replace(40, 56, KdxAudioInfoBytes("G711", 8000, 16, 1, 64000));
      Le(b, 96, 0x44, 2);
      reply = Reply(0x100A, 0x7700, 0, 0, 0, b);
      break;
    }
    case 0x100D:
      reply = Reply(0x100E, 0, 0, 0, 0, std::string(4, '\0'));
      break;
    default:
      return;  // stops and heartbeats are not answered
  }
  int out = f.replyFromElsewhere ? elsewhere_ : fd;
  sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

void MediaSim::Serve(int fd, const sockaddr_in&, int index) {
  uint8_t opening[12];
  size_t got = 0;
  // TCP may deliver the opening in pieces, so reading goes on until 12 bytes are in; a close, an
  // error or a failed wait ends the method.
  while (got < 12) {
    if (!WaitReadable(fd, 10000)) return;
    ssize_t r = recv(fd, opening + got, 12 - got, 0);
    if (r <= 0) return;
    got += static_cast<size_t>(r);
  }
  if (std::memcmp(opening, "svpi", 4) != 0) return;
  std::vector<ClipFrame> clip;
  size_t maxPack;
  MediaFaults f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    openings_.push_back(Get(opening + 4));
    clip = clip_;
    maxPack = maxPack_;
    f = faults_;
  }
  // Counted after the settings were copied, so once WaitStreams succeeds, a change of clip or
  // faults no longer reaches the connections it counted.
  int conn = ++streams_;
  bool faulty = conn <= f.faultConnections;
  uint16_t seq = f.firstPackSeq;
  uint32_t shared = 0, video = 0, audio = 0;
  for (size_t i = 0; i < clip.size(); ++i) {
    // Tested before frame i is sent, so a value of 3 lets frames 0 to 2 out first.
    if (faulty && f.silentAfter >= 0 && static_cast<int>(i) == f.silentAfter) {
      HoldSilent(fd);
      return;
    }
    if (faulty && f.oversizedBefore >= 0 && static_cast<int>(i) == f.oversizedBefore) {
      ClipFrame big{0, false, 0, std::string(1200000, 'o')};
      // The 60000 limit stays below what the two-byte length in StreamHead can hold.
      for (const std::string& pk : CutIntoPacks(big, f.sharedNumbering ? shared++ : video++, 60000, &seq))
        if (!SendAll(fd, (StreamHead(pk.size()) + pk).data(), pk.size() + 12)) return;
    }
    const ClipFrame& c = clip[i];
    // For video, audio, video the numbers are 0, 1, 2 when shared and 0, 0, 1 when separate.
    uint32_t index = f.sharedNumbering ? shared++ : (c.media ? audio++ : video++);
    std::vector<std::string> packs = CutIntoPacks(c, index, maxPack, &seq);
    std::string wire;
    for (size_t k = 0; k < packs.size(); ++k) {
      // The pack is left out after cutting, so it has already used its place in the sequence;
      // frames of one or two packs stay whole.
      if (faulty && static_cast<int>(i) == f.losePackOfFrame && packs.size() > 2 && k == packs.size() / 2) continue;
      wire += StreamHead(packs[k].size()) + packs[k];
    }
    if (faulty && f.closeMidFrameAfter >= 0 && static_cast<int>(i) == f.closeMidFrameAfter) {
      SendAll(fd, wire.data(), wire.size() / 2);
      return;
    }
    if (!SendAll(fd, wire.data(), wire.size())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  HoldSilent(fd, 120000);
  (void)index;
}

}  // namespace orvsim
