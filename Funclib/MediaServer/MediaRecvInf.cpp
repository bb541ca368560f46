/*
 * Receives one camera's media over TCP on its own thread and passes the frames to the sink.
 * BeginRecvMedia stores the target and starts the thread; Run connects, sends a 12-byte opening,
 * feeds received bytes to the stream reader and reconnects after any failure until it is stopped.
 * The stop flag and the wake pipe work as a pair: the flag ends the loop, and a byte in the pipe
 * cuts short whatever wait the thread is in. The id, address, port and handle are shared with the
 * thread without a lock, so they change only while none runs.
 */
#include "Funclib/MediaServer/MediaRecvInf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Funclib/MediaServer/MediaStreamReader.h"
#include "platform/Log.h"
#include "platform/Net.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::MediaSrv;
}  // namespace

namespace {
constexpr size_t kStackSize = 5 * 1024 * 1024;
constexpr int kRcvBuf = 409600;
constexpr int kConnectWaitMs = 400, kConnectWaits = 400;

// Steady clock, so setting the system time can neither fake nor hide a silence.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// A setting of 0 or less falls back to 10 seconds.
int SilenceMs() {
  int ms = orv::GetSettingInt("MEDIA_SILENCE_MS");
  return ms > 0 ? ms : 10000;
}
}  // namespace

CMediaRecvInf::CMediaRecvInf(orv::IMediaSink* media) : m_sink(media) {
  // Non-blocking, so that EndThread can drain the pipe until it is empty without hanging. If the
  // pipe can't be made, both ends are -1 and its users skip it.
  if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) m_wake[0] = m_wake[1] = -1;
}

CMediaRecvInf::~CMediaRecvInf() {
  // The owner stops the receiver first; a receiver deleted while running is stopped here so that
  // no thread outlives it.
  EndThread();
  // Closed only after the join, because the thread polls the read end.
  for (int fd : m_wake)
    if (fd >= 0) close(fd);
}

// While a thread runs, only mediaPort2 is taken over and the other arguments are ignored; to
// change camera or server, call StopRecvMedia first.
int CMediaRecvInf::BeginRecvMedia(const char* devId, unsigned int mediaPort2, unsigned int address,
                                  unsigned short tcpPort, unsigned int sessionHandle) {
  orv::LogDebug(kLogOwner, "CMediaRecvInf: BeginRecvMedia...");
  m_nMediaPort2 = mediaPort2;
  if (m_bStopped.load()) {
    // The running thread reads the id with every frame: it is only replaced while none runs.
    std::memset(m_szDevId, 0, sizeof m_szDevId);
    if (devId) std::memcpy(m_szDevId, devId, strnlen(devId, sizeof m_szDevId - 1));
    m_nSvrAddr = address;
    m_nTcpPort = tcpPort;
    m_nSessionHandle = sessionHandle;
    CreateThread();
  }
  return 0;
}

int CMediaRecvInf::CreateThread() {
  orv::LogDebug(kLogOwner, "CMediaRecvInf::CreateThread(): begin...");
  if (m_threadMade) EndThread();  // join a thread that ended before this start
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "CMediaRecvInf::CreateThread(): pthread_attr_init failed, ret=%d.", ret);
    return ret;
  }
  ret = pthread_attr_setstacksize(&attr, kStackSize);
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "CMediaRecvInf::CreateThread(): pthread_attr_setstacksize failed, ret=%d.", ret);
    pthread_attr_destroy(&attr);
    return ret;
  }
  // Cleared before the thread exists: a new thread that still saw true would leave its loop at
  // once.
  m_bStopped.store(false);
  ret = pthread_create(&m_thread, &attr, MediaRecvThreadProc, this);
  pthread_attr_destroy(&attr);
  if (ret == 0) {
    m_threadMade = true;
    orv::LogDebug(kLogOwner, "CMediaRecvInf::CreateThread(): pthread_create MediaRecvThreadProc success.");
  } else {
    orv::LogError(kLogOwner, "CMediaRecvInf::CreateThread(): pthread_create MediaRecvThreadProc failed, ret=%d.", ret);
  }
  return ret;
}

// May be called repeatedly, but not from the receive thread (the sink's callback included), since
// it joins that thread. The flag is set before the byte is written, so a thread woken by the pipe
// already sees it.
void CMediaRecvInf::EndThread() {
  m_bStopped.store(true);
  if (!m_threadMade) return;
  if (m_wake[1] >= 0) {
    char b = 1;
    ssize_t w = write(m_wake[1], &b, 1);
    (void)w;
  }
  pthread_join(m_thread, nullptr);
  m_threadMade = false;
  // The thread never reads the wake byte. Left in the pipe, it would end every wait of the next
  // thread immediately.
  if (m_wake[0] >= 0) {
    char drain[16];
    while (read(m_wake[0], drain, sizeof drain) > 0) {
    }
  }
}

int CMediaRecvInf::StopRecvMedia() {
  // The second condition catches a thread that is already told to stop but not yet joined.
  if (!m_bStopped.load() || m_threadMade) {
    orv::LogDebug(kLogOwner, "CMediaRecvInf::StopThread().");
    EndThread();
  }
  // Only after the join, because the thread hands this id to the sink with each frame.
  std::memset(m_szDevId, 0, sizeof m_szDevId);
  return 0;
}

// Unlike StopRecvMedia, this keeps the device id.
int CMediaRecvInf::StopThread() {
  orv::LogDebug(kLogOwner, "CMediaRecvInf::StopThread().");
  EndThread();
  return 0;
}

void* CMediaRecvInf::MediaRecvThreadProc(void* self) {
  static_cast<CMediaRecvInf*>(self)->Run();
  return nullptr;
}

