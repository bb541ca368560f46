/*
 * Plays the camera end of a session protocol over whatever transport its callbacks provide.
 * OnBytes collects the bytes of a link, cuts them into framed payloads and passes them to Handle,
 * which records each message, wakes waiters and answers by type and code; Tick sends the next clip
 * frame and a matching piece of tone on the links that are streaming. A link must be announced
 * with OnSessionStart before its bytes count. State is shared under mu_, and sending must happen
 * without it, because Send takes sendMu_ and then mu_ itself.
 */
#include "sim/P2PCameraSim.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>

namespace orvsim {
namespace {

constexpr uint32_t kSync = 0x51589158u;
constexpr uint32_t kMediaTag = 0x1A2B3C4Du;
constexpr int32_t kMaxPayload = 2 * 1024 * 1024;
constexpr uint32_t kTalkMark = 0x01010111u;

void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The caller must have checked that four bytes exist at this offset. The top byte is widened
// before its shift because a set high bit would not fit a signed int.
uint32_t GetLe32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Plain text search for the first occurrence of the name followed by an equals sign and a quote,
// with no XML parsing: entities stay escaped, and a missing attribute, an empty one and an
// unterminated value all give an empty string.
std::string Attr(const std::string& text, const std::string& name) {
  size_t a = text.find(name + "=\"");
  if (a == std::string::npos) return std::string();
  a += name.size() + 2;
  size_t b = text.find('"', a);
  return b == std::string::npos ? std::string() : text.substr(a, b - a);
}

// One pass from left to right that does not look at its own output again, so an escaped ampersand
// followed by the letters of another entity is decoded once, not twice. An unknown entity is
// copied unchanged.
std::string Unescape(const std::string& s) {
  static const std::pair<const char*, char> kEnt[] = {
      {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& e : kEnt) {
      size_t n = std::strlen(e.first);
      if (s.compare(i, n, e.first) == 0) {
        out.push_back(e.second);
        i += n;
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(s[i++]);
  }
  return out;
}

std::string Body(const std::string& text) {
  size_t open = text.find("<MESSAGE_BODY>");
  if (open == std::string::npos) return std::string();
  size_t close = text.find("</MESSAGE_BODY>", open);
  if (close == std::string::npos) return std::string();
  // 14 is the length of the opening tag. A self-closed body has no such tag and comes back empty
  // like an absent one.
  return text.substr(open + 14, close - open - 14);
}

// The camera's own sound: a 500 Hz tone in G.711 mu-law, the encoder written from the G.711 rule.
uint8_t MuLaw(int sample) {
  // The result is sign, segment and inverted mantissa. 6000 gives 1500, plus 33 is 1533, segment
  // 6, mantissa 7, hence 0x80 | 0x20 | 8 = 0xA8; a zero sample gives 0xFF.
  int sign = sample < 0 ? 0x00 : 0x80;
  int mag = (sample < 0 ? ~sample : sample) >> 2;
  mag += 33;
  // Without the cap, 32767 would reach 8224 and a ninth segment, which the three segment bits
  // cannot hold.
  if (mag > 0x1FFF) mag = 0x1FFF;
  int seg = 1;
  for (int i = mag >> 6; i; i >>= 1) ++seg;
  return static_cast<uint8_t>(sign | ((8 - seg) << 4) | (15 - ((mag >> seg) & 15)));
}
std::string ToneFrame(uint32_t startSample, size_t samples) {
  std::string out(samples, '\0');
  // The phase comes from the absolute sample number, so a frame that starts where the last one
  // ended continues the wave without a jump.
  for (size_t i = 0; i < samples; ++i)
    out[i] = static_cast<char>(MuLaw(static_cast<int>(6000 * std::sin(2 * M_PI * 500 * (startSample + i) / 8000.0))));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char h[3];
  for (unsigned char c : bytes) {
    std::snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out;
}

// Reads an H.264 sequence parameter set (its NAL header included) from its syntax, for the
// picture size and the frame rate of its timing information. The emulation prevention bytes are
// taken out first.
class SpsBits {
 public:
  explicit SpsBits(const std::vector<uint8_t>& nal) {
    int zeros = 0;
    // Starts past the header byte. A 3 after two zeros is dropped and the count restarts, so 00 00
    // 03 01 is kept as 00 00 01.
    for (size_t i = 1; i < nal.size(); ++i) {
      if (zeros >= 2 && nal[i] == 3) {
        zeros = 0;
        continue;
      }
      zeros = nal[i] == 0 ? zeros + 1 : 0;
      rbsp_.push_back(nal[i]);
    }
  }
  bool Ok() const { return ok_; }
  // Past the end, bits read as zero and ok_ turns false for good, so ReadSps can read on and test
  // Ok once its values matter.
  uint32_t U(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // Exp-Golomb: count zeros up to the first 1, then read that many bits. 00101 has two zeros, then
  // 01, giving 3 + 1 = 4. More than 31 zeros counts as a failure and keeps the shift within 32
  // bits.
  uint32_t Ue() {
    int zeros = 0;
    while (ok_ && Bit() == 0)
      if (++zeros > 31) ok_ = false;
    if (!ok_) return 0;
    return ((1u << zeros) - 1) + U(zeros);
  }
  // Maps the codes 1, 2, 3, 4 to 1, -1, 2, -2.
  int32_t Se() {
    uint32_t k = Ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }

 private:
  uint32_t Bit() {
    if (pos_ >= rbsp_.size() * 8) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }
  std::vector<uint8_t> rbsp_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct SpsFacts {
  int width = 0, height = 0;
  int fps = 0;  // 0: the stream gives no timing information
};

// Walks the fields in their coded order; the ones not needed are still read, because a field
// starts where the previous one ended. The result is written on success alone.
bool ReadSps(const std::vector<uint8_t>& nal, SpsFacts* out) {
  if (nal.size() < 4 || (nal[0] & 0x1F) != 7) return false;
  SpsBits b(nal);
  uint32_t profile = b.U(8);
  b.U(16);  // constraint flags, reserved bits, level
  b.Ue();   // seq_parameter_set_id
  uint32_t chroma = 1;
  bool separatePlanes = false;
  static const uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), profile) != std::end(kHighProfiles)) {
    chroma = b.Ue();
    if (chroma > 3) return false;
    if (chroma == 3) separatePlanes = b.U(1);
    b.Ue();  // bit depths
    b.Ue();
    b.U(1);
    if (b.U(1)) {  // scaling matrices: skipped by their own syntax
      for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.Ok(); ++i) {
        if (!b.U(1)) continue;
        int size = i < 6 ? 16 : 64, last = 8, next = 8;
        for (int j = 0; j < size && b.Ok(); ++j) {
          // Once next becomes 0 the rest of the list has no coded deltas, so the loop runs on
          // without reading bits.
          if (next != 0) next = (last + b.Se() + 256) % 256;
          last = next == 0 ? last : next;
        }
      }
    }
  }
  b.Ue();  // log2_max_frame_num_minus4
  uint32_t pocType = b.Ue();
  if (pocType == 0) {
    b.Ue();
  } else if (pocType == 1) {
    b.U(1);
    b.Se();
    b.Se();
    uint32_t cycle = b.Ue();
    if (cycle > 255) return false;
    for (uint32_t i = 0; i < cycle; ++i) b.Se();
  }
  b.Ue();  // max_num_ref_frames
  b.U(1);
  uint32_t widthMbs = b.Ue() + 1, heightUnits = b.Ue() + 1;
  uint32_t frameMbsOnly = b.U(1);
  if (!frameMbsOnly) b.U(1);
  b.U(1);  // direct_8x8_inference_flag
  uint32_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
  if (b.U(1)) {
    cropL = b.Ue();
    cropR = b.Ue();
    cropT = b.Ue();
    cropB = b.Ue();
  }
  int fps = 0;
  if (b.U(1)) {  // VUI
    if (b.U(1) && b.U(8) == 255) b.U(32);  // aspect ratio, with an extended one
    if (b.U(1)) b.U(1);                    // overscan
    if (b.U(1)) {                          // video signal type
      b.U(4);
      if (b.U(1)) b.U(24);
    }
    if (b.U(1)) {  // chroma location
      b.Ue();
      b.Ue();
    }
    if (b.U(1)) {  // timing: two ticks per frame
      uint32_t units = b.U(32), scale = b.U(32);
      // Half the tick rate, rounded to nearest: units 1 and scale 50 give 51 / 2 = 25, and 1001
      // with 60000 gives 61001 / 2002 = 30.
      if (b.Ok() && units > 0) fps = static_cast<int>((scale + units) / (2ull * units));
    }
  }
  if (!b.Ok() || widthMbs > 1024 || heightUnits > 1024) return false;
  uint32_t arrayType = separatePlanes ? 0 : chroma;
  // Crop offsets count chroma-sized steps. For 4:2:0 frames with 68 height units and a bottom crop
  // of 4, cropY is 2 and the height is 1088 - 8 = 1080.
  uint32_t cropX = arrayType == 0 ? 1 : (arrayType == 3 ? 1 : 2);
  uint32_t cropY = (arrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
  long w = static_cast<long>(widthMbs * 16) - static_cast<long>(cropX * (cropL + cropR));
  long h = static_cast<long>((2 - frameMbsOnly) * heightUnits * 16) - static_cast<long>(cropY * (cropT + cropB));
  if (w <= 0 || h <= 0) return false;
  out->width = static_cast<int>(w);
  out->height = static_cast<int>(h);
  // A rate above 240 is reported as unknown, and SetClip then keeps the rate it was given.
  out->fps = fps > 0 && fps <= 240 ? fps : 0;
  return true;
}

}  // namespace

bool FramePacer::Due(Clock::time_point now, std::chrono::milliseconds period) {
  if (now < next_) return false;
  // Steps from the schedule and not from now, so small delays do not add up. Period 40, next_ 100:
  // a call at 110 sets 140, but one at 200 would still be a period behind at 140 and sets 240,
  // skipping missed frames rather than sending a burst.
  next_ += period;
  if (next_ + period <= now) next_ = now + period;
  return true;
}

std::chrono::milliseconds FramePacer::WaitFor(Clock::time_point now, std::chrono::milliseconds most) const {
  if (now >= next_) return std::chrono::milliseconds(0);
  // Rounds up, so 0.4 ms left becomes 1 ms and not a zero wait that would have the caller spin.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now + std::chrono::microseconds(999));
  return std::min(left, most);
}

P2PCameraCore::P2PCameraCore(Transport transport) : transport_(std::move(transport)) {}

// Texts go in as they are, so callers must escape values and pass a well-formed body.
std::string P2PCameraCore::Envelope(const std::string& type, const std::string& code, const std::string& flag,
                                    const std::string& body) {
  std::string s = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"" + type +
                  "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"" + flag + "\"\n/>\n";
  s += body.empty() ? "<MESSAGE_BODY/>\n</XML_VELMAR>" : "<MESSAGE_BODY>\n" + body + "\n</MESSAGE_BODY>\n</XML_VELMAR>";
  return s;
}

std::string P2PCameraCore::FrameHead(int32_t length) {
  std::string h;
  PutLe32(h, kSync);
  PutLe32(h, static_cast<uint32_t>(length));
  return h;
}

// The head is 16 bytes: tag, a zero byte, the frame type, two zero bytes, data size and stamp.
// Tick passes type 1 for key frames, 0 for other video and 2 for audio.
std::string P2PCameraCore::MediaPayload(uint8_t frameType, uint32_t stamp, const std::string& data) {
  std::string p;
  PutLe32(p, kMediaTag);
  p.push_back(0);
  p.push_back(static_cast<char>(frameType));
  p.push_back(0);
  p.push_back(0);
  PutLe32(p, static_cast<uint32_t>(data.size()));
  PutLe32(p, stamp);
  return p + data;
}

void P2PCameraCore::SetAccount(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mu_);
  user_ = user;
  password_ = password;
}

void P2PCameraCore::SetAuthMode(AuthMode mode, int refuseFlag) {
  std::lock_guard<std::mutex> lock(mu_);
  authMode_ = mode;
  refuseFlag_ = refuseFlag;
}

void P2PCameraCore::SetClip(const std::vector<H264AccessUnit>& video, int fps) {
  std::lock_guard<std::mutex> lock(mu_);
  video_.clear();
  key_.clear();
  config_.clear();
  width_ = kDefaultWidth;
  height_ = kDefaultHeight;
  // Tick divides by fps_, so zero and negative rates fall back to 25.
  fps_ = fps > 0 ? fps : 25;
  // The description tells each distinct parameter set once, as far as a camera's configuration
  // field holds them; the size and the rate are those of the clip's first sequence parameter set.
  std::vector<std::vector<uint8_t>> sets;
  bool sized = false;
  for (const auto& au : video) {
    std::string b;
    for (const auto& n : au.nals) {
      b.append("\0\0\0\1", 4);
      b.append(reinterpret_cast<const char*>(n.data()), n.size());
      uint8_t t = n.empty() ? 0 : (n[0] & 0x1F);
      if (t != 7 && t != 8) continue;
      SpsFacts facts;
      if (t == 7 && !sized && ReadSps(n, &facts)) {
        sized = true;
        width_ = facts.width;
        height_ = facts.height;
        if (facts.fps > 0) fps_ = facts.fps;
      }
      if (std::find(sets.begin(), sets.end(), n) != sets.end()) continue;
      // The 4 counts the start code. A set that does not fit is skipped whole, and a smaller one
      // after it may still go in.
      if (config_.size() + 4 + n.size() > kMaxConfig) continue;
      sets.push_back(n);
      config_.append("\0\0\0\1", 4);
      config_.append(reinterpret_cast<const char*>(n.data()), n.size());
    }
    video_.push_back(b);
    key_.push_back(au.key);
  }
}

int P2PCameraCore::Fps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fps_;
}

// A second call for the same type and code replaces the first. Handle deals with login and media
// messages before it looks at scripts, so scripts for those two types have no effect.
void P2PCameraCore::SetReply(const std::string& type, const std::string& code, int flag, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[{type, code}] = {flag, body};
}

void P2PCameraCore::SetTalkFlag(int flag) {
  std::lock_guard<std::mutex> lock(mu_);
  talkFlag_ = flag;
}

void P2PCameraCore::SetAlarmPicture(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  picture_ = bytes;
}

void P2PCameraCore::SetVideoStopped(bool stopped) { videoStopped_ = stopped; }

void P2PCameraCore::SetGarbageBetweenFrames(const std::string& g) {
  std::lock_guard<std::mutex> lock(mu_);
  garbage_ = g;
}

// Call without mu_ held, since the garbage is copied under it. Garbage and frame leave under one
// sendMu_ lock, so no other Send comes between them.
bool P2PCameraCore::Send(Link link, const std::string& payload) {
  // Replies and frames may be sent from different threads; each goes out whole.
  std::lock_guard<std::mutex> sending(sendMu_);
  std::string g;
  {
    std::lock_guard<std::mutex> lock(mu_);
    g = garbage_;
  }
  if (!g.empty() && transport_.sendRaw && !transport_.sendRaw(link, g)) return false;
  return transport_.sendFrame && transport_.sendFrame(link, payload);
}

std::vector<P2PCameraCore::Link> P2PCameraCore::Links() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Link> out;
  for (const auto& l : links_) out.push_back(l.first);
  return out;
}

