/*
 * Plays the media side of a simulated device: clip playback, talk audio, uploads and downloads,
 * answered over the connections of a DeviceSim. The constructor registers Handle, which sorts
 * messages by type; each handler sends its reply first and then starts, steers or stops the
 * sending. Playback and download share one worker thread, so starting either ends the other. A
 * worker remembers the generation_ it started under and gives up once the number has moved on.
 * Settings, faults and results are guarded by mu_, changes that someone may wait for are announced
 * on cv_, and the worker sends its messages with the lock released.
 */
#include "sim/DeviceMediaSim.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <tinyxml.h>

namespace orvsim {
namespace {

// Overwrites n bytes in place, lowest byte first, so s must already reach at + n. For example 316
// (0x13C) with n = 4 is written as 3C 01 00 00; a smaller n drops the high bytes.
void PutLe(std::string& s, size_t at, uint32_t v, int n = 4) {
  for (int i = 0; i < n; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Replaces as many characters as it inserts, so the fields behind keep their offsets. At most room
// - 1 characters are taken, which leaves at least one zero byte at the end of a field that was
// zeroed before.
void PutText(std::string& s, size_t at, const std::string& text, size_t room) {
  s.replace(at, std::min(text.size(), room - 1), text.substr(0, room - 1));
}

// The first element of a message body, parsed.
struct BodyElement {
  // Owns the nodes that e points into, so the element is valid only as long as this object; a
  // copy's e would still point into the original document.
  TiXmlDocument doc;
  const TiXmlElement* e = nullptr;
  explicit BodyElement(const std::string& body) {
    doc.Parse(body.c_str());
    if (!doc.Error()) e = doc.FirstChildElement();
  }
  // Gives an empty text for a missing attribute as well as for a body that did not parse. Callers
  // pass it straight to atoi or atoll, so a missing number counts as 0.
  std::string Attr(const char* name) const {
    const char* v = e ? e->Attribute(name) : nullptr;
    return v ? v : "";
  }
};

}  // namespace

// Fixed layout of 316 bytes: 4 zero bytes, 32 for the codec, five 32-bit numbers up to offset 56,
// 256 for config and its length at 312. A longer config is cut to 256 bytes, and the length field
// gives the cut size.
std::string KdxVideoInfoBytes(const std::string& codec, int width, int height, int fps, int bitrate,
                              const std::string& config) {
  std::string s(316, '\0');
  PutText(s, 4, codec, 32);
  PutLe(s, 36, static_cast<uint32_t>(width));
  PutLe(s, 40, static_cast<uint32_t>(height));
  PutLe(s, 44, static_cast<uint32_t>(fps));
  PutLe(s, 48, static_cast<uint32_t>(fps * 4));
  PutLe(s, 52, static_cast<uint32_t>(bitrate));
  s.replace(56, std::min<size_t>(config.size(), 256), config.substr(0, 256));
  PutLe(s, 312, static_cast<uint32_t>(std::min<size_t>(config.size(), 256)));
  return s;
}

// The codec text starts at offset 4 as in the video block, with the numbers from 36 on; bytes 0 to
// 3 stay zero.
std::string KdxAudioInfoBytes(const std::string& codec, int rate, int bits, int channels, int bitrate) {
  std::string s(56, '\0');
  PutText(s, 4, codec, 32);
  PutLe(s, 36, static_cast<uint32_t>(rate));
  PutLe(s, 40, static_cast<uint32_t>(bits));
  PutLe(s, 44, static_cast<uint32_t>(channels));
  PutLe(s, 48, static_cast<uint32_t>(bitrate));
  PutLe(s, 52, 8);
  return s;
}

// Unlike the Kdx block, the codec text has 256 bytes and starts at offset 0. Bytes 264 to 267 are
// left zero between height and fps, so the later offsets must not be closed up. Config fills 276
// to 531 and its length, limited to 256, ends the 536 bytes.
std::string NetVideoParamBytes(const std::string& codec, int width, int height, int fps, int bitrate,
                               const std::string& config) {
  std::string s(536, '\0');
  PutText(s, 0, codec, 256);
  PutLe(s, 256, static_cast<uint32_t>(width));
  PutLe(s, 260, static_cast<uint32_t>(height));
  PutLe(s, 268, static_cast<uint32_t>(fps));
  PutLe(s, 272, static_cast<uint32_t>(bitrate));
  s.replace(276, std::min<size_t>(config.size(), 256), config.substr(0, 256));
  PutLe(s, 532, static_cast<uint32_t>(std::min<size_t>(config.size(), 256)));
  return s;
}

// Here the constant 8 comes before the bitrate, the reverse of KdxAudioInfoBytes, so the two
// layouts cannot share their tail.
std::string NetAudioParamBytes(const std::string& codec, int rate, int bits, int channels, int bitrate) {
  std::string s(276, '\0');
  PutText(s, 0, codec, 256);
  PutLe(s, 256, static_cast<uint32_t>(rate));
  PutLe(s, 260, static_cast<uint32_t>(bits));
  PutLe(s, 264, static_cast<uint32_t>(channels));
  PutLe(s, 268, 8);
  PutLe(s, 272, static_cast<uint32_t>(bitrate));
  return s;
}

std::string Base64Encode(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Comparing i + 2 with the size, rather than i with size - 2, keeps the unsigned arithmetic from
  // wrapping on inputs shorter than two bytes. The uint8_t casts stop bytes from 0x80 up from
  // being sign-extended over their neighbours.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(kAlphabet[(v >> (6 * k)) & 63]);
  }
  size_t rest = bytes.size() - i;
  // One leftover byte gives two characters and "==", two give three characters and "=": "M"
  // becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Puts a 20-byte header before the data; bytes 4 to 7 and 15 stay zero. The length at offset 10
// has only 16 bits and counts the data without the header, so it is true only for data of up to
// 65535 bytes.
std::string PlaybackPack(uint32_t timestamp, uint16_t seq, uint8_t kind, uint8_t frameType, uint8_t media,
                         uint32_t index, const std::string& data) {
  std::string p(20, '\0');
  PutLe(p, 0, timestamp);
  PutLe(p, 8, seq, 2);
  PutLe(p, 10, static_cast<uint32_t>(data.size()), 2);
  p[12] = static_cast<char>(kind);
  p[13] = static_cast<char>(frameType);
  p[14] = static_cast<char>(media);
  PutLe(p, 16, index);
  return p + data;
}

// Numbers packs through *seq, which the caller keeps across frames, so the sequence runs on over a
// whole playback and wraps after 65535. maxData must be above zero, because the cutting loop
// advances by it.
std::vector<std::string> CutIntoPacks(const ClipFrame& f, uint32_t index, size_t maxData, uint16_t* seq) {
  std::vector<std::string> packs;
  uint8_t type = f.key ? 1 : 0;
  // A frame that fits, an empty one included, travels as one pack of kind 17, which is the first
  // mark 1 and the last mark 16 together.
  if (f.bytes.size() <= maxData) {
    packs.push_back(PlaybackPack(f.timestamp, (*seq)++, 17, type, f.media, index, f.bytes));
    return packs;
  }
  for (size_t at = 0; at < f.bytes.size(); at += maxData) {
    // With maxData 1000, a frame of 2500 bytes gives packs of 1000, 1000 and 500 bytes with kinds
    // 1, 0 and 16. The >= makes a frame of exactly 2000 end with its second pack instead of
    // leaving it marked as a middle one.
    uint8_t kind = at == 0 ? 1 : (at + maxData >= f.bytes.size() ? 16 : 0);
    packs.push_back(PlaybackPack(f.timestamp, (*seq)++, kind, type, f.media, index, f.bytes.substr(at, maxData)));
  }
  return packs;
}

// Joins the XML envelope, four zero bytes and the raw data. dataLen is written as given and not
// compared with data, which lets the download send a deliberately wrong length.
std::string DataMessage(int code, long long startPos, long long dataLen, const std::string& data,
                        const std::string& extraPosAttributes) {
  std::string body = "<POS\nStartPos=\"" + std::to_string(startPos) + "\"\nDataLen=\"" + std::to_string(dataLen) +
                     "\"" + extraPosAttributes + "\n/>";
  return DeviceSim::Envelope("MEDIA_DATA_MESSAGE", std::to_string(code), "0", body) + std::string(4, '\0') + data;
}

// --- the simulator --------------------------------------------------------------------------------

DeviceMediaSim::DeviceMediaSim(DeviceSim* device) : device_(device) {
  device_->SetHandler([this](const DeviceSim::Message& m) { return Handle(m); });
}

DeviceMediaSim::~DeviceMediaSim() {
  // The handler goes first: in the other order, a message arriving after the stop could start a
  // new worker. The join matters because destroying a thread object that is still joinable ends
  // the program.
  device_->SetHandler(nullptr);
  StopWorker();
}

void DeviceMediaSim::AddFile(const std::string& name, const std::vector<ClipFrame>& clip) {
  std::lock_guard<std::mutex> lock(mu_);
  files_[name] = clip;
}
void DeviceMediaSim::AddRecording(unsigned channel, const std::vector<ClipFrame>& clip) {
  std::lock_guard<std::mutex> lock(mu_);
  recordings_[channel] = clip;
}
void DeviceMediaSim::SetSearchAnswer(const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  searchAnswer_ = body;
}
void DeviceMediaSim::SetDescription(const std::string& video, const std::string& audio, int seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  videoParam_ = video;
  audioParam_ = audio;
  seconds_ = seconds;
}
// A playback reads this once as it starts, so a change takes effect with the next one.
void DeviceMediaSim::SetPackData(size_t maxData) {
  std::lock_guard<std::mutex> lock(mu_);
  packData_ = maxData;
}
// Counts from frame 0: with 3, frames 0 to 2 go out and the sender waits before frame 3. A
// negative value means no hold. Whether a hold is pending is decided in StartPlayback, so set this
// before the playback is requested.
void DeviceMediaSim::SetHoldAfter(int frames) {
  std::lock_guard<std::mutex> lock(mu_);
  holdAfter_ = frames;
}
// The number counts packs from 0 over the whole playback, not within a frame, and lost packs are
// counted too.
void DeviceMediaSim::SetLosePack(int packNumber) {
  std::lock_guard<std::mutex> lock(mu_);
  losePack_ = packNumber;
}
void DeviceMediaSim::SetBadLengthPack(int packNumber) {
  std::lock_guard<std::mutex> lock(mu_);
  badLengthPack_ = packNumber;
}
int DeviceMediaSim::FramesSent() const {
  std::lock_guard<std::mutex> lock(mu_);
  return framesSent_;
}
void DeviceMediaSim::SetTalk(int startResult, const std::vector<std::string>& audio) {
  std::lock_guard<std::mutex> lock(mu_);
  talkResult_ = startResult;
  talkAudio_ = audio;
}
void DeviceMediaSim::SetUploadAnswer(int result, int type) {
  std::lock_guard<std::mutex> lock(mu_);
  uploadResult_ = result;
  uploadType_ = type;
}
std::map<std::string, std::string> DeviceMediaSim::Uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_;
}
// Finished uploads stay in the map, so this returns at once when the path was completed before the
// call; false means the limit ran out.
bool DeviceMediaSim::WaitUpload(const std::string& path, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return uploads_.count(path) > 0; });
}
void DeviceMediaSim::AddServedFile(const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  served_[name] = bytes;
}
void DeviceMediaSim::SetDownloadChunk(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  chunk_ = bytes;
}
void DeviceMediaSim::SetDownloadFaults(const DownloadFaults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = faults;
}
std::vector<long long> DeviceMediaSim::DownloadStarts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return downloadStarts_;
}
// Counts every download request, including those for unknown files and those left without data.
bool DeviceMediaSim::WaitDownloadRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return downloadStarts_.size() >= n; });
}
bool DeviceMediaSim::WaitStalled(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return stalled_; });
}

