/*
 * Talks to the cloud service over plain HTTP: signs in, fetches and edits the device list,
 * registers users and sends usage reports. A request is built as text, then resolved, connected,
 * sent and received under one ExchangeStop, which carries the client's cancel flag, its wake
 * descriptor and a single deadline. Replies are parsed as XML into device entries in m_DevList,
 * and the outcome goes to the message sink. Two locks split the state: m_stateMutex for cookies
 * and login fields, m_listMutex for the device list. Neither is held during a network exchange. A
 * sign-in has to come before the management calls, since they use the cookie, server and entries
 * it leaves behind.
 */
#include "Funclib/Cloud/CSInf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "Funclib/DevProto/CloudHostEnc.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Cloud/HttpReplyReader.h"
#include "platform/Log.h"
#include "platform/Net.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Cloud;
}  // namespace

namespace {

constexpr int kWaits = 50;        // waits in a row before an exchange gives up
constexpr int kSocketTries = 3;   // fresh sockets for a connection that never became writable
constexpr int kDefaultDeadlineMs = 30000;
const char kContentType[] = "Content-Type: application/x-www-form-urlencoded; charset=UTF-8";
// Twelve spaces that FamilyA and FamilyB put after the content type; ManagementTail sends the same
// header without them.
const char kTwelve[] = "            ";

// Read at every wait, so that a test can shorten the waits of an exchange already under way.
int WaitStepMs() {
  int v = orv::GetSettingInt("CLOUD_WAIT_MS");
  return v > 0 ? v : 1000;
}

// Limits a whole exchange, not one wait. With the defaults 50 waits of 1000 ms would take 50 s, so
// the 30 s deadline ends a silent exchange first.
int DeadlineMs() {
  int v = orv::GetSettingInt("CLOUD_DEADLINE_MS");
  return v > 0 ? v : kDefaultDeadlineMs;
}

std::string CloudHost() { return orv::GetSetting("CLOUD_HOST"); }
std::string ReportHost() { return orv::GetSetting("REPORT_HOST"); }
std::string SiteRoot() { return orv::GetSetting("CLOUD_SITE"); }

// Bounded copy that always terminates.
void CopyText(char* dst, size_t size, const char* src) {
  // A null source gives an empty string and a long one is cut to size - 1 characters. Callers are
  // not told of a cut.
  if (size == 0) return;
  std::snprintf(dst, size, "%s", src ? src : "");
}
// Goes through c_str(), so a value with an embedded NUL is copied only up to it.
void CopyText(char* dst, size_t size, const std::string& src) { CopyText(dst, size, src.c_str()); }

using Clock = std::chrono::steady_clock;

// What ends an exchange besides its peer: the client's cancel (FC_Logout, FC_Free), seen at once
// through its wake descriptor, and the exchange's own deadline, however the server trickles.
struct ExchangeStop {
  int wakeFd = -1;
  const std::atomic<bool>* cancelled = nullptr;
  // The clock starts when the object is made, so connecting, sending and receiving share one
  // budget. Reusing an object for a second exchange would leave it only the rest.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(DeadlineMs());

  bool Cancelled() const { return cancelled && cancelled->load(); }
  // The result stays within 0 to INT32_MAX, so it fits poll's int timeout. Less than a whole
  // millisecond counts as 0, and callers take 0 to mean that the deadline has passed.
  int LeftMs() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
  }
  // The result of an exchange that one of them ended, told in the log.
  int Result() const {
    // The cancel is looked at first, so an exchange that was both cancelled and late reports the
    // logout. Call this only once a stop is established: without a cancel it reports the deadline.
    if (Cancelled()) {
      orv::LogDebug(kLogOwner, "CCSInf: the exchange was cut short by a logout.");
      return CS_E_CANCELLED;
    }
    orv::LogWarn(kLogOwner, "CCSInf: the exchange ran past its deadline of %d ms.", DeadlineMs());
    return CS_E_DEADLINE;
  }
};

// kWaitNothing means try again: the wait timed out or a signal broke it. kWaitStopped ends the
// exchange, and ExchangeStop::Result says why.
enum WaitResult { kWaitReady, kWaitNothing, kWaitFailed, kWaitStopped };

// One wait of at most ms for events on fd, cut short by the stop.
WaitResult WaitFd(int fd, short events, int ms, const ExchangeStop& stop) {
  if (stop.Cancelled()) return kWaitStopped;
  const int left = stop.LeftMs();
  if (left == 0) return kWaitStopped;
  pollfd p[2] = {{fd, events, 0}, {stop.wakeFd, POLLIN, 0}};
  // The wake descriptor joins the poll only when there is one. The timeout is the shorter of the
  // step and the time left: with a 1000 ms step and 300 ms left, the wait is 300 ms.
  int r = ::poll(p, stop.wakeFd >= 0 ? 2 : 1, std::min(ms, left));
  if (r < 0) return errno == EINTR ? kWaitNothing : kWaitFailed;
  // The wake is looked at before the socket, so a cancel wins over data that arrived in the same
  // wait. Nothing is read from the descriptor here: it stays readable, so other exchanges of the
  // client wake as well.
  if (stop.wakeFd >= 0 && p[1].revents) return kWaitStopped;
  if (r == 0) return stop.LeftMs() == 0 ? kWaitStopped : kWaitNothing;
  // An error flag beside the wanted event still counts as ready, so that bytes already received
  // can be read. A hang-up alone is ready too: recv then returns 0 and ReceiveAll sees the close.
  if ((p[0].revents & (POLLERR | POLLNVAL)) && !(p[0].revents & events)) return kWaitFailed;
  return kWaitReady;
}

// Reading SO_ERROR also clears it in the kernel, so a second call would no longer see the same
// error. When the query itself fails, its errno stands in as the error.
int PendingError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Gives the first IPv4 address that the resolver lists. A null or empty host is refused before the
// lookup, and *out is written only on success.
bool Resolve(const char* host, in_addr* out) {
  if (!host || !*host) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

// A connected socket (non-blocking), or none with the exchange's result in *failed.
orv::UniqueFd ConnectTo(const in_addr& addr, unsigned short port, const ExchangeStop& stop, int* failed) {
  *failed = CS_E_NETWORK;
  // A socket whose connect failed is not reused: each attempt opens a new one, and the old one
  // closes as fd leaves scope. A refusal is retried like a timeout; a cancel or a passed deadline
  // ends the loop at once.
  for (int attempt = 0; attempt < kSocketTries; ++attempt) {
    orv::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      orv::LogWarn(kLogOwner, "CCSInf: socket create failed.");
      return fd;
    }
    // Asks for 524288 bytes before connecting, because TCP settles its window scale during the
    // handshake.
    int rcvbuf = 0x80000;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
      orv::LogWarn(kLogOwner, "CCSInf: set socket recv buf failed.");
      return orv::UniqueFd();
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = addr;
    orv::ConnectWait wait;
    wait.stepMs = WaitStepMs();
    wait.steps = kWaits;
    wait.wakeFd = stop.wakeFd;
    // Asked by the connect wait while it runs, so that the deadline and the cancel flag also bound
    // the connecting phase. The lambda holds stop by reference, which is fine as wait does not
    // outlive this call.
    wait.keepGoing = [&stop] { return !stop.Cancelled() && stop.LeftMs() > 0; };
    wait.onWaitTimedOut = [] { orv::LogDebug(kLogOwner, "CCSInf: socket select write timeout, continue."); };
    orv::ConnectDetail detail;
    orv::ConnectResult result = orv::ConnectWithTimeout(fd.get(), sa, wait, &detail);
    if (result == orv::ConnectResult::kConnected) return fd;
    if (result == orv::ConnectResult::kCancelled || stop.Cancelled() || stop.LeftMs() == 0) {
      *failed = stop.Result();
      return orv::UniqueFd();
    }
    // Failures of the first two attempts are not logged as warnings; just the last one reaches the
    // messages below.
    if (attempt + 1 < kSocketTries) continue;
    // What the last attempt met, in words a user can act on.
    char ip[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &addr, ip, sizeof ip);
    if (result == orv::ConnectResult::kRefused && detail.error == ECONNREFUSED)
      orv::LogWarn(kLogOwner, "CCSInf: connection refused by %s:%d.", ip, port);
    else if (result == orv::ConnectResult::kRefused)
      orv::LogWarn(kLogOwner, "CCSInf: connection to %s:%d failed: %s.", ip, port, std::strerror(detail.error));
    else if (result == orv::ConnectResult::kTimedOut)
      orv::LogWarn(kLogOwner, "CCSInf: no answer from %s:%d.", ip, port);
  }
  return orv::UniqueFd();
}

