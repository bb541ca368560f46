// The device protocol that the peer-to-peer session and the direct session share, without I/O:
// the request texts a device takes, what its replies mean and become for the application, and
// the clock of authentication and heartbeats. The session owns its transport (the kit session or
// the TCP connection) behind IDevPayloadSender and feeds the clock the SDK's time; this unit keeps
// no socket, thread or global.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/FuncDefine.h"

namespace orv {

// The two transports of the device protocol: the same messages, but for the heartbeat's type and
// the timing of authentication and heartbeats (DevSessionTiming).
enum class DevLink { kPeer, kDirect };

struct DevSessionTiming {
  int32_t authRetrySeconds;  // a new authentication request while none was answered
  int authTries;             // requests before the device counts as not answering
  bool giveUpAtOnce;         // the last request is followed by the give-up at the next look (kit),
                             // or given its wait like the others (direct)
  bool countUnsent;          // a request that did not go out counts as one (direct)
  int32_t heartbeatSeconds;  // from the last heartbeat (or the connection) to the next
};
DevSessionTiming DevTimingOf(DevLink link);

// --- request texts ----------------------------------------------------------------------------

// One request payload: the envelope with its body, as MakeXMLRequest writes it into a buffer of
// bufSize bytes; empty when it does not fit (a request is never cut).
std::string DevRequest(const char* type, const char* code, const char* body, size_t bufSize,
                       const char* flag = "0");

// "<USER_AUTH_PARAM ...>" with the account escaped; vendorId, when given, adds the vendor element
// (the direct device path's sessions send it).
std::string DevAuthBody(const char* user, const char* password, const std::string& vendorId = std::string());
// The whole authentication request (1024-byte buffer); empty when the account does not fit.
std::string DevAuthRequest(const char* user, const char* password, const std::string& vendorId = std::string());
// The heartbeat request of the link.
std::string DevHeartbeatRequest(DevLink link);
const char* DevHeartbeatType(DevLink link);

// "<STREAM_START_PARAM ...>": the channel only where one is set (>= 0), FrameType only when asked.
std::string DevStreamStartBody(int stream, int frameType, int channel);
// "<STREAM_STOP_PARAM ...>" for the stream of the current description.
std::string DevStreamStopBody(int channel, long streamId);
// Talk-back start (G.711, 8 kHz, one channel) and stop, for the session of the authentication.
std::string DevTalkStartBody(const std::string& sessionId);
std::string DevTalkStopBody(const std::string& sessionId);
// A PTZ command, for the channel when one is set (>= 0).
std::string DevPtzBody(int channel, const char* cmd);

// Alertor and security bodies (peer-to-peer session), the caller's texts escaped.
std::string DevAlertorDeleteBody(const char* addrCode);
std::string DevSecuritySetBody(const char* addrCode, int eventType, int enable);
std::string DevAlertorAliasBody(const char* addrCode, const char* alias);
std::string DevAlertorPresetBody(const char* addrCode, int preset);
std::string DevAlarmPictureBody(int alarmId, int picIdx);
std::string DevAlarmConfirmBody(const char* addrCode);

// --- replies -----------------------------------------------------------------------------------

enum class DevReply {
  kOther,         // nothing the sessions act on
  kHeartbeat,
  kAuth,
  kStreamStart,
  kStreamStop,
  kTalkStart,
  kTalkStop,
  kPtz,
  kConfig,        // configuration read, write and system control
  kAlarmReport,
  kAlarmPicture,
  kSmartAlarm,    // the alertor and security family
};
// What a reply of (type, code) is on the link.
DevReply ClassifyDevReply(DevLink link, const char* type, const char* code);

// An authentication reply: accepted with flag 0, and then the session id it gives.
struct DevAuthReply {
  bool accepted = false;
  std::string sessionId;
};
DevAuthReply ReadDevAuthReply(const char* text, int flag);

// A talk-start reply as the application hears it (KDX_TALK_INFO for devId), the device's
// audio parameters when it accepted, and the line that tells why it did not (empty when the
// flag is just another refusal, which the session logs with the flag).
struct DevTalkStartReply {
  bool accepted = false;
  KDX_TALK_INFO info;
  int param[6] = {0, 0, 0, 0, 0, 0};  // receive port, AAC, sample rate, bits, channels, same port
  std::string line;
};
DevTalkStartReply ReadDevTalkStartReply(const char* devId, const char* text, int flag);

// The alarms of an alarm report as the application hears them (KDX_ALARM_INFO for devId, the
// device's local time, the type moved by 20 past the direct path's); none for a report without.
std::vector<KDX_ALARM_INFO> ReadDevAlarmReport(const char* devId, const char* text);

// A reply of the alertor and security family: the message for the application, and whether the
// body's text rides along (an accepted list or security read) instead of a result record.
struct DevSmartAlarmReply {
  unsigned int msg = 0;
  bool withText = false;
};
// False for a code outside the family.
bool MapDevSmartAlarmReply(const char* code, int flag, DevSmartAlarmReply* out);

// A KDX_MSG_RESULT for devId with result and text (both cut to their fields).
KDX_MSG_RESULT DevResultRecord(const char* devId, int result, const char* text = nullptr);

// --- talk-back audio --------------------------------------------------------------------------

// Talk-back packets on their way from the application to the session thread, each with its own
// copy of the audio. Callers push; the session thread takes up to kPerPass a pass while the device
// has accepted talk and then cuts a backlog.
class CDevTalkQueue {
 public:
  enum { kPerPass = 40, kBacklog = 21, kKeep = 5 };
  // Packets kept while the device has not (yet) accepted talk: one that never does must not make
  // the queue grow without end.
  static const size_t kWaitingLimit = 500;
  struct Packet {
    KDX_AudioData head;  // head.data points into bytes once taken
    std::vector<unsigned char> bytes;
  };

