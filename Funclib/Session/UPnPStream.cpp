#include "Funclib/Session/UPnPStream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Funclib/SdkThread/SDKThread.h"
#include "Funclib/Media/RecordFile.h"
#include "Funclib/Session/RtspClass.h"
#include "platform/Log.h"
#include "platform/Net.h"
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

void CopyText(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

const char* ErrText() { return std::strerror(errno); }

std::string Hex(const unsigned char* p, int n) {
  std::string s;
  char b[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

}  // namespace

CUPnPStream::CUPnPStream(IUPnPStreamOwner* owner, IDevMsgSink* sink, orv::IMediaSink* media)
    : m_pOwner(owner),
      m_pMsgSink(sink ? sink : orv::NoMsgSink()),
      m_media(orv::CMediaRecord::kDeviceFrames, media),
      m_pRecvBuf(new char[kRecvBufferSize + 1]) {
  std::memset(&m_streamParam, 0, sizeof m_streamParam);
  std::memset(m_szDevId, 0, sizeof m_szDevId);
  std::memset(m_szDevIp, 0, sizeof m_szDevIp);
  std::memset(m_szUser, 0, sizeof m_szUser);
  std::memset(m_szPassword, 0, sizeof m_szPassword);
}

CUPnPStream::~CUPnPStream() {
  StopThread();
  WaitThreadEnd();
  CloseConnection();
  {
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    if (m_pRtsp) {
      // The RTSP client calls the wrapper until its session is stopped.
      if (m_pRtsp->Watching()) m_pRtsp->StopWatch();
      m_pRtsp->StopRecord();
      delete m_pRtsp;
      m_pRtsp = nullptr;
    }
  }
  m_media.Record().Stop();
  ClearAudioQueue();
  ClearSendQueue();
  delete[] m_pRecvBuf;
}

std::string CUPnPStream::Id() {
  std::lock_guard<std::mutex> lock(m_textMutex);
  return m_szDevId;
}

bool CUPnPStream::ThreadAlive() {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  return m_bThreadAlive;
}

void CUPnPStream::WaitThreadEnd() {
  std::unique_lock<std::mutex> lock(m_threadMutex);
  m_threadCv.wait(lock, [this] { return !m_bThreadAlive; });
}

void CUPnPStream::PostMsg(unsigned code, void* data, unsigned len) {
  m_pMsgSink->OnDevMessage(code, static_cast<char*>(data), len);
}

/* ---- Caller's operations ------------------------------------------------------------------ */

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
  {
    // One thread per session: a login while it runs changes nothing, and one whose thread is
    // ending keeps that thread going (never waiting for it: the caller may hold the lock the
    // thread needs to hand the device back).
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_bThreadAlive) {
      if (!m_bRunning) {
        m_bRestart = true;
        m_bStopAwaited = false;
      }
      orv::LogDebug(kLogOwner, "UPnP: %s thread is running \n", devId);
      return 0;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    CopyText(m_szDevId, sizeof m_szDevId, devId);
    CopyText(m_szDevIp, sizeof m_szDevIp, ip);
    CopyText(m_szUser, sizeof m_szUser, user);
    CopyText(m_szPassword, sizeof m_szPassword, password);
    m_core.SetAccount(user, password, sizeof m_szUser);
    m_nPtzPort = ptzPort;
    m_nVideoPort = videoPort;
  }
  m_bKdxStream = ptzPort == videoPort;
  orv::LogDebug(kLogOwner, "UPnP: %s login device, ip=%s, ptzport=%d, videoport=%d, user=%s, mode=%s ", devId, ip, ptzPort,
               videoPort, user ? user : "", m_bKdxStream ? "kdx stream" : "rtsp stream");
  {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_bRunning = true;
    m_bThreadAlive = true;
    m_bStopAwaited = false;
  }
  int ret = SDK_ThreadSpawn(&CUPnPStream::UPnPThreadProc, 204800, this);
  if (ret != 0) {
    orv::LogError(kLogOwner, "UPnP: %s pthread_create TreadProc failed, ret=%d.\n", devId, ret);
    m_bRunning = false;
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_bThreadAlive = false;
    m_threadCv.notify_all();
    return ret;
  }
  return 0;
}

int CUPnPStream::ModifyDevAccess(const char* user, const char* password) {
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    CopyText(m_szUser, sizeof m_szUser, user);
    CopyText(m_szPassword, sizeof m_szPassword, password);
  }
  m_core.SetAccount(user, password, sizeof m_szUser);
  return 0;
}

