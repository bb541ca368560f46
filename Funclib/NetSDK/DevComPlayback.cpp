// Playback of a camera's files and of a recorder's channels by time, and talk with the device,
// over the command connection: the requests, the answers, the playback packs and the talk audio.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Funclib/FuncDefine.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKErrors.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

namespace {

// These sizes count the closing zero, so the longest text each accepts is one character shorter:
// 5119 characters for a play request. The control buffer is twice the play buffer, so a file name
// that PlayDeviceFile accepted also fits the control request built from it later.
const size_t kPlayFileBufferSize = 5120;
const size_t kControlBufferSize = 10240;
const size_t kRecorderBodySize = 1024;

// A playback's stream description, handed on as a frame of its own type.
orv::MediaFrame DescriptionFrame(unsigned int type, const __STREAM_AV_PARAM& av) {
  // The frame only points at `av` and copies nothing, so it is valid no longer than the caller's
  // structure. The handlers below pass it straight into the owner's callback while their local
  // `av` still exists.
  orv::MediaFrame f;
  f.type = type;
  f.data = reinterpret_cast<const unsigned char*>(&av);
  f.len = sizeof av;
  return f;
}

const char kPlayFileTemplate[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\t\t\t\t\t <XML_VELMAR>\t\t\t\t\t <MESSAGE_HEADER\t\t\t\t\t "
    "Msg_type=\"REPLAY_CONTROL_MESSAGE\"\t\t\t\t\t Msg_code=\"%d\"\t\t\t\t\t Msg_flag=\"0\"\t\t\t\t\t "
    "/><MESSAGE_BODY>\t\t\t\t\t <REQUEST_PARAM\t\t\t\t\t FileName = \"%s\"\t\t\t\t\t StartPos=\"0\"\t\t\t\t\t "
    "PlayParam=\"1\"\t\t\t\t\t />\t\t\t\t\t </MESSAGE_BODY>\t\t\t\t\t </XML_VELMAR>";

// The values go in by position: action, escaped file name, start position, play parameter. A
// change to the order here must be matched in ControlReplay, since both numbers at the end are
// plain integers and a swap would go unnoticed.
const char kControlTemplate[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\t\t\t\t\t <XML_VELMAR>\t\t\t\t\t <MESSAGE_HEADER \t\t\t\t\t "
    "Msg_type=\"REPLAY_CONTROL_MESSAGE\"\t\t\t\t\t Msg_code=\"%d\" \t\t\t\t\t Msg_flag=\"0\" \t\t\t\t\t "
    "/><MESSAGE_BODY>\t\t\t\t\t <REQUEST_PARAM \t\t\t\t\t FileName = \"%s\" \t\t\t\t\t StartPos=\"%d\" \t\t\t\t\t "
    "PlayParam=\"%d\" \t\t\t\t\t />\t\t\t\t\t </MESSAGE_BODY>\t\t\t\t\t </XML_VELMAR>";

// Writes a template into a buffer of the given size; false when the result would not fit (a cut
// request is not a valid message, so it is refused instead).
template <typename... Args>
bool FillTemplate(std::string& out, size_t bufferSize, const char* format, Args... args) {
  out.assign(bufferSize, '\0');
  // snprintf returns the length the full text needs, not what it wrote. With a buffer of 1024, a
  // result of 1023 fits with its zero, while 1024 has lost its last character and is refused.
  // After a false return `out` holds cut text and must not be sent.
  int n = std::snprintf(&out[0], bufferSize, format, args...);
  if (n < 0 || static_cast<size_t>(n) >= bufferSize) return false;
  // Drops the unused zeros, so that size() is the length of the message and QueueText queues no
  // padding.
  out.resize(static_cast<size_t>(n));
  return true;
}

}  // namespace

// Reads the field without going through the runner, so the caller must already hold the session's
// state, as the talk methods here do.
std::string CDevComControl::SessionId() { return m_strSessionId; }

int CDevComControl::QueueText(const char* text, size_t len) {
  // The text is copied because the caller's string ends with the caller, long before the request
  // is sent. The copy has no closing zero; its length travels beside it. An empty text still gets
  // a one-byte buffer.
  char* buf = new char[len > 0 ? len : 1];
  std::memcpy(buf, text, len);
  return PutToSendData(NetSDKSendData_t{static_cast<uint32_t>(len), buf});
}

// Kept until the session ends.
void CDevComControl::MakePlaybackBuffer() {
  // File replay and recorder replay share this one assembler, and a second replay reuses it. It
  // has to exist before packs arrive, because OnRecvMediaData refuses them when there is none.
  if (!m_pPlayback) m_pPlayback = new CPlaybackAssembler;
}

// --- front-end replay ---------------------------------------------------------------------------

int CDevComControl::PlayDeviceFile(char* file) {
  // A caller that does not hold the state has the same method run again through the runner, and
  // gets that run's result. Everything after this line may therefore use the members directly. The
  // other public methods here start the same way and need it before their first member access.
  if (!m_runner.Holding()) return m_runner.Call([&] { return PlayDeviceFile(file); });
  // The ability starts at -1, so replay is refused until it has been set to at least 1. This test
  // comes before the link tests: a new session that never connected returns
  // NETSDK_ERR_NOT_SUPPORTED, not -88.
  if (m_nAllowFReplay < 1) {
    orv::LogWarn(kLogOwner, "[PlayDeviceFile] Dev=%s not allow play device file, m_nAllowFReplay=%d", m_szDevIP,
                 m_nAllowFReplay);
    return NETSDK_ERR_NOT_SUPPORTED;
  }
  if (m_nLinkState == 0) {
    orv::LogWarn(kLogOwner, "[PlayDeviceFile] Dev=%s not connect play device file failed.", m_szDevIP);
    return -88;
  }
  if (m_nLinkState == 1) {
    orv::LogWarn(kLogOwner, "[PlayDeviceFile] Dev=%s not login play device file failed.", m_szDevIP);
    return -87;
  }
  if (!file) return NETSDK_ERR_PARAM;
  std::string text;
  // The limit applies to the escaped name, which can be longer than the name passed in. The
  // temporary string behind c_str() lives until the whole call has ended, so the pointer stays
  // valid while the template is filled.
  if (!FillTemplate(text, kPlayFileBufferSize, kPlayFileTemplate, 0, XmlEscape(file).c_str())) {
    orv::LogWarn(kLogOwner, "[PlayDeviceFile] Dev=%s play device file refused, file name too long ", m_szDevIP);
    return NETSDK_ERR_PARAM;
  }
  MakePlaybackBuffer();
  // Set only once every check has passed, so a refused call leaves the earlier file in place for
  // ControlReplay. The name is kept unescaped, because ControlReplay escapes it when it builds its
  // own request.
  m_strPlayFile = file;
  QueueText(text.data(), text.size());
  // Zero means the request was built and handed to the queue. The device's own verdict comes
  // later, through OnReplayControlMsgRsp.
  return 0;
}

int CDevComControl::ControlReplay(unsigned int action, unsigned int param) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return ControlReplay(action, param); });
  std::string file = m_strPlayFile;
  // The name is empty until a PlayDeviceFile call has gone through. This is tested first, so
  // without a file the answer is -86 even when the link is down.
  if (file.empty()) {
    orv::LogWarn(kLogOwner, "[ControlReplay] Dev=%s Control replay refused, replay file is empty \n", m_szDevIP);
    return -86;
  }
  if (m_nLinkState == 0) {
    orv::LogWarn(kLogOwner, "[ControlReplay] Dev=%s not connected, Control replay refused \n", m_szDevIP);
    return -88;
  }
  if (m_nLinkState == 1) {
    orv::LogWarn(kLogOwner, "[ControlReplay] Dev=%s not login, Control replay refused \n", m_szDevIP);
    return -87;
  }
  if (action > 7) {
    orv::LogWarn(kLogOwner, "[ControlReplay] Dev=%s control play refused, action=%ld error \n", m_szDevIP,
                 static_cast<long>(action));
    return -85;
  }
  int startPos = 0, playParam = 0;
  // `param` means a position for action 5 and a play parameter for actions 1 to 4 and 6; actions 0
  // and 7 ignore it. Action 5 with 30 sends StartPos="30" PlayParam="0", while action 3 with 2
  // sends StartPos="0" PlayParam="2". The action itself becomes the Msg_code.
  if (action == 5)
    startPos = static_cast<int>(param);
  else if (action != 0 && action != 7)
    playParam = static_cast<int>(param);
  std::string text;
  if (!FillTemplate(text, kControlBufferSize, kControlTemplate, static_cast<int>(action), XmlEscape(file.c_str()).c_str(),
                    startPos, playParam)) {
    orv::LogWarn(kLogOwner, "[ControlReplay] Dev=%s control play refused, file name too long ", m_szDevIP);
    return NETSDK_ERR_PARAM;
  }
  QueueText(text.data(), text.size());
  return 0;
}

