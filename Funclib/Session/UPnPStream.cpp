#include "Funclib/Session/UPnPStream.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Funclib/Media/RecordFile.h"
#include "Funclib/Session/RtspClass.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Upnp;
}  // namespace

namespace {

constexpr int kWaitMs = 100;
constexpr int kConnectPolls = 300;
constexpr int kConnectFailuresMax = 5;
constexpr int kMediaSilence = 30;
constexpr int kRtspSilence = 31;
constexpr size_t kThreadStack = 204800;

void CopyText(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

const char* ErrText(int error) { return std::strerror(error); }

std::string Hex(const unsigned char* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

orv::TcpDevLink::Options LinkOptions() {
  orv::TcpDevLink::Options o;
  o.bufferSize = 131072;
  o.lingerZero = true;
  o.stepMs = kWaitMs;
  o.connectSteps = kConnectPolls;
  o.blockingAfter = true;
  return o;
}

}  // namespace

CUPnPStream::CUPnPStream(IUPnPStreamOwner* owner, IDevMsgSink* sink, orv::IMediaSink* media)
    : m_pOwner(owner),
      m_pMsgSink(sink ? sink : orv::NoMsgSink()),
      m_media(orv::CMediaRecord::kDeviceFrames, media),
      m_pRecvBuf(new char[kRecvBufferSize + 1]),
      m_link(LinkOptions()),
      m_runner(this, kThreadStack) {
  std::memset(&m_streamParam, 0, sizeof m_streamParam);
  std::memset(m_szDevId, 0, sizeof m_szDevId);
  std::memset(m_szDevIp, 0, sizeof m_szDevIp);
  std::memset(m_szUser, 0, sizeof m_szUser);
  std::memset(m_szPassword, 0, sizeof m_szPassword);
}

CUPnPStream::~CUPnPStream() {
  m_runner.Stop();
  m_runner.Join();
  // No thread from here on: the state is this destructor's.
  CloseConnection();
  if (m_pRtsp) {
    // The RTSP client calls the wrapper until its session is stopped.
    if (m_pRtsp->Watching()) m_pRtsp->StopWatch();
    m_pRtsp->StopRecord();
    delete m_pRtsp;
    m_pRtsp = nullptr;
  }
  m_media.Record().Stop();
  m_talkQueue.Clear();
  ClearSendQueue();
  delete[] m_pRecvBuf;
}

void CUPnPStream::PostMsg(unsigned code, void* data, unsigned len) {
  m_runner.Outside([&] { m_pMsgSink->OnDevMessage(code, static_cast<char*>(data), len); });
}

/* ---- Caller's operations: each a request served with the session's state ------------------ */

int CUPnPStream::LoginDev(const char* devId, const char* ip, int ptzPort, int videoPort, const char* user,
                          const char* password) {
  if (!devId || !ip || !*devId || !*ip) {
    orv::LogWarn(kLogOwner, "UPnP: Login device failed, pDevIp is null ");
    return -1;
  }
  if (ptzPort == 0 || videoPort == 0) {
    orv::LogWarn(kLogOwner, "UPnP: Login device failed, device port error, nPtzPort=%d, nVideoPort=%d \n", ptzPort, videoPort);
    return -2;
  }
  return m_runner.Call([&] {
    // One thread per session: a login while it runs changes nothing, and one whose run is
    // ending has the same thread run again (never waited for: the caller may hold the lock the
    // thread needs to hand the device back).
    if (m_runner.ThreadAlive()) {
      m_runner.Start();
      orv::LogDebug(kLogOwner, "UPnP: %s thread is running \n", devId);
      return 0;
    }
    CopyText(m_szDevId, sizeof m_szDevId, devId);
    CopyText(m_szDevIp, sizeof m_szDevIp, ip);
    CopyText(m_szUser, sizeof m_szUser, user);
    CopyText(m_szPassword, sizeof m_szPassword, password);
    m_core.SetAccount(user, password, sizeof m_szUser);
    m_nPtzPort = ptzPort;
    m_nVideoPort = videoPort;
    m_bKdxStream = ptzPort == videoPort;
    orv::LogDebug(kLogOwner, "UPnP: %s login device, ip=%s, ptzport=%d, videoport=%d, user=%s, mode=%s ", devId, ip,
                  ptzPort, videoPort, user ? user : "", m_bKdxStream ? "kdx stream" : "rtsp stream");
    int ret = m_runner.Start();
    if (ret != 0) orv::LogError(kLogOwner, "UPnP: %s pthread_create TreadProc failed, ret=%d.\n", devId, ret);
    return ret;
  });
}

int CUPnPStream::ModifyDevAccess(const char* user, const char* password) {
  return m_runner.Call([&] {
    CopyText(m_szUser, sizeof m_szUser, user);
    CopyText(m_szPassword, sizeof m_szPassword, password);
    m_core.SetAccount(user, password, sizeof m_szUser);
    return 0;
  });
}

void CUPnPStream::PutToSendData(const std::string& text) {
  NetSDKSendData_t d;
  d.len = static_cast<uint32_t>(text.size());
  d.data = new char[text.size()];
  std::memcpy(d.data, text.data(), text.size());
  m_sendList.push_back(d);
}

int CUPnPStream::QueueRequest(const char* type, const char* code, const char* body, int bufferSize) {
  std::string text = orv::DevRequest(type, code, body, static_cast<size_t>(bufferSize));
  if (text.empty()) {
    orv::LogWarn(kLogOwner, "UPnP: %s request %s does not fit its buffer, not sent ", Id(), type);
    return -1;
  }
  PutToSendData(text);
  return 0;
}

int CUPnPStream::StartStreamRequest() {
  std::string body = orv::DevStreamStartBody(m_nStream, m_nFrameType, m_nChannel);
  return QueueRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", body.c_str(), 1024);
}

int CUPnPStream::AddWatch(int stream, int frameType, int channel) {
  return m_runner.Call([&] { return DoAddWatch(stream, frameType, channel); });
}

int CUPnPStream::DoAddWatch(int stream, int frameType, int channel) {
  orv::LogDebug(kLogOwner, "UPnP: DevId=%s begin addwatch \n", Id());
  bool restart = m_bAddwatch;
  long oldStreamId = m_streamParam.StreamID;
  int oldChannel = m_nChannel;
  m_nStream = stream;
  m_nChannel = channel;
  m_nFrameType = frameType;
  if (m_bKdxStream) {
    // A watch already on is restarted in place: its stop and the new start go out in order on
    // the same connection, and the session thread goes on.
    if (restart) QueueRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", orv::DevStreamStopBody(oldChannel, oldStreamId).c_str(), 1024);
    StartStreamRequest();
    m_streamWatch.Feed(nowtotimestamp());
    m_bAddwatch = true;
  } else {
    RtspParam p;
    std::memset(&p, 0, sizeof p);
    std::snprintf(p.url, sizeof p.url, stream == 0 ? "rtsp://%s:%d/mpeg4" : "rtsp://%s:%d/mpeg4cif", m_szDevIp,
                  m_nVideoPort);
    CopyText(p.user, sizeof p.user, m_szUser);
    CopyText(p.password, sizeof p.password, m_szPassword);
    p.substream = stream != 0 ? 1 : 0;
    p.transport = 1;
    p.reconnect = 1;
    if (!m_pRtsp) m_pRtsp = new CRtspClass(m_pMsgSink, m_media.Sink());
    if (restart && m_pRtsp->Watching()) m_pRtsp->StopWatch();
    int r = m_pRtsp->AddWatch(Id(), p);
    if (r != 0) {
      orv::LogWarn(kLogOwner, "UPnP: %s addwatch failed, ret=%d \n", Id(), r);
      m_bAddwatch = false;
      return -114;
    }
    orv::LogDebug(kLogOwner, "UPnP: %s addwatch success \n", Id());
    m_pRtsp->SetLastRecvDataTime(nowtotimestamp());
    m_bAddwatch = true;
  }
  switch (m_nAuthState) {
    case kNoConnection: return -112;
    case kAuthRefused: return -113;
    default: return 0;
  }
}

int CUPnPStream::SendStopRequest() {
  orv::LogDebug(kLogOwner, "UPnP: %s begin stop watch \n", Id());
  std::string req = orv::DevRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP",
                                    orv::DevStreamStopBody(m_nChannel, m_streamParam.StreamID).c_str(), 1024);
  int ret = req.empty() ? -1 : SendData(req.data(), static_cast<int>(req.size()));
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "UPnP: %s send stream stop message failed, ret=%d \n", Id(), ret);
    return ret;
  }
  orv::LogDebug(kLogOwner, "UPnP: %s send stream stop message %s \n", Id(), "success");
  m_bAddwatch = false;
  m_stopRun = m_runner.Run();
  m_runner.Stop();
  return 0;
}

