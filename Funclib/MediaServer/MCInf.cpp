/*
 * Carries the control dialogue between the client and its media servers over one UDP socket:
 * watching a camera, moving it, talking to it, and heartbeats. A caller's request looks the camera
 * up in the directory to learn which server to address, records a session, and sends a compressed
 * datagram. The receive thread matches replies to those sessions, starts media receivers and
 * passes results to the message sink, while a second thread sends the heartbeats. The session
 * list, the server list and the talk session are shared under m_mutex, and datagrams are sent from
 * copies after it is released. Init has to succeed before requests can go out.
 */
#include "Funclib/MediaServer/MCInf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "Funclib/MediaServer/MediaRecvInf.h"
#include "Funclib/VmsProto/VmsDevice.h"
#include "Funclib/VmsProto/VmsMsg.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::MediaSrv;
}  // namespace

namespace {
constexpr size_t kStackSize = 5 * 1024 * 1024;
constexpr int kRcvBuf = 0x80000;
// Bounds both port searches, so that neither can loop forever when every bind fails.
constexpr int kTries = 10000;

// Ports and request numbers come from the system's random source: a peer cannot guess them, and
// two draws in one second differ.
uint32_t Random32() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<uint32_t> fallback{0x9E3779B9u};
    v = fallback.fetch_add(0x6D2B79F5u) ^ static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return v;
}

// A setting of zero or less gives 10000 ms, so the heartbeat loop never runs with a period that is
// not positive.
int HeartbeatMs() {
  int ms = orv::GetSettingInt("MC_HEARTBEAT_MS");
  return ms > 0 ? ms : 10000;
}

// The address is in network byte order, just as s_addr holds it. Session and server addresses are
// kept that way throughout, while ports are kept in host order.
std::string Ip(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = {0};
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The target must have room for 32 bytes. At most 31 are copied over the zeros, so the result is
// always terminated; a null source gives an empty identifier.
void CopyId(char* out, const char* in) {
  std::memset(out, 0, 32);
  if (in) std::memcpy(out, in, strnlen(in, 31));
}

bool BindTo(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  return bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}
}  // namespace

// Both sinks are borrowed: the destructor does not free them, and the threads and receivers use
// them until it has finished, so they must outlive the client.
CMCInf::CMCInf(IVmsMsgSink* msgs, orv::IMediaSink* media) : m_msgs(msgs), m_media(media) {}

// The order matters: the two threads are joined first, because they use the socket and the lists
// that are taken apart below. Closing the socket earlier would leave the receive loop polling a
// descriptor that is gone.
CMCInf::~CMCInf() {
  m_bStop.store(true);
  m_stopCv.notify_all();
  if (m_recvMade) pthread_join(m_recvThread, nullptr);
  if (m_hbMade) pthread_join(m_hbThread, nullptr);
  // Receivers of watches still open are stopped before they go: none may call into the
  // application once the client is gone.
  std::list<SessionObject> sessions;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list is emptied under the lock but the receivers are stopped from the local copy, so no
    // receiver is waited for while m_mutex is held.
    sessions.swap(m_lstSession);
    m_lstVssSvr.clear();
  }
  for (SessionObject& s : sessions)
    if (s.recv) {
      s.recv->StopRecvMedia();
      delete s.recv;
    }
  if (m_socket >= 0) close(m_socket);
  std::lock_guard<std::mutex> lock(m_probeMutex);
  if (m_probe >= 0) close(m_probe);
}

// Binds the control socket and starts both threads; a call after that has been done returns 0 at
// once. When no port could be bound it returns -1 with m_socket back at -1, so a later call can
// start over.
int CMCInf::Init() {
  if (m_bInit) return 0;
  orv::LogDebug(kLogOwner, "CMCInf::Init(): Begin Init...");
  uint16_t port = 0;
  // The port stays 0 until a round has both made and bound a socket. Each failing path closes what
  // it opened, so the next round starts with a fresh descriptor.
  for (int round = 0; round < kInitRounds && port == 0; ++round) {
    if (round > 0) Sleep(100);
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
      orv::LogWarn(kLogOwner, "CMCInf::Init(): create m_socketrecv failed, try again.");
      continue;
    }
    int on = 1;
    if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      orv::LogWarn(kLogOwner, "CMCInf::Init(): setsockopt failed, try again.");
      close(m_socket);
      m_socket = -1;
      continue;
    }
    int rb = kRcvBuf;
    // A refused buffer size is only logged, since the socket still works with the system's
    // default.
    if (setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &rb, sizeof rb) != 0)
      orv::LogWarn(kLogOwner, "CMCInf::Init(): setsockopt SO_RCVBUF failed.");
    port = static_cast<uint16_t>(BindPort());
    if (port == 0) {
      close(m_socket);
      m_socket = -1;
    }
  }
  if (port == 0) {
    // Bounded: a login must not hang on a machine that has no port to give.
    orv::LogWarn(kLogOwner, "CMCInf::Init(): no control port could be bound after %d rounds, init failed.", kInitRounds);
    return -1;
  }
  m_nControlPort = port;
  m_nReqNo = Random32();
  // Cleared before the threads start, because both loops test it first and would end at once if an
  // earlier StopThread had left it set.
  m_bStop.store(false);
  int ret = CreateThread();
  m_bInit = true;
  orv::LogDebug(kLogOwner, "CMCInf::Init(): Init success.");
  return ret;
}