void DeviceMediaSim::Reply(int conn, const std::string& type, const std::string& code, int flag,
                           const std::string& body) {
  device_->SendTo(conn, DeviceSim::Frame(DeviceSim::Envelope(type, code, std::to_string(flag), body)));
}

// False tells the caller that the message is not a media one. HandleTransfer relies on the check
// here: whatever is not 1022 it takes as 1023.
bool DeviceMediaSim::Handle(const DeviceSim::Message& m) {
  if (m.type == "REPLAY_CONTROL_MESSAGE") return HandleReplay(m);
  if (m.type == "NVR_REPLAY_MESSAGE") return HandleRecorder(m);
  if (m.type == "REVERSE_AUDIO_MESSAGE") return HandleTalk(m);
  if (m.type == "MEDIA_DATA_MESSAGE") return HandleData(m);
  if (m.type == "SYSTEM_CONTROL_MESSAGE" && (m.code == "1022" || m.code == "1023")) return HandleTransfer(m);
  return false;
}

// Call with mu_ held, since generation_ is changed by the handlers while a worker runs.
bool DeviceMediaSim::Running(unsigned generation) const { return generation == generation_; }

// Call without mu_ held. The worker needs that lock to notice the new generation, so the thread is
// moved out under the lock and joined after its release. The notify wakes a worker that is waiting
// in a hold or a stall.
void DeviceMediaSim::StopWorker() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    holding_ = false;
    cv_.notify_all();
    t.swap(worker_);
  }
  if (t.joinable()) t.join();
}