int CUPnPStream::StopWatch() {
  return m_runner.Call([this] { return DoStopWatch(); });
}

int CUPnPStream::DoStopWatch() {
  if (!m_bAddwatch) return 0;
  if (m_bKdxStream) return SendStopRequest();
  if (!m_pRtsp) {
    orv::LogWarn(kLogOwner, "UPnP: %s stop watch refused \n", Id());
    return 0;
  }
  int ret = m_pRtsp->StopWatch();
  m_bAddwatch = false;
  m_runner.Stop();
  return ret;
}

int CUPnPStream::StartRecord(const char* dir, int seconds) {
  return m_runner.Call([&] { return DoStartRecord(dir, seconds); });
}

int CUPnPStream::DoStartRecord(const char* dir, int seconds) {
  if (!m_bAddwatch) {
    orv::LogWarn(kLogOwner, "CUPnPStream: %s start record failed, m_bAddwatch is false \n", Id());
    return -1;
  }
  if (!m_bKdxStream) return m_pRtsp ? m_pRtsp->StartRecord(dir, seconds) : 0;
  if (m_media.Record().Start(dir, seconds, [this](const __STREAM_AV_PARAM& av) { return RecordName(av); }) != 0) {
    orv::LogWarn(kLogOwner, "CUPnPStream: %s start record fialed, mp4 open write failed \n", Id());
    return -2;
  }
  return 0;
}