// Returns the bound port, or 0 when all draws fail, which Init takes as a failed round.
int CMCInf::BindPort() {
  for (int i = 0; i < kTries; ++i) {
    uint32_t v = Random32() % 60000;
    // Keeps the sum below within 16 bits: a draw of 56535 gives port 65535, while 56536 would wrap
    // to 0, which bind takes as "any port" and Init as failure. The ports drawn are thus 9000 to
    // 65535.
    if (v > 56535) continue;
    uint16_t port = static_cast<uint16_t>(v + 9000);
    if (BindTo(m_socket, port)) {
      orv::LogDebug(kLogOwner, "CMCInf::BindPort(): nBindPort = %d, bind success.", port);
      return port;
    }
    orv::LogWarn(kLogOwner, "CMCInf::BindPort(): nBindPort = %d, bind failed, continue select.", port);
  }
  return 0;
}

int CMCInf::CreateThread() {
  orv::LogDebug(kLogOwner, "CMCInf::CreateThread(): begin...");
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "CMCInf::CreateThread(): pthread_attr_init failed, ret=%d.", ret);
    return ret;
  }
  ret = pthread_attr_setstacksize(&attr, kStackSize);
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "CMCInf::CreateThread(): pthread_attr_setstacksize failed, ret=%d.", ret);
    pthread_attr_destroy(&attr);
    return ret;
  }
  ret = pthread_create(&m_recvThread, &attr, MCTreadProc, this);
  // Remembers whether there is a thread to join; the destructor must not join an identifier that
  // pthread_create never filled in.
  m_recvMade = ret == 0;
  if (ret == 0)
    orv::LogDebug(kLogOwner, "CMCInf::CreateThread(): pthread_create MCTreadProc success.");
  else
    orv::LogError(kLogOwner, "CMCInf::CreateThread(): pthread_create MCTreadProc failed, ret=%d.", ret);
  ret = pthread_create(&m_hbThread, &attr, HBTreadProc, this);
  m_hbMade = ret == 0;
  if (ret == 0)
    orv::LogDebug(kLogOwner, "CMCInf::CreateThread(): pthread_create HBTreadProc success.");
  else
    orv::LogError(kLogOwner, "CMCInf::CreateThread(): pthread_create  HBTreadProc failed, ret=%d.", ret);
  pthread_attr_destroy(&attr);
  return ret;
}

// Only asks the threads to end and does not wait for them; joining is left to the destructor. The
// flag is set before the wake-up so that a woken Sleep finds it set.
int CMCInf::StopThread() {
  orv::LogDebug(kLogOwner, "CMCInf::StopThread().");
  m_bStop.store(true);
  m_stopCv.notify_all();
  return 0;
}

// Waits on the condition variable instead of the clock alone, so a stop cuts the pause short.
// Returns true when the full time went by and false when the client is stopping, at once if the
// flag is already set.
bool CMCInf::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  return !m_stopCv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_bStop.load(); });
}

// Finds a port by binding a probe socket to it and closing that socket again, so that the media
// receiver can bind the same number. Returns 0 when no socket can be made or no draw can be bound.
// The lock keeps two callers from closing each other's probe.
int CMCInf::CreateUDPMediaRecvPort() {
  std::lock_guard<std::mutex> lock(m_probeMutex);
  for (int i = 0; i < kTries; ++i) {
    // Gives 5000 to 54999: a remainder of 0 becomes 5000 and 49999 becomes 54999.
    uint16_t port = static_cast<uint16_t>(Random32() % 50000 + 5000);
    // A probe whose bind failed is still open here and is closed before the next one is made; the
    // last one of a failed search is left for the next call or the destructor.
    if (m_probe >= 0) close(m_probe);
    m_probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_probe < 0) {
      orv::LogWarn(kLogOwner, "CMCInf::CreateUDPMediaRecvPort(): create bind socket failed.");
      return 0;
    }
    if (BindTo(m_probe, port)) {
      orv::LogDebug(kLogOwner, "CMCInf::CreateUDPMediaRecvPort(): nBindPort = %d, bind success, release the port for media recv.",
                   port);
      close(m_probe);
      m_probe = -1;
      return port;
    }
    orv::LogWarn(kLogOwner, "CMCInf::CreateUDPMediaRecvPort(): nBindPort = %d, bind failed, continue select.", port);
  }
  return 0;
}

// Name and number of the logged-in user as the request bodies need them. Without a directory the
// default-constructed user is returned, and the request is still built.
orv::McUser CMCInf::User() const {
  orv::McUser u;
  // Loaded once into a local, so the pointer that is tested is also the one used, even if m_vms is
  // changed meanwhile.
  IVmsDirectory* vms = m_vms.load();
  if (!vms) return u;
  u.name = vms->UserName();
  std::array<uint8_t, 612> rec = vms->UserRecord();
  u.number = orv::GetLe16(rec.data() + orv::kRecValueAt);
  return u;
}