// --- recorder replay ----------------------------------------------------------------------------

int CDevComControl::SearchNVRRecByTime(unsigned int channel, char* time) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return SearchNVRRecByTime(channel, time); });
  std::string body;
  // A null time is sent as an empty Time attribute. Link and login are not tested here, so the 0
  // returned at the end says only that the body fitted and was passed to WriteAUXStringEx.
  if (!FillTemplate(body, kRecorderBodySize, "<REQUEST_PARAM\t\t\t\t  ChannelId=\"%ld\"\t\t\t\t  Time=\"%s\"\t\t\t\t  />",
                    static_cast<long>(channel), XmlEscape(time ? time : "").c_str())) {
    orv::LogWarn(kLogOwner, "[SearchNVRRecByTime] Dev=%s search refused, time text too long ", m_szDevIP);
    return NETSDK_ERR_PARAM;
  }
  WriteAUXStringEx("NVR_REPLAY_MESSAGE", 3001, 0, body.c_str());
  return 0;
}

int CDevComControl::NVRReplayByTime(unsigned int channel, char* time) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return NVRReplayByTime(channel, time); });
  std::string body;
  if (!FillTemplate(body, kRecorderBodySize, "<REQUEST_PARAM\t\t\t\t  ChannelId=\"%ld\"\t\t\t\t  Time=\"%s\"\t\t\t\t  />",
                    static_cast<long>(channel), XmlEscape(time ? time : "").c_str())) {
    orv::LogWarn(kLogOwner, "[NVRReplayByTime] Dev=%s replay refused, time text too long ", m_szDevIP);
    return NETSDK_ERR_PARAM;
  }
  // Unlike the search, a replay brings media packs, so the assembler is made before the request
  // that starts them goes out.
  MakePlaybackBuffer();
  WriteAUXStringEx("NVR_REPLAY_MESSAGE", 3002, 0, body.c_str());
  return 0;
}

