// The peer-to-peer device session: one kit instance and one kit session to a camera, the device
// protocol over it (authentication, live view, media, recording, heartbeats, the watchdog), the
// device functions (PTZ, talk, alertors, security, configuration, alarm pictures) and the reports
// of their replies to the application.
//
// Its machinery is the runner's (see DevSessionRunner.h): the session's thread, its one request
// queue, start, stop and restart; every operation of a caller is a request served in order with
// the session's state, and the messages, frames and reports it makes go out with the state
// handed to callers. Its kit instance and kit session are its link (P2PStreamLink.h), opened
// and retried through the runner. Besides it, one report thread per run tells the owner how the
// connection went: that may block, so it never runs on the session's thread. Tests drive the
// session's steps one at a time (OpenOnce, PassOnce, LeaveSession) on their own thread over a
// stand-in kit and a recording sink, with the SDK clock frozen.
#pragma once

#include <pthread.h>
#include <string.h>

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/DevProto/DevSessionCore.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/Session/DevSessionRunner.h"
#include "Funclib/Session/P2PKit.h"
#include "Funclib/Session/P2PStreamLink.h"

class AudioRecoder;

// What the session needs of its owner (the cloud client): where its connection reports go.
class IP2PStreamOwner {
 public:
  // 0 when the report was taken.
  virtual int ReportConnectStatus(const char* devId, int constat, int p2ptype) = 0;

 protected:
  virtual ~IP2PStreamOwner() = default;
};

// Length of the XML text at the start of a payload: up to the end of its root element, or to the
// first NUL when there is no closing tag.
inline int P2PTextLength(const char* payload, int length) {
  static const char kEnd[] = "</XML_VELMAR>";
  const void* at = memmem(payload, static_cast<size_t>(length), kEnd, sizeof kEnd - 1);
  if (at) return static_cast<int>(static_cast<const char*>(at) - payload) + static_cast<int>(sizeof kEnd - 1);
  return static_cast<int>(strnlen(payload, static_cast<size_t>(length)));
}

// Copies at most size - 1 characters of src and a NUL: the session's texts are cut to their fields.
inline void P2PCopyText(char* dst, size_t size, const char* src) {
  if (!size) return;
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = '\0';
}

struct SendData_t {
  int len = 0;
  char* data = nullptr;  // the envelope; freed by the session after sending
};

class CP2PStream : private orv::IDevPayloadSender, private orv::IDevSessionHandler {
 public:
  enum {
    kRecvBufSize = 512000,
    kStackSize = 204800,
    kTalkPacketsPerPass = orv::CDevTalkQueue::kPerPass,
  };
  // Session states.
  enum { kStateIdle = 0, kStateConnected = 1, kStateAuthSent = 2, kStateRefused = 3, kStateReady = 4,
         kStateLoginFailed = 11 };
  // The media watchdog, in seconds of the SDK clock (authentication and heartbeats: the core's).
  enum { kNoVideoSeconds = 21 };

  // How the session reports upward: messages to msgSink, frames to media, connection reports to
  // the owner.
  struct Options {
    IP2PKit* kit = nullptr;          // null: the installed kit
    IDevMsgSink* msgSink = nullptr;  // null: nowhere
    orv::IMediaSink* media = nullptr;  // null: nowhere
    bool startThreads = true;        // false: the test runs the session's steps on its own thread
  };

  CP2PStream(const char* devId, const char* user, const char* password, const char* serverAddr,
             const char* relayList, IP2PStreamOwner* owner);
  CP2PStream(const char* devId, const char* user, const char* password, const char* serverAddr,
             const char* relayList, IP2PStreamOwner* owner, const Options& options);
  ~CP2PStream() override;
  CP2PStream(const CP2PStream&) = delete;
  CP2PStream& operator=(const CP2PStream&) = delete;

  // 0 a run goes towards the device: a new one (its kit instance made here), the one going on,
  // or the next one once the ending run has left; -1 the kit instance could not be made.
  int Init();
  int AddWatch(const char* devId, int stream, int frameType, int channel);
  int StopWatch(const char* devId);
  int StartRecord(const char* dir, int seconds);
  int StopRecord();
  int UnInit();
  int ReportP2PStatus();
  int ChangePlayMode();
  static void DebugOut(unsigned int level, const char* text);

