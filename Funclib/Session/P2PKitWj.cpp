// The device sessions' kit: the kit's own function interface.
#include <cstring>

#include "Funclib/Session/P2PKit.h"
#include "p2p/wj.h"

// The adapter hands the kit's results back untranslated and the session compares them with the
// p2pkit values, so a number that differs must stop the build here.
static_assert(p2pkit::kErrInit == WJ_ERROR_INIT && p2pkit::kErrBadSess == WJ_ERROR_BADSESS &&
                  p2pkit::kErrBadParam == WJ_ERROR_BADPARAM && p2pkit::kErrBusy == WJ_ERROR_BUSY &&
                  p2pkit::kErrNoData == WJ_ERROR_NODATA && p2pkit::kErrBufSize == WJ_ERROR_BUFSIZE &&
                  p2pkit::kErrTimeout == WJ_ERROR_TIMEOUT && p2pkit::kErrRefused == WJ_ERROR_REFUSED &&
                  p2pkit::kErrOffline == WJ_ERROR_OFFLINE && p2pkit::kErrNoSess == WJ_ERROR_NOSESS &&
                  p2pkit::kErrNotConn == WJ_ERROR_NOTCONN && p2pkit::kErrNoInst == WJ_ERROR_NOINST &&
                  p2pkit::kErrSystem == WJ_ERROR_SYSTEM,
              "the kit's results");
// Event lets the kit write its code straight into the caller's variable, which
// CP2PStream::PassOnce then switches on; a mismatch would run the wrong case.
static_assert(p2pkit::kEventConnect == WJ_EVENT_CONNECT && p2pkit::kEventClose == WJ_EVENT_CLOSE &&
                  p2pkit::kEventWrite == WJ_EVENT_WRITE && p2pkit::kEventRead == WJ_EVENT_READ &&
                  p2pkit::kEventOffline == WJ_EVENT_OFFLINE && p2pkit::kEventInfo == WJ_EVENT_INFO &&
                  p2pkit::kEventLogin == WJ_EVENT_LOGIN && p2pkit::kEventLogout == WJ_EVENT_LOGOUT,
              "the kit's events");
static_assert(p2pkit::kModeClient == WJ_MODE_CLIENT && p2pkit::kModeCamera == WJ_MODE_CAMERA, "the kit's modes");

namespace {

// Holds no state of its own: the instance and session numbers come with each call, so one object
// serves all sessions. Only Initialize and Info convert a record; the other methods forward their
// arguments as they are.
class CP2PKitWj : public IP2PKit {
 public:
  int Initialize(uint32_t* instance, uint32_t mode, const char* user, const char* password, const char* server,
                 const char* relayList, const p2pkit::Config& cfg, p2pkit::LogProc log) override {
    // The kit reads the first six words; the seventh travels along unread.
    struct {
      // Must stay the first member, so that the spare word lies behind the record whose address
      // the kit is given.
      tagWJ_INIT_CFG_S head;
      unsigned int spare;
    } rec;
    // Clears the whole record first, so nothing left on the stack reaches the kit in a field not
    // set below.
    std::memset(&rec, 0, sizeof rec);
    // A session's queue of {500, 500, 0, 0} sets priorities 0 and 1 and leaves 2 and 3 at the
    // kit's default.
    for (int i = 0; i < 4; ++i) rec.head.uQueueSize[i] = cfg.queue[i];
    rec.head.uOpenTimeout = cfg.openTimeout;
    rec.head.uSockValue = cfg.socket;
    rec.spare = cfg.spare;
    return wjInitialize(instance, mode, user, password, server, relayList, &rec.head, log);
  }
  void Cleanup(uint32_t instance) override { wjCleanup(instance); }
  int Self(uint32_t instance, char* buf, unsigned int size) override { return wjSelf(instance, buf, size); }
  int Open(uint32_t instance, const char* peer, uint32_t* session) override { return wjOpen(instance, peer, session); }
  int Event(uint32_t instance, uint32_t* session, uint32_t* event, uint32_t* priority, uint32_t timeoutMs) override {
    return wjEvent(instance, session, event, priority, timeoutMs);
  }
  int Read(uint32_t instance, uint32_t session, void* buf, unsigned int size, uint32_t* priority) override {
    return wjRead(instance, session, buf, size, priority);
  }
  int Write(uint32_t instance, uint32_t session, const void* data, unsigned int length, uint32_t priority) override {
    return wjWrite(instance, session, data, length, priority);
  }
  int Pend(uint32_t instance, uint32_t session, uint32_t priority) override {
    return wjPend(instance, session, priority);
  }
  int Info(uint32_t instance, uint32_t session, uint32_t* pathCode) override {
    tagWJ_INFO_S info;
    std::memset(&info, 0, sizeof info);
    int r = wjInfo(instance, session, &info);
    // The path code is written only on success, and a null pointer just skips it. On failure the
    // caller's variable keeps its value, so the result must be checked first, as PassOnce does
    // before it updates m_uNatType.
    if (r == 0 && pathCode) *pathCode = info.uThrough;
    return r;
  }
  void Close(uint32_t instance, uint32_t session) override { wjClose(instance, session); }
};

}  // namespace

uint32_t P2PKitLogLineLevel() { return wjLogLineLevel(); }

IP2PKit* P2PKitWj() {
  // Built on the first call, which the language makes safe between threads, and kept until the
  // program ends. Callers share this one object and must not delete it.
  static CP2PKitWj kit;
  return &kit;
}