int CUPnPStream::StopRecord() {
  return m_runner.Call([this] { return DoStopRecord(); });
}

int CUPnPStream::DoStopRecord() {
  orv::LogInfo(kLogOwner, "CUPnPStream: %s stop record \n", Id());
  if (!m_bKdxStream) return m_pRtsp ? m_pRtsp->StopRecord() : 0;
  m_media.Record().Stop();
  return 0;
}

std::string CUPnPStream::CurrentRecordPath() {
  std::string path;
  m_runner.Call([&] {
    path = DoCurrentRecordPath();
    return 0;
  });
  return path;
}

std::string CUPnPStream::DoCurrentRecordPath() {
  if (!m_bKdxStream) return m_pRtsp ? m_pRtsp->CurrentRecordPath() : std::string();
  return m_media.Record().Path();
}

bool CUPnPStream::Watching() {
  return m_runner.Call([this] { return m_bAddwatch ? 1 : 0; }) != 0;
}

bool CUPnPStream::OwnFraming() {
  return m_runner.Call([this] { return m_bKdxStream ? 1 : 0; }) != 0;
}

int CUPnPStream::AuthenticationState() {
  return m_runner.Call([this] { return m_nAuthState; });
}

CRtspClass* CUPnPStream::RtspWrapper() {
  CRtspClass* r = nullptr;
  m_runner.Call([&] {
    r = m_pRtsp;
    return 0;
  });
  return r;
}

std::string CUPnPStream::RecordName(const __STREAM_AV_PARAM& av) {
  std::string name = orv::SafeFileName(Id());
  return (name.empty() ? std::string() : name + "-") + orv::RecordDateTime() + (av.bHaveAudio ? "-av" : "-vv");
}

int CUPnPStream::PTZAction(const char*, const char* cmd) {
  return m_runner.Call([&] {
    std::string body = orv::DevPtzBody(m_nChannel, cmd);
    QueueRequest("PTZ_CONTROL_MESSAGE", "PTZ_CMD", body.c_str(), 2048);
    return 0;
  });
}

int CUPnPStream::StartTalk() {
  return m_runner.Call([this] {
    if (m_bTalkRequested) {
      orv::LogDebug(kLogOwner, "UPnP: DevId=%s alrady start talk \n", Id());
      return -2;
    }
    orv::LogDebug(kLogOwner, "UPnP: %s start talk \n", Id());
    m_talkQueue.Clear();
    std::memset(m_talkParam, 0, sizeof m_talkParam);
    QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", orv::DevTalkStartBody(m_strSessionId).c_str(), 5120);
    m_bTalkRequested = true;
    return 0;
  });
}

int CUPnPStream::InputAudioData(KDX_AudioData packet) {
  if (!packet.data || packet.length == 0) return 0;
  // The bytes are the caller's for the call only: the request carries its own copy, and the
  // caller never waits for a session busy with its device.
  std::vector<unsigned char> bytes(packet.data, packet.data + packet.length);
  if (!m_runner.Post([this, packet, bytes = std::move(bytes)]() mutable {
        KDX_AudioData p = packet;
        p.data = bytes.data();
        m_talkQueue.Push(p, m_bTalkActive);
      }))
    orv::LogDebug(kLogOwner, "UPnP: a talk packet is dropped: the session has too many requests waiting ");
  return 0;
}

int CUPnPStream::StopTalk() {
  return m_runner.Call([this] {
    if (!m_bTalkRequested) return -115;
    m_bTalkRequested = false;
    m_bTalkActive = false;
    std::memset(m_talkParam, 0, sizeof m_talkParam);
    QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", orv::DevTalkStopBody(m_strSessionId).c_str(), 10240);
    return 0;
  });
}

void CUPnPStream::ClearSendQueue() {
  for (auto& d : m_sendList) delete[] d.data;
  m_sendList.clear();
}