// Waits on the wake pipe instead of sleeping, so a stop ends the pause early. Returns false once
// stopped.
bool CMediaRecvInf::Pause(int ms) {
  pollfd p{m_wake[0], POLLIN, 0};
  if (m_wake[0] >= 0) poll(&p, 1, ms);
  return !m_bStopped.load();
}

// Each round first makes sure of a connection, then serves one poll. Failures drop the socket and
// continue, so the next round connects again.
void CMediaRecvInf::Run() {
  orv::CMediaStreamReader reader;
  std::vector<uint8_t> buf(orv::kMediaBufferSize);
  uint8_t opening[12];
  orv::PutStreamOpening(m_nSessionHandle, opening);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = m_nSvrAddr;
  addr.sin_port = htons(m_nTcpPort);
  // Read once per thread; a changed setting counts from the next start.
  const int silence = SilenceMs();
  int64_t lastData = NowMs();
  orv::UniqueFd sock;
  // Besides closing the socket this restarts the silence clock and resets the reader, so that the
  // tail of a broken stream is not joined to the start of a new one.
  auto reconnect = [&](const char* line) {
    if (line) orv::LogWarn(kLogOwner, "%s", line);
    lastData = NowMs();
    sock.reset();
    m_socket = -1;
    reader.Reset();
  };

  while (!m_bStopped.load()) {
    if (!sock.valid()) {
      sock.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!sock.valid()) {
        orv::LogWarn(kLogOwner, "MediaRecvThreadProc: create pMediaRecvInf->m_socket failed, try again.");
        Pause(100);
        continue;
      }
      int rb = kRcvBuf;
      // Set before connecting, because TCP settles its window scaling during the handshake.
      setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb);
      orv::ConnectWait wait;
      wait.stepMs = kConnectWaitMs;
      wait.steps = kConnectWaits;
      // This check and the wake descriptor let a stop interrupt a connect in progress.
      wait.keepGoing = [this] { return !m_bStopped.load(); };
      wait.wakeFd = m_wake[0];
      orv::ConnectResult cr = orv::ConnectWithTimeout(sock.get(), addr, wait);
      if (m_bStopped.load()) break;
      if (cr != orv::ConnectResult::kConnected) {
        orv::LogWarn(kLogOwner, "MediaRecvThreadProc: connect media server failed, try again.");
        sock.reset();
        Pause(cr == orv::ConnectResult::kRefused ? 200 : 100);
        continue;
      }
      m_socket = sock.get();
      orv::LogDebug(kLogOwner, "MediaRecvThreadProc:connect media server success, send message to server.");
      ssize_t sent;
      do {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process. A partly sent opening counts as failed and is sent anew on a fresh
        // connection.
        sent = send(sock.get(), opening, sizeof opening, MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent != static_cast<ssize_t>(sizeof opening)) {
        orv::LogWarn(kLogOwner, "MediaRecvThreadProc: send tcp message failed.");
        reconnect(nullptr);
        Pause(100);
        continue;
      }
      orv::LogDebug(kLogOwner, "MediaRecvThreadProc: send tcp message success, waiting for read media data.");
      // Connecting may have taken longer than the silence limit, so the clock starts again here.
      lastData = NowMs();
      reader.Reset();
    }
    pollfd p[2] = {{sock.get(), POLLIN | POLLPRI, 0}, {m_wake[0], POLLIN, 0}};
    // The 400 ms limit makes the silence check run even when nothing arrives: with 10000 ms, a
    // dead line is dropped after about 10000 to 10400 ms.
    int n = poll(p, m_wake[0] >= 0 ? 2 : 1, 400);
    if (m_bStopped.load()) break;
    if (n <= 0 || !(p[0].revents & (POLLIN | POLLPRI | POLLERR | POLLHUP))) {
      if (NowMs() - lastData >= silence) {
        reconnect("MediaRecvThreadProc: select read failed, 10sec. can't read meida data, need reconnect media server.");
        Pause(100);
      }
      continue;
    }
    // An error that comes with readable data goes on to recv, so what has already arrived is not
    // lost. A hang-up also goes there and shows as 0 or an error.
    if ((p[0].revents & POLLERR) && !(p[0].revents & POLLIN)) {
      reconnect("MediaRecvThreadProc: select find socket error, need reconnect media server.");
      Pause(100);
      continue;
    }
    orv::LogTrace(kLogOwner, "MediaRecvThreadProc: select read success, now can read media data.");
    ssize_t got = recv(sock.get(), buf.data(), buf.size(), 0);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      // The server closed the line (or it broke): start over at once rather than after the silence.
      reconnect("MediaRecvThreadProc: read failed, media server closed the connection, need reconnect media server.");
      Pause(100);
      continue;
    }
    // Interrupted or nothing to read after all: the connection stays, and the silence clock is not
    // renewed.
    if (got < 0) continue;
    lastData = NowMs();
    reader.Push(buf.data(), static_cast<size_t>(got));
    orv::CMediaStreamReader::Frame f;
    // One read may complete several frames or none, so the reader is emptied before the next poll.
    while (reader.Next(&f)) {
      if (orv::LogOn(orv::Level::Trace, kLogOwner))
        orv::LogTrace(kLogOwner, "MediaRecvThreadProc: analyse media data, frame_index=%u, length=%zu.", f.frameIndex, f.length);
      if (m_sink) {
        orv::MediaFrame out;
        out.type = f.type;
        out.stamp = f.ext.timestamp;
        out.key = out.flag = f.ext.flag;
        out.data = f.data;
        out.len = f.length;
        // Runs on the receive thread, so a slow sink delays the next read.
        m_sink->OnMedia(m_szDevId, out);
      }
    }
  }
  m_socket = -1;
}
