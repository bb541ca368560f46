/*
 * Plays a scripted RTSP camera: it answers requests and streams an H.264 clip, with optional
 * audio, as RTP over UDP or inside the RTSP connection. Serve runs one connection and keeps its
 * state in a Conn. PumpIncoming reads the socket, cuts out complete messages and passes requests
 * to HandleRequest, whose handlers change the Conn; once PLAY marks it playing, Serve calls
 * Stream, which calls PumpIncoming again between frames. The request and RTCP records are shared
 * with other threads under mu_, which isn't recursive, so SendReply and PumpIncoming must be
 * called without it.
 */
#include "sim/RtspSim.h"

#include <arpa/inet.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvsim {

// ---------------------------------------------------------------------------------------------
// H.264 stream helpers.

std::vector<H264AccessUnit> SplitAnnexB(const std::vector<uint8_t>& s) {
  // Byte ranges are found first and grouped afterwards. In 0 0 0 1 67 AA 0 0 0 1 65 the start
  // codes match at index 1 and 7; the first range, 4 to 7, is cut to 4 to 6 by dropping the zero.
  std::vector<std::pair<size_t, size_t>> nals;  // start, end
  size_t i = 0, n = s.size();
  size_t cur = SIZE_MAX;
  while (i + 3 <= n) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (cur != SIZE_MAX) {
        size_t end = i;
        while (end > cur && s[end - 1] == 0) --end;  // trailing zero of a 4-byte start code
        nals.push_back({cur, end});
      }
      i += 3;
      cur = i;
      continue;
    }
    ++i;
  }
  // The last NAL has no start code behind it and runs to the end of the data.
  if (cur != SIZE_MAX && cur < n) nals.push_back({cur, n});
  std::vector<H264AccessUnit> aus;
  H264AccessUnit au;
  bool hasVcl = false;
  for (auto& r : nals) {
    if (r.second <= r.first) continue;
    std::vector<uint8_t> nal(s.begin() + static_cast<long>(r.first), s.begin() + static_cast<long>(r.second));
    int t = nal[0] & 0x1f;
    bool vcl = t >= 1 && t <= 5;
    // The byte after the NAL header begins with first_mb_in_slice, where a leading 1 bit codes the
    // value 0: this slice opens a picture. Further slices of the same picture lack the bit and
    // stay in the unit.
    bool firstSlice = vcl && nal.size() > 1 && (nal[1] & 0x80);
    // A unit closes only once it has a slice, so parameter sets go with the slice that follows
    // them: SPS, PPS, IDR, P gives {SPS, PPS, IDR} and {P}.
    if (hasVcl && (!vcl || firstSlice)) {
      aus.push_back(std::move(au));
      au = H264AccessUnit();
      hasVcl = false;
    }
    if (t == 5) au.key = true;
    if (vcl) hasVcl = true;
    au.nals.push_back(std::move(nal));
  }
  if (!au.nals.empty()) aus.push_back(std::move(au));
  return aus;
}

// A path that can't be opened reads as no bytes and so gives an empty list.
std::vector<H264AccessUnit> LoadAnnexB(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return SplitAnnexB(data);
}

