/*
 * Runs one TCP connection to the VMS: it connects, logs in, sends numbered requests, checks the
 * replies and keeps a heartbeat going. A request passes from SendNew, which draws its number under
 * the send mutex, through sendReqMsgLocked, which packs it, to sendMsg, which writes it. A reply
 * comes back through RecvSome into m_reader, is framed by recvMsg, inflated by recvVmsMsg and
 * checked by getResult or recvLogInMsg. Atomic fields carry the socket, its generation and the
 * stop flag between the threads. OpenConnection has to succeed before logIn, and a stop is final,
 * since nothing here clears m_stop.
 */
#include "Funclib/Vms/auth_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/VmsProto/auth_wipe.h"
#include "platform/Log.h"
#include "platform/Net.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Vms;
}  // namespace

namespace {

// fetch_add hands out the old value, so the first request after a reset carries 0.
std::atomic<uint32_t> nReqId{0};

constexpr int kSocketBuffer = 163840;
constexpr size_t kHeartbeatStack = 5u << 20;
constexpr int kHeartbeatSeconds = 10;
constexpr int kLoginAttempts = 5;

// A zero or negative setting falls back to 5000, so the poll in RecvSome gets neither an endless
// wait nor none at all.
int WaitMs() {
  int ms = orv::GetSettingInt("VMS_WAIT_MS");
  return ms > 0 ? ms : 5000;
}

}  // namespace

namespace orv {
uint32_t PeekVmsReqId() { return nReqId.load(); }
}  // namespace orv

VmsClientIf::VmsClientIf(VMS_CLIENT_TYPE clientType) : m_clientType(clientType) {
  nReqId.store(0);
  m_inflateBuf.resize(orv::kInflateLimit);
  // Nothing reads this eventfd, so after the first Wake it stays readable and ends each later poll
  // at once. If it cannot be created, the descriptor is -1 and RecvSome watches the socket alone.
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

// Stop joins the heartbeat thread first, because that thread sends on the socket and would
// otherwise run on members that are going away.
VmsClientIf::~VmsClientIf() {
  Stop();
  CloseConnection();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void VmsClientIf::Stop() {
  // The flag is set before the wake-up, so a poll ended by the eventfd finds it at the top of
  // RecvSome's loop. The other way round, that loop would spin until the flag arrived.
  m_stop.store(true);
  Wake();
  StopHeartBeat();
}

void VmsClientIf::Wake() {
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t r = ::write(m_wakeFd, &one, sizeof one);
    (void)r;
  }
}

std::string VmsClientIf::UserId() const {
  std::lock_guard<std::mutex> lock(m_idMutex);
  return m_userId;
}

int VmsClientIf::OpenConnection(unsigned int address, unsigned short port) {
  // Kept before any step can fail, since sendReqMsgLocked reconnects with these two values.
  m_address = address;
  m_port = port;
  orv::LogDebug(kLogOwner, "VmsClientIf::openConnection()...IP %#x, port %d.", address, port);
  CloseConnection();
  // fd owns the socket until release() at the end, so every early return closes it and m_vmsSock
  // only gets a connected one.
  orv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    // errno is copied before the log call, which may overwrite it.
    int e = errno;
    orv::LogWarn(kLogOwner, "VmsClientIf::openConnection():Create socket error.");
    return e;
  }
  int on = 1, size = kSocketBuffer;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    int e = errno;
    orv::LogWarn(kLogOwner, "VmsClientIf::openConnection():setsockopt error.");
    return e;
  }
  // Address and port are left at zero, so the system picks the local interface and a free port.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    int e = errno;
    orv::LogWarn(kLogOwner, "VmsClientIf::openConnection():Bind socket error.");
    return e;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = address;
  peer.sin_port = port;
  // Waits as long as the connect takes, but not past a stop: a logout must not hang on an
  // address that never answers.
  orv::ConnectWait wait;
  wait.stepMs = -1;
  wait.wakeFd = m_wakeFd;
  orv::ConnectDetail detail;
  orv::ConnectResult r = orv::ConnectWithTimeout(fd.get(), peer, wait, &detail);
  // A connect ended by a stop becomes ECANCELED. For other failures detail.error comes first, and
  // errno serves only when detail holds none.
  int e = r == orv::ConnectResult::kConnected  ? 0
          : r == orv::ConnectResult::kCancelled ? ECANCELED
          : detail.error != 0                   ? detail.error
                                                : errno;
  // In blocking mode a send waits for room in the socket buffer instead of failing with EAGAIN.
  if (e == 0 && !orv::SetNonBlocking(fd.get(), false)) e = errno;
  if (e != 0) {
    errno = e;
    orv::LogWarn(kLogOwner, "VmsClientIf::openConnection():Connect socket error.");
    return e;
  }
  m_broken.store(false);
  // The generation rises before the socket is published. recvMsg loads them in the opposite order,
  // so when it sees the new socket it also sees the new generation and drops the old stream's
  // rest.
  m_connGen.fetch_add(1);
  m_vmsSock.store(fd.release());
  return 0;
}