// --- playback -------------------------------------------------------------------------------------

static std::string DescriptionBody(const std::string& video, const std::string& audio, int seconds) {
  std::string b = "<REPLAY_RESPONSE";
  // An empty parameter block leaves its attribute out altogether, so a clip can be described
  // without video or without audio.
  if (!video.empty()) b += " VideoParam=\"" + Base64Encode(video) + "\"";
  if (!audio.empty()) b += " AudioParam=\"" + Base64Encode(audio) + "\"";
  return b + " VideoSeconds=\"" + std::to_string(seconds) + "\"/>";
}

bool DeviceMediaSim::HandleReplay(const DeviceSim::Message& m) {
  BodyElement req(m.body);
  int action = std::atoi(m.code.c_str());
  if (action == 0) {
    std::vector<ClipFrame> clip;
    std::string body;
    bool found;
    {
      // Clip and description are copied under the lock, so the reply and the playback work on
      // their own data while a test changes the settings.
      std::lock_guard<std::mutex> lock(mu_);
      auto it = files_.find(req.Attr("FileName"));
      found = it != files_.end();
      if (found) clip = it->second;
      body = DescriptionBody(videoParam_, audioParam_, seconds_);
    }
    if (!found) {
      Reply(m.conn, m.type, m.code, -1, "");
      return true;
    }
    // The description has to go out before the worker starts, or media packs could reach the
    // client ahead of it.
    Reply(m.conn, m.type, m.code, 0, body);
    StartPlayback(m.conn, clip);
    return true;
  }
  Reply(m.conn, m.type, m.code, 0, "");
  std::lock_guard<std::mutex> lock(mu_);
  if (action == 2) holding_ = false;  // this device's resume
  // StartPos is taken as a frame index, not as bytes or time. PlaybackLoop picks it up before its
  // next frame; during a hold it waits there until the resume.
  if (action == 5) seekTo_ = std::atol(req.Attr("StartPos").c_str());
  // Only marks the worker as outdated; the join is left to the next StopWorker. Packs of the frame
  // being sent may still follow the reply.
  if (action == 7) ++generation_;    // and its stop
  cv_.notify_all();
  return true;
}

