/*
 * Answers VMS clients over TCP, standing in for the server a client would sign in to. Serve runs
 * for the life of one connection and gathers its bytes; Handle cuts whole messages out of them,
 * inflates and records them, and passes them to Answer, whose login and configuration replies go
 * out through Send. Users, configuration, faults, records and the list of live connections are
 * shared with the test's thread under mu_. Where both locks are needed, mu_ is taken before a
 * connection's writeMutex, so no reply is sent with mu_ held except from Push.
 */
#include "sim/VmsSim.h"

#include "sim/SimXml.h"

#include <mbedtls/des.h>
#include <mbedtls/sha1.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

namespace orvsim {
namespace {

using Bytes = std::vector<uint8_t>;

// Wire layout of the VMS messages, written out here independently of the client.
constexpr size_t kHead = 24;
// Both fixed sizes count the 24-byte head, so offsets into a whole message and offsets into a
// reply body differ by kHead.
constexpr size_t kReqFixed = 1488;
constexpr size_t kRspFixed = 1460;
constexpr uint32_t kLoginReq = 0x1401, kLoginRsp = 0x1402, kHeartbeat = 0x1417, kGetCfgReq = 0x141A,
                   kGetCfgRsp = 0x141B;
constexpr size_t kMaxPlain = 64u << 20;  // what the simulator inflates of a request at most

// The top byte is widened before its shift: as an int, a byte of 0x80 or more would be shifted
// into the sign bit.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Stops at a zero byte, at max characters or at the end of the message; an offset past the end
// gives an empty string.
std::string TextAt(const Bytes& m, size_t at, size_t max) {
  std::string s;
  for (size_t i = at; i < m.size() && i < at + max && m[i]; ++i) s.push_back(static_cast<char>(m[i]));
  return s;
}

}  // namespace

VmsSim::VmsSim(std::string address, uint16_t port)
    : SimServer(Threading::kPerConnection), address_(std::move(address)), port_(port) {}

// Stopping has to happen here, while the members and the Serve override that connection threads
// use still exist; in the base's destructor both would be gone.
VmsSim::~VmsSim() { Stop(); }

// The key is the first 8 bytes of the password's SHA-1 digest; DES ignores the parity bits, so
// they are used unadjusted.
Bytes VmsSim::LoginKey(const std::string& password) {
  uint8_t d[20];
  mbedtls_sha1_ret(reinterpret_cast<const uint8_t*>(password.data()), password.size(), d);
  return Bytes(d, d + 8);
}

// Zero-pads to whole 8-byte blocks: 612 bytes become 616, while 832 stay 832. The padding is not
// marked, so a reader needs the plain length from elsewhere.
Bytes VmsSim::DesEcbEncrypt(const uint8_t key[8], const Bytes& plain) {
  Bytes in = plain;
  in.resize((in.size() + 7) / 8 * 8, 0);
  Bytes out(in.size());
  mbedtls_des_context c;
  mbedtls_des_init(&c);
  mbedtls_des_setkey_enc(&c, key);
  for (size_t i = 0; i < in.size(); i += 8) mbedtls_des_crypt_ecb(&c, in.data() + i, out.data() + i);
  mbedtls_des_free(&c);
  return out;
}

// Drops a trailing partial block and leaves any zero padding in the result.
Bytes VmsSim::DesEcbDecrypt(const uint8_t key[8], const Bytes& data) {
  Bytes out(data.size() / 8 * 8);
  mbedtls_des_context c;
  mbedtls_des_init(&c);
  mbedtls_des_setkey_dec(&c, key);
  for (size_t i = 0; i < out.size(); i += 8) mbedtls_des_crypt_ecb(&c, data.data() + i, out.data() + i);
  mbedtls_des_free(&c);
  return out;
}

std::string VmsSim::ConfigXml(const std::vector<VmsDomain>& domains) {
  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  for (const VmsDomain& d : domains) {
    x += "<Domain DomainName=\"" + XmlEscape(d.name) + "\">\n";
    for (const VmsTable& t : d.tables) {
      x += " <Table name=\"" + XmlEscape(t.name) + "\">\n";
      for (const auto& row : t.rows) {
        x += "  <Row>";
        for (const auto& f : row) x += "<Field name=\"" + XmlEscape(f.first) + "\" value=\"" + XmlEscape(f.second) + "\"/>";
        x += "</Row>\n";
      }
      x += " </Table>\n";
    }
    x += "</Domain>\n";
  }
  return x;
}

// A login takes the first user whose name matches, so a second one added under the same name is
// not reached.
void VmsSim::AddUser(const VmsUser& user) {
  std::lock_guard<std::mutex> lock(mu_);
  users_.push_back(user);
}

void VmsSim::SetDomains(const std::vector<VmsDomain>& domains) { SetConfigText(ConfigXml(domains)); }

void VmsSim::SetConfigText(const std::string& xml) {
  std::lock_guard<std::mutex> lock(mu_);
  config_ = xml;
}

// Faults for one point queue up in the order they were set. One whose count is not above zero
// stays for good and hides later ones for that point.
void VmsSim::SetFault(const std::string& point, const VmsFault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.emplace_back(point, fault);
}

bool VmsSim::TakeFault(const std::string& point, VmsFault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->first != point) continue;
    *out = it->second;
    if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void VmsSim::Push(uint32_t type, const Bytes& body, bool zlib) {
  VmsFault f;
  f.plain = !zlib;
  // Held through all the sends: each Conn lives on its Serve thread's stack, and Serve needs this
  // lock to unlist it before returning.
  std::lock_guard<std::mutex> lock(mu_);
  for (Conn* c : live_) Send(*c, type, body, &f);
}

void VmsSim::CloseClients() {
  std::lock_guard<std::mutex> lock(mu_);
  // Each connection's thread sees the end of its stream and returns; the base closes the socket.
  for (Conn* c : live_) ::shutdown(c->fd, SHUT_RDWR);
}

std::vector<VmsReceived> VmsSim::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

size_t VmsSim::Count(uint32_t type) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& r : received_) n += r.type == type;
  return n;
}