// Decides which server a camera's requests go to and fills only the address, port and device
// identifier of the session; the rest is the caller's. Returns false for a null identifier, a
// missing directory or an unknown camera, and the session is then untouched.
bool CMCInf::CameraServer(const char* devId, SessionObject* s, int* rights) {
  IVmsDirectory* vms = m_vms.load();
  if (!vms || !devId) return false;
  std::shared_ptr<CCameraDevice> cam = vms->GetCameraDevice(devId);
  if (!cam) return false;
  std::array<uint8_t, 612> rec = vms->UserRecord();
  // Six identifier bytes plus a terminator, because the record's field need not end in a zero.
  char domain[7] = {0};
  std::memcpy(domain, rec.data() + orv::kRecDomainIdAt, 6);
  // The camera's own server is used when the camera belongs to the user's domain or the record's
  // mode is 2. In other cases the request goes to the server named in the user's record.
  if (!std::strncmp(cam->m_szVssDomainId, domain, sizeof cam->m_szVssDomainId) || rec[orv::kRecModeAt] == 2) {
    s->serverAddr = cam->m_nVssSvrIp;
    s->serverPort = static_cast<uint16_t>(cam->m_nVssSvrPort);
  } else {
    // The four address bytes are copied as they lie, which is the order s_addr expects, whereas
    // the port is decoded from little-endian into host order.
    std::memcpy(&s->serverAddr, rec.data() + orv::kRecMsAddrAt, 4);
    s->serverPort = orv::GetLe16(rec.data() + orv::kRecMsPortAt);
  }
  CopyId(s->devId, cam->m_szDevId);
  // A camera without a master device gets no rights at all, so StartTalk refuses it.
  if (rights) *rights = cam->m_pMaster ? cam->m_pMaster->m_nRights : 0;
  return true;
}

// Fills what the session requests have in common. The stream mode and session identifier are left
// out, since an invite or a talk request has none yet; the requests that follow an answered invite
// add them.
orv::McRequest CMCInf::Request(uint32_t type, uint32_t p1, uint32_t p2, const SessionObject& s) const {
  orv::McRequest req;
  req.type = type;
  req.param1 = p1;
  req.param2 = p2;
  req.head.reqNo = s.reqNo;
  req.head.srcPort = m_nControlPort;
  req.head.dstAddr = s.serverAddr;
  req.head.dstPort = s.serverPort;
  return req;
}