// Parsed from a padded copy, refused when nested too deep (LoadFromString).
void ParseXml(TiXmlDocument& doc, const char* text) {
  LoadFromString(doc, text ? text : "");
}

// The match is exact to the last byte: text that goes on after the tail, even with one line feed,
// does not match.
bool EndsWith(const std::string& text, const char* tail) {
  size_t n = std::strlen(tail);
  return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// How a receive ended.
enum class RecvEnd {
  kComplete,  // the body is complete by its framing
  kTextEnd,   // a reply without framing that ends with "</xml>"
  kClosed,    // the peer closed
  kQuiet,     // 50 waits in a row brought nothing, or a wait failed
  kFull,      // the reply does not fit the receive buffer
  kBad,       // a length or a chunk that cannot be read
  kFailed,    // a receive failed
  kStopped,   // the client's cancel or the exchange's deadline
};

// Receives one reply into the reader. textEnd: a reply without framing ends with "</xml>".
RecvEnd ReceiveAll(int fd, CHttpReplyReader& reader, bool textEnd, const ExchangeStop& stop) {
  // Counts waits in a row without data. Any readiness sets it back to 0, so a slow but steady
  // server is limited by the deadline and not by this count.
  int empty = 0;
  std::vector<char> chunk(16384);
  for (;;) {
    WaitResult w = WaitFd(fd, POLLIN, WaitStepMs(), stop);
    if (w == kWaitStopped) return RecvEnd::kStopped;
    if (w == kWaitNothing) {
      orv::LogDebug(kLogOwner, "CCSInf: socket select recv timeout, continue.");
      if (++empty >= kWaits) return RecvEnd::kQuiet;
      continue;
    }
    if (w == kWaitFailed) {
      // A failed wait without a pending socket error is treated as a quiet one and tried again; a
      // real error ends the receive as quiet right away.
      if (PendingError(fd) == 0 && ++empty < kWaits) continue;
      return RecvEnd::kQuiet;
    }
    empty = 0;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) return RecvEnd::kClosed;
    if (n < 0) {
      // Readiness is no promise of data, so a receive that would block or was interrupted goes
      // back to the wait.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      orv::LogWarn(kLogOwner, "CCSInf: socket recv failed.");
      return RecvEnd::kFailed;
    }
    switch (reader.Push(chunk.data(), static_cast<size_t>(n))) {
      case CHttpReplyReader::kComplete: return RecvEnd::kComplete;
      case CHttpReplyReader::kTooLong: return RecvEnd::kFull;
      case CHttpReplyReader::kBad: return RecvEnd::kBad;
      default: break;
    }
    // The text end is trusted only without a length or chunks. In a framed reply "</xml>" may be
    // followed by more, such as the closing quote and brace of a JSON wrapper, so there the
    // framing alone decides.
    const bool framed = reader.framing() == CHttpReplyReader::kLength || reader.framing() == CHttpReplyReader::kChunked;
    if (textEnd && !framed && reader.EndsWith("</xml>")) return RecvEnd::kTextEnd;
  }
}

