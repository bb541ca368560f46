#include "Funclib/NetSDK/DevComControl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <tinyxml.h>

#include "Funclib/DevProto/DevSessionCore.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/NetSDK/NetSDKErrors.h"
#include "Funclib/NetSDK/SDKSocket.h"
#include "Funclib/SdkThread/SDKThread.h"
#include "platform/Log.h"
#include "platform/Net.h"
#include "Funclib/DevProto/xmlutil.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

std::string g_strVendorId;

namespace {

const int kStageSize = 65536;
const size_t kRecvFirstSize = 16384;  // the receive buffer's first size: most answers fit
const size_t kRecvSlack = 64;         // kept behind a message in the receive buffer
const int kDefaultConnectWaitSteps = 300;  // 300 waits of 100 ms: 30 seconds
const uint32_t kLoginRetrySeconds = 5;
const uint32_t kHeartbeatSeconds = 10;
const uint32_t kConnectWaitSeconds = 30;

std::atomic<int> g_connectWaitSteps{0};

void SleepMs(int ms) { SDK_Sleep(ms); }

// Length of the character-buffer envelope for these values, as MakeXMLRequest writes it.
size_t EnvelopeLength(const char* type, const char* code, const char* flag, const char* body) {
  size_t n = std::strlen("<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n") +
             std::strlen("<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"\"\nMsg_code=\"\"\nMsg_flag=\"\"\n/>\n") +
             std::strlen(type) + std::strlen(code) + std::strlen(flag);
  if (body && *body)
    n += std::strlen("<MESSAGE_BODY>\n\n</MESSAGE_BODY>\n</XML_VELMAR>") + std::strlen(body);
  else
    n += std::strlen("<MESSAGE_BODY/>\n</XML_VELMAR>");
  return n;
}

// Device texts in log lines: at most this many characters, cut before a tag so that no value is
// cut in half, then masked. (The masking of very long texts is also far too slow and deep.)
const size_t kLoggedTextMax = 1024;

std::string ShownText(const char* text) {
  size_t n = std::strlen(text);
  if (n <= kLoggedTextMax) return orv::MaskSecrets(std::string(text, n));
  std::string head(text, kLoggedTextMax);
  size_t cut = head.rfind('<');
  if (cut != std::string::npos && cut > 0) head.resize(cut);
  return orv::MaskSecrets(head) + "... (" + std::to_string(n) + " characters)";
}

}  // namespace

uint32_t CDevComControl::SessionClock() { return static_cast<uint32_t>(nowtotimestamp()); }

void CDevComControl::SetConnectWaitStepsForTest(int steps) { g_connectWaitSteps = steps; }

CDevComControl::CDevComControl(IDevComSink* owner)
    : m_reader(kMaxPayload), m_runner(this, 0x500000), m_reports(m_runner, owner), m_pOwner(&m_reports) {
  std::memset(m_szDevIP, 0, sizeof m_szDevIP);
  std::memset(m_szUser, 0, sizeof m_szUser);
  std::memset(m_szPwd, 0, sizeof m_szPwd);
  InitDevCom();
}

CDevComControl::~CDevComControl() {
  m_runner.Stop();
  m_runner.Join();
  // No thread from here on (or this is its last act): the state is this destructor's.
  CloseSocktFd();
  for (auto& item : m_sendList) delete[] item.data;
  m_sendList.clear();
  m_ownQueued.clear();
  CloseLocalFile();
  delete m_pPlayback;
  delete[] m_pRecvBuf;
  delete[] m_pWorkBuf;
  delete[] m_pStage;
}

void CDevComControl::ResetStateForTest() {
  for (auto& item : m_sendList) delete[] item.data;
  m_sendList.clear();
  m_ownQueued.clear();
  CloseLocalFile();
  m_strTempFile.clear();
  ClearTransfer();
  delete m_pPlayback;
  m_pPlayback = nullptr;
  m_strPlayFile.clear();
  m_strUserGroup.clear();
  m_strSessionId.clear();
  m_reader.Reset();
  m_nOwnAwaited = 0;
  m_nAllowFReplay = -1;
  m_nLinkState = 0;
  m_bSerialStarted = false;
  m_nLoginCount = 0;
  m_dwLastLogin = m_dwLastHeartbeat = 0;
  m_bHeartbeatSent = false;
  m_dwVideoSeconds = 0;
  m_bTalkStarted = false;
  m_fVoiceData = nullptr;
  m_pVoiceUser = nullptr;
  m_nTalkRtpPort = m_nTalkAac = m_nTalkSampleRate = m_nTalkBits = m_nTalkChannels = m_nTalkConnType = 0;
}

int CDevComControl::InitDevCom() {
  // The receive buffer comes with the first message, the work buffer with an upload.
  if (!m_pStage) m_pStage = new char[kStageSize];
  return 0;
}