int VmsClientIf::CloseConnection() {
  // The exchange gives the descriptor to one caller only; a second close, even from another
  // thread, gets -1 and does nothing, so a reused number is not closed by mistake.
  int fd = m_vmsSock.exchange(-1);
  if (fd >= 0) {
    // Wakes a receive that waits on this socket before the number can be reused.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  return 0;
}

// ---- Sending ---------------------------------------------------------------------------------

template <class Make>
int VmsClientIf::SendNew(Make make, std::vector<uint8_t>* sent) {
  // The number is drawn inside the lock, so numbers reach the wire in the order they were given
  // out. Drawn outside it, a later number could overtake an earlier one.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  std::vector<uint8_t> msg = make(nReqId.fetch_add(1));
  int rc = sendReqMsgLocked(msg.data(), msg.size());
  // The message is handed over even when the send failed, so the caller must look at the result
  // before waiting for a reply.
  if (sent) *sent = std::move(msg);
  return rc;
}

int VmsClientIf::sendReqMsg(const uint8_t* message, size_t length) {
  std::lock_guard<std::mutex> lock(m_sendMutex);
  return sendReqMsgLocked(message, length);
}

// The caller holds m_sendMutex, which also covers the reconnect below, so no other sender can slip
// a message in between. Returns 0 once the whole message is written, a VMS_ERR code when it was
// refused before sending, or the negative result of the failed send.
int VmsClientIf::sendReqMsgLocked(const uint8_t* message, size_t length) {
  if (!message) return VMS_ERR_NO_MESSAGE;
  if (m_vmsSock.load() < 0) return VMS_ERR_NO_CONNECTION;
  // GetMsgHead reads 24 bytes without knowing the length, so shorter input is turned away first.
  if (length < kMsgHeadSize) return VMS_ERR_NO_MESSAGE;
  bool login = orv::GetMsgHead(message).MsgType == AUTH_LOGIN_REQ;
  // Set when a reconnect replaced a logged-in connection; until logIn clears it, only a login
  // request gets through.
  if (m_needsLogin.load() && !login) {
    orv::LogWarn(kLogOwner, "VmsClientIf::sendReqMsg(): the connection carries no login, message type %#x not sent.",
                 orv::GetMsgHead(message).MsgType);
    return VMS_ERR_NO_CONNECTION;
  }
  std::vector<uint8_t> out;
  size_t plain = 0;
  if (!orv::PackVmsMessage(message, length, &out, &plain)) {
    orv::LogWarn(kLogOwner, "VmsClientIf::sendReqMsg(): message of %zu bytes does not fit its head.", length);
    return VMS_ERR_NO_MEMORY;
  }
  if (orv::LogOn(orv::Level::Debug, kLogOwner))
    orv::LogDebug(kLogOwner, "VmsClientIf::sendReqMsg():data length %u, compress to %u", static_cast<unsigned>(plain),
                 static_cast<unsigned>(out.size()));
  // Once a receive has seen the VMS close, a send would only be swallowed by the dead socket.
  int rc = m_broken.load() ? -1 : sendMsg(out.data(), out.size());
  if (rc >= 0) return 0;
  CloseConnection();
  // When the reconnect fails too, the caller gets the result of the first send, not the connect
  // error.
  if (OpenConnection(m_address, m_port) != 0) return rc;
  if (!login) {
    // Only a connection that had logged in raises the gate. A send that fails before the first
    // login leaves m_needsLogin false.
    if (m_loggedIn.exchange(false)) m_needsLogin.store(true);
    orv::LogWarn(kLogOwner, "VmsClientIf::sendReqMsg(): reconnected; the new connection carries no login, the message is not sent again.");
    return rc;
  }
  rc = sendMsg(out.data(), out.size());
  return rc >= 0 ? 0 : rc;
}

// Loops because send may take only part of the buffer: of 100 bytes it may accept 60, and the next
// call starts at 60 with 40 left. After -1 a part may already be out, which is why the caller
// drops the connection instead of sending on behind half a message.
int VmsClientIf::sendMsg(const uint8_t* buffer, size_t length) {
  int fd = m_vmsSock.load();
  if (!buffer || fd < 0) return -1;
  if (length == 0) return 0;
  size_t done = 0;
  int again = 0;
  while (done < length) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
    // SIGPIPE signal would end the process by default.
    ssize_t n = ::send(fd, buffer + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      again = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Allows three retries in a row, and the fourth EAGAIN fails the send. Any progress sets the
    // count back to 0.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && again++ < 3) {
      ::usleep(20);
      continue;
    }
    orv::LogWarn(kLogOwner, "VmsClientIf::sendMsg():Send message failure.");
    return -1;
  }
  return static_cast<int>(done);
}