// A Set-Cookie value goes into later request heads as it is: one with a control character (a
// bare line feed would start a line of the server's choosing) is refused.
bool UsableCookie(const std::string& value) {
  // The loop variable is unsigned so that bytes from 0x80 up are not seen as negative and refused.
  // A tab is below 0x20 and is refused with the other control characters.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The value of the first "Set-Cookie:" of a head, up to its line end; false when there is none or
// it is refused.
bool TakeSetCookie(const std::string& head, std::string* value) {
  size_t p = head.find("Set-Cookie:");
  if (p == std::string::npos) return false;
  size_t e = head.find("\r\n", p);
  // The name with its colon is 11 characters long. What follows is kept whole, the leading space
  // and any attributes included: "Set-Cookie: a=1" gives " a=1", so "Cookie:" with that value
  // appended reads "Cookie: a=1".
  std::string v = head.substr(p + 11, e == std::string::npos ? std::string::npos : e - p - 11);
  if (!UsableCookie(v)) {
    orv::LogWarn(kLogOwner, "CCSInf: a Set-Cookie value with a control character is refused.");
    return false;
  }
  *value = v;
  return true;
}

int SendRequest(int fd, const char* request, int len, const ExchangeStop& stop) {
  // Blocking for the send alone, so that one call can take the whole request; the receive loop
  // needs the socket non-blocking again, which is restored on success.
  orv::SetNonBlocking(fd, false);
  // The one blocking send is bounded by the exchange's deadline too.
  const int left = std::max(1, stop.LeftMs());
  // The time left is raised to at least 1 ms above, because a zero timeval would mean no limit.
  // 1500 ms becomes 1 s and 500000 us.
  timeval tv{left / 1000, (left % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ssize_t sent = ::send(fd, request, static_cast<size_t>(len), MSG_NOSIGNAL);
  // A short send counts as a failure and the rest is not sent; the socket is given up by the
  // caller. MSG_NOSIGNAL above turns a closed peer into an error instead of a SIGPIPE that would
  // end the process.
  if (sent != len) {
    orv::LogWarn(kLogOwner, "CCSInf: socket send failed. nBytesSend=%d, nUrlLen=%d.", static_cast<int>(sent), len);
    return stop.Cancelled() || stop.LeftMs() == 0 ? stop.Result() : CS_E_NETWORK;
  }
  orv::LogDebug(kLogOwner, "CCSInf: socket send success. nBytesSend=%d, nUrlLen=%d.", static_cast<int>(sent), len);
  orv::SetNonBlocking(fd, true);
  return 0;
}

// Request families: see the request forms of the service. Line ends are part of the wire.
std::string FamilyA(const char* path, const std::string& hostLine, const std::string* cookieLine,
                    const std::string& body) {
  std::string r = std::string("POST ") + path + " HTTP/1.0\r\n";
  r += "Accept-Language: zh-cn\n";
  r += "Accept: */*;\r\n";
  r += std::string(kContentType) + kTwelve + "\r\n";
  r += "User-Agent: varlo/dev\n";
  r += hostLine + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: Keep-Alive\r\n";
  if (cookieLine) r += *cookieLine + "\r\n";
  r += "\r\n";
  return r + body;
}

// An HTTP/1.1 POST, with CR LF throughout. A caller that passes its own lengthLine answers for the
// number in it: it must equal body.size(), or the server reads too little or waits for more.
std::string FamilyB(const char* path, const std::string& referer, const std::string& hostLine,
                    const std::string* cookieLine, const std::string& body, const char* lengthLine = nullptr,
                    const char* acceptLine = "Accept: */*") {
  std::string r = std::string("POST ") + path + " HTTP/1.1\r\n";
  r += "x-requested-with:XMLHttpRequest\r\n";
  r += "Accept-Language: zh-cn\r\n";
  r += referer + "\r\n";
  r += std::string(acceptLine) + "\r\n";
  r += std::string(kContentType) + kTwelve + "\r\n";
  r += "User-Agent: Mozilla/4.0\r\n";
  r += hostLine + "\r\n";
  r += (lengthLine ? std::string(lengthLine) : "Content-Length:" + std::to_string(body.size())) + "\r\n";
  if (cookieLine) r += *cookieLine + "\r\n";
  r += "\r\n";
  return r + body;
}

// The lines that the device-name and device-password requests end with, and their body.
std::string ManagementTail(const std::string& host, const std::string& cookie, const std::string& body) {
  std::string r = std::string(kContentType) + "\r\n";
  r += "User-Agent: brivona/v1.1\r\n";
  r += "Host: " + host + "\r\n";
  r += "Connection:Keep-Alive\r\n";
  r += "Cookie:" + cookie + "\r\n";
  r += "Content-Length:" + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string ReportRoot() { return "http://" + ReportHost() + "/"; }

// Maps of the two sign-ins.
int MapAccountResult(int r) {
  switch (r) {
    case CS_OK: return CS_OK;
    case CS_SVC_ACCOUNT_REFUSED: case CS_SVC_ACCOUNT_REFUSED_TOO: return CS_E_ACCOUNT_REFUSED;
    case CS_SVC_SESSION_REFUSED: case CS_SVC_SESSION_REFUSED_TOO: return CS_E_REFUSED;
    case CS_SVC_BAD_REQUEST: return CS_E_BAD_REPLY;
    case CS_SVC_BAD_SESSION: return CS_E_REFUSED;
    case CS_SVC_WRONG_PASSWORD: return CS_E_WRONG_PASSWORD;
    case CS_SVC_UNKNOWN_USER: return CS_E_UNKNOWN_USER;
    case CS_SVC_UNKNOWN_DEVICE: return CS_E_UNKNOWN_DEVICE;
    case CS_E_NO_BUFFER: return CS_E_LOGIN_NO_BUFFER;
    case CS_E_INCOMPLETE: return CS_E_NO_REPLY;
    default: return r;
  }
}

// The same for the sign-in by device identifier. CS_SVC_ACCOUNT_REFUSED_TOO becomes CS_E_REFUSED
// here but CS_E_ACCOUNT_REFUSED above, so the two maps cannot be merged.
int MapDevIdResult(int r) {
  switch (r) {
    case CS_OK: return CS_OK;
    case CS_SVC_ACCOUNT_REFUSED_TOO: case CS_SVC_WRONG_DEVICE_LOGIN: return CS_E_REFUSED;
    case CS_SVC_UNKNOWN_DEVICE: return CS_E_UNKNOWN_DEVICE;
    case CS_E_NO_BUFFER: return CS_E_LOGIN_NO_BUFFER;
    case CS_E_INCOMPLETE: return CS_E_NO_REPLY;
    default: return r;
  }
}

}  // namespace

CCSInf::CCSInf(IDevMsgSink* sink, orv::IMediaSink* media)
    : m_pMsgSink(sink ? sink : orv::NoMsgSink()),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_nFrameType(0),
      m_pMediaSink(media) {
  m_szCookie[0] = m_szRegCookie[0] = m_szLoginServer[0] = m_szLoginUser[0] = m_szLoginPass[0] = 0;
}

CCSInf::~CCSInf() {
  // Entries own their device sessions: Logout ends and deletes them.
  Logout();
}

// The flag is set before the write, so a thread woken by the descriptor finds it set. The
// descriptor stays readable until a call with false reads the counter back to 0, and one read
// clears several writes. New exchanges therefore fail as cancelled until that call. Without a wake
// descriptor an exchange notices the flag at its next wait.
void CCSInf::CancelExchanges(bool on) {
  m_cancelled.store(on);
  if (!m_wake.valid()) return;
  uint64_t v = 1;
  ssize_t r = on ? ::write(m_wake.get(), &v, sizeof v) : ::read(m_wake.get(), &v, sizeof v);
  (void)r;
}

namespace {

// Makes the stop with a fresh deadline, so call it right before the exchange that it bounds.
ExchangeStop StopOf(int wakeFd, const std::atomic<bool>* cancelled) {
  ExchangeStop stop;
  stop.wakeFd = wakeFd;
  stop.cancelled = cancelled;
  return stop;
}

// One exchange that touches no state of the client: the cookie of a reply is handed back.
int Exchange(const char* host, unsigned short port, const char* request, int requestLen, char* reply,
             int* replyLen, bool* cookieSet, std::string* setCookie, const ExchangeStop& stop) {
  if (!reply || !replyLen) return CS_E_NO_BUFFER;
  const int capacity = *replyLen;
  *replyLen = 0;
  in_addr addr{};
  if (!Resolve(host, &addr)) {
    orv::LogWarn(kLogOwner, "CCSInf: gethostbyname failed. IpAddr=%s.", host ? host : "");
    return CS_E_RESOLVE;
  }
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr, ip, sizeof ip);
  orv::LogDebug(kLogOwner, "CCSInf: gethostbyname success. IpAddr=%s, Port=%d.", ip, port);
  int failed = CS_E_NETWORK;
  orv::UniqueFd fd = ConnectTo(addr, port, stop, &failed);
  if (!fd.valid()) return failed;
  int sent = SendRequest(fd.get(), request, requestLen, stop);
  if (sent != 0) return sent;
  // The receive buffer's last byte is kept for the terminating NUL, as the reply buffer's is.
  CHttpReplyReader reader(CCSInf::kRecvBuffer - 1);
  RecvEnd end = ReceiveAll(fd.get(), reader, true, stop);
  fd.reset();
  orv::LogDebug(kLogOwner, "CCSInf: socket recv finished, nRecvLen=%d.", static_cast<int>(reader.Received()));
  if (end == RecvEnd::kStopped) return stop.Result();
  if (end == RecvEnd::kFailed) return CS_E_NETWORK;
  // A full buffer, unreadable framing or a head that never ended gives nothing usable, whatever
  // bytes came in.
  if (end == RecvEnd::kFull || end == RecvEnd::kBad || reader.state() == CHttpReplyReader::kHead)
    return CS_E_INCOMPLETE;
  // A reply framed by its length or chunks is complete only by its framing, whatever its text.
  if (reader.framing() != CHttpReplyReader::kToClose && reader.state() != CHttpReplyReader::kComplete)
    return CS_E_INCOMPLETE;
  const std::string& body = reader.Body();
  const bool xmlEnd = EndsWith(body, "</xml>");
  const bool jsonEnd = EndsWith(body, "</xml>\"}");
  // A usable body ends with "</xml>", either bare or inside a JSON string that closes with a quote
  // and a brace. This is how a reply without framing that was cut short is told from a whole one.
  if (!xmlEnd && !jsonEnd) return CS_E_INCOMPLETE;
  // With a capacity of 100 a body of 99 bytes fits and one of 100 does not.
  if (body.size() >= static_cast<size_t>(capacity)) return CS_BODY_TOO_LONG;  // the body and its NUL must fit
  std::memcpy(reply, body.data(), body.size());
  reply[body.size()] = 0;
  *replyLen = static_cast<int>(body.size());
  // A cookie is taken only from a bare XML reply, not from one wrapped in JSON. On refusal or
  // absence *cookieSet becomes false, and the caller keeps the cookie it has.
  if (xmlEnd && cookieSet && setCookie) *cookieSet = TakeSetCookie(reader.Head(), setCookie);
  return 0;
}

// A usage report: one exchange with the report service whose reply is only logged. It changes
// nothing of the client, so it may run on a thread of its own and outlive the client; then it is
// bounded by its deadline alone.
int PostReport(const std::string& host, const std::string& request, std::string* body,
               const ExchangeStop& stop = ExchangeStop()) {
  // The small buffer is local and len returns as 0 when the exchange fails, so *body ends up empty
  // on failure.
  std::vector<char> small(CCSInf::kSmallReply, 0);
  int len = CCSInf::kSmallReply;
  int r = Exchange(host.c_str(), 80, request.data(), static_cast<int>(request.size()), small.data(), &len, nullptr,
                   nullptr, stop);
  if (body) body->assign(small.data(), static_cast<size_t>(len));
  return r;
}

}  // namespace

int CCSInf::SocketPost(const char* host, unsigned short port, const char* request, int requestLen,
                       char* reply, int* replyLen, char* cookie) {
  std::string setCookie;
  bool cookieSet = false;
  // The exchange runs without the state lock; only the cookie copy takes it. A failed exchange, or
  // a reply without a cookie, leaves m_szCookie alone. A caller that passes cookie must give room
  // for kCookieSize bytes.
  int r = Exchange(host, port, request, requestLen, reply, replyLen, &cookieSet, &setCookie,
                   StopOf(m_wake.get(), &m_cancelled));
  if (r == 0 && cookieSet) {
    if (cookie) CopyText(cookie, kCookieSize, setCookie);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    CopyText(m_szCookie, sizeof m_szCookie, setCookie);
  }
  return r;
}

// Takes a pointer to one of the client's text fields and copies it under the lock, so the caller
// works on a stable string while another thread may replace the field.
std::string CCSInf::Read(const char* field) const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return field;
}

// Size is the field's full size with its NUL; a longer value is cut. Do not call it, or Read, with
// m_stateMutex held: that mutex is not recursive.
void CCSInf::Write(char* field, size_t size, const std::string& value) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  CopyText(field, size, value);
}

void CCSInf::PostMsg(unsigned int code, char* data, unsigned int len) {
  m_pMsgSink->OnDevMessage(code, data, len);
}