// Compresses a request and sends it as one datagram. A result of 0 means that the system took the
// whole datagram, not that the server received it: the answer, if one comes, arrives on the
// receive thread.
int CMCInf::Send(const char* fn, const orv::McRequest& req, uint32_t addr, uint16_t port) {
  std::vector<uint8_t> wire;
  int zrc;
  try {
    zrc = orv::CompressDatagram(req, &wire);
  } catch (const std::bad_alloc&) {
    orv::LogError(kLogOwner, "CMCInf::%s(): Memory allocate error.", fn);
    // The code for lack of memory depends on the request: invite, stop and heartbeat report
    // kSendNoBuffer1, while the PTZ and talk requests report kSendNoBufferTalk.
    return req.type == orv::MSG_MC_CLIENT_INVITE || req.type == orv::MSG_MC_CLIENT_STOP ||
                   req.type == orv::MSG_MC_CLIENT_HEARTBEAT
               ? kSendNoBuffer1
               : kSendNoBufferTalk;
  }
  if (zrc != 0) {
    // Nothing goes out that the server could not read as it was meant.
    orv::LogWarn(kLogOwner, "CMCInf::%s(): send to vss %s:%d refused, compress failed, ret=%d.", fn, Ip(addr).c_str(), port, zrc);
    return zrc;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = addr;
  to.sin_port = htons(port);
  ssize_t sent = sendto(m_socket, wire.data(), wire.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  orv::LogDebug(kLogOwner, "CMCInf::%s(): send to vss %s:%d, len=%d, ziplen=%d, ret=%d.", fn, Ip(addr).c_str(), port,
               static_cast<int>(orv::kMcBodySize), static_cast<int>(wire.size() - orv::kMcHeadsSize),
               static_cast<int>(sent));
  // A failed sendto gives -1, which never equals the datagram's size, so errors and short sends
  // end in the same code.
  return sent == static_cast<ssize_t>(wire.size()) ? 0 : kSendFailed;
}

// The session is taken by value, so the caller can send without holding m_mutex while the list
// changes. The request number goes out as the first parameter; the reply brings it back in Param2,
// where OnRspAddWatch looks for it.
int CMCInf::SendAddWatchMsg(SessionObject s) {
  orv::McRequest req = Request(orv::MSG_MC_CLIENT_INVITE, s.reqNo, 0, s);
  orv::PutInviteBody(req.body, s.devId, User(), s.localMediaPort, static_cast<uint16_t>(s.stream));
  return Send("SendAddWatchMsg", req, s.serverAddr, s.serverPort);
}

// The handle, stream mode and session identifier were stored from the invite reply. If the watch
// is stopped before that reply, they still have their initial values and only the request number
// and device identify it.
int CMCInf::SendStopWatchMsg(SessionObject s) {
  orv::McRequest req = Request(orv::MSG_MC_CLIENT_STOP, s.reqNo, s.serverHandle, s);
  req.head.streamMode = s.streamMode;
  req.head.sessionId = s.sessionId;
  orv::PutStopWatchBody(req.body, s.devId, static_cast<uint16_t>(s.stream));
  return Send("SendStopWatchMsg", req, s.serverAddr, s.serverPort);
}

// First half of a PTZ command: it names the user and, unlike the action that follows, passes the
// server's handle as second parameter.
int CMCInf::ReqPTZCtrol(SessionObject s) {
  orv::McRequest req = Request(orv::MSG_MC_CLIENT_PTZ_REQ, s.reqNo, s.serverHandle, s);
  req.head.streamMode = s.streamMode;
  req.head.sessionId = s.sessionId;
  orv::PutPtzReqBody(req.body, s.devId, User());
  return Send("ReqPTZCtrol", req, s.serverAddr, s.serverPort);
}

int CMCInf::SendPTZMsg(SessionObject s, const char* text) {
  orv::McRequest req = Request(orv::MSG_MC_CLIENT_PTZ_ACT, s.reqNo, 0, s);
  req.head.streamMode = s.streamMode;
  req.head.sessionId = s.sessionId;
  // A text that does not fit is refused as a whole with kTextTooLong, never shortened, since a cut
  // command could mean something else to the camera.
  if (!orv::PutPtzActBody(req.body, s.devId, User(), text)) {
    orv::LogWarn(kLogOwner, "CMCInf::SendPTZMsg(): the PTZ text is longer than %d characters, not sent.",
                 static_cast<int>(orv::kMcPtzTextMax));
    return kTextTooLong;
  }
  return Send("SendPTZMsg", req, s.serverAddr, s.serverPort);
}

int CMCInf::SendReqTalkMsg(SessionObject s) {
  orv::McRequest req = Request(orv::MSG_MC_CLIENT_AUDIO_REQ, s.reqNo, 0, s);
  orv::PutTalkReqBody(req.body, s.devId, User(), s.localMediaPort);
  return Send("SendReqTalkMsg", req, s.serverAddr, s.serverPort);
}

int CMCInf::SendStopTalkMsg(SessionObject s) {
  orv::McRequest req = Request(orv::MSG_MC_CLIENT_AUDIO_CLOSE, s.reqNo, 0, s);
  // Replaces the control port that Request put there, so the header names the port that the talk
  // was opened with.
  req.head.srcPort = s.localMediaPort;
  orv::PutTalkStopBody(req.body, s.devId, User());
  return Send("SendStopTalkMsg", req, s.serverAddr, s.serverPort);
}

int CMCInf::SendHBMsg(TMCMessager to, const uint8_t* body, int length) {
  orv::McRequest req;
  req.type = orv::MSG_MC_CLIENT_HEARTBEAT;
  req.head.srcPort = m_nControlPort;
  req.head.dstAddr = to.addr;
  req.head.dstPort = to.port;
  // A longer body is cut to the fixed body size, and a length of zero or less leaves the body as
  // it was constructed.
  if (length > 0) std::memcpy(req.body, body, std::min<size_t>(static_cast<size_t>(length), orv::kMcBodySize));
  return Send("SendHBMsg", req, to.addr, to.port);
}

// Sends one heartbeat to every server in the list, also to one without sessions. What to send is
// gathered under the lock and sent after it is released, so that compressing, logging and sending
// hold up neither callers nor the receive thread.
int CMCInf::SendHeartBeat() {
  struct Beat {
    TMCMessager to;
    std::vector<uint32_t> uni, multi;
  };
  std::vector<Beat> beats;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const VssSvrInfo_t& v : m_lstVssSvr) {
      Beat b{{static_cast<uint32_t>(v.SvrIp), static_cast<uint16_t>(v.SvrPort)}, {}, {}};
      for (const SessionObject& s : m_lstSession) {
        if (s.serverAddr != static_cast<uint32_t>(v.SvrIp)) continue;
        // Sessions are sorted by the mode that the invite reply gave. One that is still waiting
        // for its reply has neither value and is not reported.
        if (s.streamMode == 1) b.uni.push_back(s.sessionId);
        if (s.streamMode == 2) b.multi.push_back(s.sessionId);
      }
      beats.push_back(std::move(b));
    }
  }
  for (const Beat& b : beats) {
    uint8_t body[orv::kMcBodySize] = {0};
    uint32_t nu = 0, nm = 0;
    // The counts come back as the number of identifiers that found room, so the log lines below
    // name only what was really sent.
    orv::PutHeartbeatBody(body, b.uni, b.multi, &nu, &nm);
    std::string line = "CMCInf::SendHeartBeat(): vss " + Ip(b.to.addr) + ":" + std::to_string(b.to.port) + ".";
    for (uint32_t i = 0; i < nu; ++i) line += " uniConn[" + std::to_string(i) + "]=" + std::to_string(b.uni[i]) + ".";
    for (uint32_t i = 0; i < nm; ++i)
      line += " mulConn[" + std::to_string(i) + "]=" + std::to_string(b.multi[i]) + ".";
    if (nu < b.uni.size() || nm < b.multi.size()) line += " (more sessions than the heartbeat has room for)";
    orv::LogText(orv::Level::Debug, kLogOwner, line);
    SendHBMsg(b.to, body, static_cast<int>(sizeof body));
  }
  return 0;
}

// Asks the camera's server for a stream. A result of 0 only means that the invite went out;
// whether the server accepts comes later as KDX_MSG_RSP_ADD_WATCH. -1 means that no media port was
// found and -2 that the camera is unknown.
int CMCInf::AddWatch(const char* devId, int stream) {
  SessionObject s{};
  s.stream = static_cast<uint32_t>(stream);
  s.localMediaPort = static_cast<uint16_t>(CreateUDPMediaRecvPort());
  if (s.localMediaPort == 0) {
    orv::LogWarn(kLogOwner, "CMCInf::AddWatch(): create media recv port failed.");
    return -1;
  }
  if (!CameraServer(devId, &s, nullptr)) {
    orv::LogWarn(kLogOwner, "CMCInf::AddWatch(): get camera device failed. devid=%s.", devId ? devId : "");
    return -2;
  }
  // The session is in the list before its invite goes out, so that a quick reply finds it.
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The number is drawn and the entry added under one lock, so two callers never share a request
    // number, by which replies are matched.
    s.reqNo = m_nReqNo++;
    m_lstSession.push_back(s);
  }
  int rc = SendAddWatchMsg(s);
  if (rc != 0) {
    // Nothing went out, so the entry is taken back; otherwise StopWatch and PTZAction would find a
    // watch that never began. An entry that already has a receiver is kept, as erasing it would
    // lose the pointer to it.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_lstSession.begin(); it != m_lstSession.end(); ++it)
      if (it->reqNo == s.reqNo && !it->recv) {
        m_lstSession.erase(it);
        break;
      }
  }
  return rc;
}