bool CDevComControl::ReserveRecv(size_t need) {
  if (need <= m_nRecvCap) return true;
  // Doubling, so that a stream of growing messages is not copied anew for each.
  const size_t most = static_cast<size_t>(kMaxPayload) + 1;
  size_t cap = std::max(need, std::min(std::max(m_nRecvCap * 2, kRecvFirstSize), most));
  char* p = new (std::nothrow) char[cap];
  if (!p) return false;
  delete[] m_pRecvBuf;
  m_pRecvBuf = p;
  m_nRecvCap = cap;
  return true;
}

int CDevComControl::LoginDev(char* address, unsigned int port, char* user, char* password, unsigned int) {
  return m_runner.Call([&] {
    std::snprintf(m_szDevIP, sizeof m_szDevIP, "%s", address ? address : "");
    std::snprintf(m_szUser, sizeof m_szUser, "%s", user ? user : "");
    std::snprintf(m_szPwd, sizeof m_szPwd, "%s", password ? password : "");
    m_nPort = port;
    // The run counts as going on before the thread exists, so that a logout right after the
    // login is never lost.
    if (m_runner.Start() != 0) {
      orv::LogWarn(kLogOwner, "[LoginDev] task spawn DevComControl failed ");
      return static_cast<int>(NETSDK_ERR_THREAD);
    }
    return 0;
  });
}

int CDevComControl::LogoutDev() {
  m_runner.Stop();
  if (IsSessionThread()) return 1;
  m_runner.Join();
  CloseSocktFd();
  return 0;
}

void CDevComControl::Release(CDevComControl* session) {
  if (!session) return;
  if (session->LogoutDev() == 1) {
    // On the session's own thread: it deletes the session once it has left its loop.
    session->m_runner.AtExit([session] { delete session; });
    return;
  }
  delete session;
}

int CDevComControl::CloseSocktFd() {
  if (!m_runner.Holding()) return m_runner.Call([this] { return CloseSocktFd(); });
  m_link.Close();
  m_nLinkState = 0;
  return 0;
}

int CDevComControl::PutToSendData(NetSDKSendData_t item) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return PutToSendData(item); });
  m_sendList.push_back(item);
  return 0;
}

size_t CDevComControl::QueuedRequests() {
  return static_cast<size_t>(m_runner.Call([this] { return static_cast<int>(m_sendList.size()); }));
}

std::string CDevComControl::DevIP() {
  std::string ip;
  m_runner.Call([&] {
    ip = m_szDevIP;
    return 0;
  });
  return ip;
}

std::string CDevComControl::UserGroup() {
  std::string group;
  m_runner.Call([&] {
    group = m_strUserGroup;
    return 0;
  });
  return group;
}

int CDevComControl::LinkState() {
  return m_runner.Call([this] { return m_nLinkState; });
}

int CDevComControl::ReplayAbility() {
  return m_runner.Call([this] { return m_nAllowFReplay; });
}

bool CDevComControl::SerialStarted() {
  return m_runner.Call([this] { return m_bSerialStarted ? 1 : 0; }) != 0;
}

void CDevComControl::SetSerialStarted(bool on) {
  m_runner.Call([&] {
    m_bSerialStarted = on;
    return 0;
  });
}

bool CDevComControl::TalkStarted() {
  return m_runner.Call([this] { return m_bTalkStarted ? 1 : 0; }) != 0;
}

/* The owner's callbacks, each made with the state handed to callers. */

int CDevComControl::OwnerReports::OnPostDevStatusMsg(void* session, int status, char* text) {
  int r = 0;
  m_runner.Outside([&] { r = m_owner->OnPostDevStatusMsg(session, status, text); });
  return r;
}

int CDevComControl::OwnerReports::OnPostAuxRspMsg(void* session, unsigned int code, unsigned int flag, const char* body) {
  int r = 0;
  m_runner.Outside([&] { r = m_owner->OnPostAuxRspMsg(session, code, flag, body); });
  return r;
}

int CDevComControl::OwnerReports::SDK_PostSerialMsg(void* session, void* item) {
  int r = 0;
  m_runner.Outside([&] { r = m_owner->SDK_PostSerialMsg(session, item); });
  return r;
}

int CDevComControl::OwnerReports::OnFReplayMediaData(void* session, const orv::MediaFrame& frame) {
  int r = 0;
  m_runner.Outside([&] { r = m_owner->OnFReplayMediaData(session, frame); });
  return r;
}

int CDevComControl::OwnerReports::OnFRePlayEventCallBack(void* session, long code, long flag, char* text) {
  int r = 0;
  m_runner.Outside([&] { r = m_owner->OnFRePlayEventCallBack(session, code, flag, text); });
  return r;
}