void CUPnPStream::PutToSendData(const std::string& text) {
  NetSDKSendData_t d;
  d.len = static_cast<uint32_t>(text.size());
  d.data = new char[text.size()];
  std::memcpy(d.data, text.data(), text.size());
  std::lock_guard<std::mutex> lock(m_sendMutex);
  m_sendList.push_back(d);
}

int CUPnPStream::QueueRequest(const char* type, const char* code, const char* body, int bufferSize) {
  std::string text = orv::DevRequest(type, code, body, static_cast<size_t>(bufferSize));
  if (text.empty()) {
    orv::LogWarn(kLogOwner, "UPnP: %s request %s does not fit its buffer, not sent ", Id().c_str(), type);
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
  std::string id = Id();
  orv::LogDebug(kLogOwner, "UPnP: DevId=%s begin addwatch \n", id.c_str());
  bool restart = m_bAddwatch;
  long oldStreamId;
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    oldStreamId = m_streamParam.StreamID;
  }
  int oldChannel = m_nChannel;
  m_nStream = stream;
  m_nChannel = channel;
  m_nFrameType = frameType;
  if (m_bKdxStream) {
    // A watch already on is restarted in place: its stop and the new start go out in order on
    // the same connection, and the session thread goes on.
    if (restart) QueueRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", orv::DevStreamStopBody(oldChannel, oldStreamId).c_str(), 1024);
    StartStreamRequest();
    m_dwLastStreamTick = nowtotimestamp();
    m_bAddwatch = true;
  } else {
    RtspParam p;
    std::memset(&p, 0, sizeof p);
    {
      std::lock_guard<std::mutex> lock(m_textMutex);
      std::snprintf(p.url, sizeof p.url, stream == 0 ? "rtsp://%s:%d/mpeg4" : "rtsp://%s:%d/mpeg4cif", m_szDevIp,
                    m_nVideoPort);
      CopyText(p.user, sizeof p.user, m_szUser);
      CopyText(p.password, sizeof p.password, m_szPassword);
    }
    p.substream = stream != 0 ? 1 : 0;
    p.transport = 1;
    p.reconnect = 1;
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    if (!m_pRtsp) m_pRtsp = new CRtspClass(m_pMsgSink, m_media.Sink());
    if (restart && m_pRtsp->Watching()) m_pRtsp->StopWatch();
    int r = m_pRtsp->AddWatch(id.c_str(), p);
    if (r != 0) {
      orv::LogWarn(kLogOwner, "UPnP: %s addwatch failed, ret=%d \n", id.c_str(), r);
      m_bAddwatch = false;
      return -114;
    }
    orv::LogDebug(kLogOwner, "UPnP: %s addwatch success \n", id.c_str());
    m_pRtsp->SetLastRecvDataTime(nowtotimestamp());
    m_bAddwatch = true;
  }
  switch (m_nAuthState.load()) {
    case kNoConnection: return -112;
    case kAuthRefused: return -113;
    default: return 0;
  }
}

int CUPnPStream::SendStopRequest() {
  std::string id = Id();
  orv::LogDebug(kLogOwner, "UPnP: %s begin stop watch \n", id.c_str());
  long streamId;
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    streamId = m_streamParam.StreamID;
  }
  std::string req = orv::DevRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP",
                                    orv::DevStreamStopBody(m_nChannel, streamId).c_str(), 1024);
  int ret = req.empty() ? -1 : SendData(req.data(), static_cast<int>(req.size()));
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "UPnP: %s send stream stop message failed, ret=%d \n", id.c_str(), ret);
    return ret;
  }
  orv::LogDebug(kLogOwner, "UPnP: %s send stream stop message %s \n", id.c_str(), "success");
  m_bAddwatch = false;
  m_bStopAwaited = true;
  StopThread();
  return 0;
}