bool DeviceMediaSim::HandleRecorder(const DeviceSim::Message& m) {
  BodyElement req(m.body);
  int code = std::atoi(m.code.c_str());
  if (code == 3001) {
    std::string answer;
    {
      std::lock_guard<std::mutex> lock(mu_);
      answer = searchAnswer_;
    }
    Reply(m.conn, m.type, m.code, 0, answer);
    return true;
  }
  if (code == 3002) {
    std::vector<ClipFrame> clip;
    std::string body;
    bool found;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A request without ChannelId asks for channel 0, because the empty text converts to 0.
      auto it = recordings_.find(static_cast<unsigned>(std::atoi(req.Attr("ChannelId").c_str())));
      found = it != recordings_.end();
      if (found) clip = it->second;
      body = DescriptionBody(videoParam_, audioParam_, seconds_);
    }
    // A recording is opened with two replies: the result under the request's own code, then the
    // description under 3012, and only then the media. An unknown channel gets just the first,
    // with -1.
    Reply(m.conn, m.type, m.code, found ? 0 : -1, "");
    if (!found) return true;
    Reply(m.conn, m.type, "3012", 0, body);
    StartPlayback(m.conn, clip);
    return true;
  }
  // Other codes are acknowledged with 0 even if they change nothing; 3005 releases the hold and
  // 3011 ends the playback.
  Reply(m.conn, m.type, m.code, 0, "");
  std::lock_guard<std::mutex> lock(mu_);
  if (code == 3005) holding_ = false;
  if (code == 3011) ++generation_;
  cv_.notify_all();
  return true;
}

