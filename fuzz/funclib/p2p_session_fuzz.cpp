// The peer-to-peer device session's pass over its kit session, with a kit that plays back what the
// input says: the events the session waits for, and for each read what wjRead gives (a message, a
// message longer than any buffer offered, an error). The session reads until no message is left,
// drops oversized ones and dispatches every device frame to its reply handlers.
// Input: steps of one byte each, some with data behind:
//   op 0: an event (next byte: which), then one pass of the session;
//   op 1: a message, a 16-bit little-endian length and its bytes;
//   op 2: a message longer than the receive buffer (next byte: by how much, in steps of the
//         session's larger buffers);
//   op 3: a read that fails with the error of the next byte;
//   op 4: the application starts a talk (no microphone).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "Funclib/Session/P2PStream.h"

namespace {

class CheckingSink : public IDevMsgSink, public orv::IMediaSink, public IP2PStreamOwner {
 public:
  void OnDevMessage(unsigned int, char* data, unsigned int len) override {
    volatile char c = len ? data[len - 1] : 0;
    (void)c;
  }
  void OnMedia(char*, const orv::MediaFrame& f) override {
    if (f.type == KDX_MEDIA_VIDEO && f.len < sizeof(FRAME_TAIL)) __builtin_trap();
    volatile unsigned char c = f.len ? f.data[f.len - 1] : 0;
    (void)c;
  }
  int ReportConnectStatus(const char*, int, int) override { return 0; }
};

// What one wjRead gives.
struct ReadStep {
  std::vector<uint8_t> bytes;  // a message
  size_t length = 0;           // its length (longer than bytes: an oversized message, zeros)
  int error = 0;               // nonzero: the read fails with it
};

class ScriptKit : public IP2PKit {
 public:
  std::deque<ReadStep> reads;
  uint32_t nextEvent = 0;
  bool haveEvent = false;
  size_t bytesWritten = 0;

  int Initialize(uint32_t* instance, uint32_t, const char*, const char*, const char*, const char*,
                 const p2pkit::Config&, p2pkit::LogProc) override {
    *instance = 1;
    return 0;
  }
  void Cleanup(uint32_t) override {}
  int Self(uint32_t, char*, unsigned int) override { return p2pkit::kErrInit; }
  int Open(uint32_t, const char*, uint32_t* session) override {
    *session = 7;
    return 0;
  }
  int Event(uint32_t, uint32_t* session, uint32_t* event, uint32_t* priority, uint32_t) override {
    if (!haveEvent) return p2pkit::kErrTimeout;
    haveEvent = false;
    *session = 7;
    *event = nextEvent;
    *priority = 0;
    return 0;
  }
  int Read(uint32_t, uint32_t session, void* buf, unsigned int size, uint32_t* priority) override {
    if (session != 7) return p2pkit::kErrBadSess;
    if (reads.empty()) return p2pkit::kErrNoData;
    ReadStep& r = reads.front();
    if (r.error) {
      int e = r.error;
      reads.pop_front();
      return e;
    }
    // As the kit: a message longer than the buffer stays first in line.
    if (r.length > size) return p2pkit::kErrBufSize;
    std::memset(buf, 0, r.length);
    if (!r.bytes.empty()) std::memcpy(buf, r.bytes.data(), r.bytes.size());
    int n = static_cast<int>(r.length);
    reads.pop_front();
    *priority = 0;
    return n;
  }
  int Write(uint32_t, uint32_t session, const void*, unsigned int length, uint32_t) override {
    if (session != 7) return p2pkit::kErrBadSess;
    bytesWritten += length;
    return static_cast<int>(length);
  }
  int Pend(uint32_t, uint32_t, uint32_t) override { return 0; }
  int Info(uint32_t, uint32_t, uint32_t* pathCode) override {
    *pathCode = 2;
    return 0;
  }
  void Close(uint32_t, uint32_t) override {}
};

const uint32_t kEvents[] = {p2pkit::kEventConnect, p2pkit::kEventRead,    p2pkit::kEventWrite,
                            p2pkit::kEventClose,   p2pkit::kEventOffline, p2pkit::kEventInfo,
                            p2pkit::kEventLogin,   p2pkit::kEventLogout,  0};
const int kErrors[] = {p2pkit::kErrNoData, p2pkit::kErrBadSess, p2pkit::kErrNotConn, p2pkit::kErrSystem,
                       p2pkit::kErrBufSize};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CheckingSink sink;
  ScriptKit kit;
  CP2PStream::Options o;
  o.kit = &kit;
  o.msgSink = &sink;
  o.media = &sink;
  o.startThreads = false;
  CP2PStream s("1234567", "admin", "secret", "127.0.0.1", "", &sink, o);
  s.AddWatch("1234567", 1, 0, 1);
  if (!s.OpenOnce()) return 0;
  size_t at = 0;
  int passes = 0;
  size_t oversized = 0;
  while (at < size && passes < 64) {
    const uint8_t op = data[at++] % 5;
    if (op == 0) {
      if (at >= size) break;
      kit.nextEvent = kEvents[data[at++] % (sizeof kEvents / sizeof kEvents[0])];
      kit.haveEvent = true;
      ++passes;
      if (s.PassOnce() == CP2PStream::kPassReopen) {
        kit.reads.clear();
        if (!s.OpenOnce()) break;
      }
    } else if (op == 1) {
      if (at + 2 > size) break;
      size_t n = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      n = std::min(n, size - at);
      ReadStep r;
      r.bytes.assign(data + at, data + at + n);
      r.length = n;
      at += n;
      if (n > 0) kit.reads.push_back(std::move(r));
    } else if (op == 2) {
      if (at >= size) break;
      static const size_t kLengths[] = {CP2PStream::kRecvBufSize + 1, (4u << 20) + 1, (16u << 20) + 1,
                                        64u << 20, (64u << 20) + 1};
      const size_t length = kLengths[data[at++] % (sizeof kLengths / sizeof kLengths[0])];
      // One per input: each costs the session buffers of many megabytes.
      if (++oversized > 1) continue;
      ReadStep r;
      r.length = length;
      kit.reads.push_back(std::move(r));
    } else if (op == 4) {
      s.StartTalk("1234567", false);
    } else {
      if (at >= size) break;
      ReadStep r;
      r.error = kErrors[data[at++] % (sizeof kErrors / sizeof kErrors[0])];
      kit.reads.push_back(std::move(r));
    }
  }
  s.LeaveSession();
  return 0;
}