int CDevComControl::ControlNVRReplay(unsigned int channel, unsigned int action, unsigned int speed, char* time) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return ControlNVRReplay(channel, action, speed, time); });
  // Indexed directly by action, with slot 0 as a filler. The codes do not follow the order of the
  // actions: action 1 sends 3006 and action 3 sends 3003. The range test below is what keeps the
  // index inside the table.
  static const unsigned int kCodes[8] = {0, 3006, 3005, 3003, 3007, 3008, 3010, 3011};
  if (action < 1 || action > 7) {
    orv::LogWarn(kLogOwner, "[ControlNVRReplay] Control NVR replay failed, lAction=%ld is error \n", static_cast<long>(action));
    return -1;
  }
  std::string body;
  bool fits;
  // Action 6 alone carries a time; the others carry a speed, which is forced to 0 except for
  // actions 4 and 5. Action 4 with speed 2 sends code 3007 with Speed="2", while action 1 with
  // speed 2 sends code 3006 with Speed="0". Only the time text can be long enough to make the body
  // overflow.
  if (action == 6)
    fits = FillTemplate(body, kRecorderBodySize, "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"%ld\"\t\t\t\t\t  Time=\"%s\"\t\t\t\t\t  />",
                        static_cast<long>(channel), XmlEscape(time ? time : "").c_str());
  else
    fits = FillTemplate(body, kRecorderBodySize, "<REQUEST_PARAM\t\t\t\t\t  ChannelId=\"%ld\"\t\t\t\t\t  Speed=\"%ld\"\t\t\t\t\t  />",
                        static_cast<long>(channel), (action == 4 || action == 5) ? static_cast<long>(speed) : 0L);
  if (!fits) {
    orv::LogWarn(kLogOwner, "[ControlNVRReplay] Dev=%s control refused, time text too long ", m_szDevIP);
    return NETSDK_ERR_PARAM;
  }
  WriteAUXStringEx("NVR_REPLAY_MESSAGE", kCodes[action], 0, body.c_str());
  return 0;
}