void CUPnPStream::AttachConnectionForTest(int fd, bool ownFraming) {
  CloseConnection();
  m_link.Attach(fd);
  m_bKdxStream = ownFraming;
  m_runner.RunWithoutThreadForTest();
  m_nAuthState = kAuthPending;
}

/* ---- Session thread ----------------------------------------------------------------------- */

void CUPnPStream::OnRunBegin() {
  orv::LogDebug(kLogOwner, "UPnP: %s enter thread loop... \n", Id());
  m_core.ResetAuthCount();
}

void CUPnPStream::OnRunEnd() {
  // The connection stays until the next connect or the session's end: closing it here (with
  // its zero linger) could discard a stop request still on its way.
  orv::LogDebug(kLogOwner, "UPnP: %s exit thread loop \n", Id());
}

bool CUPnPStream::WantWrite() {
  if (!m_sendList.empty()) return true;
  if (m_core.HeartbeatDue(nowtotimestamp())) return true;
  if (m_bTalkActive) {
    if (m_talkQueue.Size()) return true;
  }
  return false;
}

// The media watchdog; true when it gave the device back (the run ends).
bool CUPnPStream::WatchdogFired() {
  if (!m_bAddwatch) return false;
  int32_t now = nowtotimestamp();
  if (!m_bKdxStream) {
    if (!m_pRtsp || now - m_pRtsp->LastRecvDataTime() < kRtspSilence) return false;
    long last = m_pRtsp->LastRecvDataTime();
    m_pRtsp->SetLastRecvDataTime(now);
    m_pRtsp->StopWatch();
    orv::LogWarn(kLogOwner, "UPnP: %s not recv media data > 30 sec. change p2p try again,m_dwLastRecvDataTime[%ld]<nowtime[%ld]  \n",
                 Id(), last, static_cast<long>(now));
  } else {
    int32_t last = m_streamWatch.Last();
    if (!m_streamWatch.Silent(now, kMediaSilence)) return false;
    orv::LogWarn(kLogOwner, "UPnP: %s not recv media data > 30 sec. change p2p try again,m_dwLastStreamTick[%ld]<nowtime[%ld]  \n",
                 Id(), static_cast<long>(last), static_cast<long>(now));
  }
  ChangePlayMode();
  m_bAddwatch = false;
  return true;
}

void CUPnPStream::ConnectFailed(int step) {
  // The steps whose failure is told with the system's error.
  static const struct {
    int step;
    const char* what;
  } kWithError[] = {
      {orv::TcpDevLink::kReuseAddr, "set socket SO_REUSEADDR option failed"},
      {orv::TcpDevLink::kRecvBuf, "set socket SO_RCVBUF option failed"},
      {orv::TcpDevLink::kSendBuf, "set socket SO_SNDBUF option failed"},
      {orv::TcpDevLink::kLinger, "set socket SO_LINGER option failed"},
      {orv::TcpDevLink::kNonBlocking, "set unblock socket failed"},
      {orv::TcpDevLink::kBlocking, "set block socket failed"},
  };
  int e = m_link.Error();
  if (step == orv::TcpDevLink::kSocket) {
    orv::LogWarn(kLogOwner, "UPnP: %s create socket failed, error=%s \n", Id(), ErrText(e));
  } else {
    orv::LogDebug(kLogOwner, "UPnP: %s create socket success \n", Id());
    for (const auto& w : kWithError)
      if (w.step == step) orv::LogWarn(kLogOwner, "UPnP: %s %s, error=%s \n", Id(), w.what, ErrText(e));
    if (step == orv::TcpDevLink::kBind) orv::LogWarn(kLogOwner, "UPnP: %s bind socket failed \n", Id());
    if (step == orv::TcpDevLink::kUnreachable) orv::LogWarn(kLogOwner, "UPnP: %s resolve device address failed \n", Id());
    if (step == orv::TcpDevLink::kRefused || step == orv::TcpDevLink::kTimedOut)
      orv::LogWarn(kLogOwner, "UPnP: %s connect socket failed \n", Id());
    // kCancelled: a stop, nothing to say.
  }
  // Stopped by the owner meanwhile: nothing to hand back, nothing to say.
  if (m_runner.Running()) orv::LogWarn(kLogOwner, "UPnP: %s connect device failed \n", Id());
}

void CUPnPStream::OnConnected() {
  if (m_link.Host() != m_szDevIp) CopyText(m_szDevIp, sizeof m_szDevIp, m_link.Host().c_str());
  orv::LogDebug(kLogOwner, "UPnP: %s create socket success \n", Id());
  orv::LogDebug(kLogOwner, "UPnP: %s connect socket OK! \n", Id());
  m_core.AuthDueNow();  // a new connection authenticates at once
  m_core.ResetHeartbeat(nowtotimestamp());
  m_nAuthState = kAuthPending;
}