  // Device functions.
  int PTZAction(const char* devId, const char* cmd);
  int StartTalk(const char* devId, bool microphone);
  int StopTalk(const char* devId);
  int InputAudioData(const char* devId, KDX_AudioData packet);
  int GetDevConfig(int code);
  int SetDevConfig(int code, const char* body);
  int DevSystemControl(int code, const char* body);
  int WriteAUXStringEx(const char* type, unsigned int code, unsigned int flag, const char* body);
  int StartAlertorBind();
  int StopAlertorBind();
  int GetAlertorList();
  int DelAlertorBind(const char* addrCode);
  int SetSecurity(const char* addrCode, int eventType, int enable);
  int GetSecurity();
  int SetAlertorAlias(const char* addrCode, const char* alias);
  int SetAlertorPreset(const char* addrCode, int preset);
  int GetAlmPicture(int alarmId, int picIdx, const char* filePath);
  int ConfirmAlertorAlm(const char* addrCode);
  int ModifyDevAccess(const char* user, const char* password);

  // --- the session's steps, with its state (its thread, or a test's) -----------------------
  enum PassResult { kPassGoOn, kPassReopen, kPassStop };
  // Step 1 of the open cycle: a new kit session; false when wjOpen failed. The session's thread
  // takes the same steps through the runner, which pauses and tries again after a failure.
  bool OpenOnce();
  // One pass over the open kit session.
  PassResult PassOnce();
  // What the session does on its way out of a run: the stream stop, closing and ending the kit
  // instance.
  void LeaveSession();
  // Received bytes as wjRead gave them: reassembled, and every whole frame handled.
  void OnReceived(const void* data, size_t length);
  // One frame's payload (writable, NUL behind it).
  void HandlePayload(char* payload, int length);
  // Sends up to 40 queued talk packets.
  void SendAudioData();

  // --- inspection: each the answer of the session's state at that point of its order --------
  int State();
  bool Playing();
  // The run was asked to end, or none goes on.
  bool Stopping() const { return !m_runner.Running(); }
  // The session's thread is there: from Init until its run has left.
  bool Running() const { return m_runner.ThreadAlive(); }
  std::string CallbackDevId();
  std::string RecordPath();
  size_t QueuedRequests();
  size_t QueuedAudio();
  uint32_t NatType();
  bool StreamOk();
  // True while part of a frame waits to go out after a full send queue.
  bool FrameHalfSent();
  // Microphone capture of the process: one recorder, owned here, started and stopped under one lock.
  static bool MicrophoneRunning();
  // Tests give the capture a sink of their own; null restores FC_InputAudioData.
  using MicSinkFn = int (*)(const char* devId, KDX_AudioData packet);
  static void SetMicrophoneSinkForTest(MicSinkFn fn);

 private:
  // One report thread per run of the session: a run's end does not wait for its exit report (an
  // exchange with the service), and each run reports its own outcome. The thread is the run's
  // own, outside the runner: its lock is how the run's end reaches it and wakes its wait.
  struct ReportRun {
    CP2PStream* self = nullptr;
    pthread_t thread{};
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;   // the run is over: the thread leaves its loop
    bool everOk = false;  // the run delivered a stream description
    bool done = false;    // the thread has returned: joining it does not wait
  };

  // The runner's side.
  void OnRunBegin() override;
  bool OnPass() override;
  void OnRunEnd() override;

  static void* ReportProc(void* run);
  void ReprotThreadProc(ReportRun* run);
  int DoInit();
  // The open of a kit session: what goes before it, a failed one, a good one.
  void BeforeOpen();
  void OpenFailed(int r);
  void Opened();
  // A new run's kit instance: 0, or -1 when the kit refused it (reported to the application).
  int MakeInstance();
  int StartReportThread();
  void ReapReports();
  // The run ends at its next check; a start asked meanwhile still starts the next one.
  void EndThisRun() { m_runner.EndRun(m_runner.Run()); }
  void DropQueuedRequests();
  void Construct(const char* devId, const char* user, const char* password, const char* serverAddr,
                 const char* relayList, IP2PStreamOwner* owner, const Options& options);
  int QueueRequest(const char* type, const char* code, const char* body, int bufSize, const char* flag = "0");
  int SmartAlarmRequest(const char* code, const std::string& body);
  void PutToSendData(SendData_t request);
  int send_with_header(const char* payload, int length);
  int DoAddWatch(int stream, int frameType, int channel);
  int DoStopWatch();
  int DoStartRecord(const char* dir, int seconds);
  void MakeCallbackDevId();
  const char* CbId() const { return m_szCbDevId; }
  enum { kAuthGoOn, kAuthEndPass, kAuthReopen };
  int AuthStep();
  // Reads up to a message of the announced priority (kAnyPriority: until none is left); false
  // when the kit session must be reopened.
  bool ReadMessages(uint32_t announced, bool leaving = false);
  // *prio: the dropped message's priority.
  bool DropOversizedMessage(uint32_t* prio);
  bool FlushPending();
  void CloseKitSession(bool rewatch);
  void SendMsg(unsigned int code, const void* data, unsigned int len);
  // A KDX_MSG_RESULT; devId null: the callback device id.
  void SendResult(unsigned int code, int result, const char* text = nullptr, const char* devId = nullptr);
  void SendDevText(unsigned int code, const char* body);
  // A connection report to the owner, on the caller's thread; -1 when there is none.
  int Report(int status);
  // The state a report reads, asked of the session.
  void ReportState(bool* streamOk, uint32_t* nat);