// Each NAL gets a four-byte start code, whichever length it had in the source.
std::vector<uint8_t> AnnexB4(const H264AccessUnit& au) {
  std::vector<uint8_t> out;
  for (auto& n : au.nals) {
    static const uint8_t sc[4] = {0, 0, 0, 1};
    out.insert(out.end(), sc, sc + 4);
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::string RtspSimRequest::Header(const std::string& name) const {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    // The colon must sit right behind the name, so "Session" doesn't match "Session-Id". Case is
    // ignored and the first match wins.
    if (line.size() > name.size() && line[name.size()] == ':' && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    // The blank line ends the headers, so a body is never searched.
    if (line.empty()) break;
    pos = eol + 2;
  }
  return "";
}

std::string RtspSim::Md5Hex(const std::string& s) {
  unsigned char d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  char hex[33];
  // Each pass writes two digits and a terminator that the next pass overwrites, hence the 33rd
  // byte.
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

namespace {

std::string Base64(const std::vector<uint8_t>& d) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Three bytes give four 6-bit characters, and a remainder of one or two is padded: 67 42 becomes
  // "Z0I=". Written as i + 2 < size, the test can't wrap on empty input.
  for (; i + 2 < d.size(); i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (d.size() - i == 1) {
    uint32_t v = d[i] << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (d.size() - i == 2) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Value of one parameter of a Digest header.
std::string DigestParam(const std::string& h, const std::string& key) {
  size_t p = 0;
  while ((p = h.find(key + "=", p)) != std::string::npos) {
    // The key must stand at the start or behind a space or comma; otherwise "nonce" would be found
    // inside "cnonce".
    if (p > 0 && h[p - 1] != ' ' && h[p - 1] != ',') {
      ++p;
      continue;
    }
    size_t v = p + key.size() + 1;
    if (v < h.size() && h[v] == '"') {
      size_t e = h.find('"', v + 1);
      return e == std::string::npos ? "" : h.substr(v + 1, e - v - 1);
    }
    size_t e = h.find(',', v);
    return h.substr(v, e == std::string::npos ? std::string::npos : e - v);
  }
  return "";
}

// Network byte order, as RTP and RTCP fields need.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr uint32_t kVideoSsrc = 0x11223344;
constexpr uint32_t kAudioSsrc = 0x55667788;

}  // namespace

// ---------------------------------------------------------------------------------------------

struct RtspSim::Conn {
  int fd = -1;
  int index = 0;
  // Received bytes that don't yet make a complete message.
  std::string in;
  bool udp = false;
  sockaddr_in peer{};
  // These arrays are indexed by channel: 2 * track for RTP and 2 * track + 1 for RTCP, with video
  // as track 0 and audio as track 1.
  uint16_t clientPort[4] = {0, 0, 0, 0};
  int serverFd[4] = {-1, -1, -1, -1};
  uint16_t serverPort[4] = {0, 0, 0, 0};
  bool sessionMade = false;
  bool playing = false;
  bool closed = false;
  // A PLAY answer held back until Stream can send it together with the first frame; empty when
  // none waits.
  std::string pendingPlayReply;
  int rtpSent = 0;
};

RtspSim::RtspSim() : SimServer(Threading::kPerConnection) {}
RtspSim::~RtspSim() { Stop(); }

void RtspSim::SetScript(const Script& s) {
  std::lock_guard<std::mutex> l(mu_);
  script_ = s;
}

void RtspSim::SetVideo(const std::vector<H264AccessUnit>& aus) {
  std::lock_guard<std::mutex> l(mu_);
  video_ = aus;
}

bool RtspSim::Start(const std::string& addr, uint16_t port) { return StartServer(addr, port, 32); }

void RtspSim::Stop() { StopServer(); }

std::string RtspSim::Url(const std::string& path) const {
  return "rtsp://" + Address() + ":" + std::to_string(Port()) + path;
}

std::vector<RtspSimRequest> RtspSim::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<std::vector<uint8_t>> RtspSim::RtcpReceived() const {
  std::lock_guard<std::mutex> l(mu_);
  return rtcp_;
}

std::vector<uint16_t> RtspSim::UdpServerPorts() const {
  std::lock_guard<std::mutex> l(mu_);
  return udpPorts_;
}

// pred runs without mu_ held, so it may call the getters that lock it. The check after the
// deadline means that even a timeout of 0 tests it once.
bool RtspSim::WaitFor(const std::function<bool()>& pred, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

std::string RtspSim::Sprop() const {
  // Takes the first SPS (type 7) and first PPS (type 8) of the clip. No lock here: OnDescribe
  // already holds mu_ around BuildSdp, and a second lock would deadlock.
  std::vector<uint8_t> sps, pps;
  for (auto& au : video_)
    for (auto& n : au.nals) {
      if ((n[0] & 0x1f) == 7 && sps.empty()) sps = n;
      if ((n[0] & 0x1f) == 8 && pps.empty()) pps = n;
    }
  return Base64(sps) + "," + Base64(pps);
}

std::string RtspSim::BuildSdp() const {
  std::string sprop = Sprop();
  if (!script_.sdp.empty()) {
    std::string s = script_.sdp;
    size_t p = s.find("%VIDEO_SPROP%");
    // 13 is the length of the placeholder; only its first occurrence is filled in.
    if (p != std::string::npos) s.replace(p, 13, sprop);
    return s;
  }
  std::string s = "v=0\r\no=- 1 1 IN IP4 " + Address() + "\r\ns=RtspSim\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n";
  // Port 0 leaves the ports to SETUP. Payload type 96 and the 90000 Hz clock must agree with what
  // BuildVideoPackets and Stream send.
  s += "m=video 0 RTP/AVP 96\r\nb=AS:2000\r\na=rtpmap:96 H264/90000\r\n";
  s += "a=fmtp:96 packetization-mode=1;profile-level-id=42e01e;sprop-parameter-sets=" + sprop + "\r\n";
  s += "a=control:" + script_.videoControl + "\r\n";
  if (script_.audio) {
    s += "m=audio 0 RTP/AVP 0\r\nb=AS:64\r\na=rtpmap:0 PCMU/8000\r\n";
    s += "a=control:" + script_.audioControl + "\r\n";
  }
  return s;
}

// The tail leaves in the same SendFaulty call as the reply, so nothing comes between them. After
// false the connection is shut down and marked closed, and the caller must stop sending.
bool RtspSim::SendReply(Conn& c, const std::string& reply, const std::vector<uint8_t>& tail) {
  std::string all = reply;
  all.append(reinterpret_cast<const char*>(tail.data()), tail.size());
  SimFaults faults;
  {
    std::lock_guard<std::mutex> l(mu_);
    faults = script_.faults;
  }
  if (SendFaulty(c.fd, all, faults)) return true;
  ::shutdown(c.fd, SHUT_RDWR);
  c.closed = true;
  return false;
}

// The request being answered, with the script as it stood when the request arrived.
struct RtspSim::Exchange {
  RtspSimRequest r;
  Script s;
  std::string cseq;
  std::string sessionHeader;
  bool sessionOk = false;  // the request names this session

  // Each line in headers must bring its own CRLF; the blank line is added here. The announced
  // length goes through the faults and may differ from the body's real size.
  std::string Reply(const std::string& status, const std::string& headers, const std::string& body = "") const {
    std::string out = "RTSP/1.0 " + status + "\r\nCSeq: " + cseq + "\r\nServer: RtspSim\r\n" + headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(s.faults.AnnouncedLength(body.size())) + "\r\n";
    return out + "\r\n" + body;
  }
};

void RtspSim::HandleRequest(Conn& c, const std::string& req) {
  Exchange x;
  x.r.text = req;
  x.r.connection = c.index;
  size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  x.r.method = req.substr(0, sp1);
  x.r.uri = req.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // Recorded before silence or credentials are looked at, so a request that gets no answer or a
    // 401 still shows in Requests().
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(x.r);
    x.s = script_;
  }
  cv_.notify_all();
  if (x.s.faults.silence) return;
  x.cseq = x.r.Header("CSeq");
  x.sessionHeader = "Session: " + x.s.session + (x.s.sessionTimeoutParam ? ";timeout=60" : "") + "\r\n";
  std::string session = x.r.Header("Session");
  // The header must be the session id alone or the id followed by ';'. With the id 1234,
  // "1234;timeout=60" passes and "12345" doesn't.
  x.sessionOk = session.compare(0, x.s.session.size(), x.s.session) == 0 &&
                (session.size() == x.s.session.size() || session[x.s.session.size()] == ';');
  // OPTIONS is answered without credentials. For the others Authorised has already sent the 401
  // when it returns false.
  if (x.r.method != "OPTIONS" && !Authorised(c, x)) return;
  const std::string& m = x.r.method;
  if (m == "OPTIONS") OnOptions(c, x);
  else if (m == "DESCRIBE") OnDescribe(c, x);
  else if (m == "SETUP") OnSetup(c, x);
  else if (m == "PLAY") OnPlay(c, x);
  else if (m == "TEARDOWN") OnTeardown(c, x);
  else SendReply(c, x.Reply("200 OK", ""));
}

bool RtspSim::Authorised(Conn& c, const Exchange& x) {
  const Script& s = x.s;
  if (s.user.empty()) return true;
  std::string auth = x.r.Header("Authorization");
  if (auth.compare(0, 7, "Digest ") == 0) {
    std::string uri = DigestParam(auth, "uri");
    // The Digest form without qop: MD5(MD5(user:realm:password):nonce:MD5(method:uri)). The uri is
    // the one in the client's header, since that is what the client hashed.
    std::string expect = Md5Hex(Md5Hex(s.user + ":" + s.realm + ":" + s.password) + ":" + s.nonce + ":" +
                                Md5Hex(x.r.method + ":" + uri));
    if (DigestParam(auth, "username") == s.user && DigestParam(auth, "realm") == s.realm &&
        DigestParam(auth, "nonce") == s.nonce && DigestParam(auth, "response") == expect)
      return true;
  }
  // Also reached when the request had no Digest header, which is the usual first round. Both
  // orders carry the same parameters.
  std::string chal = s.nonceBeforeRealm
                         ? "WWW-Authenticate: Digest nonce=\"" + s.nonce + "\", realm=\"" + s.realm + "\"\r\n"
                         : "WWW-Authenticate: Digest realm=\"" + s.realm + "\", nonce=\"" + s.nonce + "\"\r\n";
  SendReply(c, x.Reply("401 Unauthorized", chal));
  return false;
}

void RtspSim::OnOptions(Conn& c, const Exchange& x) {
  SendReply(c, x.Reply("200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"));
}

void RtspSim::OnDescribe(Conn& c, const Exchange& x) {
  std::string sdp;
  {
    // The lock covers only the building of the SDP, because SendReply takes mu_ itself.
    std::lock_guard<std::mutex> l(mu_);
    sdp = BuildSdp();
  }
  for (size_t p; (p = sdp.find("%URL%")) != std::string::npos;) sdp.replace(p, 5, x.r.uri);
  // The slash at the end of Content-Base makes a relative control name resolve below the request's
  // URI instead of replacing its last part.
  SendReply(c, x.Reply("200 OK", "Content-Type: application/sdp\r\nContent-Base: " + x.r.uri + "/\r\n", sdp));
}

bool RtspSim::OpenUdpPair(Conn& c, int track) {
  // The system picks the RTP port and RTCP needs the very next one, which may be taken; then both
  // sockets are closed and a new pair is tried, up to 50 times.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int f0 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), f1 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, Address().c_str(), &sa.sin_addr);
    socklen_t l = sizeof sa;
    // Port 65535 is refused because it has no successor for RTCP.
    if (::bind(f0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(f0, reinterpret_cast<sockaddr*>(&sa), &l) == 0 && ntohs(sa.sin_port) < 65535) {
      uint16_t p0 = ntohs(sa.sin_port);
      sa.sin_port = htons(static_cast<uint16_t>(p0 + 1));
      if (::bind(f1, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        c.serverFd[2 * track] = f0;
        c.serverFd[2 * track + 1] = f1;
        c.serverPort[2 * track] = p0;
        c.serverPort[2 * track + 1] = static_cast<uint16_t>(p0 + 1);
        std::lock_guard<std::mutex> l(mu_);
        udpPorts_.push_back(p0);
        udpPorts_.push_back(static_cast<uint16_t>(p0 + 1));
        return true;
      }
    }
    ::close(f0);
    ::close(f1);
  }
  return false;
}

void RtspSim::OnSetup(Conn& c, const Exchange& x) {
  const Script& s = x.s;
  const std::string& uri = x.r.uri;
  // A URI ending in the audio control name is track 1, anything else track 0. The size test comes
  // first so that the subtraction can't wrap.
  int track = uri.size() >= s.audioControl.size() &&
                      uri.compare(uri.size() - s.audioControl.size(), s.audioControl.size(), s.audioControl) == 0
                  ? 1
                  : 0;
  // The first SETUP creates the session and needs no id; later ones on this connection must name
  // it.
  if (c.sessionMade && !x.sessionOk) {
    SendReply(c, x.Reply("454 Session Not Found", ""));
    return;
  }
  std::string tr = x.r.Header("Transport");
  std::string out;
  if (tr.find("RTP/AVP/TCP") != std::string::npos) {
    // Video gets channels 0-1 and audio 2-3, the same numbers Stream passes to sendPacket;
    // channels the client proposes aren't read.
    out = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * track) + "-" +
          std::to_string(2 * track + 1) + ";ssrc=" + std::to_string(track ? kAudioSsrc : kVideoSsrc) + "\r\n";
  } else {
    size_t p = tr.find("client_port=");
    if (p == std::string::npos) {
      SendReply(c, x.Reply("461 Unsupported Transport", ""));
      return;
    }
    // 12 skips "client_port=", and atoi stops at the dash: "5000-5001" gives 5000. The RTCP port
    // is taken as the next one.
    int a = std::atoi(tr.c_str() + p + 12);
    c.udp = true;
    c.clientPort[2 * track] = static_cast<uint16_t>(a);
    c.clientPort[2 * track + 1] = static_cast<uint16_t>(a + 1);
    // A repeated SETUP of the same track keeps the sockets it already has.
    if (c.serverFd[2 * track] < 0) OpenUdpPair(c, track);
    out = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(a) + "-" + std::to_string(a + 1) +
          ";server_port=" + std::to_string(c.serverPort[2 * track]) + "-" +
          std::to_string(c.serverPort[2 * track + 1]) + "\r\n";
  }
  c.sessionMade = true;
  SendReply(c, x.Reply("200 OK", out + x.sessionHeader));
}

void RtspSim::OnPlay(Conn& c, const Exchange& x) {
  const Script& s = x.s;
  if (!x.sessionOk) {
    SendReply(c, x.Reply("454 Session Not Found", ""));
    return;
  }
  std::string info;
  if (s.rtpInfo) {
    // These must be the values of the first packets Stream sends: firstSeq and firstTs for video,
    // 7 and 0 for audio.
    info = "RTP-Info: url=" + x.r.uri + "/" + s.videoControl + ";seq=" + std::to_string(s.firstSeq) +
           ";rtptime=" + std::to_string(s.firstTs);
    if (s.audio) info += ",url=" + x.r.uri + "/" + s.audioControl + ";seq=7;rtptime=0";
    info += "\r\n";
  }
  std::string rep = x.Reply("200 OK", x.sessionHeader + "Range: npt=0.000-\r\n" + info);
  // Streaming doesn't start here: this runs inside PumpIncoming, and Serve looks at the flag once
  // that returns.
  c.playing = true;
  // Only interleaved packets share the connection with the reply, so over UDP it is sent at once.
  if (s.rtpBehindPlay && !c.udp)
    c.pendingPlayReply = rep;
  else
    SendReply(c, rep);
}

void RtspSim::OnTeardown(Conn& c, const Exchange& x) {
  // Neither answered nor obeyed: playing stays set and the stream goes on.
  if (x.s.fault == Fault::kIgnoreTeardown) return;
  SendReply(c, x.Reply("200 OK", ""));
  // Stream sees this before its next frame and returns; the connection stays open for further
  // requests.
  c.playing = false;
}

// Serves requests for about waitMs, which also makes it the pause between frames. The body runs at
// least once, even for 0. False means that the client has gone or the server is stopping.
bool RtspSim::PumpIncoming(Conn& c, int waitMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  do {
    pollfd fds[5];
    int n = 0;
    fds[n++] = {c.fd, POLLIN, 0};
    // Only the RTCP sockets, channels 1 and 3, are read; nothing is expected on the RTP ones.
    for (int i = 1; i < 4; i += 2)
      if (c.serverFd[i] >= 0) fds[n++] = {c.serverFd[i], POLLIN, 0};
    // The wake descriptor comes after this mark, so it ends the poll but is never read as RTCP.
    const int udpEnd = n;
    fds[n++] = {WakeFd(), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left < 0 ? 0 : (left > 20 ? 20 : left)));
    if (!Running()) return false;
    if (r > 0) {
      for (int k = 1; k < udpEnd; ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        uint8_t buf[2048];
        ssize_t got = ::recv(fds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got > 0) {
          std::lock_guard<std::mutex> l(mu_);
          rtcp_.emplace_back(buf, buf + got);
        }
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        c.in.append(buf, static_cast<size_t>(got));
      }
    }
    // Complete messages: interleaved RTCP of the client, or requests.
    for (;;) {
      // Interleaved data is '$', a channel byte, a two-byte length and the data: a length of 0, 52
      // takes 56 bytes in all. The channel isn't examined, so whatever the client sends this way
      // is kept as RTCP.
      if (!c.in.empty() && c.in[0] == '$') {
        if (c.in.size() < 4) break;
        size_t len = (static_cast<uint8_t>(c.in[2]) << 8) | static_cast<uint8_t>(c.in[3]);
        if (c.in.size() < 4 + len) break;
        {
          std::lock_guard<std::mutex> l(mu_);
          rtcp_.emplace_back(c.in.begin() + 4, c.in.begin() + 4 + static_cast<long>(len));
        }
        c.in.erase(0, 4 + len);
        continue;
      }
      size_t e = c.in.find("\r\n\r\n");
      if (e == std::string::npos) break;
      size_t total = e + 4;
      RtspSimRequest tmp;
      tmp.text = c.in.substr(0, total);
      // A request is complete only when its announced body is in as well; otherwise the body would
      // be parsed as the next message.
      std::string cl = tmp.Header("Content-Length");
      if (!cl.empty()) total += static_cast<size_t>(std::atoi(cl.c_str()));
      if (c.in.size() < total) break;
      std::string req = c.in.substr(0, total);
      c.in.erase(0, total);
      HandleRequest(c, req);
    }
  } while (std::chrono::steady_clock::now() < end);
  return true;
}

// Turns one access unit into RTP packets that share one timestamp. seq is advanced for each packet
// and wraps from 65535 to 0, so the caller carries it from frame to frame.
std::vector<std::vector<uint8_t>> RtspSim::BuildVideoPackets(const H264AccessUnit& au, uint16_t& seq, uint32_t ts) const {
  std::vector<std::vector<uint8_t>> payloads;
  size_t i = 0;
  if (script_.stapA) {
    std::vector<uint8_t> stap{0};
    uint8_t nri = 0;
    size_t k = 0;
    // Leading SPS, PPS and delimiter NALs (types 7 to 9) share one STAP-A packet, each behind a
    // two-byte size: 20 and 4 bytes make 1 + 22 + 6 = 29. The first other NAL, or one that doesn't
    // fit, ends the run.
    while (k < au.nals.size() && (au.nals[k][0] & 0x1f) >= 7 && (au.nals[k][0] & 0x1f) <= 9 &&
           stap.size() + au.nals[k].size() + 2 <= script_.mtu) {
      auto& n = au.nals[k];
      stap.push_back(static_cast<uint8_t>(n.size() >> 8));
      stap.push_back(static_cast<uint8_t>(n.size()));
      stap.insert(stap.end(), n.begin(), n.end());
      nri = std::max<uint8_t>(nri, n[0] & 0x60);
      ++k;
    }
    if (k > 0) {
      // Type 24 with the highest importance bits of the NALs inside: 0x60 gives 0x78.
      stap[0] = static_cast<uint8_t>(nri | 24);
      payloads.push_back(stap);
      i = k;
    }
  }
  for (; i < au.nals.size(); ++i) {
    auto& n = au.nals[i];
    // mtu bounds the RTP payload; the 12 header bytes come on top.
    if (n.size() <= script_.mtu) {
      payloads.push_back(n);
      continue;
    }
    // Two bytes of each fragment are FU-A headers. With an mtu of 1400 a 3000-byte NAL gives
    // pieces of 1398, 1398 and 203, as its own header byte isn't sent. For an mtu of 8 or less the
    // piece stays at 6, so it can't wrap or become zero.
    size_t chunk = script_.mtu > 8 ? script_.mtu - 2 : 6;
    for (size_t off = 1; off < n.size(); off += chunk) {
      size_t len = std::min(chunk, n.size() - off);
      std::vector<uint8_t> fu;
      // The receiver rebuilds the NAL header from these two bytes. For 0x65 the first is 0x7c, and
      // the second is 0x85 at the start, 0x05 in the middle and 0x45 at the end.
      fu.push_back(static_cast<uint8_t>((n[0] & 0xe0) | 28));
      uint8_t h = n[0] & 0x1f;
      if (off == 1) h |= 0x80;
      if (off + len >= n.size()) h |= 0x40;
      fu.push_back(h);
      fu.insert(fu.end(), n.begin() + static_cast<long>(off), n.begin() + static_cast<long>(off + len));
      payloads.push_back(fu);
    }
  }
  std::vector<std::vector<uint8_t>> pkts;
  for (size_t k = 0; k < payloads.size(); ++k) {
    std::vector<uint8_t> p(12);
    p[0] = 0x80;
    // The marker bit goes on the last packet of the frame, giving 0xe0 instead of 0x60.
    p[1] = static_cast<uint8_t>(96 | (k + 1 == payloads.size() ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    Put32(&p[4], ts);
    Put32(&p[8], kVideoSsrc);
    // Stream counts videoPackets_ up only as it goes through the returned packets, so k is added
    // to get the number this one will have there.
    int idx = videoPackets_.load() + static_cast<int>(k);
    bool fancy = script_.csrcEvery > 0 && idx % script_.csrcEvery == 0;
    if (fancy) {
      // Version 2 with padding, a header extension and two CSRC entries. The payload then starts
      // 16 bytes later, and a receiver that assumes 12 header bytes misreads it.
      p[0] = 0x80 | 0x20 | 0x10 | 2;
      uint8_t more[4 * 2 + 8] = {0xa1, 0xa2, 0xa3, 0xa4, 0xb1, 0xb2, 0xb3, 0xb4, 0xbe, 0xde, 0x00, 0x01, 0x10, 0x20, 0x30, 0x40};
      p.insert(p.end(), more, more + sizeof more);
    }
    p.insert(p.end(), payloads[k].begin(), payloads[k].end());
    if (fancy) {
      // The last padding byte counts all the padding, itself included.
      uint8_t pad[4] = {0, 0, 0, 4};
      p.insert(p.end(), pad, pad + 4);
    }
    pkts.push_back(std::move(p));
    ++seq;
  }
  return pkts;
}

void RtspSim::Stream(Conn& c) {
  Script s;
  std::vector<H264AccessUnit> video;
  {
    // Working from copies keeps mu_ free during the sends and waits below, where SendReply and
    // PumpIncoming lock it.
    std::lock_guard<std::mutex> l(mu_);
    s = script_;
    video = video_;
  }
  // Sends one packet on a channel, or appends it to batch when one is given. False means that the
  // RTSP connection failed; over UDP it is always true, as losses don't end a stream.
  auto sendPacket = [&](int ch, const std::vector<uint8_t>& p, std::vector<uint8_t>* batch) -> bool {
    if (c.udp) {
      // A track the client never set up has no socket and is skipped.
      if (c.serverFd[ch] < 0) return true;
      sockaddr_in to = c.peer;
      to.sin_port = htons(c.clientPort[ch]);
      ::sendto(c.serverFd[ch], p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      return true;
    }
    std::vector<uint8_t> f{'$', static_cast<uint8_t>(ch), static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
    f.insert(f.end(), p.begin(), p.end());
    if (batch) {
      batch->insert(batch->end(), f.begin(), f.end());
      return true;
    }
    size_t off = 0;
    // send may take only part of the data, and a partial '$' frame would put the client out of
    // step with all that follows.
    while (off < f.size()) {
      ssize_t n = ::send(c.fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  };
  uint16_t seq = s.firstSeq;
  uint16_t aseq = 7;
  uint32_t ats = 0;
  int frame = 0;
  std::vector<uint8_t> held;  // a packet held back for reordering
  int heldIndex = -1;
  for (int loop = 0; s.loops == 0 || loop < s.loops; ++loop) {
    for (size_t f = 0; f < video.size(); ++f, ++frame) {
      if (!Running() || c.closed || !c.playing) return;
      // frame runs on across loops, so timestamps don't jump back when the clip repeats. 3600
      // ticks of 90000 Hz are 40 ms, whatever the real sending interval.
      uint32_t ts = s.firstTs + static_cast<uint32_t>(frame) * 3600u;
      std::vector<uint8_t> batch;
      // True for the first frame only, and only when OnPlay held its answer back.
      bool batching = !c.pendingPlayReply.empty();
      auto pkts = BuildVideoPackets(video[f], seq, ts);
      for (auto& p : pkts) {
        int idx = videoPackets_++;
        // The packet already has its sequence number, so the client sees a gap.
        if (s.dropPackets.count(idx)) continue;
        // A held packet leaves right behind the next one sent: with 3 in the set the order is 2,
        // 4, 3, 5. That next one may belong to the following frame.
        if (s.swapPackets.count(idx)) {
          held = p;
          heldIndex = idx;
          continue;
        }
        if (!sendPacket(0, p, batching ? &batch : nullptr)) return;
        ++c.rtpSent;
        if (heldIndex >= 0) {
          if (!sendPacket(0, held, batching ? &batch : nullptr)) return;
          heldIndex = -1;
        }
        // Only the connection with index 0 is cut, so a client that connects again gets the whole
        // stream.
        if (s.fault == Fault::kDropAfter && c.index == 0 && c.rtpSent >= s.dropAfterPackets) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.closed = true;
          return;
        }
      }
      if (s.audio) {
        // 320 one-byte samples at 8000 Hz are 40 ms, matching the 3600 video ticks, so both tracks
        // advance together.
        std::vector<uint8_t> a(12 + 320, 0xff);
        a[0] = 0x80;
        a[1] = 0x80;
        a[2] = static_cast<uint8_t>(aseq >> 8);
        a[3] = static_cast<uint8_t>(aseq);
        Put32(&a[4], ats);
        Put32(&a[8], kAudioSsrc);
        for (int k = 0; k < 320; ++k) a[12 + k] = static_cast<uint8_t>(frame + k);
        ++aseq;
        ats += 320;
        sendPacket(2, a, batching ? &batch : nullptr);
        ++audioPackets_;
      }
      // With a value of 25, reports follow frames 24, 49 and so on.
      if (s.senderReportEvery > 0 && frame % s.senderReportEvery == s.senderReportEvery - 1) {
        for (int t = 0; t < (s.audio ? 2 : 1); ++t) {
          std::vector<uint8_t> sr(28, 0);
          sr[0] = 0x80;
          sr[1] = 200;
          // RTCP gives the length in 32-bit words less one: 28 / 4 - 1 = 6.
          sr[3] = 6;
          Put32(&sr[4], t ? kAudioSsrc : kVideoSsrc);
          Put32(&sr[8], 0xE1000000u + static_cast<uint32_t>(frame));
          Put32(&sr[12], 0x12345678u);
          Put32(&sr[16], t ? ats : ts);
          sendPacket(2 * t + 1, sr, batching ? &batch : nullptr);
        }
      }
      if (batching) {
        std::string rep;
        // Emptying the held answer turns batching off for the next frame. The reply and the first
        // frame's packets then go out as one piece, reply first.
        rep.swap(c.pendingPlayReply);
        if (!SendReply(c, rep, batch)) return;
      }
      ++framesSent_;
      // Answers requests during the pause; a TEARDOWN handled here is noticed at the top of the
      // next frame.
      if (!PumpIncoming(c, s.frameIntervalMs)) {
        c.closed = true;
        return;
      }
    }
  }
}

void RtspSim::Serve(int fd, const sockaddr_in& peer, int index) {
  ++connections_;
  Conn c;
  c.fd = fd;
  c.index = index;
  c.peer = peer;
  // Alternates between waiting for requests and playing. A PLAY after a TEARDOWN comes round again
  // and streams the clip from its start.
  while (Running() && !c.closed) {
    if (!PumpIncoming(c, 20)) break;
    if (c.playing) {
      Fault f;
      {
        std::lock_guard<std::mutex> lk(mu_);
        f = script_.fault;
      }
      // With kSilentAfterPlay, PLAY is handled but no packet follows. In the loop below playing
      // stays set, so another PLAY is answered without restarting the clip.
      if (f != Fault::kSilentAfterPlay) Stream(c);
      // The clip is over (or silent): keep the connection, answer requests.
      while (Running() && !c.closed && c.playing) {
        if (!PumpIncoming(c, 20)) {
          c.closed = true;
          break;
        }
      }
    }
  }
  // The UDP sockets were opened for this connection by OpenUdpPair and end with it.
  for (int& s : c.serverFd)
    if (s >= 0) ::close(s);
}

}  // namespace orvsim
