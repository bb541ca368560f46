// A stand-in kit for the peer-to-peer session's tests: an in-memory kit session whose send queues
// hold what the kit's would (per priority, until the test acknowledges them), whose receive side
// hands over the messages a test pushes, and whose events a test scripts. Plus a recording sink
// and the device side's bytes written from the layouts (never through the session's code).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/Session/P2PStream.h"

namespace p2ptest {

class FakeKit : public IP2PKit {
 public:
  // Scripted results.
  int initResult = 0, openResult = 0;
  uint32_t pathCode = 3;
  bool autoAck = true;  // every write is confirmed at once (no queue fills)
  int eventWaitMs = 0;  // how long Event waits for something when nothing is scripted
  bool readWhileWaiting = true;  // a read event whenever a message waits; false: only those pushed
  std::function<void()> onEvent;

  // What the session did.
  p2pkit::Config cfg;
  std::string user, password, server, relay;
  uint32_t mode = 99;
  int opens = 0, closes = 0, cleanups = 0, inits = 0;
  int emptyReads = 0;  // reads that found nothing
  std::string openedPeer;

  int Initialize(uint32_t* instance, uint32_t m, const char* u, const char* p, const char* s, const char* r,
                 const p2pkit::Config& c, p2pkit::LogProc) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++inits;
    mode = m;
    user = u ? u : "";
    password = p ? p : "";
    server = s ? s : "";
    relay = r ? r : "";
    cfg = c;
    if (initResult) return initResult;
    *instance = 0x00010001;
    return 0;
  }
  void Cleanup(uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++cleanups;
  }
  int Self(uint32_t, char* buf, unsigned int size) override {
    std::snprintf(buf, size, "%s", "1A2B_test");
    return 0;
  }
  int Open(uint32_t, const char* peer, uint32_t* session) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++opens;
    openedPeer = peer ? peer : "";
    if (openResult) return openResult;
    *session = 0x00020000u + static_cast<uint32_t>(opens);
    inbound_.clear();
    return 0;
  }
  int Event(uint32_t, uint32_t* session, uint32_t* event, uint32_t* priority, uint32_t timeoutMs) override {
    if (onEvent) onEvent();  // what other threads do while the session thread waits here
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [this] { return !events_.empty() || (readWhileWaiting && !inbound_.empty()); };
    if (!ready() && eventWaitMs > 0)
      cv_.wait_for(lock, std::chrono::milliseconds(std::min<int>(eventWaitMs, static_cast<int>(timeoutMs))), ready);
    if (!events_.empty()) {
      *event = events_.front();
      events_.pop_front();
      *priority = 0;
      return eventError_ ? eventError_ : 0;
    }
    if (readWhileWaiting && !inbound_.empty()) {
      *event = p2pkit::kEventRead;
      *priority = 0;
      return 0;
    }
    return eventError_ ? eventError_ : p2pkit::kErrTimeout;
  }
  int Read(uint32_t, uint32_t, void* buf, unsigned int size, uint32_t* priority) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (inbound_.empty()) {
      ++emptyReads;
      return p2pkit::kErrNoData;
    }
    if (inbound_.front().size() > size) return p2pkit::kErrBufSize;  // stays first in line
    std::string m = std::move(inbound_.front());
    inbound_.pop_front();
    std::memcpy(buf, m.data(), m.size());
    *priority = 0;
    return static_cast<int>(m.size());
  }
  int Write(uint32_t, uint32_t, const void* data, unsigned int length, uint32_t priority) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!data || !length || priority > 3) return p2pkit::kErrBadParam;
    if (writeError_) return writeError_;
    static const uint32_t kDefault[4] = {128, 128, 256, 256};
    uint32_t cap = cfg.queue[priority] ? cfg.queue[priority] : kDefault[priority];
    if (!autoAck && inflight_[priority] >= cap) return p2pkit::kErrBusy;
    if (!autoAck) ++inflight_[priority];
    writes_.emplace_back(static_cast<const char*>(data), length);
    wire_.append(static_cast<const char*>(data), length);
    cv_.notify_all();
    return static_cast<int>(length);
  }
  int Pend(uint32_t, uint32_t, uint32_t priority) override {
    std::lock_guard<std::mutex> lock(mu_);
    return priority < 4 ? static_cast<int>(inflight_[priority]) : p2pkit::kErrBadParam;
  }
  int Info(uint32_t, uint32_t, uint32_t* code) override {
    *code = pathCode;
    return 0;
  }
  void Close(uint32_t, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes;
  }

  // --- scripting ------------------------------------------------------------------------------
  void PushEvent(uint32_t event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  // One kit message as the kit would hand it to wjRead.
  void PushMessage(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    inbound_.push_back(bytes);
    cv_.notify_all();
  }
  // A device frame as the device writes it: three kit messages.
  // The three go in together: frames pushed from two threads never interleave.
  void PushFrame(const std::string& payload) {
    std::string head = Head(static_cast<int32_t>(payload.size()));
    std::lock_guard<std::mutex> lock(mu_);
    inbound_.push_back(head.substr(0, 4));
    inbound_.push_back(head.substr(4, 4));
    inbound_.push_back(payload);
    cv_.notify_all();
  }
  void SetEventError(int e) {
    std::lock_guard<std::mutex> lock(mu_);
    eventError_ = e;
  }
  void SetWriteError(int e) {
    std::lock_guard<std::mutex> lock(mu_);
    writeError_ = e;
  }
  // For a session on its own thread: the open's result set, and the opens counted, under the
  // kit's lock.
  void SetOpenResult(int r) {
    std::lock_guard<std::mutex> lock(mu_);
    openResult = r;
  }
  int Opens() {
    std::lock_guard<std::mutex> lock(mu_);
    return opens;
  }
  // The device confirmed everything written so far: the queues are free, with a write event.
  void Ack() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& n : inflight_) n = 0;
    events_.push_back(p2pkit::kEventWrite);
    cv_.notify_all();
  }
  size_t Inflight(int prio) {
    std::lock_guard<std::mutex> lock(mu_);
    return inflight_[prio];
  }
  std::vector<std::string> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  // Everything written, as one byte stream.
  std::string Wire() {
    std::lock_guard<std::mutex> lock(mu_);
    return wire_;
  }
  void ClearWire() {
    std::lock_guard<std::mutex> lock(mu_);
    wire_.clear();
    writes_.clear();
  }
  // Waits (bounded) until the wire holds `n` whole frames.
  bool WaitFrames(size_t n, std::chrono::milliseconds limit);
  size_t InboundLeft() {
    std::lock_guard<std::mutex> lock(mu_);
    return inbound_.size();
  }

  static std::string Head(int32_t length) {
    std::string h(8, '\0');
    const uint32_t sync = 0x51589158u;
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((sync >> (8 * i)) & 0xFF);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>((static_cast<uint32_t>(length) >> (8 * i)) & 0xFF);
    return h;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint32_t> events_;
  std::deque<std::string> inbound_;
  std::vector<std::string> writes_;
  std::string wire_;
  uint32_t inflight_[4] = {0, 0, 0, 0};
  int eventError_ = 0, writeError_ = 0;
};