int CUPnPStream::StopWatch() {
  if (!m_bAddwatch) return 0;
  if (m_bKdxStream) return SendStopRequest();
  int ret = 0;
  {
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    if (!m_pRtsp) {
      orv::LogWarn(kLogOwner, "UPnP: %s stop watch refused \n", Id().c_str());
      return 0;
    }
    ret = m_pRtsp->StopWatch();
  }
  m_bAddwatch = false;
  StopThread();
  return ret;
}

int CUPnPStream::StartRecord(const char* dir, int seconds) {
  std::string id = Id();
  if (!m_bAddwatch) {
    orv::LogWarn(kLogOwner, "CUPnPStream: %s start record failed, m_bAddwatch is false \n", id.c_str());
    return -1;
  }
  if (!m_bKdxStream) {
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    return m_pRtsp ? m_pRtsp->StartRecord(dir, seconds) : 0;
  }
  if (m_media.Record().Start(dir, seconds, [this](const __STREAM_AV_PARAM& av) { return RecordName(av); }) != 0) {
    orv::LogWarn(kLogOwner, "CUPnPStream: %s start record fialed, mp4 open write failed \n", id.c_str());
    return -2;
  }
  return 0;
}

int CUPnPStream::StopRecord() {
  orv::LogInfo(kLogOwner, "CUPnPStream: %s stop record \n", Id().c_str());
  if (!m_bKdxStream) {
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    return m_pRtsp ? m_pRtsp->StopRecord() : 0;
  }
  m_media.Record().Stop();
  return 0;
}

std::string CUPnPStream::CurrentRecordPath() {
  if (!m_bKdxStream) {
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    return m_pRtsp ? m_pRtsp->CurrentRecordPath() : std::string();
  }
  return m_media.Record().Path();
}

std::string CUPnPStream::RecordName(const __STREAM_AV_PARAM& av) {
  std::string name = orv::SafeFileName(Id().c_str());
  return (name.empty() ? std::string() : name + "-") + orv::RecordDateTime() + (av.bHaveAudio ? "-av" : "-vv");
}

int CUPnPStream::PTZAction(const char* devId, const char* cmd) {
  std::string body = orv::DevPtzBody(m_nChannel, cmd);
  QueueRequest("PTZ_CONTROL_MESSAGE", "PTZ_CMD", body.c_str(), 2048);
  return 0;
}

int CUPnPStream::StartTalk() {
  std::string id = Id();
  if (m_nTalkRequested) {
    orv::LogDebug(kLogOwner, "UPnP: DevId=%s alrady start talk \n", id.c_str());
    return -2;
  }
  orv::LogDebug(kLogOwner, "UPnP: %s start talk \n", id.c_str());
  ClearAudioQueue();
  std::string session;
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    session = m_strSessionId;
    std::memset(m_talkParam, 0, sizeof m_talkParam);
  }
  QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", orv::DevTalkStartBody(session).c_str(), 5120);
  m_nTalkRequested = 1;
  return 0;
}

int CUPnPStream::InputAudioData(KDX_AudioData packet) {
  if (!packet.data || packet.length == 0) return 0;
  m_talkQueue.Push(packet, m_bTalkActive);
  return 0;
}

int CUPnPStream::StopTalk() {
  if (!m_nTalkRequested) return -115;
  m_nTalkRequested = 0;
  m_bTalkActive = false;
  std::string session;
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    session = m_strSessionId;
    std::memset(m_talkParam, 0, sizeof m_talkParam);
  }
  QueueRequest("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", orv::DevTalkStopBody(session).c_str(), 10240);
  return 0;
}

void CUPnPStream::ClearAudioQueue() {
  m_talkQueue.Clear();
}

void CUPnPStream::ClearSendQueue() {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  for (auto& d : m_sendList) delete[] d.data;
  m_sendList.clear();
}

void CUPnPStream::AttachConnectionForTest(int fd, bool ownFraming) {
  CloseConnection();
  m_iSockFd = fd;
  m_bKdxStream = ownFraming;
  m_bRunning = true;
  m_nAuthState = kAuthPending;
}

/* ---- Session thread ----------------------------------------------------------------------- */

