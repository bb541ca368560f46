#include "Funclib/Session/P2PStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "Funclib/Session/AudioRecoder.h"
#include "Funclib/Media/RecordFile.h"
#include "platform/KitLog.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::P2p;
}  // namespace

namespace {

IP2PKit* g_pKitDefault = nullptr;
std::mutex g_kitMutex;

// How long a leaving session waits for the camera to take its stop, and for its answer once the
// stop is acknowledged.
constexpr int kStopHandOverMs = 5000;
constexpr int kStopAnswerMs = 1000;

std::string Masked(const char* text) { return orv::MaskSecrets(text ? text : ""); }

}  // namespace

IP2PKit* P2PKitDefault() {
  std::lock_guard<std::mutex> lock(g_kitMutex);
  return g_pKitDefault ? g_pKitDefault : P2PKitWj();
}

void SetP2PKitDefault(IP2PKit* kit) {
  std::lock_guard<std::mutex> lock(g_kitMutex);
  g_pKitDefault = kit;
}

// ---------------------------------------------------------------------------------------------
// Construction and lifecycle.

CP2PStream::CP2PStream(const char* devId, const char* user, const char* password, const char* serverAddr,
                       const char* relayList, IP2PStreamOwner* owner)
    : CP2PStream(devId, user, password, serverAddr, relayList, owner, Options()) {}

CP2PStream::CP2PStream(const char* devId, const char* user, const char* password, const char* serverAddr,
                       const char* relayList, IP2PStreamOwner* owner, const Options& options)
    : m_link(options.kit ? options.kit : P2PKitDefault()), m_media(orv::CMediaRecord::kDeviceFrames, options.media) {
  Construct(devId, user, password, serverAddr, relayList, owner, options);
}

void CP2PStream::Construct(const char* devId, const char* user, const char* password, const char* serverAddr,
                           const char* relayList, IP2PStreamOwner* owner, const Options& options) {
  m_pOwner = owner;
  m_pMsgSink = options.msgSink ? options.msgSink : orv::NoMsgSink();
  m_bStartThreads = options.startThreads;
  P2PCopyText(m_szDevId, sizeof m_szDevId, devId);
  m_link.SetPeer(m_szDevId);
  m_core.SetAccount(user, password, kAccountField);
  P2PCopyText(m_szServer, sizeof m_szServer, serverAddr);
  P2PCopyText(m_szRelay, sizeof m_szRelay, relayList);
  std::memset(m_szPicPath, 0, sizeof m_szPicPath);
  MakeCallbackDevId();
  // A session driven by its test goes on until it is stopped, also when its kit refused it.
  if (!m_bStartThreads) m_runner.RunWithoutThreadForTest();
  Init();
}

CP2PStream::~CP2PStream() {
  // A call made from a report meanwhile starts no further run.
  m_runner.Call([this] {
    m_bDestroying = true;
    m_bRestart = false;
    return 0;
  });
  m_runner.Stop();
  m_runner.Join();
  // The report threads still read the state: they go before it is taken apart.
  for (auto& r : m_reports) {
    std::lock_guard<std::mutex> lock(r->mu);
    r->ended = true;
    r->cv.notify_all();
  }
  for (auto& r : m_reports) pthread_join(r->thread, nullptr);
  m_reports.clear();
  m_pCurReport = nullptr;
  // No thread from here on: the state is this destructor's.
  m_link.End();
  MicForget(this);
  DropQueuedRequests();
  m_talkQueue.Clear();
  m_media.Record().Stop();
}

int CP2PStream::Init() {
  return m_runner.Call([this] { return DoInit(); });
}

int CP2PStream::DoInit() {
  if (m_bDestroying) return 0;
  if (m_runner.ThreadAlive()) {
    if (m_runner.Running()) {
      orv::LogDebug(kLogOwner, "p2p: DevId=%s thread is running \n", m_szDevId);
      return 0;
    }
    // The run is ending (a stop came). Its thread starts the next run as soon as it has left,
    // so that what is asked from now on is not lost with the old run; nothing waits here (the
    // caller may hold the cloud list). What the old run still had queued ends with it.
    if (!m_bRestart) {
      m_bRestart = true;
      DropQueuedRequests();
    }
    m_runner.Start();
    orv::LogDebug(kLogOwner, "p2p: DevId=%s thread is ending, it starts again once it has left \n", m_szDevId);
    return 0;
  }
  // Report threads still busy with their exit report go on by themselves.
  ReapReports();
  if (MakeInstance() != 0) return -1;
  if (!m_bStartThreads) {
    m_runner.RunWithoutThreadForTest();
    return 0;
  }
  orv::LogDebug(kLogOwner, "p2p: begin create thread...");
  m_bRunMade = true;
  int r = m_runner.Start();
  if (r != 0) {
    m_bRunMade = false;
    orv::LogError(kLogOwner, "p2p: pthread_create TreadProc failed, ret=%d.\n", r);
    return 0;
  }
  orv::LogDebug(kLogOwner, "p2p: pthread_create  TreadProc success.");
  return 0;
}