// Whole frames of a byte stream that must hold nothing else (the session's output): payloads in
// order; `torn` is set when bytes are left over or a head is not a sync word.
inline std::vector<std::string> ParseFrames(const std::string& wire, bool* torn = nullptr) {
  std::vector<std::string> out;
  size_t at = 0;
  bool bad = false;
  while (at + 8 <= wire.size()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(wire.data() + at);
    uint32_t sync = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    uint32_t len = p[4] | (p[5] << 8) | (p[6] << 16) | (static_cast<uint32_t>(p[7]) << 24);
    if (sync != 0x51589158u) {
      bad = true;
      break;
    }
    if (at + 8 + len > wire.size()) break;
    out.push_back(wire.substr(at + 8, len));
    at += 8 + len;
  }
  if (at != wire.size()) bad = true;
  if (torn) *torn = bad;
  return out;
}

inline bool FakeKit::WaitFrames(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ParseFrames(wire_).size() >= n; });
}

// The envelope a device writes.
inline std::string DevMessage(const std::string& type, const std::string& code, const std::string& flag,
                              const std::string& body) {
  std::string t = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"" + type +
                  "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"" + flag + "\"\n/>\n";
  t += body.empty() ? "<MESSAGE_BODY/>\n</XML_VELMAR>" : "<MESSAGE_BODY>\n" + body + "\n</MESSAGE_BODY>\n</XML_VELMAR>";
  return t;
}