// Ends the first watch found for the camera, so two watches of one camera need two calls. The
// directory lookup is only a test, with -2 for an unknown camera; the address used is the one
// stored in the session. -1 means that no watch is open.
int CMCInf::StopWatch(const char* devId) {
  SessionObject cam{};
  if (!CameraServer(devId, &cam, nullptr)) {
    orv::LogWarn(kLogOwner, "CMCInf::StopWatch(): get camera device failed. devid=%s.", devId ? devId : "");
    return -2;
  }
  SessionObject s{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_lstSession.begin();
    while (it != m_lstSession.end() && std::strncmp(it->devId, devId, 31) != 0) ++it;
    if (it == m_lstSession.end()) return -1;
    s = *it;
    // Taking the entry out under the lock makes this call the sole owner of the receiver: a second
    // StopWatch no longer finds it and cannot delete it again.
    m_lstSession.erase(it);
  }
  // The result is ignored on purpose of ending the watch here in either case, even when the server
  // cannot be told.
  SendStopWatchMsg(s);
  // The receiver's thread calls the application: it is ended outside the client's lock.
  if (s.recv) {
    s.recv->StopRecvMedia();
    delete s.recv;
  }
  return 0;
}

// Sends the PTZ request and then the action, for a camera that is being watched, because both
// carry values of its session.
int CMCInf::PTZAction(const char* devId, const char* text) {
  SessionObject cam{};
  if (!CameraServer(devId, &cam, nullptr)) {
    orv::LogWarn(kLogOwner, "CMCInf::PTZAction(): get camera device failed. devid=%s.", devId ? devId : "");
    return -2;
  }
  SessionObject s{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_lstSession.begin();
    while (it != m_lstSession.end() && std::strncmp(it->devId, devId, 31) != 0) ++it;
    // Without an open watch nothing is sent, yet the result is 0, the same as for a command that
    // went out.
    if (it == m_lstSession.end()) return 0;
    s = *it;
  }
  // The action follows directly, without waiting for the server's answer to the request; only a
  // failure to send the request holds it back.
  int rc = ReqPTZCtrol(s);
  if (rc != 0) return rc;
  return SendPTZMsg(s, text);
}

// Opens talk to one camera, with -1 for an unknown camera and -2 when its master device lacks the
// talk right. As with a watch, 0 means only that the request was sent; the answer arrives as
// KDX_MSG_RSP_START_TALK.
int CMCInf::StartTalk(const char* devId) {
  SessionObject s{};
  int rights = 0;
  if (!CameraServer(devId, &s, &rights)) {
    orv::LogWarn(kLogOwner, "CMCInf::StartTalk(): get camera device failed. devid=%s.", devId ? devId : "");
    return -1;
  }
  if (!(rights & CMasterDevice::kTalkRight)) {
    orv::LogWarn(kLogOwner, "CMCInf::StartTalk(): the device have not talk right.DevId=%s.", devId);
    return -2;
  }
  // Gives 7000 to 65535: the largest remainder, 58535, plus 7000 is exactly the highest port.
  s.localMediaPort = static_cast<uint16_t>(Random32() % 58536 + 7000);
  orv::LogDebug(kLogOwner, "CMCInf::StartTalk(): BindPort()=%d.", s.localMediaPort);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    s.reqNo = m_nReqNo++;
    // There is a single talk session, so a new one replaces the last. It is stored before the
    // request goes out, because the reply is handled on another thread that reads the local port
    // from it.
    m_talk = s;
    m_bTalkOpen = true;
  }
  return SendReqTalkMsg(s);
}

int CMCInf::StopTalk(const char* devId) {
  SessionObject cam{};
  if (!CameraServer(devId, &cam, nullptr)) {
    orv::LogWarn(kLogOwner, "CMCInf::StopTalk(): get camera device failed. devid=%s.", devId ? devId : "");
    return -2;
  }
  SessionObject talk{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The talk session is the one camera talking; a stop for another camera closes nothing.
    if (!m_bTalkOpen || std::strncmp(m_talk.devId, cam.devId, 31) != 0) {
      orv::LogDebug(kLogOwner, "CMCInf::StopTalk(): no talk is open with devid=%s.", devId);
      return -1;
    }
    talk = m_talk;
    // Only the flag is cleared. The server's address stays in m_talk, so KnownServer still accepts
    // the answer to the close request sent below.
    m_bTalkOpen = false;
  }
  return SendStopTalkMsg(talk);
}