// Polls every 5 ms and counts from the simulator's start, not from this call, so messages already
// received count towards n.
bool VmsSim::WaitFor(uint32_t type, size_t n, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Count(type) < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Counts connections ever taken up, including those closed since.
bool VmsSim::WaitConnections(int n, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (connections_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool VmsSim::Start() { return StartServer(address_, port_, 8); }

void VmsSim::Stop() { StopServer(); }

void VmsSim::Serve(int fd, const sockaddr_in&, int) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Conn c;
  c.fd = fd;
  c.number = ++connections_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    live_.push_back(&c);
  }
  Bytes in;
  uint8_t buf[65536];
  for (;;) {
    // The wait is cut into 100 ms slices so that an idle connection still notices that the server
    // is stopping.
    if (!WaitReadable(fd, 100)) {
      if (!Running()) break;
      continue;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    if (!Handle(c, &in)) break;
  }
  // The connection must leave the list before c goes out of scope, or Push and CloseClients would
  // follow a dangling pointer.
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = live_.begin(); it != live_.end(); ++it)
    if (*it == &c) {
      live_.erase(it);
      break;
    }
}

// Works through every whole message in the buffer and returns true when it needs more bytes; an
// unfinished message stays there for the next call.
bool VmsSim::Handle(Conn& c, Bytes* inp) {
  Bytes& in_ = *inp;
  for (;;) {
    // The client writes aligned heads; anything before a magic is skipped.
    size_t at = 0;
    while (at + 4 <= in_.size() && std::memcmp(&in_[at], "SVPI", 4) != 0) ++at;
    // Without a match the last three bytes stay, because a magic may be split over two reads.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
    if (in_.size() < kHead) return true;
    size_t len = Le16(&in_[6]);
    // A length shorter than the head would not move past the message, so only this magic is
    // dropped and the search goes on behind it.
    if (len < kHead) {
      in_.erase(in_.begin(), in_.begin() + 4);
      continue;
    }
    if (in_.size() < len) return true;
    Bytes raw(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(len));
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(len));

    VmsReceived r;
    r.zipType = raw[4];
    r.version = raw[5];
    r.lengthNoZip = Le32(&raw[8]);
    r.type = Le32(&raw[12]);
    r.connection = c.number;
    // The head is kept in front of the inflated body, so the offsets below hold for both kinds of
    // message. Its length and kind fields still describe the wire form.
    Bytes plain(raw.begin(), raw.begin() + kHead);
    if (r.zipType == 5 && raw.size() > kHead) {
      uLongf n = r.lengthNoZip > kHead && r.lengthNoZip - kHead < kMaxPlain ? r.lengthNoZip - kHead : 0;
      Bytes body(n);
      // A body that does not inflate, or whose announced size is out of range, is dropped without
      // record or answer, and the connection goes on.
      if (n == 0 || ::uncompress(body.data(), &n, raw.data() + kHead, raw.size() - kHead) != Z_OK) continue;
      body.resize(n);
      plain.insert(plain.end(), body.begin(), body.end());
    } else {
      plain = raw;
    }
    if (plain.size() >= 30) {
      r.reqId = Le32(&plain[24]);
      r.subType = Le16(&plain[28]);
    }
    bool hb = r.type == kHeartbeat;
    // A heartbeat's text follows SubType directly at 30; other messages have it at 32. The client
    // type comes right after the 32 characters, at 62 or 64.
    r.text = TextAt(plain, hb ? 30 : 32, 32);
    if (plain.size() >= (hb ? 64u : 66u)) r.clientType = Le16(&plain[hb ? 62 : 64]);
    r.plain = plain;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before faults and answer, so a test also sees requests that get silence, and
      // WaitFor may return before the reply is out.
      received_.push_back(r);
    }
    VmsFault f;
    if (TakeFault("request", &f)) {
      if (f.wire.closeAtOnce) return false;
      if (f.wire.silence) continue;
    }
    if (!Answer(c, plain)) return false;
  }
}