int CP2PStream::MakeInstance() {
  // A new run starts from nothing of the last one's end: its state (a refusal among them), its
  // stop request, its stream.
  m_nState = kStateIdle;
  m_bStopAsked = false;
  m_bStreamOk = false;
  m_uNatType = 0;
  // Priority 0 carries every frame (three writes each) and up to 40 talk packets a pass: its queue
  // is the one that needs the room.
  p2pkit::Config cfg;
  cfg.queue[0] = 500;
  cfg.queue[1] = 500;
  std::string user = orv::GetSetting("P2P_USER"), pass = orv::GetSetting("P2P_PASSWORD");
  int r = m_link.Begin(user.c_str(), pass.c_str(), m_szServer, m_szRelay, cfg, &CP2PStream::DebugOut);
  if (r != 0) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s wjInitialize failed, SvrIp=%s, RelaySvr=%s.\n", m_szDevId, m_szServer, m_szRelay);
    SendResult(KDX_MSG_NOTIFY_P2P_INIT_FAILED, r, nullptr, m_szDevId);
    return -1;
  }
  orv::LogDebug(kLogOwner, "p2p: DevId=%s wjInitialize success, SvrIp=%s, RelaySvr=%s.\n", m_szDevId, m_szServer, m_szRelay);
  char self[256];
  std::memset(self, 0, sizeof self);
  int s = m_link.Self(self, sizeof self);
  SendResult(KDX_MSG_NOTIFY_P2P_INIT_OK, s, self, m_szDevId);
  return 0;
}

void CP2PStream::OnRunBegin() {
  m_bRestart = false;
  m_bOpen = false;
  m_bRunFailed = false;
  if (m_bRunMade) {
    m_bRunMade = false;
  } else if (MakeInstance() != 0) {
    // A run started again as soon as the last one left: its kit instance is made here.
    m_bRunFailed = true;
    EndThisRun();
    return;
  }
  orv::LogDebug(kLogOwner, "p2p: p2p thread start...");
  if (StartReportThread() == 0) orv::LogDebug(kLogOwner, "p2p: pthread_create ReprotThreadProc success.");
}

bool CP2PStream::OnPass() {
  if (!m_bOpen) {
    // Opened again a second after each failure, for as long as the run goes on.
    BeforeOpen();
    orv::DevSessionRunner::Backoff b;
    b.pauseMs = 1000;
    b.maxFailures = std::numeric_limits<int>::max();
    // A run that ended meanwhile is left by the next check, after the requests that came.
    if (m_runner.Connect(m_link, b, [this](int r) { OpenFailed(r); }) != orv::DevSessionRunner::kConnected) return true;
    Opened();
    m_bOpen = true;
  }
  // A reopen or a stop: the next pass opens anew, unless the run has ended.
  if (PassOnce() != kPassGoOn) m_bOpen = false;
  return true;
}

void CP2PStream::OnRunEnd() {
  if (m_bRunFailed) return;
  LeaveSession();
}

int CP2PStream::StartReportThread() {
  std::unique_ptr<ReportRun> run(new ReportRun);
  run->self = this;
  ReportRun* raw = run.get();
  ReapReports();
  pthread_attr_t attr;
  int r = pthread_attr_init(&attr);
  if (r != 0) return r;
  r = pthread_attr_setstacksize(&attr, kStackSize);
  if (r == 0) r = pthread_create(&raw->thread, &attr, &CP2PStream::ReportProc, raw);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    orv::LogError(kLogOwner, "p2p: pthread_create ReprotThreadProc failed, ret=%d.\n", r);
    return r;
  }
  m_reports.push_back(std::move(run));
  m_pCurReport = raw;
  return 0;
}

void CP2PStream::ReapReports() {
  for (auto it = m_reports.begin(); it != m_reports.end();) {
    bool done;
    {
      std::lock_guard<std::mutex> lock((*it)->mu);
      done = (*it)->done;
    }
    if (!done) {
      ++it;
      continue;
    }
    pthread_join((*it)->thread, nullptr);
    if (m_pCurReport == it->get()) m_pCurReport = nullptr;
    it = m_reports.erase(it);
  }
}

void CP2PStream::DropQueuedRequests() {
  for (auto& r : m_sendList) delete[] r.data;
  m_sendList.clear();
}

void* CP2PStream::ReportProc(void* run) {
  ReportRun* r = static_cast<ReportRun*>(run);
  r->self->ReprotThreadProc(r);
  std::lock_guard<std::mutex> lock(r->mu);
  r->done = true;
  return nullptr;
}

void CP2PStream::ReprotThreadProc(ReportRun* run) {
  orv::LogDebug(kLogOwner, "p2p: report thread start...");
  bool reported = false;
  auto over = [&] { return !m_runner.Running() || run->ended; };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (over()) break;
    }
    bool ok = false;
    uint32_t nat = 0;
    ReportState(&ok, &nat);
    if (ok && !reported) reported = Report(1) == 0;
    std::unique_lock<std::mutex> lock(run->mu);
    run->cv.wait_for(lock, std::chrono::milliseconds(1000), over);
  }
  bool everOk;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    everOk = run->everOk;
  }
  if (!everOk) Report(0);
  orv::LogDebug(kLogOwner, "report thread exit ");
}

int CP2PStream::UnInit() {
  // A stop asked after a session-making call ends the run that call was to start, too.
  return m_runner.Call([this] {
    m_bRestart = false;
    m_runner.Stop();
    return 0;
  });
}

void CP2PStream::ReportState(bool* streamOk, uint32_t* nat) {
  m_runner.Call([&] {
    *streamOk = m_bStreamOk;
    *nat = m_uNatType;
    return 0;
  });
}