bool CUPnPStream::OnPass() {
  // 1. Media watchdog.
  if (WatchdogFired()) return false;
  // 2. Connection, with the pause after a failed attempt; the run's fifth failure hands the
  // device back.
  if (!m_link.Connected()) {
    CloseConnection();
    m_link.SetTarget(m_szDevIp, m_nPtzPort);
    orv::DevSessionRunner::Backoff b;
    b.pauseMs = orv::GetSettingInt("UPNP_RETRY_MS");
    if (b.pauseMs <= 0) b.pauseMs = 1000;
    b.maxFailures = kConnectFailuresMax;
    switch (m_runner.Connect(m_link, b, [this](int step) { ConnectFailed(step); })) {
      case orv::DevSessionRunner::kConnected: OnConnected(); break;
      case orv::DevSessionRunner::kRetry: return true;
      case orv::DevSessionRunner::kStopped: return false;
      case orv::DevSessionRunner::kGiveUp:
        ChangePlayMode();
        return false;
    }
  }
  // 3. Authentication: a request every 5 seconds while no answer came; the fourth is given
  // its 5 seconds before the device counts as not answering.
  if (m_nAuthState == kAuthPending) {
    orv::CDevSessionCore::AuthVerdict v = m_core.AuthDue(nowtotimestamp());
    if (v == orv::CDevSessionCore::kAuthGiveUp) {
      orv::LogWarn(kLogOwner, "UPnP: %s login failed, not get auth response 4 times, change p2p try again \n", Id());
      ChangePlayMode();
      return false;
    }
    if (v == orv::CDevSessionCore::kAuthSend) SendAuthMsgToDev();
  }
  // 4. Wait: readability always, writability only while something waits to be sent (a
  // connected socket is nearly always writable, so asking for it idle would spin). Requests
  // wake it.
  int r = m_runner.WaitLink(m_link, kWaitMs, orv::IDevLink::kReadable | (WantWrite() ? orv::IDevLink::kWritable : 0));
  if (r == orv::IDevLink::kClosed) {
    CloseConnection();
    return true;
  }
  if (r & orv::IDevLink::kReadable) {
    // 5. One frame; a failed read closes the connection and the next pass reconnects.
    if (ReceiveData() != 0) {
      // A read cut short by a stop is no failure: the connection stays for the stop request
      // that may just have gone out on it (closing with zero linger could discard it).
      if (m_runner.Running()) CloseConnection();
      return true;
    }
  }
  // 6. Sending, in the same pass when the socket is writable too: a stream of media must not
  // hold back requests and talk audio.
  if ((r & orv::IDevLink::kWritable) && m_link.Connected()) {
    SendQueued();
    if (m_runner.Running() && m_core.HeartbeatDue(nowtotimestamp())) SendHeartbeatMsgToDev();
    if (m_runner.Running()) SendAudioData();
  }
  return true;
}

void CUPnPStream::CloseConnection() {
  m_link.Close();
  m_nAuthState = kNoConnection;
}

// Reads len bytes, waiting 100 ms at a time while the session runs; requests are served between
// the waits.
int CUPnPStream::RecvExact(char* buf, int len, int errWait, int errSock, int errRead) {
  int got = 0;
  while (got < len) {
    if (!m_runner.KeepRunning()) return errWait;
    int w = m_runner.WaitLink(m_link, kWaitMs, orv::IDevLink::kReadable);
    if (w < 0) return errSock;
    if (!(w & orv::IDevLink::kReadable)) continue;
    int n = m_link.Read(buf + got, len - got);
    if (n < 0) return errRead;
    got += n;
  }
  return 0;
}

int CUPnPStream::ReceiveData() {
  if (!m_link.Connected()) {
    orv::LogWarn(kLogOwner, "UPnP: %s receicve data failed m_iSockFd < 0", Id());
    return -1;
  }
  uint32_t window = 0;
  while (window != kDevFrameSync) {
    unsigned char b;
    int r = RecvExact(reinterpret_cast<char*>(&b), 1, -2, -2, -3);
    if (r != 0) return r;
    window = (window >> 8) | (static_cast<uint32_t>(b) << 24);
  }
  unsigned char lenBytes[4];
  int r = RecvExact(reinterpret_cast<char*>(lenBytes), 4, -4, -5, -6);
  if (r != 0) return r;
  int32_t len = static_cast<int32_t>(static_cast<uint32_t>(lenBytes[0]) | (static_cast<uint32_t>(lenBytes[1]) << 8) |
                                     (static_cast<uint32_t>(lenBytes[2]) << 16) |
                                     (static_cast<uint32_t>(lenBytes[3]) << 24));
  if (len < 1) {
    orv::LogWarn(kLogOwner, "UPnP: %s receive message data len=%d error \n", Id(), len);
    return -7;
  }
  if (len > kRecvBufferSize) {
    orv::LogWarn(kLogOwner, "UPnP: %s recv message data len[%d] > 2M error \n", Id(), len);
    return -8;
  }
  if (!m_pRecvBuf) {
    orv::LogWarn(kLogOwner, "UPnP: %s recv message data failed, m_pRecvBuf is null \n", Id());
    return -9;
  }
  r = RecvExact(m_pRecvBuf, len, -10, -11, -12);
  if (r != 0) return r;
  m_pRecvBuf[len] = 0;
  ParserRecvData(m_pRecvBuf, len, kRecvBufferSize + 1);
  return 0;
}