void DeviceMediaSim::StartPlayback(int conn, const std::vector<ClipFrame>& clip) {
  // Must come before the lock, which StopWorker takes itself. Once the old worker is joined, it
  // can no longer add to the counters reset below.
  StopWorker();
  std::lock_guard<std::mutex> lock(mu_);
  framesSent_ = 0;
  seekTo_ = -1;
  holding_ = holdAfter_ >= 0;
  worker_ = std::thread(&DeviceMediaSim::PlaybackLoop, this, conn, clip);
}

void DeviceMediaSim::PlaybackLoop(int conn, std::vector<ClipFrame> clip) {
  unsigned gen;
  size_t maxData;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read once, under the lock that StartPlayback holds until its setup is complete; each later
    // check compares against this number.
    gen = generation_;
    maxData = packData_;
  }
  uint16_t seq = 0;
  int packNumber = 0;
  for (size_t i = 0; i < clip.size(); ++i) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The hold is set when the playback starts, so a resume that comes early is not lost.
      if (static_cast<int>(i) == holdAfter_) cv_.wait(lock, [&] { return !holding_ || !Running(gen); });
      // The stop is checked once per frame, so a frame already begun is sent with all its packs.
      if (!Running(gen)) return;
      // A seek replaces the index of the frame about to be sent and is used once; a target behind
      // the clip's end finishes the playback. The hold was already checked for the old index, so
      // seeking straight to the hold frame does not stop there.
      if (seekTo_ >= 0) {
        i = static_cast<size_t>(seekTo_);
        seekTo_ = -1;
        if (i >= clip.size()) return;
      }
    }
    // Each pack is a copy, so that its length field can be altered below without touching the
    // clip.
    for (std::string pack : CutIntoPacks(clip[i], static_cast<uint32_t>(i), maxData, &seq)) {
      bool lose;
      {
        std::lock_guard<std::mutex> lock(mu_);
        lose = packNumber == losePack_;
        // Raises only the length inside the pack, for example from 1000 to 1001, while DataLen of
        // the surrounding message still matches the bytes sent.
        if (packNumber == badLengthPack_) {
          uint16_t len = static_cast<uint16_t>(static_cast<uint8_t>(pack[10]) | (static_cast<uint8_t>(pack[11]) << 8));
          PutLe(pack, 10, static_cast<uint16_t>(len + 1), 2);
        }
        ++packNumber;
      }
      // A lost pack has already used up its sequence number, so the client sees a gap. DataLen
      // includes the pack's header: 1000 data bytes are announced as 1020. A failed send ends the
      // playback.
      if (!lose && !device_->SendTo(conn, DeviceSim::Frame(DataMessage(4, 0, static_cast<long long>(pack.size()), pack))))
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++framesSent_;
    cv_.notify_all();
  }
}

