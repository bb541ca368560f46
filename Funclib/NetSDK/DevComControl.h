// One command and control session with a camera or recorder on the direct device path: a TCP
// connection to the device's command port carrying XML requests and replies in device frames. Its
// thread connects, logs in, keeps the link alive, sends the queued requests, reads and dispatches
// the device's messages, and reconnects after a failure until the session is logged out. Its
// machinery is the runner's: every operation is a request served in order with the session's
// state (see DevSessionRunner.h), and what it reports upward is reported with the state handed
// to callers, so that a callback may call the session again.
#pragma once

#include <cstdio>
#include <cstdint>
#include <list>
#include <set>
#include <string>

#include "Funclib/NetSDK/DevComSink.h"
#include "Funclib/SdkThread/NetSDKSendData.h"
#include "Funclib/NetSDK/VendorId.h"
#include "Funclib/DevProto/DevPlayback.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Session/DevLink.h"
#include "Funclib/Session/DevSessionRunner.h"

class CDevComControl : private orv::IDevSessionHandler {
 public:
  static const int kMaxPayload = kDevComMaxPayload;  // longest payload of a device frame
  static const int kRequestBufferSize = 51200;
  static const int kWorkBufferSize = 512000;  // an upload's message; held only while one runs

  // The session reports through `owner` (the registry, or a test's recording sink), which must
  // outlive it.
  explicit CDevComControl(IDevComSink* owner);
  ~CDevComControl() override;
  CDevComControl(const CDevComControl&) = delete;
  CDevComControl& operator=(const CDevComControl&) = delete;

  int InitDevCom();
  int LoginDev(char* address, unsigned int port, char* user, char* password, unsigned int mode);
  // Ends the session thread and waits for it; 0. Called on the session's own thread (from one of
  // its callbacks) it cannot wait: it returns 1 and the thread ends after that callback.
  int LogoutDev();
  // Ends the session and deletes it: at once, or, called on the session's own thread, by that
  // thread as it leaves. The registry's references release their session through this.
  static void Release(CDevComControl* session);
  bool IsSessionThread() const { return m_runner.OnSessionThread(); }

  int PutToSendData(NetSDKSendData_t item);
  int SendData(const char* data, unsigned int length);
  int CloseSocktFd();
  // Dispatches one received frame payload (an XML text, maybe with data behind it) on the
  // calling thread, as the session thread does with each frame it reads; -2 when there was no
  // memory to hold it.
  int HandlePayload(const char* payload, int len);

  // --- requests (queued; the device answers through the callbacks) ---
  int PtzControl(char* text);
  int WriteAUXStringEx(const char* type, unsigned int code, unsigned int flag, const char* body);
  int GetDVRConfig(unsigned int code, unsigned int channel, void* body, unsigned int size);
  int SetDVRConfig(unsigned int code, unsigned int channel, void* body, unsigned int size);
  int SystemControl(unsigned int code, unsigned int flag, char* body);
  int GetUserData(char* buf, int* len);
  int SetUserData(char* data, int len);
  int CreateIFrame(int stream);
  int FindDVRLogFile();
  int GetConfigFile(char* path);
  int SetConfigFile(char* path);
  int AudioFrameData(unsigned char* data, long len);

  // Reads the header of the device message `text` (len characters, then a zero) in a buffer of
  // `capacity` bytes, which the reader may rewrite to drop an unreadable body; <0 when refused.
  static int ReadHeader(char* text, size_t capacity, int len, char* type, char* code, char* flag);

  // --- playback of device files and recorder channels, talk (DevComPlayback.cpp) ---
  int PlayDeviceFile(char* file);
  int ControlReplay(unsigned int action, unsigned int param);
  int SearchNVRRecByTime(unsigned int channel, char* time);
  int NVRReplayByTime(unsigned int channel, char* time);
  int ControlNVRReplay(unsigned int channel, unsigned int action, unsigned int speed, char* time);
  int StartAudio(unsigned long channel, bool mode, VoiceDataCallBack_t cb, void* user);
  int StopAudio();
  int CheckAudioParamSame(int sampleRate, int bits, int unused, int channels);
  bool TalkStarted();

  // --- file transfer (DevComTransfer.cpp) ---
  int UploadFile(unsigned int type, char* path);
  int GetUploadProgress();
  int GetUploadState();
  int CloseUploadHandle();
  int DownloadFileByName(unsigned int type, char* remote, char* local);
  int StopDownload();
  int GetDownloadState();

  // --- reply handlers (session thread) ---
  int OnSysControlMsgRsp(char* code, char* flag, char* body);
  int OnAlmMsgRsp(char* code);
  int OnReplayControlMsgRsp(char* code, char* flag);
  int OnNVRReplayControlMsgRsp(char* code, char* flag);
  int OnReverseAudioMsgRsp(char* code, char* flag);
  int OnMediaDataMsgRsp(char* code, int len);
  int OnRecvMediaData(const char* data, int len);

  // --- state read by the registry and the application (each a request) ---
  // The device address (the dotted text once a host name has been resolved).
  std::string DevIP();
  // The account: set by LoginDev before the thread starts, never changed after.
  const char* UserName() const { return m_szUser; }
  const char* Password() const { return m_szPwd; }
  int LinkState();
  int ReplayAbility();
  bool SerialStarted();
  void SetSerialStarted(bool on);
  std::string UserGroup();
  size_t QueuedRequests();