bool P2PCameraCore::SendToAll(const std::string& payload) {
  bool ok = true;
  // Send stands first in the expression, so a failure on one link does not keep the others from
  // being served; with no links the result is true.
  for (Link l : Links()) ok = Send(l, payload) && ok;
  return ok;
}

void P2PCameraCore::SetStreaming(Link link, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = links_.find(link);
  if (it == links_.end()) return;
  it->second.streaming = on;
  // A new start begins at the first clip frame, while frame index and stamp run on.
  if (on) it->second.next = 0;
}

bool P2PCameraCore::Streaming() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& l : links_)
    if (l.second.streaming) return true;
  return false;
}

bool P2PCameraCore::SendOversizedMessage(size_t payloadBytes) {
  return SendToAll(Envelope("SYSTEM_CONFIG_GET_MESSAGE", "9999", "0", std::string(payloadBytes, 'x')));
}

// Streaming is turned off before the close, so Tick no longer picks the link; its entry is erased
// by OnSessionEnd.
void P2PCameraCore::CloseSession() {
  for (Link l : Links()) {
    SetStreaming(l, false);
    if (transport_.close) transport_.close(l);
  }
}

bool P2PCameraCore::SendMessage(const std::string& type, const std::string& code, int flag, const std::string& body) {
  return SendToAll(Envelope(type, code, std::to_string(flag), body));
}