// The sink gets the address of a local, so the code has to be read before OnDevMessage returns.
void CCSInf::PostLoginFailed(int code) {
  int32_t c = code;
  PostMsg(KDX_MSG_NOTIFY_LOGIN_FAILED, reinterpret_cast<char*>(&c), 0);
}

void CCSInf::PostLoginOk() {
  KDX_LOGIN_RIGHTS rights;
  std::memset(&rights, 0, sizeof rights);
  for (int i : {2, 3, 4, 5, 9, 10}) rights.right[i] = 1;
  PostMsg(KDX_MSG_NOTIFY_LOGIN_OK, reinterpret_cast<char*>(&rights), sizeof rights);
}

// Account sign-in in two exchanges. The first fetches a random text and a session cookie; the
// second sends the account, enciphered with that text, under the same cookie. The reply's devices
// join the list, then the sink hears of the login first and of the device list second.
int CCSInf::GetDevList(const char* server, const char* user, const char* password) {
  if (!user || !*user || !password || !*password) return CS_E_MISSING_LOGIN;
  if (!server) server = "";
  // Challenge.
  std::string req = FamilyA("/comm/getrand.php", std::string("Host: ") + server + ":80", nullptr, "");
  std::vector<char> small(kSmallReply, 0);
  int len = kSmallReply;
  char challengeCookie[kCookieSize] = {0};
  int r = SocketPost(server, 80, req.data(), static_cast<int>(req.size()), small.data(), &len, challengeCookie);
  if (r != 0) {
    orv::LogWarn(kLogOwner, "CCSInf: get random code failed, error=%d.", r);
    return r;
  }
  if (!challengeCookie[0]) {
    // Without the session the service cannot match the login to its challenge: a failure, told.
    orv::LogWarn(kLogOwner, "CCSInf: get random code failed, the reply set no cookie.");
    PostLoginFailed(-1);
    return MapAccountResult(-1);
  }
  std::string text(small.data(), static_cast<size_t>(len));
  std::string rnd;
  // The text between <rnd> and </rnd>, found by search and not by parsing; 5 is the length of
  // "<rnd>". Without an end tag the rest of the reply is taken.
  size_t p = text.find("<rnd>");
  if (p != std::string::npos) {
    p += 5;
    size_t e = text.find("</rnd>", p);
    rnd = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
  }
  // Authorisation code.
  char md5[33];
  MD5Password(password, md5);
  std::string plain = std::string("<xml><user>") + user + "</user><pass>" + md5 + "</pass></xml>";
  std::vector<char> code(1024, 0);
  std::string key1 = orv::GetSetting("SCRAMBLER_KEY");
  CCloudHostEnc enc;
  int n = enc.EncString(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()),
                        key1.c_str(), rnd.c_str(), code.data(), static_cast<int>(code.size()));
  if (n < 0) {
    orv::LogWarn(kLogOwner, "CCSInf: make authcode failed, error=%d.", n);
    PostLoginFailed(n);
    return MapAccountResult(n);
  }
  // In a form body a plus sign stands for a space, so "a+b" has to travel as "a%2Bb".
  std::string authcode = string_replace(std::string(code.data(), static_cast<size_t>(n)), "+", "%2B");
  std::string body = "authcode=" + authcode;
  // Uses the cookie of this very challenge, held in a local. The shared m_szCookie could have been
  // replaced by another exchange in the meantime.
  std::string cookieLine = std::string("Cookie:") + challengeCookie;
  req = FamilyA("/client/login.php", std::string("Host: ") + server, &cookieLine, body);
  std::vector<char> big(kLoginReply, 0);
  len = kLoginReply;
  r = SocketPost(server, 80, req.data(), static_cast<int>(req.size()), big.data(), &len, nullptr);
  if (r != 0) {
    PostLoginFailed(r);
    orv::LogWarn(kLogOwner, "HttpGetDevList: get devlist failed. error=%d.", r);
    return MapAccountResult(r);
  }
  r = AddDevLstInfo(big.data());
  if (r != 0) {
    PostLoginFailed(r);
    orv::LogWarn(kLogOwner, "CCSInf: account login refused, error=%d.", r);
    return MapAccountResult(r);
  }
  // Stored only after the login was accepted; AddDevice, RefreshDevInfo and ResetUPnPPort later
  // connect to this server.
  Write(m_szLoginServer, sizeof m_szLoginServer, server);
  PostLoginOk();
  OutPutCSDevList();
  return 0;
}

int CCSInf::HttpGetDevInfoBySvr(const char* devId, const char* server, const char* user, const char* password) {
  if (!devId) devId = "";
  if (!server) server = "";
  if (!user) user = "";
  if (!password) password = "";
  char md5[33];
  MD5Password(password, md5);
  std::string body = "devid=" + FormEncode(devId) + "&devuser=" + FormEncode(user) + "&devpass=" + md5;
  std::string cookieLine = "Cookie: " + Read(m_szCookie);
  std::string req = FamilyA("/client/getdevinfo.php", "Host: " + CloudHost() + ":80", &cookieLine, body);
  std::vector<char> small(kSmallReply, 0);
  int len = kSmallReply;
  int r = SocketPost(server, 80, req.data(), static_cast<int>(req.size()), small.data(), &len, nullptr);
  if (r != 0) {
    PostLoginFailed(r);
    orv::LogWarn(kLogOwner, "HttpGetDevInfoBySvr: get devlist failed. error=%d.", r);
    return MapDevIdResult(r);
  }
  {
    // Stored before the reply is parsed, because AddDevLstInfo reads the user and password back as
    // the account of entries that bring none. All three fields change under one lock, so the set
    // is not half written between them.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    CopyText(m_szLoginUser, sizeof m_szLoginUser, user);
    CopyText(m_szLoginPass, sizeof m_szLoginPass, password);
    CopyText(m_szLoginServer, sizeof m_szLoginServer, server);
  }
  r = AddDevLstInfo(small.data());
  if (r != 0) {
    PostLoginFailed(r);
    orv::LogWarn(kLogOwner, "CCSInf: device login refused, error=%d.", r);
    return MapDevIdResult(r);
  }
  PostLoginOk();
  OutPutCSDevList();
  return 0;
}

int CCSInf::HttpGetDevInfo(const char* host, unsigned short port, const char* devId, char* reply, int* replyLen) {
  if (!host) host = "";
  std::string body = "devid=" + FormEncode(devId ? devId : "");
  std::string req = FamilyA("/client/getdevinfo.php", std::string("Host: ") + host + ":" + std::to_string(port),
                            nullptr, body);
  // A null replyLen is allowed to get this far: Exchange refuses it with CS_E_NO_BUFFER, so the
  // block below runs only with both pointers set.
  int capacity = replyLen ? *replyLen : 0;
  int r = SocketPost(host, port, req.data(), static_cast<int>(req.size()), reply, replyLen, nullptr);
  if (r == 0) {
    // Rewriting the addresses is optional: its result is only logged, and the reply stays as
    // received when it is refused. The length is measured again afterwards because the new values
    // may be shorter or longer.
    int p = ParseDevInfo(reply, capacity);
    orv::LogDebug(kLogOwner, "CCSInf: HttpGetDevInfo: localise addresses, result=%d.", p);
    *replyLen = static_cast<int>(std::strlen(reply));
  }
  return r;
}