// --- talk ---------------------------------------------------------------------------------------

int CDevComControl::StartAudio(unsigned long channel, bool mode, VoiceDataCallBack_t cb, void* user) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return StartAudio(channel, mode, cb, user); });
  // The flag is set when the start is requested, not when the device agrees, so a second call made
  // while the first still waits for its answer also gets -84.
  if (m_bTalkStarted) {
    orv::LogDebug(kLogOwner, "[StartAudio] Dev=%s audio already started \n", m_szDevIP);
    return -84;
  }
  if (m_nLinkState == 0) {
    orv::LogWarn(kLogOwner, "[StartAudio] Dev=%s not connect play device file failed \n", m_szDevIP);
    return -88;
  }
  if (m_nLinkState == 1) {
    orv::LogWarn(kLogOwner, "[StartAudio] Dev=%s not login play device file failed \n", m_szDevIP);
    return -87;
  }
  // Set before the request goes out: the answer may come at once.
  m_pVoiceUser = user;
  m_fVoiceData = cb;
  m_bTalkStarted = true;
  // The format asked for is fixed: 8000 samples a second at 8 bits each give the 64000 bit rate.
  // The format the device answers with is stored by OnReverseAudioMsgRsp.
  QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0",
               "<RA_START_PARAM\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\nBitrate=\"64000\"\n"
               "RTPSendPort=\"0\"\nConnectType=\"1\"\n/>");
  return 0;
}

int CDevComControl::StopAudio() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return StopAudio(); });
  if (!m_bTalkStarted) return -115;
  // Cleared before the stop request is queued. A start answer that arrives after this is dropped
  // by OnReverseAudioMsgRsp, so it cannot fill in the talk values reset below.
  m_bTalkStarted = false;
  std::string body = "<RA_STOP_PARAM\nSessionid=\"" + XmlEscape(SessionId().c_str()) + "\"\n/>";
  QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", "0", body.c_str());
  m_nTalkRtpPort = 0;
  m_nTalkAac = 0;
  m_nTalkSampleRate = 0;
  m_nTalkBits = 0;
  m_nTalkChannels = 0;
  m_nTalkConnType = 0;
  return 0;
}

int CDevComControl::CheckAudioParamSame(int sampleRate, int bits, int unused, int channels) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return CheckAudioParamSame(sampleRate, bits, unused, channels); });
  // Compares with the format from the last accepted start answer. The fields are zero before that
  // answer and after StopAudio, so no real format matches then. The third argument plays no part
  // in the result.
  return (m_nTalkSampleRate == sampleRate && m_nTalkBits == bits && m_nTalkChannels == channels) ? 1 : 0;
}

// --- answers ------------------------------------------------------------------------------------