bool VmsSim::Answer(Conn& c, const Bytes& msg) {
  uint32_t type = Le32(&msg[12]);
  VmsFault f;
  if (type == kLoginReq) {
    bool has = TakeFault("login", &f);
    return AnswerLogin(c, msg, has ? &f : nullptr);
  }
  if (type == kGetCfgReq) {
    bool has = TakeFault("config", &f);
    return AnswerConfig(c, msg, has ? &f : nullptr);
  }
  return true;  // heartbeat, logout, configuration writes: no answer
}

bool VmsSim::AnswerLogin(Conn& c, const Bytes& msg, const VmsFault* fault) {
  int ret = kVmsUnknownUser;
  VmsUser user;
  // The proof is 32 bytes behind the fixed part, so at least 1520 bytes are needed and both length
  // fields must say 32. Anything else is answered as an unknown user.
  if (msg.size() >= kReqFixed + 32 && Le16(&msg[66]) == 32 && Le32(&msg[1484]) == 32) {
    std::string name = TextAt(msg, 32, 32);
    std::lock_guard<std::mutex> lock(mu_);
    for (const VmsUser& u : users_)
      if (u.name == name) {
        user = u;
        Bytes key = LoginKey(u.password);
        // The proof is the user name, zero-padded to 32 bytes and encrypted with the password's
        // key; decrypting it must give exactly that block.
        Bytes proof = DesEcbDecrypt(key.data(), Bytes(msg.begin() + kReqFixed, msg.begin() + kReqFixed + 32));
        Bytes block(32, 0);
        std::memcpy(block.data(), name.data(), name.size());
        // A set refuseCode wins even over a correct proof.
        ret = u.refuseCode ? u.refuseCode : proof == block ? 0 : kVmsWrongPassword;
        break;
      }
  }
  Bytes body(kRspFixed - kHead, 0);
  std::memcpy(&body[0], &msg[24], 6);  // ReqId and SubType echoed
  Put32(&body[32 - kHead], static_cast<uint32_t>(ret));
  if (ret != 0) {
    ++refused_;
  } else {
    Bytes rec(612 + 220 * user.entries, 0);
    // Each copy is cut to its field's width, so a long value cannot run into the next one: the
    // domain id's 6 bytes end at 70, where the user id starts.
    std::memcpy(&rec[64], user.domainId.data(), std::min<size_t>(user.domainId.size(), 6));
    std::memcpy(&rec[70], user.userId.data(), std::min<size_t>(user.userId.size(), 32));
    std::memcpy(&rec[391], user.rights.data(), std::min<size_t>(user.rights.size(), 11));
    Put16(&rec[454], user.value);
    rec[460] = user.mode;
    rec[462] = user.www;
    // Copied as bytes because the address is already in network order; Put16 would write the port
    // little-endian.
    std::memcpy(&rec[536], &user.msAddr, 4);
    Put16(&rec[540], user.msPort);
    Put16(&rec[608], user.entries);
    for (size_t i = 612; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i);
    Bytes key = LoginKey(user.password);
    Bytes enc = DesEcbEncrypt(key.data(), rec);
    // The plain size goes at 36 and the encrypted size at 1456. With no entries that is 612 and
    // 616, which lets the client cut off the padding.
    Put32(&body[36 - kHead], static_cast<uint32_t>(rec.size()));
    Put32(&body[1456 - kHead], static_cast<uint32_t>(fault ? fault->wire.AnnouncedLength(enc.size()) : enc.size()));
    size_t fixed = body.size();
    body.resize(fixed + enc.size());
    std::memcpy(&body[fixed], enc.data(), enc.size());
  }
  if (!Send(c, kLoginRsp, body, fault)) return false;
  // Applies to refused logins too, since the reply has been sent either way.
  return !(fault && fault->closeAfterLogin);
}