bool P2PCameraCore::Reply(Link link, const std::string& type, const std::string& code, int flag,
                          const std::string& body) {
  return Send(link, Envelope(type, code, std::to_string(flag), body));
}

bool P2PCameraCore::SendAlarmReport(int count) {
  std::string body = "<ALARM_REPORT_PARAM>";
  for (int i = 0; i < count; ++i) {
    char item[320];
    std::snprintf(item, sizeof item,
                  "<ALARM_ITEM><ALARM_TIME Year=\"2026\" Month=\"12\" Day=\"19\" WDay=\"6\" Hour=\"10\" Minute=\"%d\" "
                  "Second=\"0\" /><ALARM_INFO Alarm_code=\"%d\" Alarm_flag=\"1\" Alarm_level=\"2\" "
                  "Alarm_data=\"zone%d\" /></ALARM_ITEM>",
                  i, i + 1, i);
    body += item;
  }
  body += "</ALARM_REPORT_PARAM>";
  return SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, body);
}

bool P2PCameraCore::SendAlertorAlarm(const std::string& body) {
  return SendMessage("SMART_ALARM_MESSAGE", "CMD_ALARM_NOTIFY", 0, body);
}

void P2PCameraCore::OnSessionStart(Link link) {
  std::lock_guard<std::mutex> lock(mu_);
  // A link over the limit is ignored, and OnBytes then drops its data. A known link is let through
  // even at the limit and starts afresh with a new Session.
  if (links_.size() >= kMaxSessions && !links_.count(link)) return;
  links_[link] = Session();
  ++sessions_;
}