void* CUPnPStream::UPnPThreadProc(void* arg) {
  CUPnPStream* self = static_cast<CUPnPStream*>(arg);
  for (;;) {
    self->Thread();
    std::lock_guard<std::mutex> lock(self->m_threadMutex);
    if (self->m_bRestart) {
      // A login came while the loop was ending: the same thread runs it again.
      self->m_bRestart = false;
      self->m_bRunning = true;
      continue;
    }
    self->m_bRunning = false;
    self->m_bThreadAlive = false;
    self->m_threadCv.notify_all();
    return nullptr;
  }
}

void CUPnPStream::StopThread() {
  std::lock_guard<std::mutex> lock(m_threadMutex);
  m_bRestart = false;
  m_bRunning = false;
}

bool CUPnPStream::WantWrite() {
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (!m_sendList.empty()) return true;
  }
  if (m_core.HeartbeatDue(nowtotimestamp())) return true;
  if (m_bTalkActive) {
    if (m_talkQueue.Size()) return true;
  }
  return false;
}

void CUPnPStream::Thread() {
  std::string id = Id();
  orv::LogDebug(kLogOwner, "UPnP: %s enter thread loop... \n", id.c_str());
  m_core.ResetAuthCount();
  m_nConnectFailures = 0;
  int retryMs = orv::GetSettingInt("UPNP_RETRY_MS");
  if (retryMs <= 0) retryMs = 1000;
  while (m_bRunning) {
    // 1. Media watchdog.
    if (m_bAddwatch) {
      int32_t now = nowtotimestamp();
      if (!m_bKdxStream) {
        bool silent = false;
        long last = 0;
        {
          std::lock_guard<std::mutex> lock(m_rtspMutex);
          if (m_pRtsp && now - m_pRtsp->LastRecvDataTime() >= kRtspSilence) {
            silent = true;
            last = m_pRtsp->LastRecvDataTime();
            m_pRtsp->SetLastRecvDataTime(now);
            m_pRtsp->StopWatch();
          }
        }
        if (silent) {
          orv::LogWarn(kLogOwner, "UPnP: %s not recv media data > 30 sec. change p2p try again,m_dwLastRecvDataTime[%ld]<nowtime[%ld]  \n",
                       id.c_str(), last, static_cast<long>(now));
          ChangePlayMode();
          m_bAddwatch = false;
          break;
        }
      } else if (now - m_dwLastStreamTick >= kMediaSilence) {
        orv::LogWarn(kLogOwner, "UPnP: %s not recv media data > 30 sec. change p2p try again,m_dwLastStreamTick[%ld]<nowtime[%ld]  \n",
                     id.c_str(), static_cast<long>(m_dwLastStreamTick.load()), static_cast<long>(now));
        m_dwLastStreamTick = now;
        ChangePlayMode();
        m_bAddwatch = false;
        break;
      }
    }
    // 2. Connection.
    if (m_iSockFd < 0) {
      if (Connect() != 0) {
        m_nAuthState = kNoConnection;
        if (!m_bRunning) break;  // stopped by the owner: nothing to hand back
        orv::LogWarn(kLogOwner, "UPnP: %s connect device failed \n", id.c_str());
        if (++m_nConnectFailures >= kConnectFailuresMax) {
          ChangePlayMode();
          break;
        }
        for (int waited = 0; waited < retryMs && m_bRunning; waited += 50) SDK_Sleep(50);
        continue;
      }
    }
    // 3. Authentication: a request every 5 seconds while no answer came; the fourth is given
    // its 5 seconds before the device counts as not answering.
    if (m_nAuthState == kAuthPending) {
      orv::CDevSessionCore::AuthVerdict v = m_core.AuthDue(nowtotimestamp());
      if (v == orv::CDevSessionCore::kAuthGiveUp) {
        orv::LogWarn(kLogOwner, "UPnP: %s login failed, not get auth response 4 times, change p2p try again \n", id.c_str());
        ChangePlayMode();
        break;
      }
      if (v == orv::CDevSessionCore::kAuthSend) SendAuthMsgToDev();
    }
    // 4. Wait: readability always, writability only while something waits to be sent (a
    // connected socket is nearly always writable, so asking for it idle would spin).
    short events = POLLIN | (WantWrite() ? POLLOUT : 0);
    pollfd p{m_iSockFd.load(), events, 0};
    int r = ::poll(&p, 1, kWaitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      CloseConnection();
      continue;
    }
    if (r == 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      // 5. One frame; a failed read closes the connection and the next pass reconnects.
      if (ReceiveData() != 0) {
        // A read cut short by a stop is no failure: the connection stays for the stop request
        // that may just have gone out on it (closing with zero linger could discard it).
        if (m_bRunning) CloseConnection();
        continue;
      }
    }
    // 6. Sending, in the same pass when the socket is writable too: a stream of media must not
    // hold back requests and talk audio.
    if ((p.revents & POLLOUT) && m_iSockFd >= 0) {
      SendQueued();
      if (m_bRunning && m_core.HeartbeatDue(nowtotimestamp())) SendHeartbeatMsgToDev();
      if (m_bRunning) SendAudioData();
    }
  }
  // The connection stays until the next connect or the session's end: closing it here (with
  // its zero linger) could discard a stop request still on its way.
  orv::LogDebug(kLogOwner, "UPnP: %s exit thread loop \n", id.c_str());
}