int CP2PStream::ReportP2PStatus() {
  bool ok = false;
  uint32_t nat = 0;
  ReportState(&ok, &nat);
  return Report(ok ? 1 : 0);
}

int CP2PStream::Report(int status) {
  if (!m_pOwner) return -1;
  bool ok = false;
  uint32_t nat = 0;
  ReportState(&ok, &nat);
  return m_pOwner->ReportConnectStatus(m_szDevId, status, static_cast<int>(nat));
}

int CP2PStream::ChangePlayMode() { return 0; }

void CP2PStream::DebugOut(unsigned int level, const char* text) {
  orv::LogKitLine(orv::LogOwner::Kit, "", level, P2PKitLogLineLevel(), text);
}

// ---------------------------------------------------------------------------------------------
// Messages to the application.

void CP2PStream::MakeCallbackDevId() {
  int ch = m_nChannel;
  char id[sizeof m_szCbDevId];
  if (ch >= 0)
    std::snprintf(id, sizeof id, "%s-CH-%d", m_szDevId, ch + 1);
  else
    P2PCopyText(id, sizeof id, m_szDevId);
  std::memcpy(m_szCbDevId, id, sizeof id);
}

std::string CP2PStream::CallbackDevId() {
  std::string id;
  m_runner.Call([&] {
    id = CbId();
    return 0;
  });
  return id;
}

void CP2PStream::SendMsg(unsigned int code, const void* data, unsigned int len) {
  m_runner.Outside([&] { m_pMsgSink->OnDevMessage(code, static_cast<char*>(const_cast<void*>(data)), len); });
}

void CP2PStream::SendResult(unsigned int code, int result, const char* text, const char* devId) {
  KDX_MSG_RESULT rec = orv::DevResultRecord(devId ? devId : CbId(), result, text);
  SendMsg(code, &rec, sizeof rec);
}

void CP2PStream::SendDevText(unsigned int code, const char* body) {
  std::string text = "<DevId>" + std::string(CbId()) + "</DevId>" + (body ? body : "");
  SendMsg(code, text.c_str(), static_cast<unsigned int>(text.size() + 1));
}

// ---------------------------------------------------------------------------------------------
// Requests.

int CP2PStream::QueueRequest(const char* type, const char* code, const char* body, int bufSize, const char* flag) {
  std::string text = orv::DevRequest(type, code, body, static_cast<size_t>(bufSize), flag);
  if (text.empty()) {
    // A request that does not fit its buffer is not sent at all, rather than cut.
    orv::LogWarn(kLogOwner, "p2p: DevId=%s %s/%s request too long for its buffer, not sent\n", m_szDevId, type, code);
    return -1;
  }
  SendData_t r;
  r.len = static_cast<int>(text.size());
  r.data = new char[text.size() + 1];
  std::memcpy(r.data, text.c_str(), text.size() + 1);
  PutToSendData(r);
  return 0;
}

void CP2PStream::PutToSendData(SendData_t request) {
  m_sendList.push_back(request);
  orv::LogDebug(kLogOwner, "p2p: %s PutToSendData size =%d \n", m_szDevId, static_cast<int>(m_sendList.size()));
}

size_t CP2PStream::QueuedRequests() {
  return static_cast<size_t>(m_runner.Call([this] { return static_cast<int>(m_sendList.size()); }));
}

size_t CP2PStream::QueuedAudio() {
  return static_cast<size_t>(m_runner.Call([this] { return static_cast<int>(m_talkQueue.Size()); }));
}

int CP2PStream::State() {
  return m_runner.Call([this] { return m_nState; });
}

bool CP2PStream::Playing() {
  return m_runner.Call([this] { return m_bPlay ? 1 : 0; }) != 0;
}

uint32_t CP2PStream::NatType() {
  return static_cast<uint32_t>(m_runner.Call([this] { return static_cast<int>(m_uNatType); }));
}

bool CP2PStream::StreamOk() {
  return m_runner.Call([this] { return m_bStreamOk ? 1 : 0; }) != 0;
}

bool CP2PStream::FrameHalfSent() {
  return m_runner.Call([this] { return m_pendingOut.empty() ? 0 : 1; }) != 0;
}

int CP2PStream::AddWatch(const char*, int stream, int frameType, int channel) {
  return m_runner.Call([&] { return DoAddWatch(stream, frameType, channel); });
}

int CP2PStream::DoAddWatch(int stream, int frameType, int channel) {
  // A refused session ends: nothing queued now would ever go out, unless the next run is due.
  bool nextRun = m_bRestart;
  if (m_nState == kStateRefused && !nextRun) return -111;
  m_nStream = stream;
  m_nFrameType = frameType;
  m_nChannel = channel;
  MakeCallbackDevId();
  std::string body = orv::DevStreamStartBody(stream, frameType, channel);
  QueueRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", body.c_str(), 1024);
  m_bPlay = true;
  m_tLastMedia = nowtotimestamp();
  // The state is still the ending run's: the next run sends the request.
  if (nextRun) return 0;
  switch (m_nState) {
    case kStateLoginFailed:
      return -109;
    default:
      // Not yet connected: the request waits in the queue and goes out once authenticated, so
      // the watch has been taken.
      return 0;
  }
}

int CP2PStream::StopWatch(const char*) {
  return m_runner.Call([this] { return DoStopWatch(); });
}