// Replaces the server list with the servers of the given master devices, each address and port
// once: three devices, two of them on the same server, give two entries. This keeps a server from
// getting several heartbeats per round. The pointers must not be null.
int CMCInf::GetVssSvrList(const std::vector<std::shared_ptr<CMasterDevice>>& masters) {
  orv::LogDebug(kLogOwner, "CMCInf::GetVssSvrList(): get vss svr list, device size=%ld.", static_cast<long>(masters.size()));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lstVssSvr.clear();
  for (const auto& md : masters) {
    bool known = false;
    for (const VssSvrInfo_t& v : m_lstVssSvr)
      known = known || (static_cast<uint32_t>(v.SvrIp) == md->m_nVssSvrIp &&
                        static_cast<uint16_t>(v.SvrPort) == static_cast<uint16_t>(md->m_nVssSvrPort));
    if (known) continue;
    VssSvrInfo_t v{};
    v.VssSvrId = md->m_nVssSvrId;
    v.SvrIp = static_cast<int32_t>(md->m_nVssSvrIp);
    v.SvrPort = static_cast<uint16_t>(md->m_nVssSvrPort);
    v.VisiteOption = md->m_nVisiteOption;
    v.WWWSvrPort = md->m_nWWWSvrPort;
    m_lstVssSvr.push_back(v);
  }
  return 0;
}

bool CMCInf::SearchVssSvr(unsigned int addr, unsigned short port) {
  std::lock_guard<std::mutex> lock(m_mutex);
  orv::LogDebug(kLogOwner, "CMCInf::SearchVssSvr(): m_lstVssSvr size = %ld.", static_cast<long>(m_lstVssSvr.size()));
  for (const VssSvrInfo_t& v : m_lstVssSvr)
    if (static_cast<uint32_t>(v.SvrIp) == addr && static_cast<uint16_t>(v.SvrPort) == port) return true;
  return false;
}

// Returns a snapshot. The copied entries also hold the receiver pointers, which still belong to
// the list: StopWatch or the destructor deletes those objects, whoever holds a copy.
std::vector<SessionObject> CMCInf::Sessions() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::vector<SessionObject>(m_lstSession.begin(), m_lstSession.end());
}

SessionObject CMCInf::TalkSession() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_talk;
}

void* CMCInf::MCTreadProc(void* self) {
  static_cast<CMCInf*>(self)->ReceiveLoop();
  return nullptr;
}

void* CMCInf::HBTreadProc(void* self) {
  static_cast<CMCInf*>(self)->HeartbeatLoop();
  return nullptr;
}