bool VmsSim::AnswerConfig(Conn& c, const Bytes& msg, const VmsFault* fault) {
  std::string xml;
  {
    std::lock_guard<std::mutex> lock(mu_);
    xml = config_;
  }
  // The spaces compress well, so the inflated document can be far larger than the 16-bit wire
  // length allows. The comment marks add seven bytes of their own.
  if (fault && fault->padConfig) xml += "<!--" + std::string(fault->padConfig, ' ') + "-->";
  Bytes body(kRspFixed - kHead, 0);
  std::memcpy(&body[0], &msg[24], 6);
  // Leaves out the zero byte that follows the text in the body.
  Put32(&body[36 - kHead], static_cast<uint32_t>(xml.size()));
  size_t fixed = body.size();
  body.resize(fixed + xml.size() + 1, 0);
  std::memcpy(&body[fixed], xml.data(), xml.size());
  return Send(c, kGetCfgRsp, body, fault);
}

bool VmsSim::Send(Conn& c, uint32_t type, const Bytes& body, const VmsFault* fault) {
  bool badBody = fault && fault->badBody;
  bool zlib = !(fault && fault->plain);
  Bytes wire;
  // The filler cannot start a zlib stream, yet the head below marks it as compressed; this takes
  // precedence over plain.
  if (badBody) {
    wire.assign(64, 0x5A);
  } else if (zlib) {
    uLongf n = ::compressBound(body.size());
    wire.resize(n);
    ::compress(wire.data(), &n, body.data(), body.size());
    wire.resize(n);
  } else {
    wire = body;
  }
  // At most 65511 body bytes fit. For a reply, false makes Handle close the connection; Push
  // ignores it.
  if (kHead + wire.size() > 0xFFFF) return false;  // the 16-bit length cannot describe it
  std::string m(kHead, '\0');
  std::memcpy(&m[0], "SVPI", 4);
  m[4] = zlib || badBody ? 5 : 4;
  m[5] = 3;
  Put16(reinterpret_cast<uint8_t*>(&m[6]), static_cast<uint16_t>(kHead + wire.size()));
  Put32(reinterpret_cast<uint8_t*>(&m[8]), static_cast<uint32_t>(kHead + body.size()));
  Put32(reinterpret_cast<uint8_t*>(&m[12]), type);
  m.append(reinterpret_cast<const char*>(wire.data()), wire.size());
  // Keeps a pushed message from landing in the middle of a reply that the connection's own thread
  // is writing.
  std::lock_guard<std::mutex> lock(c.writeMutex);
  return SendFaulty(c.fd, m, fault ? fault->wire : SimFaults());
}

}  // namespace orvsim