// --- session loop -------------------------------------------------------------------------

void CDevComControl::OnRunBegin() {
  orv::LogDebug(kLogOwner, "[ThreadFunc] enter thread loop ");
  m_nLoginCount = 0;
}

void CDevComControl::OnRunEnd() {
  orv::LogDebug(kLogOwner, "[ThreadFunc] exit thread loop ");
  CloseSocktFd();
}

bool CDevComControl::OnPass() {
  if (!m_link.Connected()) {
    CloseSocktFd();
    m_nOwnAwaited = 0;  // answers to requests sent on a former connection never come
    orv::TcpDevLink::Options o;
    o.stepMs = 100;
    o.connectSteps = g_connectWaitSteps ? g_connectWaitSteps.load() : kDefaultConnectWaitSteps;
    m_link.SetOptions(o);
    m_link.SetTarget(m_szDevIP, static_cast<int>(m_nPort));
    // Waits of 100 ms, bounded by the session's clock (which a test may advance) and ended by a
    // logout; after a failure a pause of 1 s, cut short by a logout; no limit on the attempts.
    orv::DevSessionRunner::Backoff b;
    b.pauseMs = 1000;
    b.maxFailures = 0x7fffffff;
    const uint32_t start = SessionClock();
    b.alsoWhile = [start] { return SessionClock() - start < kConnectWaitSeconds; };
    switch (m_runner.Connect(m_link, b, [this](int step) { ConnectFailed(step); })) {
      case orv::DevSessionRunner::kConnected:
        if (OnConnected() != 0) return false;
        break;
      case orv::DevSessionRunner::kRetry: return true;
      default: return false;
    }
  }
  if (m_nLinkState == 1 && SessionClock() - m_dwLastLogin >= kLoginRetrySeconds) {
    SendAuthMsgToDev();
    ++m_nLoginCount;
    if (m_nLoginCount >= 5) {
      char text[128];
      std::snprintf(text, sizeof text, SDK_STATUS_TEXT_AUTH_NO_RESPONSE, m_szDevIP);
      m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_AUTH_FAILED, text);
      CloseSocktFd();
      return true;
    }
  }
  int w = m_runner.WaitLink(m_link, 100, orv::IDevLink::kReadable | orv::IDevLink::kWritable);
  if (w == orv::IDevLink::kClosed) {
    CloseSocktFd();
    m_runner.Pause(1);
    return true;
  }
  if (w == orv::IDevLink::kNothing) {
    m_runner.Pause(1);
    return true;
  }
  if (w & (orv::IDevLink::kReadable | orv::IDevLink::kHungUp)) {
    if (ReceiveData() != 0 && m_runner.Running()) {
      orv::LogWarn(kLogOwner, "[ThreadProc] Dev=%s connection lost, connecting again ", m_szDevIP);
      CloseSocktFd();
    }
    return true;
  }
  if (w & orv::IDevLink::kWritable) {
    SendQueued();
    if (m_runner.Running() && (!m_bHeartbeatSent || SessionClock() - m_dwLastHeartbeat >= kHeartbeatSeconds))
      SendHeartbeatMsgToDev();
    SendUploadFileData();
    CheckRetryReqDownload();
    m_runner.Pause(50);
    return true;
  }
  m_runner.Pause(50);
  return true;
}

void CDevComControl::SendQueued() {
  // Only what was queued before this pass: callers that keep queueing must not keep the thread
  // from reading the device's answers.
  size_t batch = m_sendList.size();
  for (; batch > 0 && m_runner.Running(); --batch) {
    if (m_sendList.empty()) return;
    NetSDKSendData_t item = m_sendList.front();
    m_sendList.pop_front();
    bool own = m_ownQueued.erase(item.data) > 0;
    if (SendData(item.data, item.len) != 0)
      orv::LogWarn(kLogOwner, "[CDevComControl::SendData] dev=%s queued request dropped, send failed ", m_szDevIP);
    else if (own)
      ++m_nOwnAwaited;
    delete[] item.data;
  }
}