// ---- Receiving -------------------------------------------------------------------------------

int VmsClientIf::RecvSome() {
  // Does one successful recv into m_reader and returns 0; whether that completes a message is for
  // recvMsg to find out. Errors and a close by the peer set m_broken, while a stop or a timeout
  // leaves it alone.
  int fd = m_vmsSock.load();
  if (fd < 0) {
    orv::LogWarn(kLogOwner, "VmsClientIf::RecvLen(): error, m_vmsSock == -1. ");
    return -1;
  }
  const int waitMs = WaitMs();
  for (;;) {
    if (m_stop.load()) {
      orv::LogDebug(kLogOwner, "VmsClientIf::RecvLen():vms logouted.");
      return -1;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    // Without an eventfd the second entry is not passed to poll and its revents stays 0. The full
    // wait starts again after an interrupted call.
    int n = ::poll(p, m_wakeFd >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      orv::LogWarn(kLogOwner, "VmsClientIf::RecvLen():Select error.");
      m_broken.store(true);
      return -2;
    }
    // A quiet connection is still usable, and the part of a message already in m_reader waits for
    // the next call.
    if (n == 0) {
      orv::LogWarn(kLogOwner, "VmsClientIf::RecvLen():vms select time out[%ld].", static_cast<long>(::time(nullptr)));
      return VMS_ERR_TIMEOUT;
    }
    if (p[1].revents) continue;  // stopping: checked at the top
    // POLLNVAL means the descriptor is no longer open, for example because another thread closed
    // it after fd was loaded.
    if (p[0].revents & POLLNVAL) {
      orv::LogWarn(kLogOwner, "VmsClientIf::RecvLen():Recvive message length error.recvLen=%d.", -1);
      m_broken.store(true);
      return -3;
    }
    uint8_t buf[65536];
    // A hang-up or socket error also ends up here, and recv reports it as 0 or a negative value.
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) {
      orv::LogWarn(kLogOwner, "VmsClientIf::RecvLen():Recvive message length error.recvLen=%d.", static_cast<int>(got));
      m_broken.store(true);
      return -3;
    }
    // Shares its code with the timeout above; ConnectionBroken() tells the two apart.
    if (got == 0) {
      orv::LogWarn(kLogOwner, "VmsClientIf::RecvLen(): the VMS closed the connection.");
      m_broken.store(true);
      return VMS_ERR_TIMEOUT;
    }
    m_reader.Push(buf, static_cast<size_t>(got));
    return 0;
  }
}