  // Reply handlers; payload is the whole received payload (an alarm picture rides behind its text).
  void Dispatch(const char* payload, const char* type, const char* code, const char* flag, int payloadLen);
  void OnStreamReply(const char* text, int flag);
  void OnAuthReply(const char* text, int flag, const char* flagText);
  void OnReverseAudioMsgRsp(const char* text, const char* code, int flag);
  void OnAlarmReport(const char* text);
  void OnPtzReply(const char* text, int flag, const char* flagText);
  void OnConfigReply(const char* text, const char* code, const char* flag);
  void OnSmartAlarm(const char* text, const char* code, int flag);
  void OnAlarmPicture(const char* payload, int payloadLen);
  void OnMedia(const char* payload, int length);

  // The base name of a recording's next file.
  std::string RecordName(const __STREAM_AV_PARAM& av) const;

  static void MicStart(CP2PStream* by, const char* devId);
  static void MicStop();
  // Stops the capture when this session started it (the session is going away).
  static void MicForget(CP2PStream* owner);

  // Everything below is the session's state: touched only by whoever the runner hands it to.
  IP2PStreamOwner* m_pOwner = nullptr;
  IDevMsgSink* m_pMsgSink = nullptr;
  bool m_bStartThreads = true;
  bool m_bRestart = false;     // a call came while the run was ending: the next run is due
  bool m_bDestroying = false;
  bool m_bRunMade = false;     // Init made the coming run's kit instance
  bool m_bRunFailed = false;   // the run could not make its kit instance: it has nothing to leave
  bool m_bOpen = false;        // a kit session is open for the passes
  std::list<std::unique_ptr<ReportRun>> m_reports;
  ReportRun* m_pCurReport = nullptr;

  // The run's kit instance and the kit session open on it.
  P2PStreamLink m_link;
  int m_nState = kStateIdle;

  // Delivery (to the options' media sink) and recording.
  orv::CMediaOutput m_media;

  // Texts.
  char m_szDevId[256];
  enum { kAccountField = 128 };  // the account's texts are cut to this field
  char m_szServer[256];
  char m_szRelay[512];
  char m_szCbDevId[300];

  bool m_bPlay = false;
  bool m_bRewatch = false;
  bool m_bStopAsked = false;     // StopWatch ran: the run's end sends the stream stop
  bool m_bStopAnswered = false;  // the camera answered the last stream stop sent
  int m_nStreamId = 0;
  char m_szPicPath[1024];

  std::list<SendData_t> m_sendList;
  orv::CDevTalkQueue m_talkQueue;

  // Watch parameters, kept for the re-watch after a reopen.
  int m_nChannel = -1;
  int m_nStream = 1, m_nFrameType = 0;
  int32_t m_tLastMedia = 0;
  std::string m_strSessionId;

  bool m_bTalkRequested = false;
  bool m_bMicWanted = false;
  bool m_bTalkActive = false;
  int m_talkParam[6] = {0, 0, 0, 0, 0, 0};
  std::string m_talkBuf;  // one talk-audio message, reused

  uint32_t m_uNatType = 0;
  bool m_bStreamOk = false;

  // The device protocol's clock and texts; its payloads go out through send_with_header.
  bool SendDevPayload(const std::string& payload) override;
  orv::CDevSessionCore m_core{orv::DevLink::kPeer, this};
  bool m_bVideoSeen = false;
  int32_t m_tLastDrain = 0;  // the SDK second of the last read until nothing was left
  bool m_bKitConnected = false;  // the open kit session has connected
  bool m_bLastRefusedBusy = false;  // the last send_with_header wrote nothing: the queue was full
  CDevFrameReader m_reader{kP2PMaxPayload};
  std::unique_ptr<char[]> m_recvBuf;  // kRecvBufSize bytes, made by the first open
  std::vector<std::string> m_pendingOut;  // the rest of a frame the send queue had no room for

  // Last: it goes first, so its thread has ended before any of the state above goes.
  orv::DevSessionRunner m_runner{this, kStackSize};
};