// The texts of a failed connect step, and the report of a connect that got no answer.
void CDevComControl::ConnectFailed(int step) {
  const int fd = m_link.LastFd();
  const char* err = std::strerror(m_link.Error());
  if (step != orv::TcpDevLink::kSocket)
    orv::LogDebug(kLogOwner, "[Connect] success to create socket, new fd = %d \n", fd);
  switch (step) {
    case orv::TcpDevLink::kSocket: orv::LogWarn(kLogOwner, "[Connect] fail to create socket : %s \n", err); break;
    case orv::TcpDevLink::kReuseAddr:
      orv::LogWarn(kLogOwner, "[Connect] fail to setsocko SO_REUSEADDR : %s \n", err);
      break;
    case orv::TcpDevLink::kRecvBuf: orv::LogWarn(kLogOwner, "[Connect] fail to set recv buffer to 128k: %s \n", err); break;
    case orv::TcpDevLink::kSendBuf: orv::LogWarn(kLogOwner, "[Connect] fail to set send buffer to 128k: %s \n", err); break;
    case orv::TcpDevLink::kLinger: orv::LogWarn(kLogOwner, "[Connect] fail to setsockt SO_LINGER : %s \n", err); break;
    case orv::TcpDevLink::kBind: orv::LogWarn(kLogOwner, "[Connect] fail to bind socket "); break;
    case orv::TcpDevLink::kNonBlocking: orv::LogWarn(kLogOwner, "[Connect] fail to set unblock socket : %s \n", err); break;
    case orv::TcpDevLink::kBlocking: orv::LogWarn(kLogOwner, "[Connect] fail to set block socket : %s \n", err); break;
    case orv::TcpDevLink::kUnreachable:
      orv::LogWarn(kLogOwner, "[Connect] create socket fd[%d] connect devIP[%s] devPort[%d] failed! \n", fd, m_szDevIP,
                   m_nPort);
      break;
    case orv::TcpDevLink::kRefused: break;  // retried after the pause, no report
    case orv::TcpDevLink::kTimedOut:
    case orv::TcpDevLink::kCancelled: {
      if (!m_runner.Running()) break;
      char text[96];
      std::snprintf(text, sizeof text, SDK_STATUS_TEXT_CONNECT_FAILED, m_szDevIP);
      m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_CONNECT_FAILED, text);
      orv::LogWarn(kLogOwner, "[Connect] create socket fd[%d] connect devIP[%s] devPort[%d] failed! \n", fd, m_szDevIP,
                   m_nPort);
      break;
    }
    default: break;
  }
  m_nLinkState = 0;
  if (m_runner.Running()) orv::LogWarn(kLogOwner, "[ThreadProc] Connect failed ");
}

// 0, or -1 when a logout came meanwhile (the socket is closed as the thread leaves).
int CDevComControl::OnConnected() {
  const int connected = m_link.Fd();
  orv::LogDebug(kLogOwner, "[Connect] success to create socket, new fd = %d \n", connected);
  if (m_link.Host() != m_szDevIP) {
    orv::LogDebug(kLogOwner, "[Connect] host[%s] = ip[%s] \n", m_szDevIP, m_link.Host().c_str());
    std::snprintf(m_szDevIP, sizeof m_szDevIP, "%s", m_link.Host().c_str());
  }
  if (!m_runner.Running()) return -1;
  m_nLoginCount = 0;
  m_dwLastLogin = 0;
  m_reader.Reset();
  char text[96];
  std::snprintf(text, sizeof text, SDK_STATUS_TEXT_CONNECT_OK, m_szDevIP);
  m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_CONNECT_OK, text);
  m_nLinkState = 1;
  orv::LogDebug(kLogOwner, "[Connect] create socket fd[%d] connect devIP[%s] devPort[%d] success! \n", connected, m_szDevIP,
                m_nPort);
  return 0;
}

int CDevComControl::SendAuthMsgToDev() {
  // Escaped: a user name or password holding " & < would otherwise break the message.
  std::string body = orv::DevAuthBody(m_szUser, m_szPwd, g_strVendorId);
  std::string shown = orv::DevAuthBody(m_szUser, "***", g_strVendorId);
  // The request's time is taken before it goes out: the answer may come at once.
  m_dwLastLogin = SessionClock();
  char buf[1024];
  int len = MakeXMLRequest(buf, sizeof buf, const_cast<char*>("USER_AUTH_MESSAGE"), const_cast<char*>("CMD_USER_AUTH"),
                           const_cast<char*>("0"), const_cast<char*>(body.c_str()));
  std::memset(&body[0], 0, body.size());
  if (len <= 0 || SendData(buf, static_cast<unsigned int>(len)) != 0)
    orv::LogWarn(kLogOwner, "[CDevComControl::SendAuthMsgToDev] send auth message failed ");
  else
    orv::LogText(orv::Level::Debug, kLogOwner, "[CDevComControl::SendAuthMsgToDev] send auth message " + orv::MaskSecrets(shown) + " ");
  std::memset(buf, 0, sizeof buf);
  return 0;
}

int CDevComControl::SendHeartbeatMsgToDev() {
  char buf[1024];
  int len = MakeXMLRequest(buf, sizeof buf, const_cast<char*>("AUXPTZ_HEARTBEAT_MESSAGE"),
                           const_cast<char*>("CMD_HEARTBEAT"), const_cast<char*>("0"), const_cast<char*>(""));
  m_dwLastHeartbeat = SessionClock();
  m_bHeartbeatSent = true;
  SendData(buf, static_cast<unsigned int>(len));
  orv::LogDebug(kLogOwner, "[SendHeartbeatMsgToDev] Dev=%s send heartbeat to device \n", m_szDevIP);
  return 0;
}