void P2PCameraCore::OnSessionEnd(Link link) {
  std::lock_guard<std::mutex> lock(mu_);
  links_.erase(link);
}

void P2PCameraCore::OnBytes(const void* data, size_t size, Link link) {
  std::vector<std::string> payloads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = links_.find(link);
    if (it == links_.end()) return;
    std::string& buf = it->second.buf;
    buf.append(static_cast<const char*>(data), size);
    const std::string sync(reinterpret_cast<const char*>(&kSync), 4);
    for (;;) {
      size_t s = buf.find(sync);
      if (s == std::string::npos) {
        // The last three bytes may be the start of a sync word that the next call completes.
        if (buf.size() > 3) buf.erase(0, buf.size() - 3);
        break;
      }
      if (s) buf.erase(0, s);
      if (buf.size() < 8) break;
      int32_t len = static_cast<int32_t>(GetLe32(buf, 4));
      // A bad length is taken as a false sync, so a single byte is dropped and the search resumes;
      // a real frame just behind it is still found.
      if (len < 1 || len > kMaxPayload) {
        buf.erase(0, 1);
        continue;
      }
      if (buf.size() < 8 + static_cast<size_t>(len)) break;
      payloads.push_back(buf.substr(8, static_cast<size_t>(len)));
      buf.erase(0, 8 + static_cast<size_t>(len));
    }
  }
  // Runs after the lock is released, because Handle locks mu_ again and sends replies.
  for (const auto& p : payloads) Handle(link, p);
}