// When phone and device share one public address, they sit behind the same router, and the
// device's public address and ports in the reply are replaced by its local ones. Returns 0 when
// rewritten, -1 without a readable device entry, -2 when the addresses differ and -3 when the new
// text does not fit.
int CCSInf::ParseDevInfo(char* reply, int capacity) {
  if (!reply || capacity <= 0) return -1;
  TiXmlDocument doc;
  ParseXml(doc, reply);
  const TiXmlElement* root = doc.RootElement();
  if (!root) return -1;
  std::string phoneIp, devIp, devId, lanIp, web, ptz, ph, video;
  bool haveLs = false;
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    std::string name = e->Value();
    if (name == "ip") {
      phoneIp = GetNodeValue(e);
    } else if (name == "ls") {
      haveLs = true;
      for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        std::string cn = c->Value();
        if (cn == "devip") devIp = GetNodeValue(c);
        else if (cn == "DevID") devId = GetNodeValue(c);
        else if (cn == "devreginfo") {
          // The element's text is itself an XML document, so it is parsed a second time to reach
          // its network node.
          std::string reg = GetNodeValue(c);
          TiXmlDocument rd;
          ParseXml(rd, reg.c_str());
          const TiXmlElement* rr = rd.RootElement();
          const TiXmlElement* net = rr ? rr->FirstChildElement("network") : nullptr;
          for (const TiXmlElement* n = net ? net->FirstChildElement() : nullptr; n; n = n->NextSiblingElement()) {
            std::string nn = n->Value();
            if (nn == "ip") lanIp = GetNodeValue(n);
            else if (nn == "web") web = GetNodeValue(n);
            else if (nn == "ptz") ptz = GetNodeValue(n);
            else if (nn == "ph") ph = GetNodeValue(n);
            else if (nn == "video") video = GetNodeValue(n);
          }
        }
      }
      // Only the first <ls> counts, and reading stops there, so <ip> has to come before it to be
      // compared.
      break;
    }
  }
  if (!haveLs) return -1;
  if (phoneIp != devIp) {
    orv::LogDebug(kLogOwner, "ParseDevInfo: strWanIp=%s, strLanIp=%s, DevId=%s", phoneIp.c_str(), devIp.c_str(), devId.c_str());
    return -2;
  }
  std::string text = reply;
  // Replaces the text between the first open tag and the next close tag, and leaves the copy alone
  // when either is missing. The value came out of the parser unescaped, so it is escaped again
  // before going back into XML.
  auto put = [&](const char* open, const char* close, const std::string& value) {
    size_t a = text.find(open);
    if (a == std::string::npos) return;
    a += std::strlen(open);
    size_t b = text.find(close, a);
    if (b == std::string::npos) return;
    text.replace(a, b - a, XmlEscape(value.c_str()));
  };
  put("<devip>", "</devip>", lanIp);
  put("<devwebport>", "</devwebport>", web);
  put("<devptzport>", "</devptzport>", ptz);
  put("<devphoneport>", "</devphoneport>", ph);
  put("<devvideoport>", "</devvideoport>", video);
  if (text.size() + 1 > static_cast<size_t>(capacity)) return -3;  // would overrun: keep the reply
  std::memcpy(reply, text.c_str(), text.size() + 1);
  return 0;
}

// Reads a list reply into entries, log notes and a result, without touching the client's list. A
// nonzero <err>, at the top or inside an entry, ends the reading with that code; entries finished
// before it stay in the result.
CSDevLstInfo CCSInf::ParseDevLstInfo(const char* reply, const char* loginUser, const char* loginPass) {
  CSDevLstInfo out;
  if (!loginUser) loginUser = "";
  if (!loginPass) loginPass = "";
  TiXmlDocument doc;
  ParseXml(doc, reply);
  const TiXmlElement* root = doc.RootElement();
  if (!root) {
    out.result = CS_E_BAD_REPLY;
    return out;
  }
  char note[512];
  std::string p2pServer, relayList;
  for (const TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    std::string name = e->Value();
    if (name == "err") {
      int err = std::atoi(GetNodeValue(e).c_str());
      if (err != 0) {
        std::snprintf(note, sizeof note, "CCSInf: paerser dev list failed, err=%d ", err);
        out.notes.push_back(note);
        out.result = err;
        return out;
      }
    } else if (name == "p2pserver") {
      p2pServer = GetNodeValue(e);
    } else if (name == "relaysvrlist") {
      relayList = GetNodeValue(e);
    } else if (name == "ls") {
      CSDevInfo_t d;
      // Zeroing matters beyond the text fields: fields that the reply leaves out read as 0 or
      // empty, and a short channel state string reads as NUL, so the channels past its end count
      // as offline.
      std::memset(&d, 0, sizeof d);
      CopyText(d.szP2PServer, sizeof d.szP2PServer, p2pServer);
      CopyText(d.szRelayList, sizeof d.szRelayList, relayList);
      CopyText(d.szGroupName, sizeof d.szGroupName, "IPCamera");
      CopyText(d.szWanIp, sizeof d.szWanIp, "");
      bool online = false;
      for (const TiXmlElement* c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
        std::string cn = c->Value();
        std::string v = GetNodeValue(c);
        if (cn == "err") {
          int err = std::atoi(v.c_str());
          if (err != 0) {
            std::snprintf(note, sizeof note, "CCSInf: parser dev list failed, err=%d ", err);
            out.notes.push_back(note);
            out.result = err;
            return out;
          }
        } else if (cn == "p2pserver") CopyText(d.szP2PServer, sizeof d.szP2PServer, v);
        else if (cn == "relaysvrlist") CopyText(d.szRelayList, sizeof d.szRelayList, v);
        else if (cn == "DevID") CopyText(d.szDevId, sizeof d.szDevId, v);
        else if (cn == "devsn") CopyText(d.szDevSn, sizeof d.szDevSn, v);
        else if (cn == "devname") CopyText(d.szDevName, sizeof d.szDevName, v);
        else if (cn == "devtype") d.nDevType = std::atoi(v.c_str());
        else if (cn == "devip") CopyText(d.szWanIp, sizeof d.szWanIp, v);
        else if (cn == "devvideoport") d.nWanVideoPort = std::atoi(v.c_str());
        else if (cn == "devptzport") d.nWanCmdPort = std::atoi(v.c_str());
        else if (cn == "devloginuser") CopyText(d.szLoginUser, sizeof d.szLoginUser, v);
        else if (cn == "devloginpass") CopyText(d.szLoginPass, sizeof d.szLoginPass, v);
        else if (cn == "devchannelcount") d.nChannelCount = std::atoi(v.c_str());
        else if (cn == "devchannelstate") CopyText(d.szChannelState, sizeof d.szChannelState, v);
        else if (cn == "devisonline") online = std::atoi(v.c_str()) != 0;
        else if (cn == "devreginfo" && !v.empty()) {
          TiXmlDocument rd;
          ParseXml(rd, v.c_str());
          const TiXmlElement* rr = rd.RootElement();
          const TiXmlElement* net = rr ? rr->FirstChildElement("network") : nullptr;
          for (const TiXmlElement* n = net ? net->FirstChildElement() : nullptr; n; n = n->NextSiblingElement()) {
            std::string nn = n->Value();
            if (nn == "ip") CopyText(d.szLanIp, sizeof d.szLanIp, GetNodeValue(n));
            else if (nn == "video") d.nLanVideoPort = std::atoi(GetNodeValue(n).c_str());
            else if (nn == "ptz") d.nLanCmdPort = std::atoi(GetNodeValue(n).c_str());
          }
        }
      }
      d.nOnline = online ? 2 : 0;
      // Filled in after all children were read, so the login's account is used only when the entry
      // brought none of its own.
      if (!d.szLoginUser[0]) CopyText(d.szLoginUser, sizeof d.szLoginUser, loginUser);
      if (!d.szLoginPass[0]) CopyText(d.szLoginPass, sizeof d.szLoginPass, loginPass);
      // Only this entry is dropped and the loop goes on, so one bad identifier does not cost the
      // user the other devices.
      if (!IsUsableDevId(d.szDevId)) {
        out.notes.push_back("CCSInf: device entry refused, its identifier is not a usable name.");
        continue;
      }
      // A recorder becomes one entry for each channel and gets none of its own. Online, with
      // identifier "R1", two channels and state "10", it gives "R1-CH-1" with index 0 and nOnline
      // 2, and "R1-CH-2" with index 1 and nOnline 0. A count of 0 or below gives no entries.
      if (d.nDevType == 200) {
        int count = d.nChannelCount;
        if (count > kMaxChannels) {
          std::snprintf(note, sizeof note, "CCSInf: DevId=%s channel count %d cut to %d ", d.szDevId, count,
                        static_cast<int>(kMaxChannels));
          out.notes.push_back(note);
          count = kMaxChannels;
        }
        for (int i = 0; i < count; ++i) {
          CSDevInfo_t ch = d;
          CopyText(ch.szDevId, sizeof ch.szDevId, std::string(d.szDevId) + "-CH-" + std::to_string(i + 1));
          // For a channel, the name field holds the recorder's own identifier; ModifyDevName and
          // ModifyDevPassword send it from there. The recorder's readable name moves to the group
          // field.
          CopyText(ch.szDevName, sizeof ch.szDevName, d.szDevId);
          CopyText(ch.szGroupName, sizeof ch.szGroupName, d.szDevName[0] ? d.szDevName : d.szDevId);
          ch.nChannelIndex = i;
          ch.nOnline = (online && d.szChannelState[i] == '1') ? 2 : 0;
          ch.nConnectMode = 0;
          ch.nTransport = 0;
          out.devices.push_back(ch);
        }
      } else {
        out.devices.push_back(d);
      }
    }
  }
  return out;
}