// --- frame writing and reading ------------------------------------------------------------

int CDevComControl::SendData(const char* data, unsigned int length) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return SendData(data, length); });
  if (!m_link.Connected()) return -1;
  // Requests are served while a frame waits for room: a device that stops reading holds the
  // session's thread, never its callers (they only queue; nothing they ask writes a frame).
  auto waitWritable = [&]() -> int {
    for (;;) {
      if (!m_runner.KeepRunning()) return 0;
      int w = m_runner.WaitLink(m_link, 100, orv::IDevLink::kWritable);
      if (w == orv::IDevLink::kClosed || (w & orv::IDevLink::kHungUp)) {
        orv::LogWarn(kLogOwner, "[CDevComControl::SendData] select socket error ");
        return -1;
      }
      if (w & orv::IDevLink::kWritable) return 1;
      SleepMs(1);
    }
  };
  // Writes n bytes now, or says how many went (a full buffer counts as nothing yet).
  auto put = [&](const char* p, unsigned int n) -> ssize_t {
    int r = m_link.Write(p, static_cast<int>(n));
    return r;
  };
  unsigned char head[kDevFrameHeadSize];
  PutDevFrameHead(head, static_cast<int32_t>(length));
  int w = waitWritable();
  if (w <= 0) return w;
  ssize_t n = put(reinterpret_cast<char*>(head), 4);
  if (n != 4) {
    orv::LogWarn(kLogOwner, "[CDevComControl::SendData] send flag failed, nSend = %d \n", static_cast<int>(n));
    return -1;
  }
  w = waitWritable();
  if (w <= 0) return w;
  n = put(reinterpret_cast<char*>(head + 4), 4);
  if (n != 4) {
    orv::LogWarn(kLogOwner, "[CDevComControl::SendData] send data len failed, nSend = %d \n", static_cast<int>(n));
    return -1;
  }
  unsigned int off = 0;
  while (off < length) {
    w = waitWritable();
    if (w <= 0) return w;
    n = put(data + off, length - off);
    if (n == 0) continue;  // no room after all: wait again
    if (n < 0) {
      orv::LogWarn(kLogOwner, "[CDevComControl::SendData] send message data failed, nSend = %d \n", static_cast<int>(n));
      return -1;
    }
    off += static_cast<unsigned int>(n);
  }
  return 0;
}

int CDevComControl::ReceiveData() {
  if (!m_link.Connected() || !m_pStage) return -1;
  int n = m_link.Read(m_pStage, kStageSize);
  if (n == 0) return 0;
  if (n < 0) return -1;  // closed by the device, or a read error
  m_reader.Push(m_pStage, static_cast<size_t>(n));
  // Noise before a sync word is skipped, and a head whose length is below 1 or above the limit
  // is refused; the search then goes on at the next sync word.
  while (m_runner.Running()) {
    CDevFrameReader::Frame frame;
    CDevFrameReader::Result r = m_reader.Next(&frame);
    if (r == CDevFrameReader::kNeedMore) break;
    if (r == CDevFrameReader::kBadLength) {
      if (frame.length < 1)
        orv::LogWarn(kLogOwner, "[ReceiveData] receive message data len = %d, error \n", frame.length);
      else
        orv::LogWarn(kLogOwner, "[ReceiveData] receive message data len[%d] > 15M, error \n", frame.length);
      continue;
    }
    if (HandlePayload(frame.payload, frame.length) == -2) {
      orv::LogError(kLogOwner, "[ReceiveData] m_pRecvBuf is null, new memory failed ");
      return -1;
    }
  }
  return 0;
}

int CDevComControl::HandlePayload(const char* payload, int len) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return HandlePayload(payload, len); });
  if (!payload || len < 1 || len > kMaxPayload) return -1;
  // Room behind the zero too: the header reader may put an empty body at the end of a broken one.
  const size_t most = static_cast<size_t>(kMaxPayload) + 1;
  if (!ReserveRecv(std::min(static_cast<size_t>(len) + 1 + kRecvSlack, most))) return -2;
  // One message at a time in the receive buffer, followed by a zero, so it reads as a text.
  std::memcpy(m_pRecvBuf, payload, static_cast<size_t>(len));
  m_pRecvBuf[len] = '\0';
  return ParserRecvData(len);
}

// --- dispatch -------------------------------------------------------------------------------