  // The session clock: the SDK's seconds clock, on which the login retry, the heartbeat and the
  // connection wait count (tests drive it instead of waiting).
  static uint32_t SessionClock();
  // Tests shorten the 30-second connection wait (in 100 ms steps; 0 restores the default).
  static void SetConnectWaitStepsForTest(int steps);
  // Tests and fuzzers reuse one session for many inputs: everything the device's messages left
  // behind is forgotten (queued requests, login, replay, talk, transfer), the buffers are kept.
  // Only on a session without a thread.
  void ResetStateForTest();

 private:
  // The session's loop, on the runner's thread.
  void OnRunBegin() override;
  bool OnPass() override;
  void OnRunEnd() override;
  void ConnectFailed(int step);
  int OnConnected();
  // What the session reports to its owner goes through here: with the state handed to callers.
  class OwnerReports : public IDevComSink {
   public:
    OwnerReports(orv::DevSessionRunner& runner, IDevComSink* owner) : m_runner(runner), m_owner(owner) {}
    int OnPostDevStatusMsg(void* session, int status, char* text) override;
    int OnPostAuxRspMsg(void* session, unsigned int code, unsigned int flag, const char* body) override;
    int SDK_PostSerialMsg(void* session, void* item) override;
    int OnFReplayMediaData(void* session, const orv::MediaFrame& frame) override;
    int OnFRePlayEventCallBack(void* session, long code, long flag, char* text) override;

   private:
    orv::DevSessionRunner& m_runner;
    IDevComSink* m_owner;
  };
  int SendAuthMsgToDev();
  int SendHeartbeatMsgToDev();
  int ReceiveData();
  int ParserRecvData(int len);
  int OnAuthMsgRsp(char* code, char* flag);
  // `own`: a request the session makes for itself, whose answer is not the application's.
  int QueueRequest(const char* type, const char* code, const char* flag, const char* body, bool own = false);
  void SendQueued();
  int QueueText(const char* text, size_t len);
  // Room for a message of `need` bytes and its zero in the receive buffer; false when there is
  // none to be had.
  bool ReserveRecv(size_t need);
  void MakePlaybackBuffer();
  std::string SessionId();

  // File transfer steps and answers (session thread).
  struct TransferBlock {
    std::string localPath;
    std::string remoteName;
    bool upload = false;
    bool free = true;
    int transferType = 0;
    bool reRequest = false;
    unsigned int fileType = 0;
    unsigned int port = 0;
    int64_t totalSize = 0;
    int64_t transferred = 0;
    int64_t reRequestPos = 0;
    uint32_t lastDataTime = 0;
    uint32_t lastReRequestTime = 0;
    int64_t requestedStart = 0;
  };
  void SendUploadFileData();
  void CheckRetryReqDownload();
  void OnUploadAnswer(int result, const char* body);
  void OnDownloadAnswer(int result, const char* body);
  void OnDownloadData(const DevDataMessage& msg);
  void ReRequestDownload(bool fromStallCheck);
  void OnStopDownloadFile(int code, std::string message);
  void ClearTransfer();
  void CloseLocalFile();
  void PostTransferStatus(int status, const std::string& text);

  // Everything below is the session's state: touched only by whoever the runner hands it to.
  char m_szDevIP[32];
  char m_szUser[32];
  char m_szPwd[32];
  unsigned int m_nPort = 0;
  int m_nLinkState = 0;
  bool m_bSerialStarted = false;
  std::list<NetSDKSendData_t> m_sendList;
  // The session's own abilities requests: those still queued (by their buffers), and the number
  // sent on this connection whose answers have not come yet.
  std::set<const char*> m_ownQueued;
  int m_nOwnAwaited = 0;
  int m_nAllowFReplay = -1;
  std::string m_strUserGroup;
  // The message being handled, with a zero behind it: grown to the longest message that came (at
  // most kMaxPayload + 1), so that a device of short answers never costs the longest a message
  // may be.
  char* m_pRecvBuf = nullptr;
  size_t m_nRecvCap = 0;
  char* m_pWorkBuf = nullptr;  // only while an upload runs
  int m_nLoginCount = 0;
  uint32_t m_dwLastLogin = 0;
  uint32_t m_dwLastHeartbeat = 0;
  bool m_bHeartbeatSent = false;
  std::string m_strSessionId;

  // Bytes as they arrive, and the frame reader that finds the frames in them.
  char* m_pStage = nullptr;
  CDevFrameReader m_reader;

  // Playback, recorder replay and talk.
  std::string m_strPlayFile;
  CPlaybackAssembler* m_pPlayback = nullptr;
  uint32_t m_dwVideoSeconds = 0;
  bool m_bTalkStarted = false;
  VoiceDataCallBack_t m_fVoiceData = nullptr;
  void* m_pVoiceUser = nullptr;
  int m_nTalkRtpPort = 0, m_nTalkAac = 0, m_nTalkSampleRate = 0, m_nTalkBits = 0, m_nTalkChannels = 0,
      m_nTalkConnType = 0;

  // The one file transfer: the block and the local file. Requests are served while a transfer
  // step's frame waits for room: a step checks the block's number after each send, so that it
  // never goes on with a transfer a request ended or replaced meanwhile.
  TransferBlock m_transfer;
  unsigned m_transferNo = 0;
  FILE* m_pLocalFile = nullptr;
  std::string m_strTempFile;
  bool m_bTransferFree = true;
  int m_nUploadProgress = 0;

  orv::TcpDevLink m_link;
  // Last: it goes first, so its thread has ended before any of the state above goes.
  orv::DevSessionRunner m_runner;
  OwnerReports m_reports;
  IDevComSink* m_pOwner;  // m_reports: the owner's callbacks, made outside the state
};