int CP2PStream::DoStopWatch() {
  std::string body = orv::DevStreamStopBody(m_nChannel, m_nStreamId);
  m_bStopAnswered = false;
  QueueRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", body.c_str(), 1024);
  // The run's end sends the stop itself: it does not depend on the play flag cleared here.
  m_bStopAsked = true;
  m_bRestart = false;
  m_runner.Stop();
  m_bPlay = false;
  m_bRewatch = false;  // a stopped watch is not asked for again by a later run
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Frames out. One device frame is three kit messages; once the first is queued the frame goes out
// whole: what a full send queue refuses waits and is sent before anything else.

bool CP2PStream::FlushPending() {
  while (!m_pendingOut.empty()) {
    const std::string& part = m_pendingOut.front();
    int r = m_link.Send(part.data(), static_cast<unsigned int>(part.size()));
    if (r == p2pkit::kErrBusy) return false;
    if (r != static_cast<int>(part.size())) {
      // The kit session is gone: nothing more of this frame can reach the device.
      orv::LogWarn(kLogOwner, "p2p: DevId=%s wjWrite rest of frame failed. ret=%d\n", m_szDevId, r);
      m_pendingOut.clear();
      return true;
    }
    m_pendingOut.erase(m_pendingOut.begin());
  }
  return true;
}

int CP2PStream::send_with_header(const char* payload, int length) {
  m_bLastRefusedBusy = false;
  if (!m_link.HasKit() || !payload || length <= 0) return -1;
  if (!FlushPending()) {
    m_bLastRefusedBusy = true;
    return p2pkit::kErrBusy;
  }
  unsigned char head[kDevFrameHeadSize];
  PutDevFrameHead(head, length);
  int r = m_link.Send(head, 4);
  if (r != 4) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s wjWrite flag failed. ret=%d\n", m_szDevId, r);
    m_bLastRefusedBusy = r == p2pkit::kErrBusy;
    return -1;
  }
  r = m_link.Send(head + 4, 4);
  if (r == p2pkit::kErrBusy) {
    m_pendingOut.emplace_back(reinterpret_cast<char*>(head + 4), 4);
    m_pendingOut.emplace_back(payload, static_cast<size_t>(length));
    return length;
  }
  if (r != 4) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s wjWrite len failed. ret=%d\n", m_szDevId, r);
    return -2;
  }
  r = m_link.Send(payload, static_cast<unsigned int>(length));
  if (r == p2pkit::kErrBusy) {
    m_pendingOut.emplace_back(payload, static_cast<size_t>(length));
    r = length;
  }
  if (IsDevMediaPayload(payload, static_cast<size_t>(length))) return r;
  std::string text(payload, strnlen(payload, static_cast<size_t>(length)));
  if (text.find("USER_AUTH_MESSAGE") != std::string::npos) {
    orv::LogDebug(kLogOwner, "p2p: send message : USER_AUTH_MESSAGE\n");
  } else if (text.find("MEDIA_DATA_MESSAGE") == std::string::npos || orv::LogOn(orv::Level::Trace, kLogOwner)) {
    orv::LogDebug(kLogOwner, "p2p: send message : %s\n", orv::MaskSecrets(text).c_str());
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// The session thread.

void CP2PStream::BeforeOpen() {
  m_nState = kStateIdle;
  m_tLastMedia = nowtotimestamp();
  m_bKitConnected = false;
  m_pendingOut.clear();
  m_reader.Reset();
  // Left uninitialised: a read writes only the message it gives, so pages no message reached
  // cost nothing.
  if (!m_recvBuf) m_recvBuf.reset(new char[kRecvBufSize]);
}

void CP2PStream::OpenFailed(int r) {
  orv::LogWarn(kLogOwner, "p2p: DevId=%s wjOpen failed, iErr=%d.\n", m_szDevId, r);
}

void CP2PStream::Opened() {
  orv::LogDebug(kLogOwner, "p2p: DevId=%s wjOpen success......... \n", m_szDevId);
  m_core.ResetAuth();
}

bool CP2PStream::OpenOnce() {
  BeforeOpen();
  int r = m_link.Connect({});
  if (r != 0) {
    OpenFailed(r);
    return false;
  }
  Opened();
  return true;
}

void CP2PStream::CloseKitSession(bool rewatch) {
  m_nState = kStateIdle;
  m_bKitConnected = false;
  m_link.Close();
  m_pendingOut.clear();
  if (rewatch && m_bPlay) {
    m_bPlay = false;
    m_bRewatch = true;
    m_tLastMedia = nowtotimestamp();
  }
}

CP2PStream::PassResult CP2PStream::PassOnce() {
  MakeCallbackDevId();
  if (Stopping()) return kPassStop;
  // One event wait of the kit's (a wake cannot end it). The event is handled before the requests
  // that came meanwhile are served, at the next pass: a request sees the session as it was
  // before the wait or after the event's handling, never in between.
  m_link.Wait(100, m_runner.WakeFd(), orv::IDevLink::kReadable | orv::IDevLink::kWritable);
  int r = m_link.LastResult();
  uint32_t event = m_link.LastEvent(), prio = m_link.LastPriority();
  if (r != 0 && r != p2pkit::kErrTimeout) {
    orv::LogWarn(kLogOwner, "p2p: event error, iErr=%d \n", r);
    // A kit that keeps failing at once must not make this loop spin.
    m_runner.Pause(100);
    return kPassGoOn;
  }
  if (r != 0) event = 0;
  switch (event) {
    case p2pkit::kEventInfo: {
      uint32_t code = 0;
      if (m_link.PathCode(&code) == 0) m_uNatType = code;
      orv::LogDebug(kLogOwner, "p2p: %s recv WJ_EVENT_INFO event, NatType = %d \n", m_szDevId, static_cast<int>(m_uNatType));
      break;
    }
    case p2pkit::kEventLogin:
      orv::LogDebug(kLogOwner, "p2p: %s p2p server login ok.......... \n", m_szDevId);
      break;
    case p2pkit::kEventLogout:
      orv::LogWarn(kLogOwner, "p2p: %s p2p server login failed.......... \n", m_szDevId);
      m_nState = kStateLoginFailed;
      break;
    case p2pkit::kEventConnect:
      if (m_bKitConnected) {
        // The kit session came up again (a node at either end started anew after the rendezvous
        // server was lost): the device holds a new session with nothing of the old one. The
        // session signs in again and asks for its live view again at once, and nothing left of a
        // frame meant for the old one goes out.
        m_core.ResetAuth();
        m_pendingOut.clear();
        m_reader.Reset();
        if (m_bPlay) {
          m_bPlay = false;
          m_bRewatch = true;
          m_tLastMedia = nowtotimestamp();
        }
      }
      m_bKitConnected = true;
      SendResult(KDX_MSG_NOTIFY_P2P_CONNECTED, 0);
      m_nState = kStateConnected;
      orv::LogDebug(kLogOwner, "p2p: DevId=%s connect ok.............\n", m_szDevId);
      break;
    case p2pkit::kEventWrite:
      FlushPending();
      break;
    default:
      break;
  }

  bool endPass = false;
  int state = m_nState;
  if (state == kStateConnected || state == kStateAuthSent) {
    int auth = AuthStep();
    if (auth == kAuthReopen) return kPassReopen;
    endPass = auth == kAuthEndPass;
  }

  // Once a second, on a read event or while nothing comes, the session reads until the kit has
  // nothing left: a message whose event the kit could not keep (a full event queue, a stretch out
  // of step) waits no longer than that.
  const bool drain = (event == p2pkit::kEventRead || (r == p2pkit::kErrTimeout && m_nState == kStateReady)) &&
                     nowtotimestamp() != m_tLastDrain;
  if (event == p2pkit::kEventRead || drain) {
    if (drain) m_tLastDrain = nowtotimestamp();
    if (!ReadMessages(drain ? p2pkit::kAnyPriority : prio)) {
      CloseKitSession(true);
      return kPassReopen;
    }
    if (Stopping()) return kPassStop;
  } else if (event == p2pkit::kEventClose) {
    orv::LogDebug(kLogOwner, "p2p: DevId=%s recv wjClose event.\n", m_szDevId);
    CloseKitSession(true);
    return kPassReopen;
  }
  if (endPass || m_nState != kStateReady) return kPassGoOn;

  if (m_bRewatch && !Stopping()) {
    m_bRewatch = false;
    DoAddWatch(m_nStream, m_nFrameType, m_nChannel);
  }
  if (FlushPending()) {
    SendData_t req;
    bool have = false;
    // Once the next run is due, what is queued is its own (the old run's was dropped then).
    if (!m_bRestart && !m_sendList.empty()) {
      req = m_sendList.front();
      m_sendList.pop_front();
      have = true;
    }
    int32_t now = nowtotimestamp();
    if (have) {
      int sent = send_with_header(req.data, req.len);
      if (sent == req.len) {
        orv::LogDebug(kLogOwner, "p2p: DevId=%s, wjWrite mesage success, ret[%d]!=datalen[%d]\n", m_szDevId, sent, req.len);
        delete[] req.data;
      } else if (m_bLastRefusedBusy) {
        // Nothing of it went out and the queue is only full for now: it stays first in line.
        m_sendList.push_front(req);
      } else {
        orv::LogWarn(kLogOwner, "p2p: DevId=%s, wjWrite mesage failed, ret[%d]!=datalen[%d]\n", m_szDevId, sent, req.len);
        delete[] req.data;
      }
    } else if (m_core.HeartbeatDue(now)) {
      if (m_core.SendHeartbeat(now))
        orv::LogDebug(kLogOwner, "p2p: DevId=%s, wjWrite heartbeat data success! \n", m_szDevId);
      else
        orv::LogWarn(kLogOwner, "p2p: DevId=%s wjWrite heartbeat data failed\n", m_szDevId);
    }
  }
  SendAudioData();
  int32_t now = nowtotimestamp();
  if (m_bPlay && now - m_tLastMedia >= kNoVideoSeconds) {
    orv::LogDebug(kLogOwner, "p2p: DevId=%s [%d]sec. no video stream  need wjClose, addwatch again.\n", m_szDevId,
                 static_cast<int>(now - m_tLastMedia));
    CloseKitSession(true);
    return kPassReopen;
  }
  return kPassGoOn;
}

bool CP2PStream::SendDevPayload(const std::string& payload) {
  int n = static_cast<int>(payload.size());
  return send_with_header(payload.data(), n) == n;
}

int CP2PStream::AuthStep() {
  int32_t now = nowtotimestamp();
  if (m_nState == kStateConnected) {
    if (m_core.SendAuth(now)) {
      orv::LogDebug(kLogOwner, "p2p: DevId=%s wjWrite send auth message success, send_auth_count=%d \n", m_szDevId,
                   m_core.AuthCount());
      m_nState = kStateAuthSent;
      m_tLastMedia = now;
      return kAuthGoOn;
    }
    orv::LogWarn(kLogOwner, "p2p: DevId=%s wjWrite send auth message failed.", m_szDevId);
    return kAuthEndPass;
  }
  switch (m_core.AuthDue(now)) {
    case orv::CDevSessionCore::kAuthGiveUp:
      orv::LogWarn(kLogOwner, "p2p: DevId=%s login failed, auth no response, try 4 times \n", m_szDevId);
      CloseKitSession(false);
      return kAuthReopen;
    case orv::CDevSessionCore::kAuthSend:
      m_nState = kStateConnected;
      return kAuthEndPass;
    default:
      return kAuthGoOn;
  }
}

bool CP2PStream::ReadMessages(uint32_t announced, bool leaving) {
  // The kit tells each arriving message by a read event of its own, reported only while a message
  // of its priority waits: once that message is read, and with it the rest of a frame begun (a
  // device frame is three messages, sent together), nothing more need be asked for, and a read
  // that could only find nothing is not made. A read takes the first message of any priority, so
  // one of another priority that came first is handled and the read goes on. kAnyPriority: until
  // none is left.
  bool got = false;
  for (int i = 0; i < 64 && (!Stopping() || leaving); ++i) {
    if (got && m_reader.Buffered() == 0) return true;
    uint32_t prio = p2pkit::kAnyPriority;
    int r = m_link.ReadAny(m_recvBuf.get(), kRecvBufSize, &prio);
    if (r > 0) {
      OnReceived(m_recvBuf.get(), static_cast<size_t>(r));
      got = got || prio == announced;
      continue;
    }
    if (r == p2pkit::kErrNoData) return true;
    if (r == p2pkit::kErrBufSize) {
      if (!DropOversizedMessage(&prio)) return false;
      got = got || prio == announced;
      continue;
    }
    orv::LogWarn(kLogOwner, 
        "p2p: DevId=%s,wjRead failed, ret=%d.m_nInstId=%d,m_uSessId=%d, "
        "recv_buf_size[%d]-recv_buf_offset[%d]=%d.\n",
        m_szDevId, r, static_cast<int>(m_link.Instance()), static_cast<int>(m_link.Session()), static_cast<int>(kRecvBufSize),
        static_cast<int>(m_reader.Buffered()), static_cast<int>(kRecvBufSize - m_reader.Buffered()));
    return true;
  }
  return true;
}

bool CP2PStream::DropOversizedMessage(uint32_t* prio) {
  // A message longer than the reassembly buffer can be no frame of ours; the kit keeps it first
  // in line, so it is taken into a larger scratch buffer and dropped, and reading goes on.
  for (size_t size = 4u << 20; size <= (64u << 20); size <<= 2) {
    std::vector<char> scratch(size);
    int r = m_link.ReadAny(scratch.data(), static_cast<unsigned int>(size), prio);
    if (r > 0) {
      orv::LogWarn(kLogOwner, "p2p: DevId=%s dropped a message of %d bytes, longer than the receive buffer\n", m_szDevId, r);
      return true;
    }
    if (r != p2pkit::kErrBufSize) return r == p2pkit::kErrNoData;
  }
  orv::LogWarn(kLogOwner, "p2p: DevId=%s cannot drop an oversized message, reopening\n", m_szDevId);
  return false;
}

void CP2PStream::OnReceived(const void* data, size_t length) {
  m_reader.Push(data, length);
  for (;;) {
    CDevFrameReader::Frame f;
    CDevFrameReader::Result res = m_reader.Next(&f);
    if (res == CDevFrameReader::kNeedMore) break;
    if (f.skipped)
      orv::LogWarn(kLogOwner, "p2p: DevId=%s recv bad flag = %x. recv_buf_offset=%d, offset=%d", m_szDevId, f.noiseWord,
                   static_cast<int>(m_reader.Buffered() + f.skipped), static_cast<int>(f.skipped));
    if (res == CDevFrameReader::kBadLength) {
      orv::LogWarn(kLogOwner, "p2p: DevId=%s drops a frame of length %d that cannot fit the receive buffer\n", m_szDevId,
                   static_cast<int>(f.length));
      continue;
    }
    HandlePayload(f.payload, f.length);
    if (Stopping()) break;
  }
}

void CP2PStream::HandlePayload(char* payload, int length) {
  if (IsDevMediaPayload(payload, static_cast<size_t>(length))) {
    OnMedia(payload, length);
    return;
  }
  // The header parse may rewrite its text: it works on a copy of the text alone; the payload keeps
  // any binary tail (an alarm picture rides behind its envelope).
  std::vector<char> text(payload, payload + P2PTextLength(payload, length));
  text.push_back('\0');
  text.push_back('\0');
  orv::LogDebug(kLogOwner, "p2p: DevId=%s, wjRead got message: %s\n", m_szDevId, Masked(text.data()).c_str());
  char type[kXmlHeaderValueSize], code[kXmlHeaderValueSize], flag[kXmlHeaderValueSize];
  int r = GetMessageHeader(text.data(), text.size(), type, code, flag);
  if (r != 0) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s, recv bad message: %s, ret=%d\n", m_szDevId,
                 Masked(std::string(payload, text.size() - 2).c_str()).c_str(), r);
    return;
  }
  Dispatch(payload, type, code, flag, length);
}