// Reads size, rate and config_ without locking; the caller holds mu_.
std::string P2PCameraCore::StreamDescription() const {
  char trans[160];
  std::snprintf(trans, sizeof trans,
                "<TRANS_PARAM StreamID=\"7\" VideoStream=\"1\" AudioEnable=\"1\" Multicast=\"0\" UseTcp=\"1\" />");
  char video[200];
  std::snprintf(video, sizeof video,
                "<VIDEO_PARAM Encoder=\"H264\" Width=\"%d\" Height=\"%d\" Framerate=\"%d\" Bitrate=\"256\" Config=\"",
                width_, height_, fps_);
  return std::string(trans) + "\n" + video + Hex(config_) +
         "\" />\n<AUDIO_PARAM Encoder=\"G711\" SampleRate=\"8000\" SampleWidth=\"16\" Channels=\"1\" Bitrate=\"64\" />";
}

void P2PCameraCore::Handle(Link link, const std::string& payload) {
  size_t end = payload.find("</XML_VELMAR>");
  // The text ends after the closing tag, 13 characters long, since binary talk data may follow;
  // without the tag it ends at the first zero byte.
  std::string text = end == std::string::npos ? payload.substr(0, strnlen(payload.c_str(), payload.size()))
                                              : payload.substr(0, end + 13);
  Message m;
  m.type = Attr(text, "Msg_type");
  m.code = Attr(text, "Msg_code");
  m.flag = Attr(text, "Msg_flag");
  m.body = Body(text);
  m.text = text;
  m.link = link;
  std::pair<int, std::string> scripted{0, std::string()};
  bool haveScript = false;
  AuthMode auth;
  int refuse, talkFlag;
  std::string user, password, picture;
  {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(m);
    auto it = replies_.find({m.type, m.code});
    if (it != replies_.end()) {
      scripted = it->second;
      haveScript = true;
    }
    auth = authMode_;
    refuse = refuseFlag_;
    talkFlag = talkFlag_;
    user = user_;
    password = password_;
    picture = picture_;
    if (m.type == "MEDIA_DATA_MESSAGE" && m.code == "3") {
      // Four zero bytes, the 20-byte talk header, then the audio it counts.
      size_t at = text.size() + 4;
      if (payload.size() >= at + 20 && GetLe32(payload, at + 12) == kTalkMark) {
        // Within the talk header the audio length is at 10, the mark at 12 and the sequence number
        // at 16. Audio shorter than its stated length is not stored.
        size_t len = static_cast<unsigned char>(payload[at + 10]) | (static_cast<unsigned char>(payload[at + 11]) << 8);
        if (payload.size() >= at + 20 + len) {
          talkAudio_.append(payload, at + 20, len);
          talkSeq_.push_back(GetLe32(payload, at + 16));
        }
      }
    }
    cv_.notify_all();
  }
  if (m.type == "USER_AUTH_MESSAGE") {
    if (auth == AuthMode::kSilent) return;
    // An empty user_ accepts any login. The sent values are unescaped first so that they compare
    // with the plain stored ones.
    bool ok = auth == AuthMode::kAccept &&
              (user.empty() || (Unescape(Attr(m.body, "Username")) == user && Unescape(Attr(m.body, "Password")) == password));
    if (!ok) {
      // In accept mode wrong credentials get flag 7; the configured flag belongs to the refuse
      // mode.
      Reply(link, m.type, m.code, auth == AuthMode::kRefuse ? refuse : 7, "");
      return;
    }
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = ++sessionCounter_;
    }
    Reply(link, m.type, m.code, 0, "<USER_AUTH_RESPONSE Sessionid=\"SIM-" + std::to_string(n) + "\" Group=\"Administrator\" />");
    return;
  }
  if (m.type == "MEDIA_DATA_MESSAGE") return;  // talk audio is not answered
  if (haveScript) {
    Reply(link, m.type, m.code, scripted.first, scripted.second);
    if (m.code == "CMD_STREAM_START" && scripted.first == 0) SetStreaming(link, true);
    return;
  }
  if (m.type == "LIVE_STREAM_MESSAGE" && m.code == "CMD_STREAM_START") {
    std::string desc;
    {
      std::lock_guard<std::mutex> lock(mu_);
      desc = StreamDescription();
    }
    // The reply goes out before streaming is turned on, so on a link that was not yet streaming
    // Tick cannot put a media frame ahead of the description.
    Reply(link, m.type, m.code, 0, desc);
    SetStreaming(link, true);
  } else if (m.type == "LIVE_STREAM_MESSAGE" && m.code == "CMD_STREAM_STOP") {
    // Turned off before the reply, though a frame that Tick has already collected can still
    // follow.
    SetStreaming(link, false);
    Reply(link, m.type, m.code, 0, "");
  } else if (m.type == "REVERSE_AUDIO_MESSAGE" && m.code == "CMD_RA_START") {
    Reply(link, m.type, m.code, talkFlag,
          talkFlag ? "" : "<RA_START_RESPONSE AudioCodec=\"G711\" Samplerate=\"8000\" BitsPerSample=\"16\" Channels=\"1\" "
                          "RTPRecvPort=\"0\" ConnectionType=\"1\" />");
  } else if (m.type == "SYSTEM_CONFIG_GET_MESSAGE") {
    Reply(link, m.type, m.code, 0, "<CONFIG Code=\"" + m.code + "\" Value=\"1\" />");
  } else if (m.type == "SMART_ALARM_MESSAGE" && m.code == "CMD_GET_ALERTOR_LIST") {
    Reply(link, m.type, m.code, 0, "<ALERTOR_LIST><ALERTOR ADDR_CODE=\"0A1B\" ALIAS=\"Door\" ENABLE=\"1\" /></ALERTOR_LIST>");
  } else if (m.type == "SMART_ALARM_MESSAGE" && m.code == "CMD_SECURITY_GET") {
    Reply(link, m.type, m.code, 0, "<ALERTOR_GROUP EVENT_TYPE=\"1\" ENABLE=\"1\" />");
  } else if (m.type == "SMART_ALARM_MESSAGE" && m.code == "CMD_ALARM_PICTURE_GET") {
    // The picture rides behind the envelope, its length in FILE_LEN.
    std::string reply = Envelope(m.type, m.code, "0", "<PICTURE FILE_LEN=\"" + std::to_string(picture.size()) + "\" />");
    Send(link, reply + picture);
  } else {
    // Every other request (heartbeat, PTZ, configuration set, system control, alertors,
    // security, talk stop) is accepted with an empty body.
    Reply(link, m.type, m.code, 0, "");
  }
}