void CMCInf::ReceiveLoop() {
  orv::LogDebug(kLogOwner, "MCInf MCTreadProc start...");
  std::vector<uint8_t> buf(2048);
  while (!m_bStop.load()) {
    pollfd p{m_socket, POLLIN, 0};
    // The timeout lets the loop look at the stop flag about five times a second even when no
    // server sends anything, which bounds how long the destructor waits in its join.
    int n = poll(&p, 1, 200);
    if (n < 0) {
      if (errno != EINTR) orv::LogWarn(kLogOwner, "MCInf MCTreadProc(): select failed. err=%d.", errno);
      continue;
    }
    if (n == 0 || !(p.revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t got = recvfrom(m_socket, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (got < 1) {
      orv::LogDebug(kLogOwner, "MCInf MCTreadProc(): recvfrom message len <=0 . m_socket=%d.", m_socket);
      // An empty datagram or an error ends up here; the pause keeps a lasting socket error from
      // turning the loop into a busy one.
      Sleep(100);
      continue;
    }
    // The address stays in network order and the port is turned into host order, the forms that
    // sessions and the server list are compared in.
    ParserData(buf.data(), static_cast<unsigned int>(got), from.sin_addr.s_addr, ntohs(from.sin_port));
  }
  orv::LogDebug(kLogOwner, "MCInf MCTreadProc thread exit.");
}

// The first heartbeat comes one full period after the start, not at once. The steady clock is used
// so that setting the system time neither delays nor bunches the beats.
void CMCInf::HeartbeatLoop() {
  orv::LogDebug(kLogOwner, "MCInf HBTreadProc start...");
  const int period = HeartbeatMs();
  auto last = std::chrono::steady_clock::now();
  while (!m_bStop.load()) {
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
    if (since.count() < period) {
      // Sleeps for what is left of the period, at most one second at a time: with a period of
      // 10000 ms and 9400 gone, it waits 600.
      Sleep(static_cast<int>(std::min<int64_t>(1000, period - since.count())));
      continue;
    }
    SendHeartBeat();
    last = std::chrono::steady_clock::now();
  }
  orv::LogDebug(kLogOwner, "MCInf HBTreadProc thread exit.");
}

// A sender counts as known when both address and port match a watch, the last talk session or an
// entry of the server list. A talk port of 0 means that no talk was ever requested, so that entry
// is passed over.
bool CMCInf::KnownServer(uint32_t addr, uint16_t port) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const SessionObject& s : m_lstSession)
    if (s.serverAddr == addr && s.serverPort == port) return true;
  if (m_talk.serverPort != 0 && m_talk.serverAddr == addr && m_talk.serverPort == port) return true;
  for (const VssSvrInfo_t& v : m_lstVssSvr)
    if (static_cast<uint32_t>(v.SvrIp) == addr && static_cast<uint16_t>(v.SvrPort) == port) return true;
  return false;
}

// Calls the sink on the thread of the caller, with data that lives on the handler's stack, so the
// sink must copy what it wants to keep. The handlers here have released m_mutex by then, so a sink
// may call a method that takes it.
void CMCInf::Notify(unsigned int code, void* data, unsigned int length) {
  if (m_msgs) m_msgs->OnVmsMsg(code, static_cast<char*>(data), length);
}

// Runs on the receive thread for each datagram: decode, check the sender, then hand over by
// message type. A decoding error is returned as its code, while a message from an unknown sender
// or of an unknown type is dropped with 0.
int CMCInf::ParserData(const uint8_t* data, unsigned int length, uint32_t fromAddr, uint16_t fromPort) {
  orv::LogDebug(kLogOwner, "CMCInf::ParserData():begin parser vss response message, nBufLen=%d...", static_cast<int>(length));
  orv::McReply r;
  int rc = orv::ParseDatagram(data, length, &r);
  switch (rc) {
    case orv::kMcOk:
      break;
    case orv::kMcBadKind:
      orv::LogWarn(kLogOwner, "CMCInf::ParserData(): check head magic or version error.");
      return rc;
    case orv::kMcBadLength:
      // The length field is read for the log only if the datagram reaches that far; a shorter one
      // is shown as 0.
      orv::LogWarn(kLogOwner, "CMCInf::ParserData(): check data length error.nBufLen=%d,pMsg->m_commHead.LengthNoZip=%u.",
                   static_cast<int>(length), length >= 12 ? orv::GetLe32(data + 8) : 0u);
      return rc;
    case orv::kMcNoMemory:
      orv::LogError(kLogOwner, "CMCInf::ParserData(): malloc pDecBuf failed.");
      return rc;
    default:
      orv::LogWarn(kLogOwner, "CMCInf::ParserData(): uncompress error, ret=%d.", rc);
      return rc;
  }
  if (!KnownServer(fromAddr, fromPort)) {
    orv::LogWarn(kLogOwner, "CMCInf::ParserData(): message from %s:%d, which no request went to, dropped.", Ip(fromAddr).c_str(),
                 fromPort);
    return 0;
  }
  switch (r.msg.MsgType) {
    case orv::MSG_RESP_MC_CLIENT_INVITE:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_RESP_MC_CLIENT_INVITE message from vss.");
      OnRspAddWatch(r, fromAddr, fromPort);
      break;
    case orv::MSG_RESP_MC_CLIENT_PTZ_REQ:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_RESP_MC_CLIENT_PTZ_REQ message from vss.");
      OnRspPtz(r, KDX_MSG_RSP_PTZ_REQUEST, "OnRspPTZRequest(): recv PTZ request");
      break;
    case orv::MSG_RESP_MC_CLIENT_PTZ_ACT:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_RESP_MC_CLIENT_PTZ_ACT message from vss.");
      OnRspPtz(r, KDX_MSG_RSP_PTZ_ACTION, "OnRspPTZAction(): recv PTZ action");
      break;
    case orv::MSG_RESP_MC_CLIENT_AUDIO_REQ:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_RESP_MC_CLIENT_AUDIO_REQ message from vss.");
      OnRspTalkRequest(r, fromAddr);
      break;
    case orv::MSG_RESP_MC_CLIENT_AUDIO_CLOSE:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_RESP_MC_CLIENT_AUDIO_CLOSE message from vss.");
      OnRspTalkClose(r);
      break;
    case orv::MSG_MC_CLIENT_EVENT:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_MC_CLIENT_EVENT message from vss.");
      OnRspEventMsg(r);
      break;
    case orv::MSG_MC_CLIENT_ALARM:
      orv::LogDebug(kLogOwner, "CMCInf::ParserData():recv MSG_MC_CLIENT_ALARM message from vss.");
      OnRspAlmMsg(r);
      break;
    default:
      break;
  }
  return 0;
}

// Completes a watch that AddWatch began: a refusal removes the session, an acceptance stores the
// server's values and may start a receiver. The application is told afterwards.
void CMCInf::OnRspAddWatch(const orv::McReply& r, uint32_t fromAddr, uint16_t fromPort) {
  orv::McInviteReply inv;
  bool whole = orv::ReadInviteReply(r.body, &inv);
  orv::LogDebug(kLogOwner, "CMCInf::OnRspAddWatch(): recv addwatch response msg,devid=%s,result=%d.", inv.devId, inv.result);
  KDX_STREAM_INFO info;
  // On a refusal only the device identifier and result are filled in, and the rest reaches the
  // application as zeros.
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.devId, inv.devId, sizeof info.devId);
  info.result = inv.result;
  CMediaRecvInf* toStart = nullptr;
  SessionObject started{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Besides number and sender, the entry must have no receiver and no stream mode yet. Once
    // either is set, a repeated reply finds no match and cannot put a second receiver over the
    // first.
    auto it = m_lstSession.begin();
    // The reply must answer a request of ours, from the server that request went to.
    while (it != m_lstSession.end() &&
           !(it->reqNo == r.msg.Param2 && it->serverAddr == fromAddr && it->serverPort == fromPort && !it->recv &&
             it->streamMode == 0))
      ++it;
    if (it != m_lstSession.end() && !whole) {
      orv::LogWarn(kLogOwner, "CMCInf::OnRspAddWatch(): the reply's body is %d bytes, shorter than an invite reply; dropped.",
                   static_cast<int>(r.body.size()));
      return;
    }
    if (it != m_lstSession.end() && inv.result != 0) {
      m_lstSession.erase(it);
    } else if (it != m_lstSession.end()) {
      // This handle is what later stop and PTZ requests pass back to the server.
      it->serverHandle = r.msg.Param1;
      it->sessionId = r.head.sessionId;
      it->streamMode = r.head.streamMode;
      // The media connection goes to the server that answered, whatever address the reply
      // names: a reply must not steer the stream elsewhere.
      if (r.head.srcAddr != fromAddr || r.head.srcPort != fromPort)
        orv::LogDebug(kLogOwner, "CMCInf::OnRspAddWatch(): the reply names %s:%d, the stream stays with %s:%d.",
                     Ip(r.head.srcAddr).c_str(), r.head.srcPort, Ip(fromAddr).c_str(), fromPort);
      it->tcpMediaPort = inv.tcpPort;
      it->mediaPort2 = inv.mediaPort2;
      it->streamFlags = inv.streamFlags;
      it->replyWord = inv.replyWord;
      it->replyHalf = inv.replyHalf;
      it->video = inv.video;
      it->audio = inv.audio;
      // If the sink takes no frames, the watch stays open without a receiver; the application
      // still gets the ports, address and handle in the message.
      if (m_media && m_media->Taking()) {
        it->recv = new CMediaRecvInf(m_media);
        toStart = it->recv;
      }
      started = *it;
      info.mediaPort2 = inv.mediaPort2;
      info.streamMode = static_cast<int32_t>(r.head.streamMode);
      info.replyWord = static_cast<int32_t>(inv.replyWord);
      info.replyHalf = inv.replyHalf;
      info.streamFlags = inv.streamFlags;
      info.tcpMediaPort = inv.tcpPort;
      info.localMediaPort = it->localMediaPort;
      info.serverAddr = static_cast<int32_t>(fromAddr);
      info.serverHandle = static_cast<int32_t>(r.msg.Param1);
      info.videoInfo = inv.video;
      info.audioInfo = inv.audio;
    }
    // Started under the lock, so that a StopWatch of the same session waits for it.
    if (toStart)
      toStart->BeginRecvMedia(inv.devId, started.mediaPort2, started.serverAddr, started.tcpMediaPort,
                              started.serverHandle);
  }
  // Sent after the lock is released, and after the receiver was started, so frames may reach the
  // media sink before this message arrives.
  Notify(KDX_MSG_RSP_ADD_WATCH, &info, sizeof info);
}