void CUPnPStream::CloseConnection() {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  int fd = m_iSockFd.exchange(-1);
  if (fd >= 0) ::close(fd);
  m_nAuthState = kNoConnection;
}

int CUPnPStream::Connect() {
  CloseConnection();
  std::string id = Id();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    orv::LogWarn(kLogOwner, "UPnP: %s create socket failed, error=%s \n", id.c_str(), ErrText());
    return -1;
  }
  orv::LogDebug(kLogOwner, "UPnP: %s create socket success \n", id.c_str());
  auto fail = [&](const char* what, int code) {
    if (what) orv::LogWarn(kLogOwner, "UPnP: %s %s, error=%s \n", id.c_str(), what, ErrText());
    ::close(fd);
    return code;
  };
  int on = 1, buf = 131072;
  linger lg{1, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail("set socket SO_REUSEADDR option failed", -2);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0)
    return fail("set socket SO_RCVBUF option failed", -3);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf) != 0)
    return fail("set socket SO_SNDBUF option failed", -4);
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0)
    return fail("set socket SO_LINGER option failed", -5);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    orv::LogWarn(kLogOwner, "UPnP: %s bind socket failed \n", id.c_str());
    return fail(nullptr, -6);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host;
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    host = m_szDevIp;
    sa.sin_port = htons(static_cast<uint16_t>(m_nPtzPort));
  }
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) {
      orv::LogWarn(kLogOwner, "UPnP: %s resolve device address failed \n", id.c_str());
      return fail(nullptr, -10);
    }
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&sa.sin_addr);
    std::lock_guard<std::mutex> lock(m_textMutex);
    std::snprintf(m_szDevIp, sizeof m_szDevIp, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  if (!orv::SetNonBlocking(fd, true)) return fail("set unblock socket failed", -7);
  orv::ConnectWait wait;
  wait.stepMs = kWaitMs;
  wait.steps = kConnectPolls;
  wait.keepGoing = [this] { return m_bRunning.load(); };
  // A refusal is a failure, not a connection: the socket's error is checked once it is ready.
  switch (orv::ConnectWithTimeout(fd, sa, wait)) {
    case orv::ConnectResult::kConnected: break;
    case orv::ConnectResult::kCancelled: return fail(nullptr, -8);
    case orv::ConnectResult::kError: return fail("set unblock socket failed", -7);
    default:
      orv::LogWarn(kLogOwner, "UPnP: %s connect socket failed \n", id.c_str());
      return fail(nullptr, -10);
  }
  if (!orv::SetNonBlocking(fd, false)) return fail("set block socket failed", -9);
  orv::LogDebug(kLogOwner, "UPnP: %s connect socket OK! \n", id.c_str());
  m_core.AuthDueNow();  // a new connection authenticates at once
  m_core.ResetHeartbeat(nowtotimestamp());
  m_iSockFd = fd;
  m_nAuthState = kAuthPending;
  return 0;
}