int CUPnPStream::SendData(const char* data, int len) {
  if (!m_link.Connected()) return -1;
  if (len <= 0) return 0;
  unsigned char head[kDevFrameHeadSize];
  PutDevFrameHead(head, len);
  // Sync word, length, payload: a short send of either of the first two fails the frame, the
  // payload goes on until it is all out.
  struct Piece {
    const char* p;
    int n;
    int errWait, errSock, errShort;
    bool whole;
  } pieces[] = {{reinterpret_cast<const char*>(head), 4, -2, -3, -4, true},
                {reinterpret_cast<const char*>(head) + 4, 4, -5, -5, -5, true},
                {data, len, -6, -7, -8, false}};
  // A device that stops reading must not hold the session, and every caller waiting for it (a
  // stop under the cloud client's list lock), for ever: a frame that gets no byte out for the
  // send wait fails, and the connection is shut down, since a frame cut short leaves the stream
  // unframed; the session thread then sees the connection end and connects again. No request
  // is served meanwhile: a frame goes out whole before another begins.
  const auto stall = std::chrono::milliseconds(std::max(1, orv::GetSettingInt("UPNP_SEND_WAIT_MS")));
  auto lastProgress = std::chrono::steady_clock::now();
  auto stalled = [&]() {
    if (std::chrono::steady_clock::now() - lastProgress < stall) return false;
    orv::LogWarn(kLogOwner, "UPnP: %s the device takes nothing for %d ms, send failed \n", Id(),
                 static_cast<int>(stall.count()));
    m_link.Shutdown();
    return true;
  };
  for (const Piece& pc : pieces) {
    int sent = 0;
    while (sent < pc.n) {
      if (!m_runner.Running()) return pc.errWait;
      int w = m_link.Wait(std::min<int>(kWaitMs, static_cast<int>(stall.count())), -1, orv::IDevLink::kWritable);
      if (w < 0) return pc.errWait;
      if (!(w & orv::IDevLink::kWritable)) {
        if (stalled()) return pc.errWait;
        continue;
      }
      int n = m_link.Write(pc.p + sent, pc.n - sent);
      if (n < 0) return pc.errSock;
      if (n == 0) {
        if (stalled()) return pc.errWait;
        continue;
      }
      if (pc.whole && n != pc.n && sent == 0) return pc.errShort;
      sent += n;
      lastProgress = std::chrono::steady_clock::now();
    }
  }
  return 0;
}

bool CUPnPStream::SendDevPayload(const std::string& payload) {
  return SendData(payload.data(), static_cast<int>(payload.size())) == 0;
}

int CUPnPStream::SendAuthMsgToDev() {
  // The request's time is taken before it goes out: the answer (or the clock) may move on
  // while it is being sent.
  int32_t sentAt = nowtotimestamp();
  bool sent = m_core.SendAuth(sentAt);
  if (!sent)
    orv::LogWarn(kLogOwner, "UPnP: %s send auth message failed \n", Id());
  else
    orv::LogDebug(kLogOwner, "UPnP: %s send auth message success \n", Id());
  return sent ? 0 : -1;
}

int CUPnPStream::SendHeartbeatMsgToDev() {
  bool sent = m_core.SendHeartbeat(nowtotimestamp());
  if (!sent)
    orv::LogWarn(kLogOwner, "UPnP: %s send heartbeat failed \n", Id());
  else if (orv::LogOn(orv::Level::Debug, kLogOwner))
    orv::LogDebug(kLogOwner, "UPnP: %s send heartbeat success \n", Id());
  return sent ? 0 : -1;
}

void CUPnPStream::SendQueued() {
  while (m_runner.Running() && !m_sendList.empty()) {
    NetSDKSendData_t d = m_sendList.front();
    m_sendList.pop_front();
    int ret = SendData(d.data, static_cast<int>(d.len));
    if (ret != 0) orv::LogWarn(kLogOwner, "UPnP: %s send message failed, ret=%d \n", Id(), ret);
    delete[] d.data;
  }
}