int CDevComControl::ReadHeader(char* text, size_t capacity, int len, char* type, char* code, char* flag) {
  if (!text) return -1;
  if (static_cast<size_t>(len) > kLoggedTextMax) {
    // The header reader prints the whole text of a message it refuses; a long message is checked
    // here first, so that what it would refuse is refused with a short line instead.
    if (!std::strstr(text, "<XML_VELMAR>") || !std::strstr(text, "</XML_VELMAR>")) return -1;
    if (std::strstr(text, "ALARM_REPORT_MESSAGE") &&
        (std::strstr(text, "\"0\"\"") || std::strstr(text, "<MESSAGE_BODY></MESSAGE_BODY>") ||
         std::strstr(text, "<MESSAGE_BODY>\n</MESSAGE_BODY>")))
      return -1;
    // From a padded copy, as every XML text: the parser steps over a whole UTF-8 sequence and
    // would read past a text that ends in a lead byte.
    TiXmlDocument doc;
    if (!LoadFromString(doc, text)) {
      // As the header reader does: the body is dropped and the header kept.
      static const char kEmptyBody[] = "<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VELMAR>";
      char* body = std::strstr(text, "<MESSAGE_BODY>");
      if (!body || static_cast<size_t>(body - text) + sizeof kEmptyBody > capacity) return -1;
      std::memcpy(body, kEmptyBody, sizeof kEmptyBody);
    }
  }
  return GetMessageHeader(text, capacity, type, code, flag);
}

int CDevComControl::ParserRecvData(int len) {
  if (!m_pRecvBuf) {
    orv::LogWarn(kLogOwner, "[ParserRecvData] parser receive data error, m_pRecvBuf is null ");
    return -1;
  }
  char type[256], code[256], flag[256];
  int ret = ReadHeader(m_pRecvBuf, m_nRecvCap, len, type, code, flag);
  if (ret < 0) {
    orv::LogText(orv::Level::Warning, kLogOwner, "[ParserRecvData] dev=" + std::string(m_szDevIP) + " get message header failed, ret=" +
                 std::to_string(ret) + ", xml=" + ShownText(m_pRecvBuf) + " ");
    return -1;
  }
  unsigned int c = static_cast<unsigned int>(std::atoi(code));
  unsigned int f = static_cast<unsigned int>(std::atoi(flag));
  if (std::strcmp(type, "AUXPTZ_HEARTBEAT_MESSAGE") == 0) {
    orv::LogDebug(kLogOwner, "[ParserRecvData] dev=%s receive heartbeat response message \n", m_szDevIP);
    m_nLoginCount = 0;
  } else if (std::strcmp(type, "USER_AUTH_MESSAGE") == 0) {
    orv::LogDebug(kLogOwner, "[ParserRecvData] dev=%s receive auth response message \n", m_szDevIP);
    OnAuthMsgRsp(code, flag);
  } else if (std::strcmp(type, "ALARM_REPORT_MESSAGE") == 0) {
    orv::LogDebug(kLogOwner, "[ParserRecvData] dev=%s receive alarm response message \n", m_szDevIP);
    OnAlmMsgRsp(code);
  } else if (std::strcmp(type, "SYSTEM_CONTROL_MESSAGE") == 0) {
    orv::LogDebug(kLogOwner, "[ParserRecvData] dev=%s receive system control response message \n", m_szDevIP);
    char* body = nullptr;
    if (GetMessageBody(m_pRecvBuf, &body) == 0) {
      OnSysControlMsgRsp(code, flag, body);
      delete[] body;
    } else {
      char empty[1] = {0};
      OnSysControlMsgRsp(code, flag, empty);
    }
  } else if (std::strcmp(type, "SYSTEM_CONFIG_GET_MESSAGE") == 0 || std::strcmp(type, "SYSTEM_CONFIG_SET_MESSAGE") == 0) {
    bool get = type[14] == 'G';
    char* body = nullptr;
    if (GetMessageBody(m_pRecvBuf, &body) == 0) {
      orv::LogText(orv::Level::Debug, kLogOwner, std::string(get ? "[ParserRecvData] Get system config message=\n"
                                   : "[ParserRecvData] Set system config message=\n") +
                   ShownText(m_pRecvBuf) + " ");
      if (get && c == 1020) m_nAllowFReplay = std::strstr(body, "+front_replay+") ? 1 : 0;
      m_pOwner->OnPostAuxRspMsg(this, c, f, body);
      delete[] body;
    } else {
      m_pOwner->OnPostAuxRspMsg(this, c, f, "");
    }
  } else if (std::strcmp(type, "REPLAY_CONTROL_MESSAGE") == 0) {
    OnReplayControlMsgRsp(code, flag);
  } else if (std::strcmp(type, "NVR_REPLAY_MESSAGE") == 0) {
    OnNVRReplayControlMsgRsp(code, flag);
  } else if (std::strcmp(type, "REVERSE_AUDIO_MESSAGE") == 0) {
    OnReverseAudioMsgRsp(code, flag);
  } else if (std::strcmp(type, "MEDIA_DATA_MESSAGE") == 0) {
    OnMediaDataMsgRsp(code, len);
  }
  // PTZ replies and unknown types are dropped.
  return 0;
}