int CDevComControl::OnReplayControlMsgRsp(char* code, char* flag) {
  long c = std::atol(code);
  long f = std::atol(flag);
  char* body = nullptr;
  // For a code other than 0 the body is not even fetched: the owner gets the code and flag with a
  // null text. A code 0 answer without a body is reported the same way. atol turns text that is
  // not a number into 0, so such a code takes the path for 0.
  if (c != 0 || GetMessageBody(m_pRecvBuf, &body) != 0) {
    m_pOwner->OnFRePlayEventCallBack(this, c, f, nullptr);
    return 0;
  }
  __STREAM_AV_PARAM av;
  uint32_t seconds = 0;
  int parsed = ParseFrontReplayAnswer(body, &av, &seconds);
  // A negative result leaves the stored length of the video as it was.
  if (parsed >= 0) m_dwVideoSeconds = seconds;
  // The order matters to the owner: the stream description comes first, then event 12, then event
  // 0. Event 0 follows for every answer with a body, whatever the parser returned.
  if (parsed == 1) {
    m_pOwner->OnFReplayMediaData(this, DescriptionFrame(SDK_DATA_AV_PARAM, av));
    m_pOwner->OnFRePlayEventCallBack(this, 12, 0, body);
  }
  m_pOwner->OnFRePlayEventCallBack(this, 0, 0, body);
  // The callbacks above received this same buffer, so the text they were given is valid only until
  // they return.
  delete[] body;
  return 0;
}

int CDevComControl::OnNVRReplayControlMsgRsp(char* code, char* flag) {
  unsigned int c = static_cast<unsigned int>(std::atoi(code));
  unsigned int f = static_cast<unsigned int>(std::atoi(flag));
  char* body = nullptr;
  // An answer without a body is still reported, with an empty text, so the application does not
  // wait for a reply that has already come.
  if (GetMessageBody(m_pRecvBuf, &body) != 0) {
    m_pOwner->OnPostAuxRspMsg(this, c, f, "");
    return 0;
  }
  // The body passes through MaskSecrets before it is logged; keep that step when changing this
  // line.
  orv::LogText(orv::Level::Debug, kLogOwner, "[OnNVRReplayControlMsgRsp] NVR replay respones: msgflag = " + std::string(flag) + ", msgbody=\n" +
               orv::MaskSecrets(body) + "\n");
  // Code 3012 carries a stream description. A positive parse result is used as the frame's type
  // and goes out as media only, -2 goes out as a reply, and any other result is reported to
  // nobody. All other codes are passed on as replies unchanged.
  if (c == 3012) {
    __STREAM_AV_PARAM av;
    int type = ParseRecorderReplayAnswer(body, &av);
    if (type > 0) {
      m_pOwner->OnFReplayMediaData(this, DescriptionFrame(static_cast<unsigned int>(type), av));
    } else if (type == -2) {
      // A parameter that is not exactly its record would be copied half-filled or cut: the
      // application gets the answer as a reply instead, so it learns that no description came.
      orv::LogWarn(kLogOwner, "[OnNVRReplayControlMsgRsp] Dev=%s stream description refused: a parameter has the wrong size ",
                   m_szDevIP);
      m_pOwner->OnPostAuxRspMsg(this, c, f, body);
    }
  } else {
    m_pOwner->OnPostAuxRspMsg(this, c, f, body);
  }
  delete[] body;
  return 0;
}