void P2PCameraCore::Tick() {
  struct Due {
    Link link;
    std::string au;
    bool key;
    uint32_t stamp, index, keyIndex, audioStart;
  };
  // Frames are collected under mu_ and sent after it is released, as Send locks it too.
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (video_.empty()) return;
    for (auto& l : links_) {
      Session& s = l.second;
      if (!s.streaming) continue;
      // Loops the clip, and also covers a shorter clip set while streaming.
      if (s.next >= video_.size()) s.next = 0;
      Due d;
      d.link = l.first;
      d.au = video_[s.next];
      d.key = key_[s.next];
      ++s.next;
      d.index = ++s.frameIndex;
      if (d.key) s.keyIndex = d.index;
      d.keyIndex = s.keyIndex;
      d.stamp = s.stamp;
      s.stamp += static_cast<uint32_t>(1000 / fps_);
      // At 25 fps a frame spans 320 samples, so frame 3 starts at sample 960 and the tone joins
      // on.
      d.audioStart = d.index * (8000 / static_cast<uint32_t>(fps_));
      due.push_back(std::move(d));
    }
  }
  const size_t audioSamples = 8000 / static_cast<size_t>(Fps());
  for (const Due& d : due) {
    if (!videoStopped_) {
      // A 16-byte trailer behind the picture data, counted in the payload's data size: tag, zero,
      // frame number and the number of the latest key frame.
      std::string block;
      PutLe32(block, kMediaTag);
      PutLe32(block, 0);
      PutLe32(block, d.index);
      PutLe32(block, d.keyIndex);
      if (Send(d.link, MediaPayload(d.key ? 1 : 0, d.stamp, d.au + block))) ++videoSent_;
    }
    Send(d.link, MediaPayload(2, d.stamp, ToneFrame(d.audioStart, audioSamples)));
  }
}

std::vector<P2PCameraCore::Message> P2PCameraCore::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

std::vector<P2PCameraCore::Message> P2PCameraCore::ReceivedOf(const std::string& type, const std::string& code) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Message> out;
  for (const auto& m : received_)
    if (m.type == type && (code.empty() || m.code == code)) out.push_back(m);
  return out;
}

bool P2PCameraCore::WaitFor(const std::string& type, const std::string& code, size_t n,
                            std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Counts over the whole recording, so n is a total that includes messages from before the call;
  // an empty code matches any.
  return cv_.wait_for(lock, limit, [&] {
    size_t c = 0;
    for (const auto& m : received_)
      if (m.type == type && (code.empty() || m.code == code)) ++c;
    return c >= n;
  });
}

std::string P2PCameraCore::TalkAudio() const {
  std::lock_guard<std::mutex> lock(mu_);
  return talkAudio_;
}

std::vector<uint32_t> P2PCameraCore::TalkSequence() const {
  std::lock_guard<std::mutex> lock(mu_);
  return talkSeq_;
}

bool P2PCameraCore::WaitTalkBytes(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return talkAudio_.size() >= n; });
}

}  // namespace orvsim