int CDevComControl::OnAuthMsgRsp(char* code, char* flag) {
  if (std::strcmp(code, "CMD_USER_AUTH") != 0) return 0;
  int f = std::atoi(flag);
  if (f != 0) {
    char text[] = SDK_STATUS_TEXT_AUTH_FAILED;
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_AUTH_FAILED, text);
    orv::LogWarn(kLogOwner, "[OnAuthMsgRsp] dev=%s authentication failed. flag = %d \n", m_szDevIP, f);
    return 0;
  }
  m_nLinkState = 2;
  GetSessionID(m_pRecvBuf, m_strSessionId);
  QueueRequest("SYSTEM_CONTROL_MESSAGE", "1020", "0", "", true);
  const char* group = std::strstr(m_pRecvBuf, "Group=\"Administrator\"") ? "Administrator"
                      : std::strstr(m_pRecvBuf, "Group=\"Operator\"")    ? "Operator"
                                                                          : "Viewer";
  bool anyGroup = std::strstr(m_pRecvBuf, "Group=\"Administrator\"") || std::strstr(m_pRecvBuf, "Group=\"Operator\"") ||
                  std::strstr(m_pRecvBuf, "Group=\"Viewer\"");
  m_strUserGroup = group;
  char channels[256] = {0};
  if (GetNVRChannels(m_pRecvBuf, channels) == 0) {
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_NVR_CHANNELS, channels);
    char text[] = SDK_STATUS_TEXT_AUTH_OK;
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_AUTH_OK, text);
    orv::LogDebug(kLogOwner, "[OnAuthMsgRsp] dev=%s authentication success. flag = %d \n", m_szDevIP, 0);
    return 0;
  }
  if (!anyGroup) orv::LogDebug(kLogOwner, "[OnAuthMsgRsp] user type not find ,default viewer ");
  const char* open = std::strstr(m_pRecvBuf, "<MESSAGE_BODY>");
  const char* close = open ? std::strstr(open, "</MESSAGE_BODY>") : nullptr;
  if (open && close) {
    std::string body(open + 14, std::min<size_t>(static_cast<size_t>(close - open - 14), 2047));
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_AUTH_OK, &body[0]);
  } else {
    char text[] = SDK_STATUS_TEXT_AUTH_OK;
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_AUTH_OK, text);
    orv::LogDebug(kLogOwner, "[OnAuthMsgRsp] dev=%s authentication success. flag = %d \n", m_szDevIP, 0);
  }
  return 0;
}

int CDevComControl::OnSysControlMsgRsp(char* code, char* flag, char* body) {
  unsigned int c = static_cast<unsigned int>(std::atoi(code));
  int f = std::atoi(flag);
  if (c == 1020) {
    orv::LogText(orv::Level::Debug, kLogOwner, "[OnSysControlMsgRsp] Get system control string: " + ShownText(body) + " ");
    m_nAllowFReplay = std::strstr(body, "+front_replay+") ? 1 : 0;
    // The answer to the session's own request after login is the session's alone; the device
    // answers in order, so the first answers of code 1020 are those of its own requests.
    if (m_nOwnAwaited > 0) {
      --m_nOwnAwaited;
      return 0;
    }
  } else if (c == 1022) {
    OnUploadAnswer(f, body);
  } else if (c == 1023) {
    OnDownloadAnswer(f, body);
  } else if (c == 1035) {
    if (f == 0) {
      orv::LogDebug(kLogOwner, "[OnSysControlMsgRsp] Dev=%s start serial success \n", m_szDevIP);
      m_bSerialStarted = true;
    } else {
      orv::LogWarn(kLogOwner, "[OnSysControlMsgRsp] Dev=%s start serial failed, error=%d \n", m_szDevIP, f);
      m_bSerialStarted = false;
    }
  }
  // Every answer reaches the reply callbacks, so that the caller learns whether a reboot, a
  // restore, a format or a user-data request was accepted.
  m_pOwner->OnPostAuxRspMsg(this, c, static_cast<unsigned int>(f), body);
  return 0;
}

int CDevComControl::OnAlmMsgRsp(char* code) {
  if (std::strcmp(code, "CMD_REPORT_ALARM") != 0) return 0;
  ALARM_ITEM* items = nullptr;
  int n = GetAlarmList(m_pRecvBuf, &items);
  if (n <= 0 || !items) return 0;
  for (int i = 0; i < n; ++i)
    m_pOwner->OnPostDevStatusMsg(this, SDK_STATUS_ALARM_ITEM, reinterpret_cast<char*>(&items[i]));
  delete[] items;
  return 0;
}