inline void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A media payload: tag, frame type, data length, timestamp, then the data.
inline std::string MediaPayload(uint8_t frameType, uint32_t stamp, const std::string& data) {
  std::string p;
  PutLe32(p, 0x1A2B3C4Du);
  p.push_back(0);
  p.push_back(static_cast<char>(frameType));
  p.push_back(0);
  p.push_back(0);
  PutLe32(p, static_cast<uint32_t>(data.size()));
  PutLe32(p, stamp);
  return p + data;
}

// The frame-index block a device puts at the end of a video frame.
inline std::string IndexBlock(uint32_t frame, uint32_t key) {
  std::string b;
  PutLe32(b, 0x1A2B3C4Du);
  PutLe32(b, 0);
  PutLe32(b, frame);
  PutLe32(b, key);
  return b;
}

// Text between <MESSAGE_BODY>\n and \n</MESSAGE_BODY> of a payload the session wrote ("" for <MESSAGE_BODY/>).
inline std::string BodyOf(const std::string& text) {
  size_t a = text.find("<MESSAGE_BODY>\n");
  if (a == std::string::npos) return "";
  a += 15;
  size_t b = text.find("\n</MESSAGE_BODY>", a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}
inline std::string AttrOf(const std::string& text, const std::string& name) {
  size_t a = text.find(name + "=\"");
  if (a == std::string::npos) return "";
  a += name.size() + 2;
  return text.substr(a, text.find('"', a) - a);
}

struct Media {
  std::string devId;
  unsigned int type;
  std::string bytes;
  int32_t flag;
  double stamp;
  const unsigned char* where;
};

// Messages, frames and connection reports of a session, as they came.
class RecordingSink : public IDevMsgSink, public orv::IMediaSink, public IP2PStreamOwner {
 public:
  struct Msg {
    unsigned int code;
    std::string bytes;
    unsigned int len;
  };
  void OnDevMessage(unsigned int code, char* data, unsigned int len) override {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = len;
    // Records travel with their full size; texts with their length (NUL included or not).
    msgs_.push_back({code, data ? std::string(data, n) : std::string(), len});
    cv_.notify_all();
  }
  void OnMedia(char* devId, const orv::MediaFrame& f) override {
    std::lock_guard<std::mutex> lock(mu_);
    media_.push_back({devId, f.type, std::string(reinterpret_cast<const char*>(f.data), f.len), f.flag, f.stamp, f.data});
    cv_.notify_all();
  }
  int ReportConnectStatus(const char* devId, int status, int nat) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.push_back({devId, status, nat});
    cv_.notify_all();
    return reportResult;
  }
  int reportResult = 0;

  std::vector<Msg> Messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return msgs_;
  }
  std::vector<Msg> Of(unsigned int code) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Msg> out;
    for (auto& m : msgs_)
      if (m.code == code) out.push_back(m);
    return out;
  }
  std::vector<Media> MediaFrames() {
    std::lock_guard<std::mutex> lock(mu_);
    return media_;
  }
  struct Report {
    std::string devId;
    int status, nat;
  };
  std::vector<Report> Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  bool WaitMessage(unsigned int code, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (auto& m : msgs_)
        if (m.code == code) return true;
      return false;
    });
  }
  bool WaitReports(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reports_.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    msgs_.clear();
    media_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  std::vector<Media> media_;
  std::vector<Report> reports_;
};

// While it lives, the microphone capture hands its packets to one session, as FC_InputAudioData
// would through the cloud client.
class MicToSession {
 public:
  explicit MicToSession(CP2PStream* s) {
    Target() = s;
    CP2PStream::SetMicrophoneSinkForTest(&Sink);
  }
  ~MicToSession() {
    CP2PStream::SetMicrophoneSinkForTest(nullptr);
    Target() = nullptr;
  }

 private:
  static std::atomic<CP2PStream*>& Target() {
    static std::atomic<CP2PStream*> t{nullptr};
    return t;
  }
  static int Sink(const char* devId, KDX_AudioData p) {
    CP2PStream* s = Target();
    return s ? s->InputAudioData(devId, p) : -1;
  }
};

template <typename T>
T RecordOf(const RecordingSink::Msg& m) {
  T t;
  std::memset(&t, 0, sizeof t);
  std::memcpy(&t, m.bytes.data(), std::min(sizeof t, m.bytes.size()));
  return t;
}

}  // namespace p2ptest