  // A copy of the packet at the back; while talk is not accepted the oldest beyond the limit go.
  void Push(const KDX_AudioData& packet, bool accepted);
  // The front packet; false when none waits.
  bool Pop(Packet* out);
  // kBacklog or more waiting: all but the kKeep newest are dropped; how many waited (0: none dropped).
  size_t TrimBacklog();
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex m_mutex;
  std::list<Packet> m_packets;
};

// --- the clock ---------------------------------------------------------------------------------

// Sends one device frame's payload on the session's transport; true when all of it went out (or
// is queued whole).
class IDevPayloadSender {
 public:
  virtual bool SendDevPayload(const std::string& payload) = 0;

 protected:
  virtual ~IDevPayloadSender() = default;
};

// Authentication and heartbeats of one session: when a request is due, and the sending of it
// through the session's transport. Times are SDK clock seconds the session passes in.
class CDevSessionCore {
 public:
  enum AuthVerdict { kAuthWait, kAuthSend, kAuthGiveUp };

  CDevSessionCore(DevLink link, IDevPayloadSender* sender);
  CDevSessionCore(const CDevSessionCore&) = delete;
  CDevSessionCore& operator=(const CDevSessionCore&) = delete;
  ~CDevSessionCore();

  // The device account the authentication sends, each text cut to fieldSize - 1 characters (the
  // session's own field). Callers change it while the session thread authenticates.
  void SetAccount(const char* user, const char* password, size_t fieldSize);

  DevLink Link() const { return m_link; }
  const DevSessionTiming& Timing() const { return m_timing; }

  // A new run towards the device: no request sent yet, the first one due at once.
  void ResetAuth();
  // A new run on a connection that stays: the count starts again, the wait goes on.
  void ResetAuthCount() { m_authCount = 0; }
  // A new connection of the same run: the next request is due at once; the count goes on.
  void AuthDueNow() { m_lastAuth = 0; }
  // While no answer came: wait, send a request, or give up on the device.
  AuthVerdict AuthDue(int32_t now) const;
  // Sends the authentication request at `now`; true when it went out whole.
  bool SendAuth(int32_t now);
  int AuthCount() const { return m_authCount; }
  int32_t LastAuth() const { return m_lastAuth; }

  void ResetHeartbeat(int32_t at) { m_lastHeartbeat = at; }
  bool HeartbeatDue(int32_t now) const { return now - m_lastHeartbeat >= m_timing.heartbeatSeconds; }
  // Sends a heartbeat at `now` (the time is noted whether or not it went out); true when it did.
  bool SendHeartbeat(int32_t now);

 private:
  DevLink m_link;
  DevSessionTiming m_timing;
  IDevPayloadSender* m_sender;
  std::mutex m_accountMutex;
  std::string m_user, m_password;
  int m_authCount = 0;
  int32_t m_lastAuth = 0;
  int32_t m_lastHeartbeat = 0;
};

}  // namespace orv