// --- talk -----------------------------------------------------------------------------------------

bool DeviceMediaSim::HandleTalk(const DeviceSim::Message& m) {
  if (m.code == "CMD_RA_START") {
    int result;
    std::vector<std::string> audio;
    {
      std::lock_guard<std::mutex> lock(mu_);
      result = talkResult_;
      audio = talkAudio_;
    }
    Reply(m.conn, m.type, m.code, result,
          result == 0 ? "<RA_START_RESPONSE AudioCodec=\"G711\" Samplerate=\"8000\" BitsPerSample=\"16\" Channels=\"1\" "
                        "RTPRecvPort=\"6000\" ConnectionType=\"1\"/>"
                      : "");
    // The audio is sent from within the handler, without the worker, so talk neither stops a
    // running playback nor is stopped with one.
    if (result == 0)
      for (const std::string& a : audio)
        device_->SendTo(m.conn, DeviceSim::Frame(DataMessage(3, 0, static_cast<long long>(a.size()), a)));
    return true;
  }
  Reply(m.conn, m.type, m.code, 0, "");
  return true;
}

// --- files ----------------------------------------------------------------------------------------

bool DeviceMediaSim::HandleTransfer(const DeviceSim::Message& m) {
  BodyElement req(m.body);
  if (m.code == "1022") {
    int result, type;
    {
      std::lock_guard<std::mutex> lock(mu_);
      result = uploadResult_;
      type = uploadType_;
      // A new request discards an unfinished upload. When the configured result is not 0 the
      // upload stays inactive, and HandleData ignores the data sent for it.
      upload_ = Upload();
      upload_.path = req.Attr("FilePath");
      upload_.active = result == 0;
    }
    Reply(m.conn, m.type, m.code, result,
          result == 0 ? "<RESPONSE_PARAM Port=\"7000\" Type=\"" + std::to_string(type) + "\" FileLength=\"" +
                            req.Attr("FileLength") + "\"/>"
                      : "");
    return true;
  }
  std::string name = req.Attr("FileName");
  long long start = std::atoll(req.Attr("StartPos").c_str());
  std::string bytes;
  bool found, silent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the name is looked up, so a test also sees the start positions of requests
    // that fail.
    downloadStarts_.push_back(start);
    cv_.notify_all();
    auto it = served_.find(name);
    found = it != served_.end();
    if (found) bytes = it->second;
    // The first download request gets its data in any case; silentRequests applies from the second
    // on and is used up one per request.
    silent = downloadStarts_.size() > 1 && faults_.silentRequests > 0;
    if (silent) --faults_.silentRequests;
  }
  if (!found) {
    Reply(m.conn, m.type, m.code, -1, "");
    return true;
  }
  // FileLength is the size of the whole file, even when the request starts further in.
  Reply(m.conn, m.type, m.code, 0,
        "<RESPONSE_PARAM Port=\"7001\" Type=\"1\" FileLength=\"" + std::to_string(bytes.size()) + "\"/>");
  // A silent request is accepted but gets no data. The worker is still stopped, so that an earlier
  // sender does not supply it.
  if (silent)
    StopWorker();
  else
    StartDownload(m.conn, bytes, start);
  return true;
}

