// The direct device session: one TCP command connection to a device's public or local address,
// authentication, heartbeats, live view in either of two video modes (media frames on the
// command connection when its command port is its video port, else the device's RTSP server),
// MP4 recording, talk-back and PTZ. A device it cannot reach, that does not answer its
// authentication or whose live view stops is handed back to its owner.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>

#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/DevProto/DevSessionCore.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/SdkThread/NetSDKSendData.h"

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

class CUPnPStream : private orv::IDevPayloadSender {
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
  void Stop() { StopThread(); }
  // The device account changed: the next authentication uses the new one.
  int ModifyDevAccess(const char* user, const char* password);

  // Receive path: one frame from the connection (0, or the negative step that failed), and the
  // handling of one payload (data[len] must be writable; it becomes the text's NUL).
  int ReceiveData();
  int ParserRecvData(char* data, int len, size_t capacity);

  // Drives the receive path on a connection made elsewhere (a socket pair in the fuzzer): the
  // session counts as running and authentication pending, without a thread of its own.
  void AttachConnectionForTest(int fd, bool ownFraming);

  bool Running() const { return m_bRunning.load(); }
  bool Watching() const { return m_bAddwatch.load(); }
  bool OwnFraming() const { return m_bKdxStream; }
  int AuthenticationState() const { return m_nAuthState.load(); }
  bool ThreadAlive();
  std::string CurrentRecordPath();
  CRtspClass* RtspWrapper() { return m_pRtsp; }

 private:
  static void* UPnPThreadProc(void* arg);
  void Thread();
  void WaitThreadEnd();
  void StopThread();
  int Connect();
  void CloseConnection();
  int WaitFd(short events, int ms);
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
  // The base name of a recording's next file.
  std::string RecordName(const __STREAM_AV_PARAM& av);
  void ClearAudioQueue();
  void ClearSendQueue();
  void PostMsg(unsigned code, void* data, unsigned len);
  std::string Id();

  std::atomic<bool> m_bAddwatch{false};
  std::atomic<bool> m_bRunning{false};
  // A stop went out in this run of the thread and its answer may still come; a new run clears it,
  // so a late answer on the kept connection cannot end the next watch.
  std::atomic<bool> m_bStopAwaited{false};
  bool m_bKdxStream = false;
  std::atomic<bool> m_bTalkActive{false};
  std::string m_talkOut;  // one talk-audio message, reused by the session thread
  std::mutex m_rtspMutex;  // the wrapper: made by the callers, watched by the session thread
  CRtspClass* m_pRtsp = nullptr;
  IUPnPStreamOwner* m_pOwner;
  IDevMsgSink* m_pMsgSink;

  // The stream description: shared by the session thread and the callers.
  std::mutex m_recMutex;
  LIVE_STREAM_PARAM_t m_streamParam;
  // Delivery and recording of the device's own framing.
  orv::CMediaOutput m_media;

  char* m_pRecvBuf;

  // The device's texts: written by LoginDev and the connect step, read by the callers.
  std::mutex m_textMutex;
  char m_szDevId[32];
  char m_szDevIp[32];
  char m_szUser[32];
  char m_szPassword[32];
  std::string m_strSessionId;
  int m_nPtzPort = 0;
  int m_nVideoPort = 0;

  std::atomic<int> m_nTalkRequested{0};
  int m_talkParam[6] = {0, 0, 0, 0, 0, 0};
  std::atomic<int> m_nStream{0};
  std::atomic<int> m_nChannel{-1};
  std::atomic<int> m_nFrameType{0};

  std::atomic<int> m_iSockFd{-1};
  std::atomic<int> m_nAuthState{kNoConnection};
  int m_nConnectFailures = 0;
  // The device protocol's clock and texts (session thread); its payloads go out through SendData.
  bool SendDevPayload(const std::string& payload) override;
  orv::CDevSessionCore m_core{orv::DevLink::kDirect, this};
  std::atomic<int32_t> m_dwLastStreamTick{0};

  // One writer at a time holds the connection for a whole frame.
  std::mutex m_writeMutex;
  std::mutex m_sendMutex;
  std::list<NetSDKSendData_t> m_sendList;
  orv::CDevTalkQueue m_talkQueue;

  std::mutex m_threadMutex;
  std::condition_variable m_threadCv;
  bool m_bThreadAlive = false;
  bool m_bRestart = false;  // a login came while the thread was ending
};