int VmsClientIf::recvMsg(std::vector<uint8_t>* raw) {
  // A closed socket is an error whatever errno holds.
  if (m_vmsSock.load() < 0) return errno ? errno : VMS_ERR_NO_CONNECTION;
  if (m_stop.load()) {
    orv::LogDebug(kLogOwner, "VmsClientIf::recvMsg(): vms logouted.");
    return -1;
  }
  unsigned gen = m_connGen.load();
  // The counter is already 1 after the first connect while m_readerGen starts at 0, so the first
  // call starts with a fresh reader too.
  if (gen != m_readerGen) {
    m_reader = CVmsMsgReader();  // a new connection: what the old one left is not its stream
    m_readerGen = gen;
  }
  orv::LogDebug(kLogOwner, "VmsClientIf::recvMsg():begin recv HEAD...");
  for (;;) {
    // The reader is asked before the socket, because one recv may have brought several messages.
    // Only kNeedMore leads to another read.
    CVmsMsgReader::Result r = m_reader.Next(raw);
    if (size_t skipped = m_reader.TakeSkipped()) {
      orv::LogWarn(kLogOwner, "VmsClientIf::recvMsg(): recvHead.magic != MSMSGMAGIC. ");
      orv::LogDebug(kLogOwner, "VmsClientIf::recvMsg(): RecvLen again... (%zu bytes skipped)", skipped);
    }
    if (r == CVmsMsgReader::kMessage) return 0;
    // The reader has already stepped behind the bad magic, so the next call goes on searching from
    // there.
    if (r == CVmsMsgReader::kBadHead) {
      orv::LogWarn(kLogOwner, "VmsClientIf::recvMsg():Version error.");
      return VMS_ERR_VERSION;
    }
    int rc = RecvSome();
    if (rc) return rc;
  }
}

int VmsClientIf::recvVmsMsg(std::vector<uint8_t>* message) {
  std::vector<uint8_t> raw;
  int rc = recvMsg(&raw);
  if (rc) return rc;
  int zerr = 0;
  rc = orv::InflateVmsMessage(raw.data(), raw.size(), &m_inflateBuf, message, &zerr);
  if (rc == VMS_ERR_INFLATE) {
    orv::LogWarn(kLogOwner, "VmsClientIf::recvVmsMsg():uncompress error %d", zerr);
  } else if (rc) {
    // raw holds at least a full head, since the reader rejects a MsgLength below 24.
    MSMsgHead_t h = orv::GetMsgHead(raw.data());
    // The version is logged as one word with MsgVersion in the high byte: 3 and 4 give 0x0304, 3
    // and 5 give 0x0305.
    orv::LogWarn(kLogOwner, "VmsClientIf::recvVmsMsg():Message check failure. magic:%x, version:%x, length:%u. VMS version:%x.",
                 h.magic, h.ZipType | (h.MsgVersion << 8), static_cast<unsigned>(h.MsgLength), 0x0304u);
  } else if (orv::LogOn(orv::Level::Debug, kLogOwner)) {
    orv::LogDebug(kLogOwner, "VmsClientIf::recvVmsMsg(): end...");
  }
  return rc;
}