void CP2PStream::Dispatch(const char* payload, const char* type, const char* code, const char* flagText,
                          int payloadLen) {
  int flag = std::atoi(flagText);
  switch (orv::ClassifyDevReply(orv::DevLink::kPeer, type, code)) {
    case orv::DevReply::kHeartbeat:
      orv::LogDebug(kLogOwner, "p2p: DevId=%s, recv heartbeat response\n", m_szDevId);
      break;
    case orv::DevReply::kStreamStart:
      OnStreamReply(payload, flag);
      break;
    case orv::DevReply::kStreamStop:
      m_bPlay = false;
      m_bStopAnswered = true;
      if (flag == 0)
        orv::LogDebug(kLogOwner, "p2p: DevId=%s, stop stream response OK!\n", m_szDevId);
      else
        orv::LogWarn(kLogOwner, "p2p: DevId=%s, stop stream response failed!\n", m_szDevId);
      break;
    case orv::DevReply::kAuth:
      OnAuthReply(payload, flag, flagText);
      break;
    case orv::DevReply::kAlarmReport:
      OnAlarmReport(payload);
      break;
    case orv::DevReply::kPtz:
      OnPtzReply(payload, flag, flagText);
      break;
    case orv::DevReply::kTalkStart:
    case orv::DevReply::kTalkStop:
      OnReverseAudioMsgRsp(payload, code, flag);
      break;
    case orv::DevReply::kConfig:
      OnConfigReply(payload, code, flagText);
      break;
    case orv::DevReply::kAlarmPicture:
      OnAlarmPicture(payload, payloadLen);
      break;
    case orv::DevReply::kSmartAlarm:
      OnSmartAlarm(payload, code, flag);
      break;
    case orv::DevReply::kOther:
      break;
  }
}

