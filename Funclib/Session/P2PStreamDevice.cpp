// The peer-to-peer session's device functions: PTZ, talk with the microphone, alertors, security,
// configuration, system control, alarm pictures, and the handlers of their replies.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "Funclib/Session/AudioRecoder.h"
#include "Funclib/Session/P2PStream.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::P2p;
}  // namespace

namespace {

// Builds one log text in the manner of printf. The attribute makes GCC and Clang check the
// arguments against the format at each call.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  // The buffer sets the limit: vsnprintf cuts the text at 2047 characters and still ends it with a
  // zero, so a longer line is shortened and never runs past the end.
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The process's one microphone capture, its owner and its lock.
std::mutex g_micMutex;
// Null while no capture is set up. It is made by the first MicStart and destroyed by MicStop or by
// the owner's MicForget, and it is touched only with g_micMutex held.
std::unique_ptr<AudioRecoder> g_pAudioRec;
// Compared by address in MicForget and never followed here, so it serves only to tell whose
// capture is running.
CP2PStream* g_pMicOwner = nullptr;
// Read only when a recorder is created. Null picks the recorder's default constructor.
CP2PStream::MicSinkFn g_micSink = nullptr;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Microphone.

void CP2PStream::MicStart(CP2PStream* by, const char* devId) {
  std::lock_guard<std::mutex> lock(g_micMutex);
  if (!g_pAudioRec) {
    if (g_micSink)
      g_pAudioRec.reset(new AudioRecoder(g_micSink));
    else
      g_pAudioRec.reset(new AudioRecoder());
  }
  // A capture already running for another session is stopped and started again for this one.
  g_pAudioRec->startRecoder(devId);
  // Ownership passes to the latest starter, so a MicForget from the session that had the
  // microphone before no longer ends this capture.
  g_pMicOwner = by;
}

// Stops the recorder before destroying it, both under the lock, so a MicStart on another thread
// sees either the old recorder or none. With no recorder it changes nothing, which lets both
// StopTalk and the device's stop reply call it.
void CP2PStream::MicStop() {
  std::lock_guard<std::mutex> lock(g_micMutex);
  if (g_pAudioRec) g_pAudioRec->stopRecoder();
  g_pAudioRec.reset();
  g_pMicOwner = nullptr;
}

// Ends the capture only if the given session is its recorded owner. A session that goes away can
// call this without cutting off a talk that another session has since started.
void CP2PStream::MicForget(CP2PStream* owner) {
  std::lock_guard<std::mutex> lock(g_micMutex);
  if (g_pMicOwner != owner) return;
  if (g_pAudioRec) g_pAudioRec->stopRecoder();
  g_pAudioRec.reset();
  g_pMicOwner = nullptr;
}

// A recorder object alone is not enough: it must also report that it is capturing.
bool CP2PStream::MicrophoneRunning() {
  std::lock_guard<std::mutex> lock(g_micMutex);
  return g_pAudioRec && g_pAudioRec->IsCapturing();
}

// A recorder that already exists keeps the sink it was built with. The new one counts from the
// next MicStart that has to create a recorder.
void CP2PStream::SetMicrophoneSinkForTest(MicSinkFn fn) {
  std::lock_guard<std::mutex> lock(g_micMutex);
  g_micSink = fn;
}

// ---------------------------------------------------------------------------------------------
// Requests.

int CP2PStream::PTZAction(const char* devId, const char* cmd) {
  // The lambda takes devId and cmd by reference, which relies on Call returning only after the
  // lambda is done. The same holds for the other Call uses below; work that outlives its caller
  // goes through Post with its own copies.
  return m_runner.Call([&] {
    orv::LogDebug(kLogOwner, "P2P: %s PTZAction: %s \n", devId ? devId : "", cmd ? cmd : "");
    int ch = m_nChannel;
    std::string body = orv::DevPtzBody(ch, cmd);
    // A negative channel only leaves out this log line; the request is queued either way.
    if (ch >= 0) orv::LogDebug(kLogOwner, "p2p: %s PTZAction: %s \n", devId ? devId : "", body.c_str());
    QueueRequest("PTZ_CONTROL_MESSAGE", "PTZ_CMD", body.c_str(), 2048);
    return 0;
  });
}

int CP2PStream::StartTalk(const char* devId, bool microphone) {
  return m_runner.Call([&] {
    // A second start is refused with -2 before anything is touched, so the talk already requested
    // keeps its queue, its parameters and its microphone choice.
    if (m_bTalkRequested) return -2;
    // Packets left from an earlier talk must not be played at the start of this one.
    m_talkQueue.Clear();
    orv::LogDebug(kLogOwner, "P2P: %s start talk \n", devId ? devId : "");
    std::string body = orv::DevTalkStartBody(m_strSessionId);
    QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", body.c_str(), 5120);
    // Requested is not yet active: 0 tells the caller that the request was handed over, and audio
    // flows only once OnReverseAudioMsgRsp sees an accepted reply and sets m_bTalkActive.
    m_bTalkRequested = true;
    std::memset(m_talkParam, 0, sizeof m_talkParam);
    // Kept for later, because the capture is started by the accepted reply and not here.
    m_bMicWanted = microphone;
    return 0;
  });
}

int CP2PStream::StopTalk(const char*) {
  int r = m_runner.Call([this] {
    // Without a requested talk nothing is sent and the microphone is left alone, since the caller
    // returns on any nonzero result before MicStop.
    if (!m_bTalkRequested) return -115;
    // Cleared at once, without waiting for the device's answer, so SendAudioData sends nothing
    // more from here on.
    m_bTalkActive = false;
    std::string body = orv::DevTalkStopBody(m_strSessionId);
    QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", body.c_str(), 10240);
    m_bMicWanted = false;
    // Lets a new StartTalk follow straight away, and makes a start reply that arrives late be
    // ignored.
    m_bTalkRequested = false;
    std::memset(m_talkParam, 0, sizeof m_talkParam);
    return 0;
  });
  if (r != 0) return r;
  // Done after the Call, so the session's own work is not held up while the capture device stops.
  MicStop();
  return 0;
}

int CP2PStream::InputAudioData(const char*, KDX_AudioData packet) {
  // The bytes are the caller's for the call only: the request carries its own copy, and the
  // capture never waits for a session busy with its device.
  std::vector<unsigned char> bytes;
  // A null pointer or a zero length leaves the copy empty.
  if (packet.data && packet.length) bytes.assign(packet.data, packet.data + packet.length);
  if (!m_runner.Post([this, packet, bytes = std::move(bytes)]() mutable {
        KDX_AudioData p = packet;
        // The copied packet still holds the caller's pointer, which may be gone by now, so it is
        // turned to the request's own bytes. A null pointer stays null.
        if (p.data) p.data = bytes.data();
        // m_bTalkActive is read when the request runs, not when the packet came in, so a packet is
        // judged by the state of the talk at its turn.
        m_talkQueue.Push(p, m_bTalkActive);
      }))
    orv::LogDebug(kLogOwner, "p2p: %s a talk packet is dropped: the session has too many requests waiting", m_szDevId);
  return 0;
}

// Turns the numeric code and flag into the decimal text that QueueRequest takes. Sixteen
// characters are enough: the largest 32-bit value, 4294967295, needs ten and the ending zero.
int CP2PStream::WriteAUXStringEx(const char* type, unsigned int code, unsigned int flag, const char* body) {
  char c[16], f[16];
  std::snprintf(c, sizeof c, "%u", code);
  std::snprintf(f, sizeof f, "%u", flag);
  return m_runner.Call([&] { return QueueRequest(type, c, body, 10240, f); });
}

int CP2PStream::GetDevConfig(int code) {
  // The code is sent as unsigned, so -1 would go out as 4294967295. The result of queueing is not
  // passed on: 0 says nothing about whether the device took the request.
  WriteAUXStringEx("SYSTEM_CONFIG_GET_MESSAGE", static_cast<unsigned int>(code), 0, "");
  return 0;
}
int CP2PStream::SetDevConfig(int code, const char* body) {
  WriteAUXStringEx("SYSTEM_CONFIG_SET_MESSAGE", static_cast<unsigned int>(code), 0, body);
  return 0;
}
int CP2PStream::DevSystemControl(int code, const char* body) {
  WriteAUXStringEx("SYSTEM_CONTROL_MESSAGE", static_cast<unsigned int>(code), 0, body);
  return 0;
}

// The smart-alarm requests: each queued in order with the session's state, answered 0.
int CP2PStream::SmartAlarmRequest(const char* code, const std::string& body) {
  // The body is often a temporary of the calling method. It lives until this function returns, and
  // so through the whole Call.
  m_runner.Call([&] { return QueueRequest("SMART_ALARM_MESSAGE", code, body.c_str(), 1024); });
  return 0;
}

int CP2PStream::StartAlertorBind() { return SmartAlarmRequest("CMD_START_ALERTOR_BIND", ""); }
int CP2PStream::StopAlertorBind() { return SmartAlarmRequest("CMD_STOP_ALERTOR_BIND", ""); }
int CP2PStream::GetAlertorList() { return SmartAlarmRequest("CMD_GET_ALERTOR_LIST", ""); }
int CP2PStream::DelAlertorBind(const char* addrCode) {
  return SmartAlarmRequest("CMD_DELETE_ALERTOR_BIND", orv::DevAlertorDeleteBody(addrCode));
}
int CP2PStream::SetSecurity(const char* addrCode, int eventType, int enable) {
  return SmartAlarmRequest("CMD_SECURITY_SET", orv::DevSecuritySetBody(addrCode, eventType, enable));
}
int CP2PStream::GetSecurity() { return SmartAlarmRequest("CMD_SECURITY_GET", ""); }
int CP2PStream::SetAlertorAlias(const char* addrCode, const char* alias) {
  return SmartAlarmRequest("CMD_ALERTOR_ALIAS_SET", orv::DevAlertorAliasBody(addrCode, alias));
}
int CP2PStream::SetAlertorPreset(const char* addrCode, int preset) {
  return SmartAlarmRequest("CMD_ALERTOR_PTZ_SET", orv::DevAlertorPresetBody(addrCode, preset));
}
// Stores where the picture is to go and queues the request in one step of the session. One path is
// held at a time, and OnAlarmPicture writes to the path that is set when the reply arrives.
int CP2PStream::GetAlmPicture(int alarmId, int picIdx, const char* filePath) {
  std::string body = orv::DevAlarmPictureBody(alarmId, picIdx);
  return m_runner.Call([&] {
    P2PCopyText(m_szPicPath, sizeof m_szPicPath, filePath);
    QueueRequest("SMART_ALARM_MESSAGE", "CMD_ALARM_PICTURE_GET", body.c_str(), 1024);
    return 0;
  });
}
int CP2PStream::ConfirmAlertorAlm(const char* addrCode) {
  return SmartAlarmRequest("CMD_ALARM_CONFIRM", orv::DevAlarmConfirmBody(addrCode));
}

int CP2PStream::ModifyDevAccess(const char* user, const char* password) {
  return m_runner.Call([&] {
    // Changes the stored account only; no request goes to the device from here.
    m_core.SetAccount(user, password, kAccountField);
    return 0;
  });
}

// ---------------------------------------------------------------------------------------------
// Talk audio out.

void CP2PStream::SendAudioData() {
  if (!m_bTalkActive) return;
  // The limit per pass gives the session's other work its turn even when many packets wait, and
  // Stopping is asked before each packet so that an ending session does not send the rest.
  for (int i = 0; i < kTalkPacketsPerPass && !Stopping(); ++i) {
    // A frame the queue had no room for goes first; the packets wait their turn meanwhile.
    if (!m_pendingOut.empty()) break;
    orv::CDevTalkQueue::Packet p;
    if (!m_talkQueue.Pop(&p)) break;
    // A packet that gives no payload has already left the queue. It is skipped, but still counts
    // towards the limit of the pass.
    if (!MakeTalkAudioPayload(p.head, m_talkBuf)) continue;
    int r = send_with_header(m_talkBuf.data(), static_cast<int>(m_talkBuf.size()));
    if (r != static_cast<int>(m_talkBuf.size()))
      orv::LogWarn(kLogOwner, "P2P: %s send audio data error ret=%d, alllen=%d \n ", m_szDevId, r,
                   static_cast<int>(m_talkBuf.size()));
  }
  // Runs also when the loop ended early on a pending frame, so old sound does not pile up while
  // the connection is full.
  if (size_t n = m_talkQueue.TrimBacklog())
    orv::LogDebug(kLogOwner, "p2p: %s skip audio send buffer count=%d", m_szDevId,
                 static_cast<int>(n - orv::CDevTalkQueue::kKeep));
}

// ---------------------------------------------------------------------------------------------
// Reply handlers.

void CP2PStream::OnReverseAudioMsgRsp(const char* text, const char* code, int flag) {
  // code must not be null, as a std::string is built from it directly.
  std::string c = code;
  if (c == "CMD_RA_START") {
    bool startMic = false;
    orv::DevTalkStartReply reply = orv::ReadDevTalkStartReply(m_szDevId, text, flag);
    // StopTalk has cleared the request in the meantime: the late reply must neither open the
    // microphone nor tell the application that a talk began.
    if (!m_bTalkRequested) return;
    if (flag != 0 && reply.line.empty()) orv::LogWarn(kLogOwner, "p2p: %s start audio failed, flag=%d \n", m_szDevId, flag);
    // On a refusal m_talkParam keeps the zeros StartTalk gave it, the talk stays inactive and no
    // capture starts.
    if (reply.accepted) {
      std::memcpy(m_talkParam, reply.param, sizeof m_talkParam);
      m_bTalkActive = true;
      startMic = m_bMicWanted;
    }
    if (!reply.line.empty()) orv::LogDebug(kLogOwner, "p2p: %s \n", reply.line.c_str());
    // The capture goes out under the identifier the application knows this device by, the
    // channel's for a recorder channel.
    if (startMic) MicStart(this, CbId());
    // Sent for a refused start as well as for an accepted one, so the application gets an answer
    // to each start that is still wanted.
    SendMsg(KDX_MSG_RSP_START_TALK, &reply.info, sizeof reply.info);
  } else if (c == "CMD_RA_STOP") {
    if (flag == 0) {
      orv::LogDebug(kLogOwner, "p2p: %s \n", Format("Dev=%s Stop audio OK!", m_szDevId).c_str());
      m_bTalkActive = false;
      MicStop();
    } else {
      orv::LogDebug(kLogOwner, "p2p: %s \n", Format("Dev=%s Stop audio failed,code=%d ", m_szDevId, flag).c_str());
    }
    m_talkParam[5] = 0;
    SendResult(KDX_MSG_RSP_STOP_TALK, flag, nullptr, m_szDevId);
  }
}

void CP2PStream::OnAlarmReport(const char* text) {
  // One report can hold several alarms. Each goes out as its own message, and a report that yields
  // none sends nothing.
  for (KDX_ALARM_INFO& info : orv::ReadDevAlarmReport(CbId(), text))
    SendMsg(KDX_MSG_NOTIFY_ALARM, &info, sizeof info);
}

// The outcome is only logged; the application gets no message for it.
void CP2PStream::OnPtzReply(const char* text, int flag, const char* flagText) {
  if (flag != 0) {
    orv::LogWarn(kLogOwner, "wj: DevId=%s, ERR %s: PTZ response failed!\n", m_szDevId, flagText);
    return;
  }
  orv::LogDebug(kLogOwner, "wj: DevId=%s, PTZ response ok!\n", m_szDevId);
  char* body = nullptr;
  // On success the body is an array from new[] that now belongs to the caller, hence the delete[]
  // here and in the handlers below.
  if (GetMessageBody(text, &body) == 0 && body) {
    if (*body) orv::LogDebug(kLogOwner, "wj: DevId=%s, PTZ response msgbody=%s\n", m_szDevId, orv::MaskSecrets(body).c_str());
    delete[] body;
  }
}

void CP2PStream::OnConfigReply(const char* text, const char* code, const char* flag) {
  orv::LogDebug(kLogOwner, "[ParserRecvData] dev=%s receive system control response message \n", m_szDevId);
  // atol reads text that is not a number as 0, so such a code or flag is mapped as 0.
  unsigned int msg = KDX_ConfigReplyMsgCode(std::atol(code), std::atol(flag));
  char* body = nullptr;
  if (GetMessageBody(text, &body) == 0 && body) {
    // The length takes in the ending zero: a body of "abc" is sent as 4 bytes.
    SendMsg(msg, body, static_cast<unsigned int>(std::strlen(body) + 1));
    delete[] body;
  } else {
    char empty[1] = {0};
    // A reply without a body is still reported, since the message number carries the outcome.
    // Length 0 sets it apart from an empty body, which has length 1.
    SendMsg(msg, empty, 0);
  }
}

void CP2PStream::OnSmartAlarm(const char* text, const char* code, int flag) {
  // An alarm notice is the device's own message and not an answer, so it is passed on whatever the
  // flag says, with an empty text if the body cannot be read.
  if (!std::strcmp(code, "CMD_ALARM_NOTIFY")) {
    char* body = nullptr;
    if (GetMessageBody(text, &body) == 0 && body) {
      SendDevText(KDX_MSG_NOTIFY_ALERTOR_ALM, body);
      delete[] body;
    } else {
      char empty[1] = {0};
      SendMsg(KDX_MSG_NOTIFY_ALERTOR_ALM, empty, 0);
    }
    return;
  }
  orv::DevSmartAlarmReply r;
  // Codes the table does not know are dropped silently.
  if (!orv::MapDevSmartAlarmReply(code, flag, &r)) return;
  if (!r.withText) {
    SendResult(r.msg, flag);
    return;
  }
  char* body = nullptr;
  // Here, unlike for a notice, a missing body means that the application is sent nothing; only the
  // log tells.
  if (GetMessageBody(text, &body) != 0 || !body) {
    if (r.msg == KDX_MSG_RSP_GET_ALERTOR_LIST_OK)
      orv::LogWarn(kLogOwner, "p2p: recv get alertor list response message, but get msgbody failed ");
    else
      orv::LogWarn(kLogOwner, "p2p: recv get security response message, but get msgbody failed ");
    return;
  }
  SendDevText(r.msg, body);
  delete[] body;
}

// Takes the picture from the end of the reply and writes it to the path GetAlmPicture stored. The
// result is 0 when written, -1 for a failed write, -2 when no file could be opened, -3 for a
// length of zero or less, and -4 when the length cannot be read or exceeds the payload.
void CP2PStream::OnAlarmPicture(const char* payload, int payloadLen) {
  int result = 0;
  char lenText[kXmlTextOutSize];
  std::memset(lenText, 0, sizeof lenText);
  // Only the leading text is copied, which keeps the picture's bytes out of the parser and the log
  // and gives the parser an ending zero.
  std::string text(payload, static_cast<size_t>(P2PTextLength(payload, payloadLen)));
  if (GetPictureLen(text.c_str(), lenText) != 0) {
    orv::LogWarn(kLogOwner, "p2p: get alarm picture file len failed, xml=%s \n", orv::MaskSecrets(text).c_str());
    result = -4;
  } else {
    long fileLen = std::atol(lenText);
    if (fileLen <= 0) {
      orv::LogWarn(kLogOwner, "p2p: get alarm picture file len [%d] <=0 \n", static_cast<int>(fileLen));
      result = -3;
    } else if (fileLen > payloadLen) {
      // The picture is the payload's tail: a length beyond the payload names bytes that never came.
      orv::LogWarn(kLogOwner, "p2p: alarm picture file len [%ld] exceeds the reply of %d bytes \n", fileLen, payloadLen);
      result = -4;
    } else {
      std::string path = m_szPicPath;
      // An empty path counts as a file that cannot be created. An existing file of that name is
      // emptied.
      FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "wb+");
      if (!f) {
        orv::LogWarn(kLogOwner, "p2p: create alarm picture file failed, filename=%s \n", path.c_str());
        result = -2;
      } else {
        // With a payload of 5000 bytes and a picture of 4200, writing starts at offset 800. The
        // check above keeps this offset from going below zero.
        size_t n = std::fwrite(payload + payloadLen - fileLen, 1, static_cast<size_t>(fileLen), f);
        // Buffered bytes may reach the disk only at the close, so a failed close counts as nothing
        // written.
        if (std::fclose(f) != 0) n = 0;
        if (n == static_cast<size_t>(fileLen)) {
          orv::LogDebug(kLogOwner, "p2p: fwrite picture success, filename=%s, filelen=%d \n", path.c_str(), static_cast<int>(fileLen));
        } else {
          orv::LogWarn(kLogOwner, "p2p: fwrite alarm picture failed, buflen=%d, nCount=%d \n", static_cast<int>(fileLen),
                       static_cast<int>(n));
          result = -1;
        }
      }
    }
  }
  // Every path above ends here, so each picture reply gives the application exactly one result.
  SendResult(KDX_MSG_RSP_ALARM_PICTURE_GET, result);
}