// The notes are logged before the list is locked. New entries go to the end and those already
// there stay; the result is the one that the parser found.
int CCSInf::AddDevLstInfo(const CSDevLstInfo& parsed) {
  for (const std::string& line : parsed.notes) orv::LogWarn(kLogOwner, "%s", line.c_str());
  std::lock_guard<std::recursive_mutex> lock(m_listMutex);
  m_DevList.insert(m_DevList.end(), parsed.devices.begin(), parsed.devices.end());
  return parsed.result;
}

// The login fields are copied out one by one, so no state lock is held while the reply is parsed
// or the list is locked.
int CCSInf::AddDevLstInfo(const char* reply) {
  std::string user = Read(m_szLoginUser), pass = Read(m_szLoginPass);
  return AddDevLstInfo(ParseDevLstInfo(reply, user.c_str(), pass.c_str()));
}

int CCSInf::OutPutCSDevList() {
  // The text is made under the list's lock (a logout may empty the list meanwhile) and handed
  // on after it, so that the callback may call back into the client.
  std::unique_lock<std::recursive_mutex> lock(m_listMutex);
  if (m_DevList.empty()) {
    lock.unlock();
    orv::LogWarn(kLogOwner, "OutPutCSDevList(): Device list is null.");
    PostMsg(KDX_MSG_NOTIFY_DEVICE_LIST, nullptr, 0);
    return -1;
  }
  const std::string pad(16, ' ');
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<DeviceList>\n";
  for (const auto& d : m_DevList) {
    x += "<Device>\n";
    x += "<DevId>" + XmlEscape(d.szDevId) + "</DevId>\n";
    x += pad + "<DevName>" + XmlEscape(d.szDevName) + "</DevName>\n";
    x += pad + "<DevGroupName>" + XmlEscape(d.szGroupName) + "</DevGroupName>\n";
    x += pad + "<OnLine>" + std::to_string(d.nOnline) + "</OnLine>\n";
    x += pad + "<WithPTZ>1</WithPTZ>\n";
    x += pad + "<DoubleStream>1</DoubleStream>\n";
    x += pad + "<RecStatus>0</RecStatus>\n";
    x += pad + "<VisitStreamOption>0</VisitStreamOption>\n";
    x += pad + "<DevType>" + std::to_string(d.nDevType) + "</DevType>\n";
    x += pad + "</Device>\n";
  }
  x += "</DeviceList>\n";
  lock.unlock();
  // The sink takes a writable char pointer, hence the copy. The closing NUL is there for readers
  // of C strings but is not counted in the length passed.
  std::vector<char> text(x.begin(), x.end());
  text.push_back(0);
  PostMsg(KDX_MSG_NOTIFY_DEVICE_LIST, text.data(), static_cast<unsigned int>(x.size()));
  return 0;
}

// One exchange on port 80 with a reply of at most kSmallReply - 1 bytes. *body becomes empty when
// the exchange fails; a null body drops the reply.
int CCSInf::PostSmall(const char* host, const std::string& request, std::string* body) {
  std::vector<char> small(kSmallReply, 0);
  int len = kSmallReply;
  int r = SocketPost(host, 80, request.data(), static_cast<int>(request.size()), small.data(), &len, nullptr);
  if (body) body->assign(small.data(), static_cast<size_t>(len));
  return r;
}

namespace {

// The visit report in flight, shared by the sign-in that waits for it and the thread that
// makes it.
struct VisitReport {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int result = CS_E_INCOMPLETE;
};

// Reports still under way: a report service that drops packets keeps each for minutes, and
// sign-ins in a row must not pile up threads without end.
std::atomic<int> g_visitReportsRunning{0};
constexpr int kVisitReportsMax = 4;

}  // namespace