// Serves both PTZ answers, which differ only in message code and log text. The device identifier
// is read just for the log.
void CMCInf::OnRspPtz(const orv::McReply& r, unsigned int code, const char* what) {
  int32_t result = 0;
  char dev[32];
  if (!orv::ReadResultDev(r.body, &result, dev)) {
    orv::LogWarn(kLogOwner, "CMCInf::%s response msg is too short (%d bytes), dropped.", what, static_cast<int>(r.body.size()));
    return;
  }
  orv::LogDebug(kLogOwner, "CMCInf::%s response msg,devid=%s,result=%d.", what, dev, result);
  // The result is passed through the data pointer with a length of 0, so the sink has to know from
  // the code that an int32_t lies there.
  Notify(code, &result, 0);
}

// Passes the answer to StartTalk on to the application. On a refusal only the device identifier
// and result are set.
void CMCInf::OnRspTalkRequest(const orv::McReply& r, uint32_t fromAddr) {
  orv::McTalkReply t;
  if (!orv::ReadTalkReply(r.body, &t)) {
    orv::LogWarn(kLogOwner, "CMCInf::OnRspTalkRequest(): response is too short (%d bytes), dropped.", static_cast<int>(r.body.size()));
    return;
  }
  KDX_TALK_INFO info;
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.devId, t.devId, sizeof info.devId);
  info.result = t.result;
  if (t.result == 0) {
    info.talkWord2 = t.word2;
    // Taken from the sender of the datagram, as for a watch, not from anything the reply says.
    info.serverAddr = static_cast<int32_t>(fromAddr);
    info.talkWord1 = t.word1;
    {
      // StartTalk may replace m_talk from another thread at this moment, so the port is read under
      // the lock, which is released before the sink is called.
      std::lock_guard<std::mutex> lock(m_mutex);
      info.localPort = m_talk.localMediaPort;
    }
    info.serverHandle = static_cast<int32_t>(r.msg.Param1);
    info.audioInfo = t.audio;
  }
  Notify(KDX_MSG_RSP_START_TALK, &info, sizeof info);
}

// Reports the result in the same form as the PTZ answers, by pointer with length 0; a body too
// short to hold one is dropped.
void CMCInf::OnRspTalkClose(const orv::McReply& r) {
  int32_t result = 0;
  if (!orv::ReadResult(r.body, &result)) return;
  Notify(KDX_MSG_RSP_STOP_TALK, &result, 0);
}

// An event answers no request, so nothing is matched here. It passes the sender check through the
// server list even when no watch or talk is open.
void CMCInf::OnRspEventMsg(const orv::McReply& r) {
  KDX_EVENT_INFO ev;
  if (!orv::ReadEvent(r.body, &ev)) return;
  Notify(KDX_MSG_NOTIFY_EVENT, &ev, sizeof ev);
}

// Handled like an event: a body that cannot be read is dropped without a message, and the
// structure is valid only during the call.
void CMCInf::OnRspAlmMsg(const orv::McReply& r) {
  KDX_ALARM_INFO al;
  if (!orv::ReadAlarm(r.body, &al)) return;
  Notify(KDX_MSG_NOTIFY_ALARM, &al, sizeof al);
}