int VmsClientIf::getResult(const std::vector<uint8_t>& request) {
  // RspMsgCheck gets the request as a bare pointer without a length, so a request that is too
  // short has to be refused here.
  if (request.size() < kMsgHeadSize + 6) return VMS_ERR_NO_MESSAGE;
  std::vector<uint8_t> reply;
  int rc = recvVmsMsg(&reply);
  if (rc) return rc;
  rc = orv::RspMsgCheck(reply.data(), reply.size(), request.data());
  if (rc == VMS_ERR_MAGIC) orv::LogWarn(kLogOwner, "Message head check failure.");
  if (rc == VMS_ERR_VERSION) orv::LogWarn(kLogOwner, "Version error.");
  if (rc == VMS_ERR_MISMATCH) {
    MSMsgHead_t h = orv::GetMsgHead(reply.data());
    orv::LogWarn(kLogOwner, "Requst id or subtype or message type is not match. \t\t\t\t\t\treceive req id is:%u, message type is %u, subtype is %u.",
                 orv::GetLe32(reply.data() + orv::kReqIdAt), h.MsgType, orv::GetLe16(reply.data() + orv::kSubTypeAt));
  }
  if (rc) return rc;
  int ret = 0;
  if (orv::RspRetCode(reply.data(), reply.size(), &ret)) return VMS_ERR_LENGTH;
  if (ret != 0) orv::LogWarn(kLogOwner, "Message return error, error code is %d.", ret);
  // 0 means that the reply arrived, matched the request and reported success; a RetCode other than
  // 0 is passed on as it came.
  return ret;
}

// ---- Login -----------------------------------------------------------------------------------

int VmsClientIf::sendLogInMsg(std::vector<uint8_t>* request, const char* name, const char* password,
                              VMS_CLIENT_TYPE clientType, uint16_t subType) {
  orv::LogDebug(kLogOwner, "VmsClientIf::sendLogInMsg():begin...");
  // The name is the text that gets encrypted, padded with zeros to the block size, and the
  // password only forms the key. A name that fills the block has no terminator.
  uint8_t block[orv::kLoginBlockSize] = {0};
  std::memcpy(block, name, ::strnlen(name, sizeof block));
  DesKeySchedule ks;
  orv::MakeLoginKey(password, &ks);
  std::vector<uint8_t> encrypted;
  int rc = encrypt(block, sizeof block, ks, &encrypted);
  // Wiped before the result is looked at, so the key schedule does not stay on the stack on the
  // failure path either.
  orv::Wipe(&ks, sizeof ks);
  if (rc != 0 || encrypted.size() != orv::kLoginBlockSize) {
    orv::LogWarn(kLogOwner, "VmsClientIf::sendLogInMsg():Message encrypt error.");
    return VMS_ERR_ENCRYPT;
  }
  std::string n(name, ::strnlen(name, orv::kVmsTextSize));
  return SendNew([&](uint32_t id) { return orv::MakeLoginReq(id, n, clientType, subType, encrypted); }, request);
}

int VmsClientIf::recvLogInMsg(const char* password, const std::vector<uint8_t>& request,
                              std::vector<uint8_t>* record) {
  orv::LogDebug(kLogOwner, "VmsClientIf::recvLogInMsg():begin...");
  std::vector<uint8_t> reply;
  int rc = recvVmsMsg(&reply);
  if (rc) return rc;
  orv::LoginReplyStep step;
  rc = orv::ReadLoginReply(reply.data(), reply.size(), request.data(), password, record, &step);
  // The reply is wiped whatever the outcome. What the caller needs is in *record by now, and the
  // switch below uses only step and rc.
  orv::Wipe(reply.data(), reply.size());
  switch (step) {
    case orv::LoginReplyStep::kNone:
      orv::LogDebug(kLogOwner, "VmsClientIf::recvLogInMsg():end...");
      break;
    case orv::LoginReplyStep::kCheck:
    case orv::LoginReplyStep::kType:
      orv::LogWarn(kLogOwner, "VmsClientIf::recvLogInMsg(): reply check failed, ret=%d.", rc);
      break;
    case orv::LoginReplyStep::kRetCode:
      orv::LogWarn(kLogOwner, "VmsClientIf::recvLogInMsg():Message return error, error code is %d.", rc);
      break;
    case orv::LoginReplyStep::kTotalLength:
      orv::LogWarn(kLogOwner, "VmsClientIf::recvLogInMsg():Message totle length check error.");
      break;
    case orv::LoginReplyStep::kDecrypt:
      orv::LogWarn(kLogOwner, "input length error");
      orv::LogWarn(kLogOwner, "VmsClientIf::recvLogInMsg():Decryt message error.");
      break;
    case orv::LoginReplyStep::kRecordLength:
      orv::LogWarn(kLogOwner, "VmsClientIf::recvLogInMsg():Encrypted message length check failure.");
      break;
  }
  return rc;
}

