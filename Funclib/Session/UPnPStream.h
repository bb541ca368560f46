// The direct device session: one TCP command connection to a device's public or local address,
// authentication, heartbeats, live view in either of two video modes (media frames on the
// command connection when its command port is its video port, else the device's RTSP server),
// MP4 recording, talk-back and PTZ. A device it cannot reach, that does not answer its
// authentication or whose live view stops is handed back to its owner.
#pragma once

#include <stdint.h>

#include <list>
#include <string>

#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/DevProto/DevSessionCore.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/SdkThread/NetSDKSendData.h"
#include "Funclib/Session/DevLink.h"
#include "Funclib/Session/DevSessionRunner.h"

class CRtspClass;

// What the session tells its owner (the cloud client).
class IUPnPStreamOwner {
 public:
  // The session gives up on the device: the owner moves it to its peer-to-peer session and,
  // when watch is set, starts stream nStream there. Called on the session's thread.
  virtual int OnChangeP2PStream(const char* devId, bool watch, int nStream) = 0;

 protected:
  virtual ~IUPnPStreamOwner() = default;
};

// Its machinery is the runner's: every operation is a request served in order with the session's
// state (see DevSessionRunner.h); the class holds the protocol handlers only.
class CUPnPStream : private orv::IDevPayloadSender, private orv::IDevSessionHandler {
 public:
  enum AuthState { kNoConnection = 0, kAuthPending = 1, kAuthenticated = 2, kAuthRefused = 3 };
  static const int kRecvBufferSize = kDirectMaxPayload;  // and one byte for the NUL

  // sink: where the session's messages go (null: the FC_ layer's); media: where its frames go
  // (null: nowhere).
  explicit CUPnPStream(IUPnPStreamOwner* owner, IDevMsgSink* sink = nullptr, orv::IMediaSink* media = nullptr);
  ~CUPnPStream() override;
  CUPnPStream(const CUPnPStream&) = delete;
  CUPnPStream& operator=(const CUPnPStream&) = delete;

  // 0 the session thread runs towards the device (also when it already ran: one thread per
  // session); -1 no identifier or address; -2 a port is 0; else the thread library's error.
  int LoginDev(const char* devId, const char* ip, int ptzPort, int videoPort, const char* user,
               const char* password);
  // 0 authenticated or pending; -112 no connection yet; -113 refused; -114 the RTSP watch failed.
  int AddWatch(int stream, int frameType, int channel);
  int StopWatch();
  int StartRecord(const char* dir, int seconds);
  int StopRecord();
  int PTZAction(const char* devId, const char* cmd);
  int StartTalk();
  int InputAudioData(KDX_AudioData packet);
  int StopTalk();
  int LogOutDev() { return 0; }
  // Ends the session thread's loop (the stop request of a watch is not sent: StopWatch does that).
  void Stop() { m_runner.Stop(); }
  // The device account changed: the next authentication uses the new one.
  int ModifyDevAccess(const char* user, const char* password);

  // Receive path: one frame from the connection (0, or the negative step that failed), and the
  // handling of one payload (data[len] must be writable; it becomes the text's NUL). Called with
  // the session's state: on its thread, or by a fuzzer that drives a session without one.
  int ReceiveData();
  int ParserRecvData(char* data, int len, size_t capacity);

  // Drives the receive path on a connection made elsewhere (a socket pair in the fuzzer): the
  // session counts as running and authentication pending, without a thread of its own.
  void AttachConnectionForTest(int fd, bool ownFraming);

  bool Running() const { return m_runner.Running(); }
  bool ThreadAlive() const { return m_runner.ThreadAlive(); }
  bool Watching();
  bool OwnFraming();
  int AuthenticationState();
  std::string CurrentRecordPath();
  CRtspClass* RtspWrapper();

 private:
  // The session's loop, on the runner's thread.
  void OnRunBegin() override;
  bool OnPass() override;
  void OnRunEnd() override;
  bool WatchdogFired();
  void ConnectFailed(int step);
  void OnConnected();
  void CloseConnection();
  int RecvExact(char* buf, int len, int errWait, int errSock, int errRead);
  int SendData(const char* data, int len);
  int SendAuthMsgToDev();
  int SendHeartbeatMsgToDev();
  void SendQueued();
  void SendAudioData();
  bool WantWrite();
  void PutToSendData(const std::string& text);
  int QueueRequest(const char* type, const char* code, const char* body, int bufferSize);
  int SendStopRequest();
  int StartStreamRequest();
  void OnMediaPayload(const char* payload, int len);
  void OnAuthMsgRsp(char* text, const char* code, const char* flag);
  void OnStreamMsgRsp(char* text, const char* code, const char* flag);
  void OnReverseAudioMsgRsp(char* text, const char* code, const char* flag);
  void ChangePlayMode();
  int DoAddWatch(int stream, int frameType, int channel);
  int DoStopWatch();
  int DoStartRecord(const char* dir, int seconds);
  int DoStopRecord();
  std::string DoCurrentRecordPath();
  // The base name of a recording's next file.
  std::string RecordName(const __STREAM_AV_PARAM& av);
  void ClearSendQueue();
  void PostMsg(unsigned code, void* data, unsigned len);
  const char* Id() const { return m_szDevId; }

  // Everything below is the session's state: touched only by whoever the runner hands it to.
  bool m_bAddwatch = false;
  // The run whose stop went out and whose answer may still come (0: none): its answer ends that
  // run only, so a late answer on the kept connection cannot end the next watch.
  uint64_t m_stopRun = 0;
  bool m_bKdxStream = false;
  bool m_bTalkActive = false;
  std::string m_talkOut;  // one talk-audio message, reused by the session thread
  CRtspClass* m_pRtsp = nullptr;
  IUPnPStreamOwner* m_pOwner;
  IDevMsgSink* m_pMsgSink;

  LIVE_STREAM_PARAM_t m_streamParam;
  // Delivery and recording of the device's own framing.
  orv::CMediaOutput m_media;

  char* m_pRecvBuf;

  char m_szDevId[32];
  char m_szDevIp[32];
  char m_szUser[32];
  char m_szPassword[32];
  std::string m_strSessionId;
  int m_nPtzPort = 0;
  int m_nVideoPort = 0;

  bool m_bTalkRequested = false;
  int m_talkParam[6] = {0, 0, 0, 0, 0, 0};
  int m_nStream = 0;
  int m_nChannel = -1;
  int m_nFrameType = 0;

  int m_nAuthState = kNoConnection;
  // The device protocol's clock and texts; its payloads go out through SendData.
  bool SendDevPayload(const std::string& payload) override;
  orv::CDevSessionCore m_core{orv::DevLink::kDirect, this};
  orv::DevWatchdog m_streamWatch;  // the device's own framing: the last video frame

  std::list<NetSDKSendData_t> m_sendList;
  orv::CDevTalkQueue m_talkQueue;

  orv::TcpDevLink m_link;
  // Last: it goes first, so its thread has ended before any of the state above goes.
  orv::DevSessionRunner m_runner;
};