// --- requests -------------------------------------------------------------------------------

int CDevComControl::QueueRequest(const char* type, const char* code, const char* flag, const char* body,
                                 bool own) {
  if (!body) body = "";
  // A request that would not fit its buffer is refused: a cut text is not a valid message.
  if (EnvelopeLength(type, code, flag, body) > static_cast<size_t>(kRequestBufferSize - 2)) {
    orv::LogWarn(kLogOwner, "[WriteAUXStringEx] Dev=%s request refused, type=%s code=%s: longer than %d bytes ", m_szDevIP, type,
                 code, kRequestBufferSize - 2);
    return NETSDK_ERR_PARAM;
  }
  char* buf = new char[kRequestBufferSize];
  int len = MakeXMLRequest(buf, kRequestBufferSize, const_cast<char*>(type), const_cast<char*>(code),
                           const_cast<char*>(flag), const_cast<char*>(body));
  if (len <= 0) {
    delete[] buf;
    return NETSDK_ERR_PARAM;
  }
  NetSDKSendData_t item{static_cast<uint32_t>(len), buf};
  if (own) m_ownQueued.insert(buf);
  m_sendList.push_back(item);
  return 0;
}

int CDevComControl::PtzControl(char* text) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return PtzControl(text); });
  return QueueRequest("PTZ_CONTROL_MESSAGE", "PTZ_CMD", "0", text);
}

int CDevComControl::WriteAUXStringEx(const char* type, unsigned int code, unsigned int flag, const char* body) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return WriteAUXStringEx(type, code, flag, body); });
  if (!type || !*type) return NETSDK_ERR_PARAM;
  char c[16], f[16];
  std::snprintf(c, sizeof c, "%d", static_cast<int>(code));
  std::snprintf(f, sizeof f, "%d", static_cast<int>(flag));
  return QueueRequest(type, c, f, body);
}

int CDevComControl::GetDVRConfig(unsigned int code, unsigned int channel, void* body, unsigned int size) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return GetDVRConfig(code, channel, body, size); });
  return WriteAUXStringEx("SYSTEM_CONFIG_GET_MESSAGE", code, 0, static_cast<const char*>(body));
}

int CDevComControl::SetDVRConfig(unsigned int code, unsigned int channel, void* body, unsigned int size) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return SetDVRConfig(code, channel, body, size); });
  return WriteAUXStringEx("SYSTEM_CONFIG_SET_MESSAGE", code, 0, static_cast<const char*>(body));
}

int CDevComControl::SystemControl(unsigned int code, unsigned int flag, char* body) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return SystemControl(code, flag, body); });
  return WriteAUXStringEx("SYSTEM_CONTROL_MESSAGE", code, flag, body);
}

int CDevComControl::GetUserData(char* buf, int* len) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return GetUserData(buf, len); });
  return SystemControl(1034, 0, nullptr);
}

int CDevComControl::SetUserData(char* data, int len) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return SetUserData(data, len); });
  if (len < 0 || (len > 0 && !data)) return NETSDK_ERR_PARAM;
  std::string hex;
  hex.reserve(static_cast<size_t>(len) * 2);
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  TiXmlDocument doc;
  doc.Parse("<REQUEST_PARAM\nUserDevData=\"\"\n>\n</REQUEST_PARAM>\n");
  TiXmlElement* e = doc.FirstChildElement();
  if (!e) return NETSDK_ERR_PARAM;
  e->SetAttribute("UserDevData", hex.c_str());
  std::string body;
  body << doc;
  return SystemControl(1033, 0, &body[0]);
}

int CDevComControl::CreateIFrame(int stream) {
  if (!m_runner.Holding()) return m_runner.Call([&] { return CreateIFrame(stream); });
  char body[96];
  std::snprintf(body, sizeof body, "<REQUEST_PARAM\nCamera=\"0\"\nStream=\"%d\"\n/>\n", stream);
  return SystemControl(1032, 0, body);
}

int CDevComControl::FindDVRLogFile() {
  if (!m_runner.Holding()) return m_runner.Call([&] { return FindDVRLogFile(); });
  return SystemControl(1025, 0, nullptr);
}

// Configuration files are not exchanged on this path: the caller is told so.
int CDevComControl::GetConfigFile(char*) { return NETSDK_ERR_NOT_SUPPORTED; }

int CDevComControl::SetConfigFile(char*) { return NETSDK_ERR_NOT_SUPPORTED; }

int CDevComControl::AudioFrameData(unsigned char*, long) { return 0; }