int VmsClientIf::logIn(const char* name, const char* password, std::vector<uint8_t>* record) {
  if (!name) name = "";
  if (!password) password = "";
  if (std::strlen(name) > orv::kVmsTextSize) {
    orv::LogWarn(kLogOwner, "Usr name is longer than %d.", static_cast<int>(orv::kVmsTextSize));
    return VMS_ERR_TEXT_TOO_LONG;
  }
  // Stays -1 when the client was stopped before the first attempt.
  int rc = -1;
  // Each attempt builds a new request with its own number, and the reply is checked against that
  // request, not an earlier one.
  for (int attempt = 0; attempt < kLoginAttempts && !m_stop.load(); ++attempt) {
    std::vector<uint8_t> request;
    rc = sendLogInMsg(&request, name, password, m_clientType, orv::kLoginSubType);
    if (rc == 0) rc = recvLogInMsg(password, request, record);
    if (rc == 0) break;
  }
  if (rc) return rc;
  {
    std::lock_guard<std::mutex> lock(m_idMutex);
    m_userId = orv::UserRecordText(record->data(), record->size(), orv::kRecUserIdAt, orv::kVmsTextSize);
  }
  // The gate opens before the heartbeat starts, because sendReqMsgLocked refuses a heartbeat while
  // m_needsLogin is set.
  m_needsLogin.store(false);
  m_loggedIn.store(true);
  rc = StartHBThread();
  orv::LogDebug(kLogOwner, "VmsClientIf::logIn(): StartHBThread... .... ret=%d", rc);
  return rc;
}

// ---- Configuration requests -----------------------------------------------------------------

int VmsClientIf::sendGetDeviceCfgMsg(const char* text1, const char* text2, std::vector<uint8_t>* request) {
  return SendNew([&](uint32_t id) { return orv::MakeGetDeviceCfgReq(id, text1, text2); }, request);
}

int VmsClientIf::sendSetDeviceCfgMsg(const char* text, std::vector<uint8_t>* request, const uint8_t* payload,
                                     size_t length) {
  if (!payload) length = 0;
  // In a 16-bit length field 65536 would become 0, so the limit is 65535.
  if (length > 0xFFFF) {
    orv::LogWarn(kLogOwner, "VmsClientIf::sendSetDeviceCfgMsg(): payload of %zu bytes is longer than its 16-bit length.", length);
    return VMS_ERR_NO_MEMORY;
  }
  return SendNew([&](uint32_t id) { return orv::MakeSetDeviceCfgReq(id, text, payload, length); }, request);
}

// ---- Heartbeat and logout ---------------------------------------------------------------------

