// One command and control session with a camera or recorder on the direct device path: a TCP
// connection to the device's command port carrying XML requests and replies in device frames. Its
// thread connects, logs in, keeps the link alive, sends the queued requests, reads and dispatches
// the device's messages, and reconnects after a failure until the session is logged out.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <list>
#include <mutex>
#include <set>
#include <string>

#include "Funclib/NetSDK/DevComSink.h"
#include "Funclib/SdkThread/NetSDKSendData.h"
#include "Funclib/NetSDK/SDKMutex.h"
#include "Funclib/NetSDK/VendorId.h"
#include "Funclib/DevProto/DevPlayback.h"
#include "Funclib/DevProto/xmlutil.h"



class CDevComControl {
 public:
  static const int kMaxPayload = kDevComMaxPayload;  // longest payload of a device frame
  static const int kRequestBufferSize = 51200;
  static const int kWorkBufferSize = 512000;  // an upload's message; held only while one runs

  // The session reports through `owner` (the registry, or a test's recording sink), which must
  // outlive it.
  explicit CDevComControl(IDevComSink* owner);
  ~CDevComControl();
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
  bool IsSessionThread();

  static void* ThreadFunc(void* session);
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
  bool TalkStarted() const { return m_bTalkStarted; }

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

  // --- state read by the registry and the application ---
  // The device address (the dotted text once a host name has been resolved).
  std::string DevIP();
  const char* UserName() const { return m_szUser; }
  const char* Password() const { return m_szPwd; }
  int LinkState() const { return m_nLinkState; }
  int ReplayAbility() const { return m_nAllowFReplay; }
  bool SerialStarted() const { return m_bSerialStarted; }
  void SetSerialStarted(bool on) { m_bSerialStarted = on; }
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
  int ThreadProc();
  int Connect();
  int SendAuthMsgToDev();
  int SendHeartbeatMsgToDev();
  int ReceiveData();
  int ParserRecvData(int len);
  int OnAuthMsgRsp(char* code, char* flag);
  // `own`: a request the session makes for itself, whose answer is not the application's.
  int QueueRequest(const char* type, const char* code, const char* flag, const char* body, bool own = false);
  void SendQueued();
  void SetSocket(int fd);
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

  char m_szDevIP[32];
  std::mutex m_ipMutex;  // the session thread rewrites the address after resolving a host name
  char m_szUser[32];
  char m_szPwd[32];
  unsigned int m_nPort = 0;
  std::atomic<int> m_nLinkState{0};
  std::atomic<bool> m_bRun{false};
  std::atomic<bool> m_bSerialStarted{false};
  IDevComSink* m_pOwner;
  CSDKMutex m_sendMutex;
  std::list<NetSDKSendData_t> m_sendList;
  // The session's own abilities requests: those still queued (by their buffers, under the send
  // mutex), and the number sent on this connection whose answers have not come yet.
  std::set<const char*> m_ownQueued;
  std::atomic<int> m_nOwnAwaited{0};
  std::atomic<int> m_nAllowFReplay{-1};
  std::atomic<int> m_iSockFd{-1};
  std::mutex m_sockMutex;  // held to close or replace the socket, and by LogoutDev to shut it down
  std::mutex m_groupMutex;  // the user group and the session id
  std::string m_strUserGroup;
  // The message being handled, with a zero behind it: grown to the longest message that came (at
  // most kMaxPayload + 1), so that a device of short answers never costs the longest a message
  // may be.
  char* m_pRecvBuf = nullptr;
  size_t m_nRecvCap = 0;
  char* m_pWorkBuf = nullptr;  // under the transfer mutex; only while an upload runs
  int m_nLoginCount = 0;
  uint32_t m_dwLastLogin = 0;
  uint32_t m_dwLastHeartbeat = 0;
  bool m_bHeartbeatSent = false;
  std::string m_strSessionId;

  // Bytes as they arrive, and the frame reader that finds the frames in them.
  char* m_pStage = nullptr;
  CDevFrameReader m_reader;

  // Playback, recorder replay and talk.
  std::mutex m_playMutex;  // the remembered file name, read by the application's threads
  std::string m_strPlayFile;
  std::atomic<CPlaybackAssembler*> m_pPlayback{nullptr};
  uint32_t m_dwVideoSeconds = 0;
  std::atomic<bool> m_bTalkStarted{false};
  std::atomic<VoiceDataCallBack_t> m_fVoiceData{nullptr};
  std::atomic<void*> m_pVoiceUser{nullptr};
  // Written by the answers and by StopAudio, read by CheckAudioParamSame.
  std::atomic<int> m_nTalkRtpPort{0}, m_nTalkAac{0}, m_nTalkSampleRate{0}, m_nTalkBits{0}, m_nTalkChannels{0},
      m_nTalkConnType{0};

  // The one file transfer: the block and the local file under one lock, held by the operations
  // and by each transfer step, so a file is never used while or after it is closed.
  std::recursive_mutex m_transferMutex;
  TransferBlock m_transfer;
  FILE* m_pLocalFile = nullptr;
  std::string m_strTempFile;
  std::atomic<bool> m_bTransferFree{true};
  std::atomic<int> m_nUploadProgress{0};

  std::mutex m_exitMutex;
  std::condition_variable m_exitCv;
  bool m_bThreadRunning = false;
  bool m_bHaveThread = false;
  pthread_t m_thread{};
  bool m_bDeleteOnExit = false;
};