int CCSInf::ReportVisitNum() {
  std::string host = ReportHost();
  std::string req = FamilyB("/report/postphonepv.php", "Referer: " + ReportRoot(), "Host: " + host, nullptr,
                            "type=2", "Content-Length:6");
  // The report goes out on a thread of its own: the sign-in waits for it only REPORT_WAIT_MS,
  // whatever the report service does, and the report goes on behind it.
  if (g_visitReportsRunning.fetch_add(1) >= kVisitReportsMax) {
    g_visitReportsRunning.fetch_sub(1);
    orv::LogDebug(kLogOwner, "CCSInf: report visit num skipped, %d reports still under way ", kVisitReportsMax);
    return CS_E_INCOMPLETE;
  }
  // Shared ownership, because either side may finish first: the sign-in may stop waiting and
  // return while the thread still has to write its result.
  auto state = std::make_shared<VisitReport>();
  try {
    // Captures copies and not this, so the detached thread stays valid after the client is gone.
    std::thread([state, host, req] {
      std::string body;
      int r = PostReport(host, req, &body);
      if (r == 0) orv::LogText(orv::Level::Debug, kLogOwner, "CCSInf: report visit num response xml=" + orv::MaskSecrets(body) + " ");
      else orv::LogText(orv::Level::Warning, kLogOwner, "CCSInf: report visit num failed, xml=" + orv::MaskSecrets(body) + " ");
      {
        // finished and result change together under the mutex, so the waiting side cannot miss the
        // change between its check and its sleep.
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->result = r;
      }
      state->done.notify_all();
      g_visitReportsRunning.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread took over the place claimed above, so it is given back here; otherwise four such
    // failures would stop the reports for good.
    g_visitReportsRunning.fetch_sub(1);
    orv::LogWarn(kLogOwner, "CCSInf: report visit num failed, no thread for it ");
    return CS_E_NETWORK;
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  const auto wait = std::chrono::milliseconds(std::max(0, orv::GetSettingInt("REPORT_WAIT_MS")));
  // The predicate also covers a report that finished before the wait began. With a wait of 0 it is
  // only looked at once, and an unfinished report gives CS_E_INCOMPLETE.
  if (!state->done.wait_for(lock, wait, [&] { return state->finished; })) {
    orv::LogDebug(kLogOwner, "CCSInf: report visit num still under way, the sign-in goes on ");
    return CS_E_INCOMPLETE;
  }
  return state->result;
}

// Runs on the calling thread and blocks it until the reply, the deadline or a logout, unlike the
// visit report.
int CCSInf::ReportConnectStatus(const char* devId, int constat, int p2ptype) {
  std::string host = ReportHost();
  std::string body = "devid=" + FormEncode(devId ? devId : "") + "&constat=" + std::to_string(constat) +
                     "&p2ptype=" + std::to_string(p2ptype);
  std::string req = FamilyB("/report/postreport.php", "Referer: " + ReportRoot(), "Host: " + host, nullptr, body);
  std::string reply;
  int r = PostReport(host, req, &reply, StopOf(m_wake.get(), &m_cancelled));
  if (r == 0) orv::LogText(orv::Level::Debug, kLogOwner, "CCSInf: report connect status response xml=" + orv::MaskSecrets(reply) + " ");
  else orv::LogText(orv::Level::Warning, kLogOwner, "CCSInf: report connect status failed, xml=" + orv::MaskSecrets(reply) + " ");
  return r;
}

long long CCSInf::ReadRet(const std::string& body) {
  TiXmlDocument doc;
  ParseXml(doc, body.c_str());
  const TiXmlElement* root = doc.RootElement();
  const TiXmlElement* ret = root ? root->FirstChildElement("ret") : nullptr;
  if (!ret) return 0;
  // Read as 64 bits: codes such as -99998888777, which ModifyDevPassword looks for, do not fit in
  // 32.
  return std::strtoll(GetNodeValue(ret).c_str(), nullptr, 10);
}

// Fetches the registration picture and writes it to path. It does its own exchange because
// Exchange accepts only text that ends in "</xml>". Call it before RegUser, which sends the cookie
// that is stored here.
int CCSInf::GetRegImg(const char* path) {
  std::string host = CloudHost();
  std::string req =
      "GET /user/regimg.php HTTP/1.1\r\n"
      "Accept: image/gif, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
      "application/vnd.ms-excel,application/vnd.ms-powerpoint, application/msword, application/xaml+xml, "
      "application/x-ms-xbap,application/x-ms-application, */*\r\n"
      "Accept-Language: zh-cn\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1; Trident/4.0; .NET CLR 1.1.4322; .NET CLR "
      "2.0.50727; .NET4.0C; .NET4.0E; BRI/2; .NET CLR 3.0.04506.648; .NET CLR 3.5.21022)\r\n"
      "Host: " + host + "\r\n"
      "Connection: Keep-Alive\r\n"
      "\r\n";
  in_addr addr{};
  if (!Resolve(host.c_str(), &addr)) {
    orv::LogWarn(kLogOwner, "CCSInf: get reg img failed gethostbyname failed ");
    return CS_E_RESOLVE;
  }
  char ip[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &addr, ip, sizeof ip);
  orv::LogDebug(kLogOwner, "CCSInf: gethostbyname success. IpAddr=%s, Port=80 ", ip);
  const ExchangeStop stop = StopOf(m_wake.get(), &m_cancelled);
  int failed = CS_E_NETWORK;
  orv::UniqueFd fd = ConnectTo(addr, 80, stop, &failed);
  if (!fd.valid()) return failed;
  int sent = SendRequest(fd.get(), req.data(), static_cast<int>(req.size()), stop);
  if (sent != 0) return sent;
  // The picture is binary, so no text end is looked for.
  CHttpReplyReader reader(kRecvBuffer - 1);
  RecvEnd end = ReceiveAll(fd.get(), reader, false, stop);
  fd.reset();
  if (end == RecvEnd::kStopped) return stop.Result();
  if (end == RecvEnd::kFailed) return CS_E_NETWORK;
  // An error page is no picture, whatever its bytes.
  if (reader.state() == CHttpReplyReader::kHead || reader.Status() != 200) {
    orv::LogWarn(kLogOwner, "CCSInf: get reg img failed, the reply's status is %d ", reader.Status());
    return CS_E_REGIMG_STATUS;
  }
  // A picture is whole when its framing says so; without framing, when the server closed or went
  // quiet after it (never when the buffer filled).
  const bool whole = reader.framing() == CHttpReplyReader::kToClose
                         ? end == RecvEnd::kClosed || end == RecvEnd::kQuiet
                         : reader.state() == CHttpReplyReader::kComplete;
  if (!whole) {
    orv::LogWarn(kLogOwner, "CCSInf: get reg img failed, the picture is cut off after %d bytes ",
                 static_cast<int>(reader.Body().size()));
    return CS_E_REGIMG_CUT;
  }
  std::string cookie;
  // Stored apart from m_szCookie, so that registering does not disturb a signed-in session. This
  // happens before the file is opened, so the cookie is kept even when writing fails.
  if (TakeSetCookie(reader.Head(), &cookie)) Write(m_szRegCookie, sizeof m_szRegCookie, cookie);
  const std::string& picture = reader.Body();
  const int len = static_cast<int>(picture.size());
  FILE* f = path ? std::fopen(path, "wb") : nullptr;
  if (!f) {
    orv::LogWarn(kLogOwner, "CCSInf: create regimg file failed, filename=%s ", path ? path : "");
    return -1;
  }
  size_t n = std::fwrite(picture.data(), 1, picture.size(), f);
  // fclose stands first so that it runs even after a short write; the other way round the file
  // would stay open. Its result counts too, as buffered bytes may reach the disk only then.
  bool ok = std::fclose(f) == 0 && n == picture.size();
  if (!ok) {
    orv::LogWarn(kLogOwner, "CCSInf: fwrite regimg failed, buflen=%d, nCount=%d ", len, static_cast<int>(n));
    return -2;
  }
  orv::LogDebug(kLogOwner, "CCSInf: fwrite regimg success, filename=%s, filelen=%d ", path, len);
  return 0;
}

// Returns 0 when registered and otherwise a small number chosen from the service's code. 9 covers
// both a failed exchange and a code not in the list.
int CCSInf::RegUser(const char* user, const char* password, const char* mail, const char* phone, const char* code) {
  char md5[33];
  MD5Password(password ? password : "", md5);
  std::string body = "u=" + FormEncode(user) + "&p=" + md5 + "&mail=" + FormEncode(mail) +
                     "&phone=" + FormEncode(phone) + "&code=" + FormEncode(code) + "&langtype=zh-cn";
  std::string host = CloudHost();
  std::string cookieLine = "Cookie:" + Read(m_szRegCookie);
  std::string req = FamilyB("/ajax/ajaxreg.php", "Referer:" + SiteRoot() + "reg.html", "Host: " + host,
                            &cookieLine, body);
  std::string reply;
  if (PostSmall(host.c_str(), req, &reply) != 0) return 9;
  long long ret = ReadRet(reply);
  if (ret != 0) orv::LogWarn(kLogOwner, "CCSInf: reg user failed, ret = %lld ", ret);
  switch (ret) {
    case 0: return 0;
    case -19199991: return 1;
    case -19199992: return 2;
    case -9199994: case -9199993: return 3;
    case -1: return 4;
    case -2: return 5;
    case -9199995: return 6;
    case -9199996: return 7;
    case -9199997: return 8;
    default: return 9;
  }
}

int CCSInf::AddDevice(const char* devId, const char* user, const char* password) {
  std::string body = "id=" + FormEncode(devId) + "&u=" + FormEncode(user) + "&p=" + FormEncode(password);
  std::string server = Read(m_szLoginServer);
  std::string r = "POST /client/ajaxadddevice.php HTTP/1.0\r\n"
                  "x-requested-with:XMLHttpRequest\r\n"
                  "Accept-Language: zh-cn\r\n"
                  "Accept: application/xml, text/xml, */*\r\n";
  r += std::string(kContentType) + kTwelve + "\r\n";
  r += "User-Agent: nolv/brivona\r\n";
  r += "Host: " + server + "\r\n";
  r += "Content-Length:" + std::to_string(body.size()) + "\r\n";
  r += "Cookie:" + Read(m_szCookie) + "\r\n";
  r += "\r\n" + body;
  std::string reply;
  if (PostSmall(server.c_str(), r, &reply) != 0) return 5;
  TiXmlDocument doc;
  ParseXml(doc, reply.c_str());
  const TiXmlElement* root = doc.RootElement();
  // ReadRet gives 0 when there is no <ret>, and 0 means success here, so its presence is checked
  // first.
  if (!root || !root->FirstChildElement("ret")) return 5;
  long long ret = ReadRet(reply);
  switch (ret) {
    case 0: {
      orv::LogDebug(kLogOwner, "CCSInf: add device success, id=%s ", devId);
      // The service now knows the device; this fetches its entry into the list and posts the login
      // messages. From here the result is that of HttpGetDevInfoBySvr and not one of the small
      // numbers below.
      int f = HttpGetDevInfoBySvr(devId, server.c_str(), user, password);
      if (f == 0) orv::LogDebug(kLogOwner, "CCSInf: get device info success id=%s ", devId);
      return f;
    }
    case -11111111: return 1;
    case -9199993: case -2: return 2;
    case -4: return 3;
    case -200: return 4;
    default: return 5;
  }
}

// Everything needed from the entry is copied into body under the list's lock, and the request goes
// out after it is released. Flag 0 picks the /ajax path, any other value the /client one.
int CCSInf::ModifyDevName(const char* devId, const char* name, int flag) {
  std::string body;
  {
    // The entry is read under the list's lock: a logout may empty the list meanwhile.
    std::lock_guard<std::recursive_mutex> lock(m_listMutex);
    CSDevInfo_t* d = FindDev(devId);
    if (!d) {
      orv::LogWarn(kLogOwner, "CCSInf: modify dev name failed, devid=%s not find ", devId ? devId : "");
      return 3;
    }
    // A channel's own identifier with its "-CH-" suffix is made up by ParseDevLstInfo, so the
    // recorder's identifier, kept in szDevName, is sent instead.
    const char* sentId = d->nDevType == 200 ? d->szDevName : d->szDevId;
    char md5[33];
    MD5Password(d->szLoginPass, md5);
    body = "devid=" + FormEncode(sentId) + "&devname=" + FormEncode(name) + "&u=" + FormEncode(d->szLoginUser) +
           "&p=" + md5;
  }
  std::string host = CloudHost();
  std::string r = std::string("POST ") + (flag == 0 ? "/ajax/setdevname.php" : "/client/setdevname.php") +
                  " HTTP/1.0\r\n"
                  "Accept: */*\r\n"
                  "Accept-Language: zh-cn\r\n";
  r += ManagementTail(host, Read(m_szCookie), body);
  std::string reply;
  if (PostSmall(host.c_str(), r, &reply) != 0) return 6;
  switch (ReadRet(reply)) {
    case 0: return 0;
    case -7788010: return 1;
    case -7788011: return 2;
    case -7788012: return 3;
    case -7788013: return 4;
    default: return 6;
  }
}

int CCSInf::ModifyDevPassword(const char* devId, const char* user, const char* password) {
  std::unique_lock<std::recursive_mutex> lock(m_listMutex);
  CSDevInfo_t* d = FindDev(devId);
  if (!d) {
    orv::LogWarn(kLogOwner, "CCSInf: modify dev password failed, devid=%s not find ", devId ? devId : "");
    return 3;
  }
  // Copied before the entry is overwritten: the service wants the old account beside the new one,
  // and the comparison below needs both.
  std::string oldUser = d->szLoginUser, oldPass = d->szLoginPass;
  CopyText(d->szLoginUser, sizeof d->szLoginUser, user);
  CopyText(d->szLoginPass, sizeof d->szLoginPass, password);
  // The next session start authenticates with the new account.
  if (d->pStream) {
    // A running peer-to-peer session was authenticated with the old account, so it is ended before
    // it is given the new one. The direct session is only told.
    d->pStream->UnInit();
    d->pStream->ModifyDevAccess(d->szLoginUser, d->szLoginPass);
  }
  if (d->pUPnPStream) d->pUPnPStream->ModifyDevAccess(d->szLoginUser, d->szLoginPass);
  // Compares against the stored fields, so a new value cut to the field's size counts as what was
  // kept. Nothing has changed then, and no request is sent.
  if (oldUser == d->szLoginUser && oldPass == d->szLoginPass) {
    orv::LogWarn(kLogOwner, "CCSInf: modify cloud dev access refused, the same user and pss ");
    return 0;
  }
  const char* sentId = d->nDevType == 200 ? d->szDevName : d->szDevId;
  char oldMd5[33], newMd5[33];
  MD5Password(oldPass.c_str(), oldMd5);
  MD5Password(d->szLoginPass, newMd5);
  std::string body = "devid=" + FormEncode(sentId) + "&oldpass=" + oldMd5 + "&olduser=" + FormEncode(oldUser.c_str()) +
                     "&newuser=" + FormEncode(d->szLoginUser) + "&newpass=" + newMd5;
  // Released before the exchange, which may last until its deadline. The entry pointer must not be
  // used from here on, since a logout may remove the entry.
  lock.unlock();
  std::string host = CloudHost();
  std::string r = "POST /client/ajaxchangedevpass.php HTTP/1.1\r\n"
                  "x-requested-with: XMLHttpRequest\r\n"
                  "Accept: */*\r\n"
                  "Accept-Language: zh-cn\r\n";
  r += "Referer: " + SiteRoot() + " \r\n";
  r += ManagementTail(host, Read(m_szCookie), body);
  std::string reply;
  if (PostSmall(host.c_str(), r, &reply) != 0) return 6;
  long long ret = ReadRet(reply);
  if (ret == 0) return 0;
  if (ret == -7988011) return 4;
  if (ret == -99998888777LL) return 5;
  return 6;
}

// Asks again for one device with the account stored in its entry. Returns -1 when the device is
// not in the list, otherwise the code of the exchange or of the reply.
int CCSInf::RefreshDevInfo(const char* devId) {
  std::string user, pass;
  {
    std::lock_guard<std::recursive_mutex> lock(m_listMutex);
    CSDevInfo_t* d = FindDev(devId);
    if (!d) return -1;
    user = d->szLoginUser;
    pass = d->szLoginPass;
  }
  char md5[33];
  MD5Password(pass.c_str(), md5);
  std::string body = "devid=" + FormEncode(devId) + "&devuser=" + FormEncode(user.c_str()) + "&devpass=" + md5;
  std::string cookieLine = "Cookie: " + Read(m_szCookie);
  std::string req = FamilyA("/client/getdevinfo.php", "Host: " + CloudHost() + ":80", &cookieLine, body);
  std::vector<char> small(kSmallReply, 0);
  int len = kSmallReply;
  // The temporary string from Read lives until the whole call has ended, so its c_str() stays
  // valid during the exchange.
  int r = SocketPost(Read(m_szLoginServer).c_str(), 80, req.data(), static_cast<int>(req.size()), small.data(), &len, nullptr);
  if (r != 0) {
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s refresh devInfo failed \n", devId);
    return r;
  }
  r = AddDevLstInfo(small.data());
  if (r != 0) {
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s refresh devInfo failed, parser xml error \n", devId);
    return r;
  }
  orv::LogDebug(kLogOwner, "CCSInf: DevId=%s refresh devInfo success \n", devId);
  return 0;
}

// Sends both ports as one form value, for example "ptzport:80,videoport:81" after "postdata=". The
// reply's text is not read, so 0 means that a complete reply came back.
int CCSInf::ResetUPnPPort(const char* devId, int cmdPort, int videoPort) {
  std::string body = "devid=" + FormEncode(devId) + "&postdata=ptzport:" + std::to_string(cmdPort) +
                     ",videoport:" + std::to_string(videoPort);
  std::string cookieLine = "Cookie: " + Read(m_szCookie);
  std::string length = "Content-Length: " + std::to_string(body.size());
  std::string req = FamilyB("/ajax/postupnperror.php", "Referer:" + SiteRoot(), "Host: " + CloudHost(), &cookieLine,
                            body, length.c_str(), "Accept: */*;");
  int r = PostSmall(Read(m_szLoginServer).c_str(), req, nullptr);
  if (r == 0)
    orv::LogDebug(kLogOwner, "CCSInf: DevId=%s reset upnp port success \n", devId);
  else
    orv::LogWarn(kLogOwner, "CCSInf: DevId=%s reset upnp port failed, ret=%d \n", devId, r);
  return r;
}

// Returns the first entry with exactly this identifier. The pointer leads into m_DevList, so hold
// m_listMutex from before the call until its last use.
CSDevInfo_t* CCSInf::FindDev(const char* devId) {
  if (!devId) return nullptr;
  for (auto& d : m_DevList)
    if (std::strcmp(d.szDevId, devId) == 0) return &d;
  return nullptr;
}

// Gives the text only when it is the node's first child. A missing node, an empty element or one
// that begins with another element gives an empty string.
std::string CCSInf::GetNodeValue(const TiXmlElement* node, const char*) {
  const TiXmlNode* c = node ? node->FirstChild() : nullptr;
  const TiXmlText* t = c ? c->ToText() : nullptr;
  return t ? std::string(t->Value()) : std::string();
}

std::string CCSInf::string_replace(std::string text, const std::string& what, const std::string& with) {
  if (what.empty()) return text;
  size_t p = 0;
  while ((p = text.find(what, p)) != std::string::npos) {
    text.replace(p, what.size(), with);
    // Moves past the inserted text. Otherwise replacing "a" by "aa" would find its own output
    // again and never end. An empty search text is refused above for the same reason.
    p += with.size();
  }
  return text;
}

// The leading :: picks the global function; without it this method would call itself. out takes 32
// hex digits and a NUL.
void CCSInf::MD5Password(const char* text, char out[33]) { ::MD5Password(text ? text : "", out); }

std::string CCSInf::FormEncode(const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string o;
  // Works on bytes, not characters: a space becomes %20, and a two-byte UTF-8 letter becomes two
  // escapes. Unsigned bytes keep the index c >> 4 within 0 to 15.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p; ++p) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      o += static_cast<char>(c);
    } else {
      o += '%';
      o += hex[c >> 4];
      o += hex[c & 15];
    }
  }
  return o;
}

bool CCSInf::IsUsableDevId(const char* id) {
  if (!id || !*id) return false;
  size_t n = std::strlen(id);
  // Room for the channel suffix "-CH-64" inside the 256-byte field.
  if (n > 240) return false;
  // With "." and ".." and both slashes refused, an identifier used as one step of a file path
  // cannot lead to another directory. Spaces and control characters are refused below; bytes from
  // 0x80 up pass.
  if (std::strcmp(id, ".") == 0 || std::strcmp(id, "..") == 0) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(id); *p; ++p)
    if (*p < 0x21 || *p == 0x7F || *p == '/' || *p == '\\') return false;
  return true;
}