int VmsClientIf::StartHBThread() {
  // Under the heartbeat's lock, so that a logout on another thread either sees the thread or
  // keeps it from starting.
  std::lock_guard<std::mutex> lock(m_hbMutex);
  // A second login finds the thread started and keeps it. After StopHeartBeat no new one starts,
  // as m_hbStop is not cleared again.
  if (m_hbStarted || m_hbStop || m_stop.load()) return 0;
  m_hbLast = nowtotimestamp();  // the first heartbeat is due 10 s after the login
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc) return rc;
  rc = pthread_attr_setstacksize(&attr, kHeartbeatStack);
  if (rc == 0) rc = pthread_create(&m_hbThread, &attr, &VmsClientIf::heartBeatTask, this);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    // The new thread first waits for m_hbMutex, held here, so its final store of false to
    // m_hbRunning cannot come before this true.
    m_hbStarted = true;
    m_hbRunning.store(true);
  }
  return rc;
}

void* VmsClientIf::heartBeatTask(void* self) {
  static_cast<VmsClientIf*>(self)->HeartBeatProc();
  return nullptr;
}

// Holds m_hbMutex except while it sends, so StopHeartBeat can set its flag even when a send
// blocks.
void VmsClientIf::HeartBeatProc() {
  std::unique_lock<std::mutex> lock(m_hbMutex);
  int32_t last = m_hbLast;
  while (!m_hbStop && !m_stop.load()) {
    // Looks at the clock about once a second: with last at 100, a reading of 109 waits on and 110
    // sends. A notify from StopHeartBeat ends the wait early.
    if (nowtotimestamp() - last < kHeartbeatSeconds) {
      m_hbCv.wait_for(lock, std::chrono::seconds(1));
      continue;
    }
    // The next beat is due a period after this one began, not after its send returned: a clock
    // that moved while the send ran must not push the next beat a whole period further.
    last = nowtotimestamp();
    lock.unlock();
    std::string id = UserId();
    // No reply is read here, since receiving belongs to the session thread. A failed beat is only
    // logged and the next one follows after the usual period.
    int rc = SendNew([&](uint32_t reqId) { return orv::MakeHeartbeat(reqId, id, m_clientType); }, nullptr);
    if (rc)
      orv::LogWarn(kLogOwner, "VmsClientIf::HeartBeatProc():Send heartbeat response package failure. ret = %u.",
                   static_cast<unsigned>(errno));
    lock.lock();
  }
  m_hbRunning.store(false);
}

void VmsClientIf::StopHeartBeat() {
  bool started;
  pthread_t thread;
  {
    std::lock_guard<std::mutex> lock(m_hbMutex);
    m_hbStop = true;
    started = m_hbStarted;
    thread = m_hbThread;
    // Cleared under the lock, so only one of several callers joins the thread; a second join would
    // be undefined.
    m_hbStarted = false;
  }
  m_hbCv.notify_all();
  // Joins after the lock is released, because the thread needs m_hbMutex to leave its loop. The
  // heartbeat thread itself must not join, as it would wait for its own end.
  if (started && !pthread_equal(thread, pthread_self())) pthread_join(thread, nullptr);
}

int VmsClientIf::logOut() {
  // Without a connection there is nobody to tell, but the client is still stopped. A logout
  // message that fails to go out does not hold up the stop either.
  if (m_vmsSock.load() >= 0) {
    std::string id = UserId();
    if (id.size() > orv::kVmsTextSize) {
      orv::LogWarn(kLogOwner, "Usr id is longer than %d.", static_cast<int>(orv::kVmsTextSize));
      return VMS_ERR_TEXT_TOO_LONG;
    }
    int rc = SendNew([&](uint32_t reqId) { return orv::MakeLogoutReq(reqId, id, m_clientType); }, nullptr);
    if (rc) orv::LogWarn(kLogOwner, "VmsClientIf::logOut(): send logout message failed, ret=%d.", rc);
  }
  m_stop.store(true);
  Wake();
  StopHeartBeat();
  return 0;
}

unsigned int getIpFromName(const char* name) {
  if (!name || !*name) return 0;
  addrinfo hints{};
  // Restricts the answers to IPv4, which makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return 0;
  unsigned int ip = 0;
  for (addrinfo* a = res; a && !ip; a = a->ai_next)
    ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return ip;
}