void CUPnPStream::SendAudioData() {
  if (!m_bTalkActive) return;
  for (int i = 0; i < orv::CDevTalkQueue::kPerPass && m_runner.Running(); ++i) {
    orv::CDevTalkQueue::Packet a;
    if (!m_talkQueue.Pop(&a)) break;
    if (MakeTalkAudioPayload(a.head, m_talkOut)) {
      int ret = SendData(m_talkOut.data(), static_cast<int>(m_talkOut.size()));
      if (ret != 0)
        orv::LogWarn(kLogOwner, "UPnP: %s send audio data error ret=%d, alllen=%d \n ", Id(), ret,
                     static_cast<int>(m_talkOut.size()));
    }
  }
  if (size_t n = m_talkQueue.TrimBacklog())
    orv::LogDebug(kLogOwner, "UPnP: %s skip audio send buffer count=%d", Id(), static_cast<int>(n));
}

void CUPnPStream::ChangePlayMode() {
  // A session its owner stopped hands nothing back.
  if (!m_pOwner || !m_runner.Running()) return;
  std::string id = Id();
  bool recording;
  if (m_bKdxStream)
    recording = m_media.Record().Recording();
  else
    recording = m_pRtsp && !m_pRtsp->CurrentRecordPath().empty();
  if (recording) {
    orv::LogDebug(kLogOwner, "CUPnPStream: %s need stop record before change play mode \n", id.c_str());
    DoStopRecord();
    KDX_MSG_RESULT r = orv::DevResultRecord(id.c_str(), 0);
    PostMsg(KDX_MSG_NOTIFY_RECORD_STOPPED, &r, sizeof r);
  }
  bool watch = m_bAddwatch;
  int stream = m_nStream;
  // The owner takes its list lock: the state is handed to callers meanwhile.
  m_runner.Outside([&] { m_pOwner->OnChangeP2PStream(id.c_str(), watch, stream); });
}

/* ---- Received payloads --------------------------------------------------------------------- */

int CUPnPStream::ParserRecvData(char* data, int len, size_t capacity) {
  if (!data || len <= 0) return -1;
  if (IsDevMediaPayload(data, static_cast<size_t>(len))) {
    OnMediaPayload(data, len);
    return 0;
  }
  if (capacity < static_cast<size_t>(len) + 1) return -1;
  data[len] = 0;
  char type[kXmlHeaderValueSize], code[kXmlHeaderValueSize], flag[kXmlHeaderValueSize];
  std::string id = Id();
  if (GetMessageHeader(data, capacity, type, code, flag) != 0) {
    orv::LogText(orv::Level::Warning, kLogOwner, "UPnP: " + id + " receive bad message, dropped: " + orv::MaskSecrets(data));
    return -1;
  }
  // The direct session serves live view and talk: the other replies are not its own.
  switch (orv::ClassifyDevReply(orv::DevLink::kDirect, type, code)) {
    case orv::DevReply::kHeartbeat:
      orv::LogDebug(kLogOwner, "UPnP: %s receive heartbeat response message \n", id.c_str());
      break;
    case orv::DevReply::kAuth:
      orv::LogDebug(kLogOwner, "UPnP: %s receive login response message \n", id.c_str());
      OnAuthMsgRsp(data, code, flag);
      break;
    case orv::DevReply::kStreamStart:
    case orv::DevReply::kStreamStop:
      orv::LogDebug(kLogOwner, "UPnP: %s receive live stream response message \n", id.c_str());
      OnStreamMsgRsp(data, code, flag);
      break;
    case orv::DevReply::kTalkStart:
    case orv::DevReply::kTalkStop:
      OnReverseAudioMsgRsp(data, code, flag);
      break;
    default:
      break;
  }
  return 0;
}

void CUPnPStream::OnMediaPayload(const char* payload, int len) {
  DevMediaHeader h;
  if (ParseDevMediaHeader(payload, static_cast<size_t>(len), &h) != 0) {
    orv::LogDebug(kLogOwner, "UPnP: %s media payload with a bad length dropped ", Id());
    return;
  }
  char id[32];
  CopyText(id, sizeof id, m_szDevId);
  if (h.frameType != kDevMediaTypeAudio) m_streamWatch.Feed(nowtotimestamp());
  // Frames go to the application's callback: the state is handed to callers meanwhile (the
  // media output keeps its own).
  m_runner.Outside([&] { m_media.Deliver(id, orv::DeviceFrame(h)); });
}

