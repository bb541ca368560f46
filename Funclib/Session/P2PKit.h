// The peer-to-peer kit as the device session uses it: the kit's function interface behind a table
// of operations, so that the session runs over the real kit or over a test's stand-in. Results and
// events carry the kit's own values.
#pragma once

#include <stdint.h>

namespace p2pkit {

enum : int {
  kOk = 0,
  kErrInit = -1,
  kErrBadSess = -2,
  kErrBadParam = -3,
  kErrBusy = -4,
  kErrNoData = -5,
  kErrBufSize = -6,
  kErrTimeout = -7,
  kErrRefused = -8,
  kErrOffline = -9,
  kErrNoSess = -10,
  kErrNotConn = -11,
  kErrNoInst = -12,
  kErrSystem = -127,
};

enum : uint32_t {
  kEventConnect = 1,
  kEventClose = 2,
  kEventWrite = 3,
  kEventRead = 4,
  kEventOffline = 5,
  kEventInfo = 6,
  kEventLogin = 16,
  kEventLogout = 17,
};

enum : uint32_t { kModeClient = 0, kModeCamera = 1, kAnyPriority = 4 };

// Start-up sizes, in the kit's order: send-queue sizes of priorities 0 to 3, session-open time-out
// in seconds, a socket setting and a word the kit does not read; 0 keeps the kit's default.
struct Config {
  uint32_t queue[4] = {0, 0, 0, 0};
  uint32_t openTimeout = 0;
  uint32_t socket = 0;
  uint32_t spare = 0;
};

using LogProc = void (*)(unsigned int level, const char* text);

}  // namespace p2pkit

class IP2PKit {
 public:
  virtual ~IP2PKit() = default;
  virtual int Initialize(uint32_t* instance, uint32_t mode, const char* user, const char* password,
                         const char* server, const char* relayList, const p2pkit::Config& cfg,
                         p2pkit::LogProc log) = 0;
  virtual void Cleanup(uint32_t instance) = 0;
  virtual int Self(uint32_t instance, char* buf, unsigned int size) = 0;
  virtual int Open(uint32_t instance, const char* peer, uint32_t* session) = 0;
  virtual int Event(uint32_t instance, uint32_t* session, uint32_t* event, uint32_t* priority,
                    uint32_t timeoutMs) = 0;
  virtual int Read(uint32_t instance, uint32_t session, void* buf, unsigned int size, uint32_t* priority) = 0;
  virtual int Write(uint32_t instance, uint32_t session, const void* data, unsigned int length,
                    uint32_t priority) = 0;
  // Messages written at the priority and not yet confirmed by the peer.
  virtual int Pend(uint32_t instance, uint32_t session, uint32_t priority) = 0;
  // The session's path code (the only field of the kit's information record the SDK reads).
  virtual int Info(uint32_t instance, uint32_t session, uint32_t* pathCode) = 0;
  virtual void Close(uint32_t instance, uint32_t session) = 0;
};

// The kit's own function interface.
IP2PKit* P2PKitWj();
// Inside the log callback, for a line of the kit's own log: the level it was written at (the
// callback is told 0); 0xFFFFFFFF for the monitor's lines and outside the callback.
uint32_t P2PKitLogLineLevel();
// The kit the sessions use unless they are given one: the kit's own, unless another is installed.
IP2PKit* P2PKitDefault();
void SetP2PKitDefault(IP2PKit* kit);
