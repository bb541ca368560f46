/*
 * Turns the screen's buttons into FC_ calls to the SDK and PC_ calls to the player, and takes in
 * what their callbacks bring back. Signing in, starting a watch and stopping one from its button
 * run on the global queue, with the field texts copied first on the calling thread. The reply to a
 * watch request carries a stream description; OnStreamInfo opens a player port from it, and
 * OnMedia feeds frames to that port until a stop or a newer description takes it away. Sign-in
 * results and the first device's identifier wait under their own mutexes for the main loop to
 * poll. viewDidLoad must come before login, since it registers the callbacks.
 */
#include "app/ViewController.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/TextEncoding.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::App;
}  // namespace

namespace {

constexpr size_t kStreamInfoSize = sizeof(KDX_STREAM_INFO);
// OnStreamInfo passes parts of this record by byte offset: 72 + 316 = 388 ends the video part, and
// 388 + 56 = 444 ends the audio part. A layout change that moved these would otherwise go
// unnoticed.
static_assert(kStreamInfoSize == 444, "stream description record");

// Reads the four bytes at offsets 32 to 35, hence the minimum of 36. A null or shorter message
// gives 0, so a logged 0 can also mean that no result was carried. memcpy is used because the
// buffer need not be aligned.
int32_t ResultAt32(const char* data, unsigned int length) {
  int32_t r = 0;
  if (data && length >= 36) std::memcpy(&r, data + 32, sizeof r);
  return r;
}

// Stops at the first NUL or at length, whichever comes first, so the buffer needs no terminator.
std::string TextOf(const char* data, unsigned int length) {
  if (!data) return std::string();
  return std::string(data, strnlen(data, length));
}

// The devices a device-list document names: one <DevId> element each.
size_t DevicesIn(const std::string& list) {
  size_t n = 0;
  for (size_t at = list.find("<DevId>"); at != std::string::npos; at = list.find("<DevId>", at + 1)) ++n;
  return n;
}

// The extra's timestamp as the player takes it: cut to an integer towards zero, then to 32 bits.
unsigned int Timestamp(const KDX_EXT_DATA* extra) {
  double t = extra ? extra->timestamp : 0.0;
  if (!std::isfinite(t)) return 0;
  t = std::trunc(t);
  // Converting a double outside the int64_t range is undefined; the limit sits just below 2^63,
  // about 9.223e18.
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  // Going through 64 bits keeps the low 32 bits instead of overflowing: 4294967297.9 becomes
  // 4294967297 and then 1, and -1.5 becomes -1 and then 4294967295.
  return static_cast<unsigned int>(static_cast<uint64_t>(static_cast<int64_t>(t)));
}

}  // namespace

ViewController& ViewController::Shared() {
  // Never deleted, so a callback arriving on an SDK thread while the process exits still finds a
  // live object.
  static ViewController* vc = new ViewController();
  return *vc;
}

void ViewController::viewDidLoad(orv::View* videoView) {
  initWithLib();
  // Written without a lock: main calls this before login, and OnStreamInfo reads the pointer only
  // once a stream description arrives.
  view_ = videoView;
}

void ViewController::initWithLib() {
  Libs().FC_init();
  Libs().FC_SetMsgRspCallBack(FC_MsgRspCallBack);
  Libs().PC_Init();
  Libs().FC_SetMediaRecvCallBack(FC_MediaRspCallBack);
}

int ViewController::DecodePort() {
  std::lock_guard<std::mutex> lock(portMutex_);
  return decodePort_;
}

std::string ViewController::FirstDeviceId() {
  std::lock_guard<std::mutex> lock(listMutex_);
  return firstDeviceId_;
}

void ViewController::OnDeviceList(const std::string& xml) {
  const std::string open = "<DevId>", close = "</DevId>";
  size_t a = xml.find(open);
  size_t b = a == std::string::npos ? a : xml.find(close, a + open.size());
  std::lock_guard<std::mutex> lock(listMutex_);
  // For "<DevId>A1</DevId>", a is 0 and b is 9, so two characters are taken from offset 7. A list
  // without a complete element clears the identifier kept from an earlier one.
  firstDeviceId_ = b == std::string::npos ? std::string() : xml.substr(a + open.size(), b - a - open.size());
}

ViewController::SignInOutcome ViewController::SignIn() {
  std::lock_guard<std::mutex> lock(signInMutex_);
  return signIn_;
}

std::string ViewController::RefusedDevice() {
  std::lock_guard<std::mutex> lock(signInMutex_);
  return refusedDevice_;
}