void CUPnPStream::OnAuthMsgRsp(char* text, const char*, const char* flag) {
  std::string id = Id();
  int f = std::atoi(flag);
  orv::DevAuthReply reply = orv::ReadDevAuthReply(text, f);
  if (!reply.accepted) {
    m_nAuthState = kAuthRefused;
    orv::LogWarn(kLogOwner, "UPnP: %s authentication failed. flag = %d", id.c_str(), f);
    return;
  }
  m_strSessionId = reply.sessionId;
  m_nAuthState = kAuthenticated;
  char channels[kXmlTextOutSize];
  if (GetNVRChannels(text, channels) != 0) {
    char* body = nullptr;
    if (GetMessageBody(text, &body) == 0) {
      orv::LogText(orv::Level::Debug, kLogOwner, "UPnP: " + id + " authentication success, msgbody=" + orv::MaskSecrets(body) + " ");
      delete[] body;
    }
  }
  orv::LogDebug(kLogOwner, "UPnP: %s authentication success \n", id.c_str());
}

void CUPnPStream::OnStreamMsgRsp(char* text, const char* code, const char* flag) {
  std::string id = Id();
  if (!std::strcmp(code, "CMD_STREAM_START")) {
    KDX_STREAM_INFO info;
    std::memset(&info, 0, sizeof info);
    CopyText(info.devId, sizeof info.devId, id.c_str());
    int f = std::atoi(flag);
    if (f != 0) {
      orv::LogWarn(kLogOwner, "UPnP: %s: start stream failed, falg=%s \n \n", id.c_str(), flag);
      info.result = f;
      PostMsg(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
      return;
    }
    LIVE_STREAM_PARAM_t p;
    std::memset(&p, 0, sizeof p);
    if (GetLiveStreamParam(text, &p) != 0) {
      orv::LogWarn(kLogOwner, "UPnP: %s: start stream failed, bad parameters!\n \n", id.c_str());
      info.result = -100;
      PostMsg(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
      return;
    }
    int cfg = p.ConfigLen < 0 ? 0 : p.ConfigLen > 256 ? 256 : p.ConfigLen;
    orv::LogInfo(kLogOwner, 
        "UPnP: %s: start stream OK, video codec = %s, audio codec = %s, audio=%d, mcast=%d, mcast ip=%lx, vport=%d, "
        "aport=%d!\nconfig:%s\n \n",
        id.c_str(), p.VideoEncoder, p.AudioEncoder, p.AudioEnable, p.Multicast,
        static_cast<unsigned long>(p.MulticastAddress), p.VideoPort, p.AudioPort, Hex(p.Config, cfg).c_str());
    m_streamParam = p;
    m_media.Record().SetStream(orv::AvParamFromLiveStream(p));
    orv::StreamInfoFromLiveStream(p, id.c_str(), &info);
    PostMsg(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
  } else if (!std::strcmp(code, "CMD_STREAM_STOP")) {
    if (std::atoi(flag) != 0)
      orv::LogWarn(kLogOwner, "UPnP: %s: OK: stop stream failed, flag=%s \n \n", id.c_str(), flag);
    else
      orv::LogDebug(kLogOwner, "UPnP: %s: OK: stop stream OK!\n \n", id.c_str());
    // The stop of a watch restarted in place is answered while the new one runs, and a stop's
    // answer may come after the owner has begun the next watch: only the run that sent it ends.
    if (!m_bAddwatch && m_stopRun) {
      m_runner.EndRun(m_stopRun);
      m_stopRun = 0;
    }
  }
}

void CUPnPStream::OnReverseAudioMsgRsp(char* text, const char* code, const char* flag) {
  std::string id = Id();
  int f = std::atoi(flag);
  if (!std::strcmp(code, "CMD_RA_START")) {
    if (!m_bTalkRequested) return;
    orv::DevTalkStartReply reply = orv::ReadDevTalkStartReply(id.c_str(), text, f);
    if (f != 0 && reply.line.empty()) orv::LogWarn(kLogOwner, "UPnP: %s start audio failed, flag=%d \n", id.c_str(), f);
    if (reply.accepted) {
      std::memcpy(m_talkParam, reply.param, sizeof m_talkParam);
      m_bTalkActive = true;
    }
    if (!reply.line.empty()) orv::LogDebug(kLogOwner, "UPnP: %s \n", reply.line.c_str());
    PostMsg(KDX_MSG_RSP_START_TALK, &reply.info, sizeof reply.info);
  } else if (!std::strcmp(code, "CMD_RA_STOP")) {
    KDX_MSG_RESULT r = orv::DevResultRecord(id.c_str(), f);
    if (f == 0) {
      orv::LogDebug(kLogOwner, "UPnP: Dev=%s Stop audio OK! \n", id.c_str());
      m_bTalkActive = false;
    } else {
      orv::LogWarn(kLogOwner, "UPnP: Dev=%s Stop audio failed,code=%d  \n", id.c_str(), f);
    }
    m_talkParam[5] = 0;
    PostMsg(KDX_MSG_RSP_STOP_TALK, &r, sizeof r);
  }
}
