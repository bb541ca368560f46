/*
 * Builds the XML request texts a device takes, turns its replies into application records, and
 * decides when authentication and heartbeats are due. The request and reply functions are
 * stateless: body builders produce an element, DevRequest wraps it in the envelope, and
 * ClassifyDevReply tells which reader a reply belongs to. CDevTalkQueue carries copied audio
 * packets between threads under its own lock. CDevSessionCore holds the clock: the session asks
 * AuthDue or HeartbeatDue, then calls the matching Send method, which notes the time and hands the
 * text to the sender. Its lock covers only the account, so the counters and times must be used
 * from one thread.
 */
#include "Funclib/DevProto/DevSessionCore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"

namespace orv {

namespace {

// A null text becomes an empty attribute value, so the body builders accept null strings.
std::string Attr(const char* text) { return XmlEscape(text ? text : ""); }

// Copies at most size - 1 bytes and always terminates: with size 8, "abcdefghij" gives "abcdefg"
// and the terminator in dst[7]. size must be at least 1, since size - 1 would wrap at 0. A null
// src gives an empty string. Bytes after the terminator are left alone, which is why callers zero
// the record first.
void CopyField(char* dst, size_t size, const char* src) {
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// The alertor list element the alertor requests share, with the attributes after the address.
std::string AlertorList(const char* addrCode, const std::string& more) {
  // more is appended inside the tag, so it has to start with a space and bring its values already
  // escaped.
  return "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"" + Attr(addrCode) + "\"" + more +
         "/>\n            </ALERTOR_LIST>";
}

}  // namespace

DevSessionTiming DevTimingOf(DevLink link) {
  // The values follow the field order of DevSessionTiming: for kPeer a retry after 6 seconds, 4
  // tries, give up at once, unsent requests not counted, and a heartbeat every 11 seconds.
  if (link == DevLink::kPeer) return DevSessionTiming{6, 4, true, false, 11};
  return DevSessionTiming{5, 4, false, true, 10};
}

// --- request texts ----------------------------------------------------------------------------

std::string DevRequest(const char* type, const char* code, const char* body, size_t bufSize, const char* flag) {
  // The upper bound of 64 MiB also keeps the cast of bufSize to int below in range.
  if (bufSize == 0 || bufSize > (64u << 20)) return std::string();
  std::vector<char> buf(bufSize);
  int n = MakeXMLRequest(buf.data(), static_cast<int>(bufSize), type, code, flag, body ? body : "");
  // Zero or a negative count means no request was written; a positive one is the length of the
  // text, so the copy does not depend on a terminator.
  if (n <= 0) return std::string();
  std::string out(buf.data(), static_cast<size_t>(n));
  std::fill(buf.begin(), buf.end(), '\0');  // an authentication request holds the password
  return out;
}

std::string DevAuthBody(const char* user, const char* password, const std::string& vendorId) {
  std::string body = "<USER_AUTH_PARAM\nUsername=\"" + Attr(user) + "\"\nPassword=\"" + Attr(password) +
                     "\"\nAuthMethod=\"1\"/>";
  if (!vendorId.empty()) body += "\n<VENDOR_PARAM VendorId=\"" + vendorId + "\"/>";
  return body;
}

std::string DevAuthRequest(const char* user, const char* password, const std::string& vendorId) {
  // The body is a second copy of the password besides the buffer DevRequest clears, so it is
  // overwritten here too. The returned text still holds the password, and the caller has to clear
  // it, as SendAuth does.
  std::string body = DevAuthBody(user, password, vendorId);
  std::string out = DevRequest("USER_AUTH_MESSAGE", "CMD_USER_AUTH", body.c_str(), 1024);
  std::fill(body.begin(), body.end(), '\0');
  return out;
}

const char* DevHeartbeatType(DevLink link) {
  return link == DevLink::kPeer ? "KDX_HEARTBEAT_MESSAGE" : "AUXPTZ_HEARTBEAT_MESSAGE";
}

std::string DevHeartbeatRequest(DevLink link) { return DevRequest(DevHeartbeatType(link), "CMD_HEARTBEAT", "", 1024); }

// Any nonzero frameType is sent as FrameType="1", and audio is always asked for. For example (0,
// 0, -1) gives VideoStream="0", AudioEnable="1" and UseTcp="1" with neither ChannelId nor
// FrameType. Only integers vary in the text, so 256 bytes hold the longest case.
std::string DevStreamStartBody(int stream, int frameType, int channel) {
  char body[256];
  const char* ft = frameType ? "FrameType=\"1\"\n" : "";
  if (channel >= 0)
    std::snprintf(body, sizeof body,
                  "<STREAM_START_PARAM\nChannelId=\"%d\"\nVideoStream=\"%d\"\nAudioEnable=\"%d\"\nUseTcp=\"1\"\n%s/>",
                  channel, stream, 1, ft);
  else
    std::snprintf(body, sizeof body, "<STREAM_START_PARAM\nVideoStream=\"%d\"\nAudioEnable=\"%d\"\nUseTcp=\"1\"\n%s/>",
                  stream, 1, ft);
  return body;
}

std::string DevStreamStopBody(int channel, long streamId) {
  char body[256];
  if (channel >= 0)
    std::snprintf(body, sizeof body, "<STREAM_STOP_PARAM\nChannelId=\"%d\"\nStreamID=\"%ld\"\nUseTcp=\"1\"\n/>", channel,
                  streamId);
  else
    std::snprintf(body, sizeof body, "<STREAM_STOP_PARAM\nStreamID=\"%ld\"\nUseTcp=\"1\"\n/>", streamId);
  return body;
}

// The attribute names go to the device exactly as written, AudioForamt included. The bit rate
// follows from G.711: 8000 samples a second at 8 bits each make 64000.
std::string DevTalkStartBody(const std::string& sessionId) {
  return "<RA_START_PARAM\nSessionid=\"" + Attr(sessionId.c_str()) +
         "\"\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\nBitrate=\"64000\"\nRTPSendPort=\"0\"\n"
         "ConnectType=\"1\"\n/>";
}

std::string DevTalkStopBody(const std::string& sessionId) {
  return "<RA_STOP_PARAM\nSessionid=\"" + Attr(sessionId.c_str()) + "\"\n/>";
}

// cmd is passed on unescaped because it may itself be markup. Channel 3 puts
// "<channelid>3</channelid>" and a newline in front of it; a negative channel leaves cmd as it is.
std::string DevPtzBody(int channel, const char* cmd) {
  std::string c = cmd ? cmd : "";
  if (channel < 0) return c;
  return "<channelid>" + std::to_string(channel) + "</channelid>\n" + c;
}

std::string DevAlertorDeleteBody(const char* addrCode) { return AlertorList(addrCode, ""); }

// The address and the enable state sit in the list element, while the event type follows in a
// sibling ALERTOR_GROUP element.
std::string DevSecuritySetBody(const char* addrCode, int eventType, int enable) {
  return AlertorList(addrCode, " ENABLE=\"" + std::to_string(enable) + "\"") +
         "\n            <ALERTOR_GROUP EVENT_TYPE=\"" + std::to_string(eventType) + "\"/>";
}

std::string DevAlertorAliasBody(const char* addrCode, const char* alias) {
  return AlertorList(addrCode, " ALIAS=\"" + Attr(alias) + "\"");
}

std::string DevAlertorPresetBody(const char* addrCode, int preset) {
  return AlertorList(addrCode, " PRESET=\"" + std::to_string(preset) + "\"");
}

std::string DevAlarmPictureBody(int alarmId, int picIdx) {
  return "<PICTURE ALARM_ID=\"" + std::to_string(alarmId) + "\" PIC_IDX=\"" + std::to_string(picIdx) + "\" />";
}

std::string DevAlarmConfirmBody(const char* addrCode) { return "<ALERTOR ADDR_CODE=\"" + Attr(addrCode) + "\" />"; }

// --- replies -----------------------------------------------------------------------------------

DevReply ClassifyDevReply(DevLink link, const char* type, const char* code) {
  if (!type || !code) return DevReply::kOther;
  auto is = [](const char* a, const char* b) { return std::strcmp(a, b) == 0; };
  // The heartbeat type depends on the link, so a heartbeat of the other link matches nothing below
  // and ends as kOther.
  if (is(type, DevHeartbeatType(link))) return DevReply::kHeartbeat;
  if (is(type, "USER_AUTH_MESSAGE")) return is(code, "CMD_USER_AUTH") ? DevReply::kAuth : DevReply::kOther;
  if (is(type, "LIVE_STREAM_MESSAGE")) {
    if (is(code, "CMD_STREAM_START")) return DevReply::kStreamStart;
    if (is(code, "CMD_STREAM_STOP")) return DevReply::kStreamStop;
    return DevReply::kOther;
  }
  if (is(type, "REVERSE_AUDIO_MESSAGE")) {
    if (is(code, "CMD_RA_START")) return DevReply::kTalkStart;
    if (is(code, "CMD_RA_STOP")) return DevReply::kTalkStop;
    return DevReply::kOther;
  }
  // PTZ and configuration replies are recognised by type alone; their code is not looked at.
  if (is(type, "PTZ_CONTROL_MESSAGE")) return DevReply::kPtz;
  if (is(type, "SYSTEM_CONTROL_MESSAGE") || is(type, "SYSTEM_CONFIG_GET_MESSAGE") ||
      is(type, "SYSTEM_CONFIG_SET_MESSAGE"))
    return DevReply::kConfig;
  if (is(type, "ALARM_REPORT_MESSAGE")) return is(code, "CMD_REPORT_ALARM") ? DevReply::kAlarmReport : DevReply::kOther;
  // Every code but the picture one counts as kSmartAlarm, even those that MapDevSmartAlarmReply
  // then rejects.
  if (is(type, "SMART_ALARM_MESSAGE"))
    return is(code, "CMD_ALARM_PICTURE_GET") ? DevReply::kAlarmPicture : DevReply::kSmartAlarm;
  return DevReply::kOther;
}

DevAuthReply ReadDevAuthReply(const char* text, int flag) {
  DevAuthReply r;
  // A refusal returns the defaults: not accepted, with an empty session id. Acceptance rests on
  // the flag alone, whatever GetSessionID returns.
  if (flag != 0) return r;
  r.accepted = true;
  GetSessionID(text, r.sessionId);
  return r;
}

DevTalkStartReply ReadDevTalkStartReply(const char* devId, const char* text, int flag) {
  DevTalkStartReply r;
  // Only info is zeroed, because the whole struct also holds a std::string that memset would
  // corrupt.
  std::memset(&r.info, 0, sizeof r.info);
  const char* id = devId ? devId : "";
  CopyField(r.info.devId, sizeof r.info.devId, id);
  r.info.result = flag;
  char line[512];
  // The line stays empty for a flag outside -3 to 0; such a reply only carries the flag in
  // info.result.
  line[0] = '\0';
  if (flag == -3) {
    std::snprintf(line, sizeof line, "Dev=%s StartAudio not allow for device's audio disabled!", id);
  } else if (flag == -2) {
    std::snprintf(line, sizeof line, "Dev=%s StartAudio not allowed for audio param error!", id);
  } else if (flag == -1) {
    std::snprintf(line, sizeof line, "Dev=%s StartAudio not allowed,for device is busy!", id);
  } else if (flag == 0) {
    int* t = r.param;
    if (GetAudioRTPParam(text, &t[0], &t[1], &t[2], &t[3], &t[4], &t[5]) != 0) {
      // Parameters may be partly filled when reading fails, so all six are reset. The result
      // becomes -4, as the device's flag of 0 would tell the application that talk had started.
      std::fill(t, t + 6, 0);
      std::snprintf(line, sizeof line, "Dev=%s start audio failed,get audio param error!", id);
      r.info.result = -4;
    } else {
      std::snprintf(line, sizeof line,
                    "Dev=%s StartAudio OK, recv port=%d, audiotype=%d, samplerate=%d, bits=%d, channels=%d,use same "
                    "port=%d",
                    id, t[0], t[1], t[2], t[3], t[4], t[5]);
      // The second parameter selects the codec: nonzero is AAC, zero G711. Parameters {5004, 0,
      // 8000, 16, 1, 0} therefore give "G711", 8000 Hz, 16 bits and one channel.
      CopyField(r.info.audioInfo.codec, sizeof r.info.audioInfo.codec, t[1] ? "AAC" : "G711");
      r.info.audioInfo.samplerate = t[2];
      r.info.audioInfo.bitspersample = t[3];
      r.info.audioInfo.channels = t[4];
      r.info.audioInfo.framerate = 8;
      r.accepted = true;
    }
  }
  r.line = line;
  return r;
}

std::vector<KDX_ALARM_INFO> ReadDevAlarmReport(const char* devId, const char* text) {
  std::vector<KDX_ALARM_INFO> out;
  ALARM_ITEM* items = nullptr;
  // GetAlarmList hands over an array that this function owns and releases with delete[] after
  // copying.
  int n = GetAlarmList(text, &items);
  if (n <= 0 || !items) return out;
  for (int i = 0; i < n; ++i) {
    const ALARM_ITEM& a = items[i];
    KDX_ALARM_INFO info;
    std::memset(&info, 0, sizeof info);
    CopyField(info.devId, sizeof info.devId, devId);
    struct tm t;
    std::memset(&t, 0, sizeof t);
    // struct tm counts years from 1900 and months from 0, so year 2024 and month 3 become 124 and
    // 2.
    t.tm_year = a.Year - 1900;
    t.tm_mon = a.Month - 1;
    t.tm_mday = a.Day;
    t.tm_hour = a.Hour;
    t.tm_min = a.Minute;
    t.tm_sec = a.Second;
    // -1 makes mktime work out itself whether daylight saving time applies; 0 could shift summer
    // alarms by an hour.
    t.tm_isdst = -1;
    // The fields are read in the time zone of the machine running this code.
    info.time = static_cast<int32_t>(mktime(&t));
    // The code is shifted by 20, so device code 3 reaches the application as type 23.
    info.type = a.Alarm_code + 20;
    info.flag = a.Alarm_flag;
    info.level = a.Alarm_level;
    // The copy length is that of the target, so Alarm_data must be at least as large. The last
    // byte is then given up for a terminator.
    std::memcpy(info.data, a.Alarm_data, sizeof info.data);
    info.data[sizeof info.data - 1] = '\0';
    out.push_back(info);
  }
  delete[] items;
  return out;
}

// CMD_GET_ALERTOR_LIST with flag 0 gives the OK message with text; with flag 5 it gives the FAILED
// message without. CMD_SECURITY_SET gives one message either way, so the outcome has to travel in
// the result record. An unknown code returns false and leaves out untouched.
bool MapDevSmartAlarmReply(const char* code, int flag, DevSmartAlarmReply* out) {
  struct Row {
    const char* code;
    unsigned int ok, failed;
    bool text;  // flag 0 gives the device text
  };
  static const Row rows[] = {
      {"CMD_START_ALERTOR_BIND", KDX_MSG_RSP_START_ALERTOR_BIND, KDX_MSG_RSP_START_ALERTOR_BIND, false},
      {"CMD_STOP_ALERTOR_BIND", KDX_MSG_RSP_STOP_ALERTOR_BIND, KDX_MSG_RSP_STOP_ALERTOR_BIND, false},
      {"CMD_GET_ALERTOR_LIST", KDX_MSG_RSP_GET_ALERTOR_LIST_OK, KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED, true},
      {"CMD_DELETE_ALERTOR_BIND", KDX_MSG_RSP_DEL_ALERTOR_BIND, KDX_MSG_RSP_DEL_ALERTOR_BIND, false},
      {"CMD_SECURITY_SET", KDX_MSG_RSP_SECURITY_SET, KDX_MSG_RSP_SECURITY_SET, false},
      {"CMD_SECURITY_GET", KDX_MSG_RSP_SECURITY_GET_OK, KDX_MSG_RSP_SECURITY_GET_FAILED, true},
      {"CMD_ALERTOR_ALIAS_SET", KDX_MSG_RSP_ALERTOR_ALIAS_SET, KDX_MSG_RSP_ALERTOR_ALIAS_SET, false},
      {"CMD_ALERTOR_PTZ_SET", KDX_MSG_RSP_ALERTOR_PTZ_SET, KDX_MSG_RSP_ALERTOR_PTZ_SET, false},
      {"CMD_ALARM_CONFIRM", KDX_MSG_RSP_ALARM_CONFIRM, KDX_MSG_RSP_ALARM_CONFIRM, false},
  };
  if (!code || !out) return false;
  for (const Row& r : rows) {
    if (std::strcmp(code, r.code) != 0) continue;
    out->msg = flag != 0 ? r.failed : r.ok;
    out->withText = flag == 0 && r.text;
    return true;
  }
  return false;
}

KDX_MSG_RESULT DevResultRecord(const char* devId, int result, const char* text) {
  KDX_MSG_RESULT rec;
  std::memset(&rec, 0, sizeof rec);
  // Both strings are cut to fit and terminated; a null text leaves the field empty from the
  // memset.
  CopyField(rec.devId, sizeof rec.devId, devId);
  rec.result = result;
  if (text) CopyField(rec.text, sizeof rec.text, text);
  return rec;
}

// --- talk-back audio --------------------------------------------------------------------------

const size_t CDevTalkQueue::kWaitingLimit;

// The audio is copied before the lock is taken, which keeps the locked part short. While talk is
// not accepted, a push onto 500 waiting packets makes 501 and drops the oldest. Once it is
// accepted nothing is dropped here, and TrimBacklog has to limit the queue.
void CDevTalkQueue::Push(const KDX_AudioData& packet, bool accepted) {
  Packet p;
  p.head = packet;
  if (packet.data && packet.length) p.bytes.assign(packet.data, packet.data + packet.length);
  // The length comes from the copied bytes, so null data with a nonzero length becomes an empty
  // packet.
  p.head.length = static_cast<uint32_t>(p.bytes.size());
  // The caller's buffer may be gone by the time the packet is taken, so its pointer is not kept;
  // Pop sets a new one.
  p.head.data = nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_packets.push_back(std::move(p));
  while (!accepted && m_packets.size() > kWaitingLimit) m_packets.pop_front();
}

bool CDevTalkQueue::Pop(Packet* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_packets.empty()) return false;
  *out = std::move(m_packets.front());
  m_packets.pop_front();
  // Set only after the move, so that it points into the bytes out now owns. It holds while
  // out->bytes is unchanged; a copy of the Packet would still point into the original.
  out->head.data = out->bytes.data();
  return true;
}

size_t CDevTalkQueue::TrimBacklog() {
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t n = m_packets.size();
  // With 20 waiting nothing happens and 0 is returned; with 21 the oldest 16 go, 5 stay and 21 is
  // returned.
  if (n < static_cast<size_t>(kBacklog)) return 0;
  while (m_packets.size() > static_cast<size_t>(kKeep)) m_packets.pop_front();
  return n;
}

size_t CDevTalkQueue::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_packets.size();
}