void CP2PStream::OnAuthReply(const char* text, int flag, const char* flagText) {
  orv::DevAuthReply reply = orv::ReadDevAuthReply(text, flag);
  if (reply.accepted) {
    m_strSessionId = reply.sessionId;
    m_nState = kStateReady;
    orv::LogDebug(kLogOwner, "wj: DevId=%s authentication response OK!\n", m_szDevId);
    return;
  }
  // The run ends before the application hears of it: a watch asked on the message (in the
  // callback or right after) then starts the next run instead of joining this one.
  m_nState = kStateRefused;
  m_bPlay = false;
  EndThisRun();
  std::string cb = CbId();
  SendMsg(KDX_MSG_NOTIFY_LOGIN_FAILED, cb.c_str(), static_cast<unsigned int>(cb.size()));
  orv::LogWarn(kLogOwner, "wj: DevId=%s ERR %s: authentication response failed.\n", m_szDevId, flagText);
}

void CP2PStream::OnStreamReply(const char* text, int flag) {
  KDX_STREAM_INFO info;
  std::memset(&info, 0, sizeof info);
  P2PCopyText(info.devId, sizeof info.devId, CbId());
  if (flag != 0) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s, start stream failed.\n", m_szDevId);
    info.result = -1;
    SendMsg(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
    return;
  }
  LIVE_STREAM_PARAM_t p;
  std::memset(&p, 0, sizeof p);
  if (GetLiveStreamParam(text, &p) != 0) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s, start stream failed, GetLiveStreamParam failed.\n", m_szDevId);
    info.result = -1;
    SendMsg(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
    return;
  }
  m_media.Record().SetStream(orv::AvParamFromLiveStream(p));
  m_nStreamId = p.StreamID;
  int cfgLen = p.ConfigLen < 0 ? 0 : (p.ConfigLen > 256 ? 256 : p.ConfigLen);
  std::string hex;
  for (int i = 0; i < cfgLen; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", p.Config[i]);
    hex += h;
  }
  orv::LogInfo(kLogOwner, 
      "p2p: DevId=%s start stream OK, video codec = %s, audio codec = %s, audio=%d, mcast=%d, mcast ip=%lx, "
      "vport=%d, aport=%d!\nconfig:%s\n",
      m_szDevId, p.VideoEncoder, p.AudioEncoder, p.AudioEnable, p.Multicast,
      static_cast<unsigned long>(p.MulticastAddress), p.VideoPort, p.AudioPort, hex.c_str());
  orv::StreamInfoFromLiveStream(p, CbId(), &info);
  m_bStreamOk = true;
  if (ReportRun* run = m_pCurReport) {
    std::lock_guard<std::mutex> lock(run->mu);
    run->everOk = true;
  }
  SendMsg(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
}

void CP2PStream::OnMedia(const char* payload, int length) {
  DevMediaHeader h;
  int r = ParseDevMediaHeader(payload, static_cast<size_t>(length), &h);
  if (r != 0) {
    orv::LogWarn(kLogOwner, "p2p: DevId=%s drops a media frame whose data length exceeds its payload\n", m_szDevId);
    return;
  }
  char cb[sizeof m_szCbDevId];
  P2PCopyText(cb, sizeof cb, CbId());
  if (h.frameType == kDevMediaTypeAudio) {
    if (!m_bVideoSeen) return;
    m_runner.Outside([&] { m_media.Deliver(cb, orv::DeviceFrame(h)); });
    return;
  }
  m_tLastMedia = nowtotimestamp();
  m_bVideoSeen = true;
  m_runner.Outside([&] { m_media.Deliver(cb, orv::DeviceFrame(h)); });
}

// ---------------------------------------------------------------------------------------------
// Recording.

int CP2PStream::StartRecord(const char* dir, int seconds) {
  return m_runner.Call([&] { return DoStartRecord(dir, seconds); });
}

int CP2PStream::DoStartRecord(const char* dir, int seconds) {
  if (!m_bPlay) {
    orv::LogWarn(kLogOwner, "CP2PStream: %s start record failed, m_bPlay is false \n", m_szDevId);
    return -1;
  }
  if (m_media.Record().Start(dir, seconds, [this](const __STREAM_AV_PARAM& av) { return RecordName(av); }) != 0) {
    orv::LogWarn(kLogOwner, "CP2PStream: %s start record fialed, mp4 open write failed \n", m_szDevId);
    return -2;
  }
  __STREAM_AV_PARAM av = m_media.Record().Stream();
  const NetSDK_VIDEO_PARAM& v = av.videoParam;
  orv::LogInfo(kLogOwner, "CP2PStream: %s start record success, codec=%.32s,width=%d,height=%d,framerate=%d,vol_length=%d,config=%s \n",
               m_szDevId, v.codec, v.width, v.height, v.framerate, v.configLen, m_media.Record().Path().c_str());
  return 0;
}

std::string CP2PStream::RecordName(const __STREAM_AV_PARAM& av) const {
  // The rule of every recording: dated, so files of different days never share a name; the
  // device identifier comes from the cloud list and is made a plain file name first.
  std::string id = orv::SafeFileName(m_szDevId);
  if (id.empty()) id = "device";
  return id + "-" + orv::RecordDateTime() + (av.bHaveAudio ? "-av" : "-vv");
}

int CP2PStream::StopRecord() {
  return m_runner.Call([this] {
    orv::LogInfo(kLogOwner, "CP2PStream: %s stop record \n", m_szDevId);
    m_media.Record().Stop();
    return 0;
  });
}

std::string CP2PStream::RecordPath() {
  std::string path;
  m_runner.Call([&] {
    path = m_media.Record().Path();
    return 0;
  });
  return path;
}

// ---------------------------------------------------------------------------------------------
// The stop on the way out.

void CP2PStream::LeaveSession() {
  // StopWatch's own stop may have gone out already (the session thread reached its send step
  // first): the camera gets one stop, from here only while that one still waits in the queue.
  bool stopQueued = false;
  if (m_bStopAsked) {
    for (const SendData_t& q : m_sendList)
      stopQueued = stopQueued || std::strstr(q.data, "CMD_STREAM_STOP") != nullptr;
  }
  // A stop sent here, or one the send step already handed to the kit, must reach the camera
  // before the session is closed under it.
  bool handOver = m_nState != kStateIdle && m_link.Connected() && m_bStopAsked;
  if (m_nState != kStateIdle && m_link.Connected() && (m_bPlay || stopQueued)) {
    std::string body = orv::DevStreamStopBody(m_nChannel, m_nStreamId);
    std::string req = orv::DevRequest("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", body.c_str(), 1024);
    int n = req.empty() ? -1 : static_cast<int>(req.size());
    m_bStopAnswered = false;
    int r = send_with_header(req.data(), n);
    if (r != n) {
      orv::LogWarn(kLogOwner, "p2p: DevId=%s send CMD_STREAM_STOP request failed, ret =%d\n", m_szDevId, r);
      handOver = false;
    } else {
      handOver = true;
    }
  }
  if (handOver) {
    // The stop is handed over once the camera has answered it; a camera that acknowledged it but
    // does not answer gets a shorter while. Counted in time: the camera's media keeps the event
    // wait returning at once until it has the stop. Requests are served meanwhile.
    bool acked = false, over = false;
    auto answerBy = std::chrono::steady_clock::time_point::max();
    m_runner.Linger(
        kStopHandOverMs,
        [&] { return over || m_bStopAnswered || std::chrono::steady_clock::now() >= answerBy; },
        [&](int) {
          if (FlushPending() && !acked && m_link.Pending() <= 0) {
            acked = true;
            answerBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopAnswerMs);
          }
          uint32_t s = m_link.Session(), ev = 0, pr = 0;
          int r = m_link.NextEvent(100, &s, &ev, &pr);
          if (r == 0 && ev == p2pkit::kEventClose) {
            over = true;
            return;
          }
          // Once the stop is acknowledged its answer may already wait to be read.
          if ((acked || (r == 0 && ev == p2pkit::kEventRead)) && !ReadMessages(p2pkit::kAnyPriority, true)) over = true;
        });
  }
  m_link.End();
  m_pendingOut.clear();
  if (ReportRun* report = m_pCurReport) {
    std::lock_guard<std::mutex> lock(report->mu);
    report->ended = true;
    report->cv.notify_all();
  }
  // The queue holds what was asked for the next run when one is due; else it ends with this one.
  if (m_bRestart && !m_bDestroying)
    m_bRestart = false;
  else
    DropQueuedRequests();
  orv::LogDebug(kLogOwner, "p2p thread exit ");
}