void ViewController::OnLoginFailed(const char* data, unsigned int length) {
  if (!data) return;
  std::lock_guard<std::mutex> lock(signInMutex_);
  if (length == 0) {
    // Four bytes are read although length is 0: here the zero marks data as a pointer to the code.
    // The finished flag is left to login, which sets it when FC_Login returns.
    std::memcpy(&signIn_.code, data, sizeof signIn_.code);
    signIn_.coded = true;
  } else {
    refusedDevice_ = TextOf(data, length);
  }
}

bool ViewController::Ascii(const std::string& text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // the test. Empty text counts as ASCII, so FIELD gives "" for it, not null.
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

std::string ViewController::AlarmPicturePath() const {
  return alarmPicturePath_.empty() ? std::string("alarm-picture.jpg") : alarmPicturePath_;
}

// ---- buttons ----

// A field's text in the ASCII encoding; other text has no ASCII form and is given as none.
#define FIELD(text) (Ascii(text) ? (text).c_str() : nullptr)

void ViewController::login() {
  // The third field does double duty: main puts the server in it for the sign-in, and the device's
  // identifier once the live view opens.
  std::string user = userText, password = passwordText, device = deviceIdText;
  {
    std::lock_guard<std::mutex> lock(signInMutex_);
    // Cleared before the task is queued, so a poll cannot take the previous attempt's finished
    // result for this one's.
    signIn_ = SignInOutcome();
    refusedDevice_.clear();
  }
  orv::DispatchGlobal([this, user, password, device] {
    int r = Libs().FC_Login(FIELD(user), FIELD(password), FIELD(device), 81);
    orv::Log(r == 0 ? orv::Level::Info : orv::Level::Warning, kLogOwner, "FC_Login resutl:%d", r);
    std::lock_guard<std::mutex> lock(signInMutex_);
    signIn_.finished = true;
    signIn_.result = r;
  });
}

void ViewController::logout() {
  // Sound first, while the port is still known; then the live view, before the sign-out, so the
  // stop reaches the SDK while it still knows the device.
  stopAudio();
  // Called directly: stopVideo would queue the work, which could then run after FC_Logout.
  StopVideoNow(deviceIdText);
  Libs().FC_Logout();
}

// Only asks for the stream. The port is opened later, in OnStreamInfo, when KDX_MSG_RSP_ADD_WATCH
// arrives.
void ViewController::playVideo() {
  std::string device = deviceIdText;
  orv::DispatchGlobal([device] {
    int r = Libs().FC_AddWatch(FIELD(device), 1, 0);
    orv::Log(r == 0 ? orv::Level::Info : orv::Level::Warning, kLogOwner, "FC_AddWatch result:%d", r);
  });
}

void ViewController::stopVideo() {
  // Merely saves queueing a needless task; StopVideoNow tests the port again under the lock.
  if (DecodePort() < 0) return;
  std::string device = deviceIdText;
  orv::DispatchGlobal([this, device] { StopVideoNow(device); });
}

// Swapping the port for -1 under the lock gives it to one caller: a second stop, or OnStreamInfo
// replacing the stream, then finds -1, so the same port is not freed twice.
void ViewController::StopVideoNow(const std::string& device) {
  int port;
  {
    std::lock_guard<std::mutex> lock(portMutex_);
    port = decodePort_;
    decodePort_ = -1;  // frames that come now are not given to a port on its way out
  }
  if (port < 0) return;
  // No lock is held here. If this call waits for the session thread while that thread waits in
  // OnMedia for portMutex_ or in OnStreamInfo for playMutex_, holding either would deadlock.
  Libs().FC_StopWatch(FIELD(device));
  std::lock_guard<std::mutex> play(playMutex_);
  Libs().PC_Stop(port);
  Libs().PC_FreeProt(port);
}

void ViewController::playAudio() { Libs().PC_PlaySound(DecodePort()); }

void ViewController::stopAudio() {
  if (DecodePort() < 0) return;
  Libs().PC_StopSound();
}

void ViewController::playTalk() { Libs().FC_StartTalk(FIELD(deviceIdText), true); }
void ViewController::stopTalk() { Libs().FC_StopTalk(FIELD(deviceIdText)); }
// The alertor and security requests below run on the calling thread; their outcome comes later as
// messages, which FC_MsgRspCallBack logs.
void ViewController::StartAlertorBind() { Libs().FC_StartAlertorBind(FIELD(deviceIdText)); }
void ViewController::StopAlertorBind() { Libs().FC_StopAlertorBind(FIELD(deviceIdText)); }
void ViewController::GetAlertorList() { Libs().FC_GetAlertorList(FIELD(deviceIdText)); }
void ViewController::DelAlertorBind() { Libs().FC_DelAlertorBind(FIELD(deviceIdText), "8"); }
void ViewController::SetSecurity() { Libs().FC_SetSecurity(FIELD(deviceIdText), "7", 1, 1); }
void ViewController::GetSecurity() { Libs().FC_GetSecurity(FIELD(deviceIdText)); }

void ViewController::SetAlertorAlais() {
  // The alias "smoke sensor" in GB 18030, as upper-case hex.
  std::string gb;
  if (!orv::Utf8ToGb18030("\xE7\x83\x9F\xE6\x84\x9F", &gb)) {
    orv::LogWarn(kLogOwner, "SetAlertorAlais: the alias cannot be converted to GB 18030");
    return;
  }
  // Hex keeps the alias within ASCII, two characters to a byte: 0xB8 becomes "B8".
  std::string alias = orv::HexUpper(gb);
  Libs().FC_SetAlertorAlias(FIELD(deviceIdText), "7", alias.c_str());
}

void ViewController::SetAlertorPreset() { Libs().FC_SetAlertorPreset(FIELD(deviceIdText), "7", 1); }

void ViewController::GetAlmPicture() {
  std::string path = AlarmPicturePath();
  Libs().FC_GetAlmPicture(FIELD(deviceIdText), "10005", 1, path.c_str());
}

void ViewController::ComfirmAlertorAlarm() { Libs().FC_ConfirmAlertorAlm(FIELD(deviceIdText), "7"); }

#undef FIELD

// ---- callbacks ----

void ViewController::OnStreamInfo(const char* record, unsigned int length) {
  // A record that is too short leaves the current port playing; a longer one is accepted and its
  // extra bytes are ignored.
  if (!record || length < kStreamInfoSize) {
    orv::LogWarn(kLogOwner, "FC_MsgRspCallBack: stream description of %u bytes ignored", length);
    return;
  }
  KDX_STREAM_INFO info;
  std::memcpy(&info, record, sizeof info);
  // Held to the end, so a stop cannot free a port between its opening and PC_Play. The order is
  // playMutex_, then portMutex_; StopVideoNow releases portMutex_ before it takes playMutex_, so
  // the two cannot block each other.
  std::lock_guard<std::mutex> play(playMutex_);
  int old;
  {
    std::lock_guard<std::mutex> lock(portMutex_);
    old = decodePort_;
    // From here until the new port is stored, OnMedia drops frames. If no new port can be had, it
    // stays that way.
    decodePort_ = -1;
  }
  if (old >= 0) {
    Libs().PC_Stop(old);
    Libs().PC_FreeProt(old);
  }
  int port = Libs().PC_GetProt();
  if (port < 0) {
    // Without a port there is nothing to open or play.
    orv::LogWarn(kLogOwner, "PC_GetProt fail! decode port = %d", port);
    return;
  }
  const KDX_VIDEO_INFO& v = info.videoInfo;
  const KDX_AUDIO_INFO& a = info.audioInfo;
  // Testing for "not audio only" here and "not video only" below lets a stream with both open both
  // parts on the same port.
  if (info.streamFlags != KDX_STREAM_FLAG_AUDIO && v.width > 0 && v.height > 0 && v.framerate > 0) {
    Libs().PC_OpenStream(port, reinterpret_cast<char*>(&info) + 72, 316, 0, 30);
    Libs().PC_SetDecCallBack(port, PC_DecodeCallBack, nullptr);
  }
  if (info.streamFlags != KDX_STREAM_FLAG_VIDEO && a.bitspersample > 0 && a.samplerate > 0) {
    Libs().PC_OpenStream(port, reinterpret_cast<char*>(&info) + 388, 56, 1, 30);
  }
  {
    // Stored only after the streams are opened, so no frame reaches a port that does not know its
    // format yet.
    std::lock_guard<std::mutex> lock(portMutex_);
    decodePort_ = port;
  }
  Libs().PC_Play(port, view_);
}

int ViewController::OnMedia(const char* device, unsigned int type, unsigned char* data, unsigned int length,
                            const KDX_EXT_DATA* extra) {
  if (!device || !data || length == 0) {
    orv::LogWarn(kLogOwner, "FC_MediaRspCallBack param error!");
    return -1;
  }
  if (type > 1) return 0;
  unsigned int ts = Timestamp(extra);
  int flag = extra ? extra->flag : 0;
  // Held across the input call: once StopVideoNow or OnStreamInfo has swapped the port out, no
  // frame is still on its way into it.
  std::lock_guard<std::mutex> lock(portMutex_);
  if (decodePort_ < 0) return 0;  // no port: the frame has nowhere to go
  char* bytes = reinterpret_cast<char*>(data);
  // The player takes an int; a length of 0x80000000 would turn negative, so it is capped at
  // 2147483647.
  int n = length > 0x7fffffffu ? 0x7fffffff : static_cast<int>(length);
  if (type == 0) Libs().PC_InputVideoData(decodePort_, bytes, n, flag, ts);
  else Libs().PC_InputAudioData(decodePort_, bytes, n, ts);
  return 0;
}

// Whatever is kept from data is copied before returning, so nothing here relies on the buffer
// afterwards. Codes not listed are ignored, and the return value is 0 for all of them.
int FC_MsgRspCallBack(unsigned int code, char* data, unsigned int length) {
  switch (code) {
    case KDX_MSG_NOTIFY_LOGIN_OK:
      orv::LogInfo(kLogOwner, "KDX_MSG_NOTIFY_LOGIN_OK");
      break;
    case KDX_MSG_NOTIFY_LOGIN_FAILED:
      // Nothing is shown; the program's result line tells what was refused.
      ViewController::Shared().OnLoginFailed(data, length);
      break;
    case KDX_MSG_NOTIFY_DEVICE_LIST:
      // Shown so that a person sees the list arrive.
      // The list itself is a document: a line says how many devices came, the document follows at debug.
      orv::LogInfo(kLogOwner, "KDX_MSG_NOTIFY_DEVICE_LIST: %zu devices", DevicesIn(data && length ? TextOf(data, length) : ""));
      orv::LogText(orv::Level::Debug, kLogOwner, "KDX_MSG_NOTIFY_DEVICE_LIST " + (data && length ? TextOf(data, length) : std::string("(empty)")));
      // An empty document is passed on too, so that the first device of an earlier list is
      // forgotten.
      ViewController::Shared().OnDeviceList(TextOf(data, length));
      break;
    case KDX_MSG_RSP_ADD_WATCH:
      ViewController::Shared().OnStreamInfo(data, length);
      break;
    case KDX_MSG_RSP_START_ALERTOR_BIND:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_START_ALERTOR_BIND message, result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_STOP_ALERTOR_BIND:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_STOP_ALERTOR_BIND message, result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED:
      orv::LogWarn(kLogOwner, "recv KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED message, result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_GET_ALERTOR_LIST_OK:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_GET_ALERTOR_LIST_OK message xml=%s \n", TextOf(data, length).c_str());
      break;
    case KDX_MSG_RSP_DEL_ALERTOR_BIND:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_DEL_ALERTOR_BIND message result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_SECURITY_SET:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_SECURITY_SET message result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_ALERTOR_ALIAS_SET:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_ALERTOR_ALIAS_SET message result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_ALERTOR_PTZ_SET:
      orv::LogInfo(kLogOwner, " recv KDX_MSG_RSP_ALERTOR_PTZ_SET message result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_NOTIFY_ALERTOR_ALM:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_NOTIFY_ALERTOR_ALM message xml=%s \n", TextOf(data, length).c_str());
      break;
    case KDX_MSG_RSP_SECURITY_GET_FAILED:
      orv::LogWarn(kLogOwner, "recv KDX_MSG_RSP_SECURITY_GET_FAILED message result=%d \n", ResultAt32(data, length));
      break;
    case KDX_MSG_RSP_SECURITY_GET_OK:
      orv::LogInfo(kLogOwner, "recv KDX_MSG_RSP_SECURITY_GET_OK message xml=%s \n", TextOf(data, length).c_str());
      break;
    case KDX_MSG_RSP_ALARM_CONFIRM:
      orv::LogInfo(kLogOwner, " recv KDX_MSG_RSP_ALARM_CONFIRM message result=%d \n", ResultAt32(data, length));
      break;
    default:
      break;
  }
  return 0;
}

int FC_MediaRspCallBack(char* device, unsigned int type, unsigned char* data, unsigned int length,
                        KDX_EXT_DATA* extra) {
  return ViewController::Shared().OnMedia(device, type, data, length, extra);
}

// Leaves decoded frames alone: PC_Play has the view to show them in, and main counts pictures from
// that view's drawable.
int PC_DecodeCallBack(int, char*, int, FRAME_INFO*, void*) { return 0; }