void CDevTalkQueue::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_packets.clear();
}

// --- the clock ---------------------------------------------------------------------------------

CDevSessionCore::CDevSessionCore(DevLink link, IDevPayloadSender* sender)
    : m_link(link), m_timing(DevTimingOf(link)), m_sender(sender) {}

CDevSessionCore::~CDevSessionCore() { std::fill(m_password.begin(), m_password.end(), '\0'); }

void CDevSessionCore::SetAccount(const char* user, const char* password, size_t fieldSize) {
  size_t most = fieldSize ? fieldSize - 1 : 0;
  std::lock_guard<std::mutex> lock(m_accountMutex);
  // The old password is overwritten before assign, which may move to a new buffer and free the old
  // one with its contents.
  std::fill(m_password.begin(), m_password.end(), '\0');
  // A fieldSize of 32 keeps at most 31 characters; a fieldSize of 0 leaves both texts empty.
  m_user.assign(user ? user : "", user ? strnlen(user, most) : 0);
  m_password.assign(password ? password : "", password ? strnlen(password, most) : 0);
}

void CDevSessionCore::ResetAuth() {
  m_authCount = 0;
  // A last time of 0 makes the request due at once provided the clock already stands at
  // authRetrySeconds or more.
  m_lastAuth = 0;
}