int CDevComControl::OnReverseAudioMsgRsp(char* code, char* flag) {
  int result = std::atoi(flag);
  char text[512] = {0};
  if (std::strcmp(code, "CMD_RA_START") == 0) {
    // Without a talk in progress, as after StopAudio, a late start answer is ignored. Stop answers
    // further down have no such test and are always reported.
    if (!m_bTalkStarted) return 0;
    if (result != 0) {
      // Results -1 to -3 produce two reports with the same text: the specific status, then the
      // general start failure. Any other failure, such as -5, leaves `status` at 0 and the text
      // empty, so only the general one is sent.
      int status = 0;
      if (result == -3) {
        std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_DISABLED, m_szDevIP);
        status = SDK_STATUS_TALK_DISABLED;
      } else if (result == -2) {
        std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_BAD_PARAM, m_szDevIP);
        status = SDK_STATUS_TALK_BAD_PARAM;
      } else if (result == -1) {
        std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_BUSY, m_szDevIP);
        status = SDK_STATUS_TALK_BUSY;
        // Busy is the one refusal that also queues a stop request, with this session's id. The
        // device's answer to it comes back through the CMD_RA_STOP branch below and is reported
        // like that of any other stop.
        std::string body = "<RA_STOP_PARAM\nSessionid=\"" + XmlEscape(SessionId().c_str()) + "\"\n/>";
        QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", "0", body.c_str());
      }
      if (status) m_pOwner->OnPostDevStatusMsg(this, status, text);
      orv::LogDebug(kLogOwner, "[OnReverseAudioMsgRsp] %s \n", text);
      m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_TALK_START_FAILED, text);
      return 0;
    }
    // Parsed into locals first, so that an unreadable answer leaves the stored talk values as they
    // were. They are taken over together once the parse has succeeded.
    int port = 0, aac = 0, rate = 0, bits = 0, channels = 0, conn = 0;
    if (GetAudioRTPParam(m_pRecvBuf, &port, &aac, &rate, &bits, &channels, &conn) != 0) {
      std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_PARAM_ERROR, m_szDevIP);
      orv::LogDebug(kLogOwner, "[OnReverseAudioMsgRsp] %s \n", text);
      m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_TALK_START_FAILED, text);
      return 0;
    }
    m_nTalkRtpPort = port;
    m_nTalkAac = aac;
    m_nTalkSampleRate = rate;
    m_nTalkBits = bits;
    m_nTalkChannels = channels;
    m_nTalkConnType = conn;
    std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_STARTED, m_szDevIP, port, aac, rate, bits, channels, conn);
    orv::LogDebug(kLogOwner, "[OnReverseAudioMsgRsp]%s \n", text);
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_TALK_STARTED, text);
  } else if (std::strcmp(code, "CMD_RA_STOP") == 0) {
    int status;
    if (result == 0) {
      std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_STOPPED, m_szDevIP);
      status = SDK_STATUS_TALK_STOPPED;
    } else {
      std::snprintf(text, sizeof text, SDK_STATUS_TEXT_TALK_STOP_FAILED, m_szDevIP, result);
      status = SDK_STATUS_TALK_STOP_FAILED;
    }
    orv::LogDebug(kLogOwner, "[OnReverseAudioMsgRsp] %s \n", text);
    m_pOwner->OnPostDevStatusMsg(this, status, text);
    m_nTalkConnType = 0;
  }
  return 0;
}