int CUPnPStream::WaitFd(short events, int ms) {
  pollfd p{m_iSockFd.load(), events, 0};
  if (p.fd < 0) return -1;
  int r = ::poll(&p, 1, ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  if ((p.revents & POLLNVAL) || ((p.revents & POLLERR) && !(p.revents & events))) return -1;
  return 1;
}

// Reads len bytes, waiting 100 ms at a time while the session runs.
int CUPnPStream::RecvExact(char* buf, int len, int errWait, int errSock, int errRead) {
  int got = 0;
  while (got < len) {
    if (!m_bRunning) return errWait;
    int w = WaitFd(POLLIN, kWaitMs);
    if (w < 0) return errSock;
    if (w == 0) continue;
    ssize_t n = ::recv(m_iSockFd, buf + got, static_cast<size_t>(len - got), MSG_DONTWAIT);
    if (n == 0) return errRead;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return errRead;
    }
    got += static_cast<int>(n);
  }
  return 0;
}

int CUPnPStream::ReceiveData() {
  if (m_iSockFd < 0) {
    orv::LogWarn(kLogOwner, "UPnP: %s receicve data failed m_iSockFd < 0", Id().c_str());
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
    orv::LogWarn(kLogOwner, "UPnP: %s receive message data len=%d error \n", Id().c_str(), len);
    return -7;
  }
  if (len > kRecvBufferSize) {
    orv::LogWarn(kLogOwner, "UPnP: %s recv message data len[%d] > 2M error \n", Id().c_str(), len);
    return -8;
  }
  if (!m_pRecvBuf) {
    orv::LogWarn(kLogOwner, "UPnP: %s recv message data failed, m_pRecvBuf is null \n", Id().c_str());
    return -9;
  }
  r = RecvExact(m_pRecvBuf, len, -10, -11, -12);
  if (r != 0) return r;
  m_pRecvBuf[len] = 0;
  ParserRecvData(m_pRecvBuf, len, kRecvBufferSize + 1);
  return 0;
}