// Sending from second 100, kPeer asks at 100, 106, 112 and 118 and gives up at the next look.
// kDirect asks at 100, 105, 110 and 115 and gives up from 120, once the last request has had its
// wait. Nothing changes here; SendAuth moves the clock.
CDevSessionCore::AuthVerdict CDevSessionCore::AuthDue(int32_t now) const {
  bool spent = m_authCount >= m_timing.authTries;
  if (spent && m_timing.giveUpAtOnce) return kAuthGiveUp;
  if (now - m_lastAuth < m_timing.authRetrySeconds) return kAuthWait;
  return spent ? kAuthGiveUp : kAuthSend;
}

bool CDevSessionCore::SendAuth(int32_t now) {
  // The request's time is taken before it goes out: the answer may come at once.
  m_lastAuth = now;
  std::string text;
  {
    // The lock covers only the building of the text, so a slow transport does not hold up
    // SetAccount.
    std::lock_guard<std::mutex> lock(m_accountMutex);
    text = DevAuthRequest(m_user.c_str(), m_password.c_str());
  }
  // An account that does not fit the request, or a null sender, counts as not sent.
  bool sent = !text.empty() && m_sender && m_sender->SendDevPayload(text);
  std::fill(text.begin(), text.end(), '\0');
  // On kDirect four failed sends lead to giving up. On kPeer they do not count, so the session
  // keeps trying every 6 seconds.
  if (sent || m_timing.countUnsent) ++m_authCount;
  return sent;
}

bool CDevSessionCore::SendHeartbeat(int32_t now) {
  // The time is noted before sending, so a failed heartbeat is tried again only after a full
  // interval.
  m_lastHeartbeat = now;
  std::string text = DevHeartbeatRequest(m_link);
  return !text.empty() && m_sender && m_sender->SendDevPayload(text);
}

}  // namespace orv