int CDevComControl::OnMediaDataMsgRsp(char* code, int len) {
  int c = std::atoi(code);
  if (c == 1) {
    orv::LogWarn(kLogOwner, "[OnMediaDataMsgRsp] recv media data message, datatype=1 not allowed ");
    return 0;
  }
  // Code 2 is file download data, 3 is talk audio and 4 is playback packs. Anything else is
  // ignored without a log line.
  if (c != 2 && c != 3 && c != 4) return 0;
  long long defaultStart = m_transfer.requestedStart;
  DevDataMessage msg;
  if (SplitDataMessage(m_pRecvBuf, static_cast<size_t>(len), defaultStart, &msg) != 0) {
    orv::LogWarn(kLogOwner, "[OnMediaDataMsgRsp] Dev=%s data message without POS dropped ", m_szDevIP);
    return 0;
  }
  // Download data leaves here before the completeness test below, so OnDownloadData also receives
  // messages that are shorter than they announce and has to deal with them itself.
  if (c == 2) {
    OnDownloadData(msg);
    return 0;
  }
  // An announced length of 1000 with only 600 bytes behind it drops the whole message. A length of
  // zero or less passes this test, but the tests for more than zero below keep it from being
  // delivered.
  if (msg.dataLen > 0 && !msg.Whole()) {
    // The length the text announces is more than arrived: never read past the message.
    orv::LogWarn(kLogOwner, "[OnMediaDataMsgRsp] Dev=%s data message dropped, DataLen=%d but %zu bytes follow ", m_szDevIP,
                 msg.dataLen, msg.available);
    return 0;
  }
  if (c == 3) {
    // The callback and, below, its user pointer are copied while the state is held. During the
    // call the state is given away, and another request such as StartAudio may replace both
    // members.
    VoiceDataCallBack_t cb = m_fVoiceData;
    if (cb && msg.dataLen > 0) {
      FRAME_EXTDATA ext{};
      ext.bIsKey = 1;
      ext.timestamp = 0;
      ext.pUserData = m_pVoiceUser;
      // The application's callback, with the state handed to callers as for every report.
      m_runner.Outside([&] {
        orv::SdkCallbackScope scope;
        cb(reinterpret_cast<long>(this), const_cast<char*>(msg.data), static_cast<unsigned long>(msg.dataLen), 0, &ext);
      });
    }
  } else if (msg.dataLen > 0) {
    OnRecvMediaData(msg.data, msg.dataLen);
  }
  return 0;
}

int CDevComControl::OnRecvMediaData(const char* data, int len) {
  CPlaybackAssembler* pb = m_pPlayback;
  if (!pb) {
    orv::LogWarn(kLogOwner, "[OnRecvMediaData] Have not call replay,but recv playback data,m_pPlayBackBuf is null ");
    return -1;
  }
  CPlaybackAssembler::Frame frame;
  CPlaybackAssembler::Refusal why;
  // A negative length is passed as 0; converted directly to size_t it would become a huge one.
  switch (pb->Push(reinterpret_cast<const unsigned char*>(data), len > 0 ? static_cast<size_t>(len) : 0, &frame, &why)) {
    case CPlaybackAssembler::kFrameReady: {
      orv::MediaFrame f;
      f.type = frame.mediaType;
      f.stamp = static_cast<double>(frame.timestamp);
      // The frame type from the pack serves as both the key mark and the flag.
      f.key = f.flag = frame.frameType;
      f.data = frame.data;
      f.len = frame.len;
      m_pOwner->OnFReplayMediaData(this, f);
      return 0;
    }
    case CPlaybackAssembler::kPending:
      // The pack was accepted but its frame is not complete yet, so nothing is reported until a
      // later pack finishes it.
      return 0;
    // This and the refusals below end in a log line and -1. The owner is not told, and
    // OnMediaDataMsgRsp ignores the result, so a bad pack does not end the session from here.
    case CPlaybackAssembler::kBadSeq:
      orv::LogWarn(kLogOwner, "[OnRecvMediaData] Media data pack error, pre->pack_seq+1[%d] != cur->pack_seq[%d] \n",
                   why.expectedSeq, why.seq);
      return -1;
    case CPlaybackAssembler::kTooLarge:
      orv::LogWarn(kLogOwner, "[OnRecvMediaData] Dev=%s frame %u dropped, larger than the playback buffer ", m_szDevIP,
                   why.index);
      return -1;
    case CPlaybackAssembler::kShortPack:
      orv::LogWarn(kLogOwner, "[OnRecvMediaData] Dev=%s pack dropped, its length is more than the data ", m_szDevIP);
      return -1;
    default:
      orv::LogWarn(kLogOwner, "[OnRecvMediaData] Recv media data error, pack type=%d,frame index=%d,last pack frame index=%d \n",
                   why.kind, static_cast<int>(why.index), static_cast<int>(why.bufferedIndex));
      return -1;
  }
}