int CUPnPStream::SendData(const char* data, int len) {
  std::lock_guard<std::mutex> lock(m_writeMutex);
  if (m_iSockFd < 0) return -1;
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
  // A device that stops reading must not hold the writer, and every caller waiting for it (a
  // stop under the cloud client's list lock), for ever: a frame that gets no byte out for the
  // send wait fails, and the connection is shut down, since a frame cut short leaves the stream
  // unframed; the session thread then sees the connection end and connects again.
  const auto stall = std::chrono::milliseconds(std::max(1, orv::GetSettingInt("UPNP_SEND_WAIT_MS")));
  auto lastProgress = std::chrono::steady_clock::now();
  auto stalled = [&]() {
    if (std::chrono::steady_clock::now() - lastProgress < stall) return false;
    orv::LogWarn(kLogOwner, "UPnP: %s the device takes nothing for %d ms, send failed \n", Id().c_str(),
                 static_cast<int>(stall.count()));
    ::shutdown(m_iSockFd, SHUT_RDWR);
    return true;
  };
  for (const Piece& pc : pieces) {
    int sent = 0;
    while (sent < pc.n) {
      if (!m_bRunning) return pc.errWait;
      int w = WaitFd(POLLOUT, std::min<int>(kWaitMs, static_cast<int>(stall.count())));
      if (w < 0) return pc.errWait;
      if (w == 0) {
        if (stalled()) return pc.errWait;
        continue;
      }
      ssize_t n = ::send(m_iSockFd, pc.p + sent, static_cast<size_t>(pc.n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (stalled()) return pc.errWait;
          continue;
        }
        return pc.errSock;
      }
      if (pc.whole && n != pc.n && sent == 0) return pc.errShort;
      sent += static_cast<int>(n);
      if (n > 0) lastProgress = std::chrono::steady_clock::now();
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
  std::string id = Id();
  bool sent = m_core.SendAuth(sentAt);
  if (!sent)
    orv::LogWarn(kLogOwner, "UPnP: %s send auth message failed \n", id.c_str());
  else
    orv::LogDebug(kLogOwner, "UPnP: %s send auth message success \n", id.c_str());
  return sent ? 0 : -1;
}

int CUPnPStream::SendHeartbeatMsgToDev() {
  bool sent = m_core.SendHeartbeat(nowtotimestamp());
  if (!sent)
    orv::LogWarn(kLogOwner, "UPnP: %s send heartbeat failed \n", Id().c_str());
  else if (orv::LogOn(orv::Level::Debug, kLogOwner))
    orv::LogDebug(kLogOwner, "UPnP: %s send heartbeat success \n", Id().c_str());
  return sent ? 0 : -1;
}

void CUPnPStream::SendQueued() {
  while (m_bRunning) {
    NetSDKSendData_t d;
    {
      std::lock_guard<std::mutex> lock(m_sendMutex);
      if (m_sendList.empty()) return;
      d = m_sendList.front();
      m_sendList.pop_front();
    }
    int ret = SendData(d.data, static_cast<int>(d.len));
    if (ret != 0) orv::LogWarn(kLogOwner, "UPnP: %s send message failed, ret=%d \n", Id().c_str(), ret);
    delete[] d.data;
  }
}

void CUPnPStream::SendAudioData() {
  if (!m_bTalkActive) return;
  for (int i = 0; i < orv::CDevTalkQueue::kPerPass && m_bRunning; ++i) {
    orv::CDevTalkQueue::Packet a;
    if (!m_talkQueue.Pop(&a)) break;
    if (MakeTalkAudioPayload(a.head, m_talkOut)) {
      int ret = SendData(m_talkOut.data(), static_cast<int>(m_talkOut.size()));
      if (ret != 0)
        orv::LogWarn(kLogOwner, "UPnP: %s send audio data error ret=%d, alllen=%d \n ", Id().c_str(), ret,
                     static_cast<int>(m_talkOut.size()));
    }
  }
  if (size_t n = m_talkQueue.TrimBacklog())
    orv::LogDebug(kLogOwner, "UPnP: %s skip audio send buffer count=%d", Id().c_str(), static_cast<int>(n));
}

void CUPnPStream::ChangePlayMode() {
  // A session its owner stopped hands nothing back.
  if (!m_pOwner || !m_bRunning) return;
  std::string id = Id();
  bool recording;
  if (m_bKdxStream) {
    recording = m_media.Record().Recording();
  } else {
    std::lock_guard<std::mutex> lock(m_rtspMutex);
    recording = m_pRtsp && !m_pRtsp->CurrentRecordPath().empty();
  }
  if (recording) {
    orv::LogDebug(kLogOwner, "CUPnPStream: %s need stop record before change play mode \n", id.c_str());
    StopRecord();
    KDX_MSG_RESULT r = orv::DevResultRecord(id.c_str(), 0);
    PostMsg(KDX_MSG_NOTIFY_RECORD_STOPPED, &r, sizeof r);
  }
  m_pOwner->OnChangeP2PStream(id.c_str(), m_bAddwatch, m_nStream);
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
    orv::LogDebug(kLogOwner, "UPnP: %s media payload with a bad length dropped ", Id().c_str());
    return;
  }
  char id[32];
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    CopyText(id, sizeof id, m_szDevId);
  }
  if (h.frameType != kDevMediaTypeAudio) m_dwLastStreamTick = nowtotimestamp();
  m_media.Deliver(id, orv::DeviceFrame(h));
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
  {
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_strSessionId = reply.sessionId;
  }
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
    {
      std::lock_guard<std::mutex> lock(m_recMutex);
      m_streamParam = p;
    }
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
    if (!m_bAddwatch && m_bStopAwaited.exchange(false)) StopThread();
  }
}

void CUPnPStream::OnReverseAudioMsgRsp(char* text, const char* code, const char* flag) {
  std::string id = Id();
  int f = std::atoi(flag);
  if (!std::strcmp(code, "CMD_RA_START")) {
    if (!m_nTalkRequested) return;
    orv::DevTalkStartReply reply = orv::ReadDevTalkStartReply(id.c_str(), text, f);
    if (f != 0 && reply.line.empty()) orv::LogWarn(kLogOwner, "UPnP: %s start audio failed, flag=%d \n", id.c_str(), f);
    if (reply.accepted) {
      {
        std::lock_guard<std::mutex> lock(m_textMutex);
        std::memcpy(m_talkParam, reply.param, sizeof m_talkParam);
      }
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
    PostMsg(KDX_MSG_RSP_STOP_TALK, &r, sizeof r);
    std::lock_guard<std::mutex> lock(m_textMutex);
    m_talkParam[5] = 0;
  }
}