bool DeviceMediaSim::HandleData(const DeviceSim::Message& m) {
  BodyElement pos(m.body);
  long long dataLen = std::atoll(pos.Attr("DataLen").c_str());
  if (m.code == "2" && dataLen < 0) {  // the client stops a download
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    cv_.notify_all();
    return true;
  }
  if (m.code != "1") return true;
  std::lock_guard<std::mutex> lock(mu_);
  // A negative length abandons the upload: its bytes are not stored, and WaitUpload does not see
  // it.
  if (dataLen < 0) {  // the client closes its upload
    upload_.active = false;
    return true;
  }
  if (!upload_.active) return true;
  long long start = std::atoll(pos.Attr("StartPos").c_str());
  // A length of zero completes the file; only now does it appear in Uploads and wake WaitUpload.
  if (dataLen == 0) {
    uploads_[upload_.path] = upload_.bytes;
    upload_.active = false;
    cv_.notify_all();
    return true;
  }
  // A device writes what it was given where it was told; a message whose length disagrees with
  // its data, or that leaves a gap, spoils the file.
  if (static_cast<long long>(m.data.size()) != dataLen || start != static_cast<long long>(upload_.bytes.size())) {
    // The marker also shifts the expected position. After 100 good bytes, a message with StartPos
    // 200 makes the size 115, so a following message at 100 no longer fits either and the file
    // cannot pass for a good one.
    upload_.bytes += "<<BAD MESSAGE>>";
    return true;
  }
  upload_.bytes += m.data;
  return true;
}

void DeviceMediaSim::StartDownload(int conn, const std::string& bytes, long long start) {
  StopWorker();
  std::lock_guard<std::mutex> lock(mu_);
  worker_ = std::thread(&DeviceMediaSim::DownloadLoop, this, conn, bytes, start);
}

void DeviceMediaSim::DownloadLoop(int conn, std::string bytes, long long start) {
  unsigned gen;
  size_t chunk;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gen = generation_;
    chunk = chunk_;
  }
  long long at = start;
  // A start at or behind the end of the file skips the loop, and the client gets just the closing
  // message.
  while (at < static_cast<long long>(bytes.size())) {
    size_t n = std::min(chunk, bytes.size() - static_cast<size_t>(at));
    std::string msg;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!Running(gen)) return;
      // Fault positions are offsets in the file and match only where a chunk begins: from 0 in
      // chunks of 1000, 2000 is hit but 1500 is not. Each is reset to -1 when it strikes, so a
      // repeated request gets past that point.
      if (at == faults_.stallAt) {
        faults_.stallAt = -1;
        stalled_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !Running(gen); });
        return;  // a new request starts a new sender
      }
      if (at == faults_.dropAt) {
        faults_.dropAt = -1;
        // Released first, so that handlers and tests needing mu_ are not held up while the
        // connections close.
        lock.unlock();
        device_->CloseConnections();
        return;
      }
      bool lose = at == faults_.loseAt;
      if (lose) faults_.loseAt = -1;
      bool wrong = at == faults_.wrongLengthAt;
      if (wrong) faults_.wrongLengthAt = -1;
      // Positions count from the requested start.
      if (!lose)
        msg = DataMessage(2, at - start, static_cast<long long>(n) + (wrong ? 1000 : 0),
                          bytes.substr(static_cast<size_t>(at), n));
    }
    // An empty msg means the chunk is to be lost, as a built message is never empty. The position
    // advances all the same, which leaves a hole in what the client receives.
    if (!msg.empty() && !device_->SendTo(conn, DeviceSim::Frame(msg))) return;
    at += static_cast<long long>(n);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A download stopped during its last chunk must not send the closing message, which would tell
    // the client that the file is complete.
    if (!Running(gen)) return;
  }
  // A DataLen of 0 marks the end, and StartPos then holds the number of bytes covered since the
  // requested start.
  device_->SendTo(conn, DeviceSim::Frame(DataMessage(2, at - start, 0, "")));
}

}  // namespace orvsim
