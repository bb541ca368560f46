/*
 * Plays an HTTP account and device service for a client, with replies that can be forced or
 * damaged on request. Serve() handles one connection: it reads and parses the request, takes a
 * matching fault, lets Handle() pick the handler by path, records the request and sends the reply
 * as the fault directs. Accounts, devices, sessions and recorded requests are shared under mu_,
 * which is not recursive, so helpers that lock it must be called without it held. A sign-in needs
 * two requests: HandleRand() hands out a challenge and a session cookie, and HandleLogin() uses
 * both.
 */
#include "sim/CloudSim.h"
#include "sim/SimXml.h"

#include <arpa/inet.h>
#include <mbedtls/base64.h>
#include <mbedtls/md5.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace orvsim {
namespace {

// Gives 32 hex digits. The case matters to callers: KeyStream() hashes and uses the lower-case
// text, while plain passwords are hashed to upper case for comparing.
std::string Md5Hex(const std::string& data, bool upper) {
  unsigned char d[16];
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* digits = upper ? up : lo;
  std::string out;
  for (unsigned char c : d) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Between(const std::string& s, const std::string& a, const std::string& b) {
  size_t p = s.find(a);
  if (p == std::string::npos) return std::string();
  p += a.size();
  size_t q = s.find(b, p);
  if (q == std::string::npos) return std::string();
  return s.substr(p, q - p);
}

std::string Result(long long code, const char* name = "ret") {
  char buf[160];
  std::snprintf(buf, sizeof buf, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xml><%s>%lld</%s></xml>",
                name, code, name);
  return buf;
}

// A small but real GIF89a picture (128-colour grey palette, 8-bit LZW codes with a clear code
// every 100 pixels so the code width never grows): bars whose widths follow the check code.
std::vector<uint8_t> MakeGif(const std::string& code) {
  const int w = 64, h = 24;
  std::vector<uint8_t> px(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each digit owns a 16 pixel column, repeated over the width, with a bar digit + 3 wide. For
      // code 3071, x 20 falls in the second column, digit 0, whose bar covers offsets 0 to 2, so
      // offset 4 is background. The empty check avoids a division by zero.
      int digit = code.empty() ? 0 : code[(x / 16) % code.size()] - '0';
      px[y * w + x] = static_cast<uint8_t>(((x % 16) < digit + 3) ? 127 : (y * 5) % 64);
    }
  std::vector<uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  auto u16 = [&](int v) { g.push_back(v & 255); g.push_back((v >> 8) & 255); };
  u16(w);
  u16(h);
  g.push_back(0x80 | (6 << 4) | 6);  // global table of 2^(6+1) = 128 colours
  g.push_back(0);
  g.push_back(0);
  for (int i = 0; i < 128; ++i) {
    uint8_t v = static_cast<uint8_t>(i * 2);
    g.push_back(v); g.push_back(v); g.push_back(v);
  }
  g.push_back(0x2C);
  u16(0); u16(0); u16(w); u16(h);
  g.push_back(0);
  g.push_back(7);  // minimum code size: codes are 8 bits wide, clear 128, end 129
  std::vector<uint8_t> codes;
  for (size_t i = 0; i < px.size(); ++i) {
    // After a clear, a decoder adds one table entry for each code but the first, from 130 on. With
    // 100 pixels between clears it reaches 228, below the 256 at which codes would grow to 9 bits,
    // so each code can be stored as one plain byte.
    if (i % 100 == 0) codes.push_back(128);
    codes.push_back(px[i]);
  }
  codes.push_back(129);
  // Picture data goes in blocks of at most 255 bytes, each led by its length. The 1536 pixels, 16
  // clears and one end code make 1553 bytes: six full blocks and one of 23.
  for (size_t i = 0; i < codes.size(); i += 255) {
    size_t n = std::min<size_t>(255, codes.size() - i);
    g.push_back(static_cast<uint8_t>(n));
    g.insert(g.end(), codes.begin() + i, codes.begin() + i + n);
  }
  g.push_back(0);
  g.push_back(0x3B);
  return g;
}

}  // namespace

std::string CloudRequest::Header(const std::string& name) const {
  std::string n = Lower(name);
  for (const auto& h : headers)
    if (Lower(h.first) == n) return h.second;
  return std::string();
}

std::string CloudSim::Md5Upper(const std::string& text) { return Md5Hex(text, true); }

// Builds 128 characters from four digests of 32: key2, key1 then key2, key2 then key1, and last
// the 96 characters gathered so far. The order is part of the scheme, so both ends have to build
// it alike.
std::string CloudSim::KeyStream(const std::string& key1, const std::string& key2) {
  std::string k = Md5Hex(key2, false);
  k += Md5Hex(key1 + key2, false);
  k += Md5Hex(key2 + key1, false);
  k += Md5Hex(k, false);
  return k;
}

// Undoes base64 and then XORs with the repeating key stream; byte 128 uses key character 0 again.
// Text that is not valid base64 gives an empty string, which HandleLogin() rejects.
std::string CloudSim::Unscramble(const std::string& base64, const std::string& key1,
                                 const std::string& key2) {
  std::vector<unsigned char> out(base64.size() + 4);
  size_t n = 0;
  if (mbedtls_base64_decode(out.data(), out.size(), &n,
                            reinterpret_cast<const unsigned char*>(base64.data()), base64.size()) != 0)
    return std::string();
  std::string k = KeyStream(key1, key2);
  std::string r;
  for (size_t i = 0; i < n; ++i) r += static_cast<char>(out[i] ^ static_cast<unsigned char>(k[i % 128]));
  return r;
}

// Turns a%20b+c into "a b c". A percent sign without two hex digits after it is kept as it stands.
std::string CloudSim::FormDecode(const std::string& text) {
  std::string o;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      o += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      o += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      o += c;
    }
  }
  return o;
}

CloudSim::CloudSim(std::string address, uint16_t port, std::string key1)
    : SimServer(Threading::kSerial), address_(std::move(address)), port_(port), key1_(std::move(key1)) {}

// Stopping here matters: by the time the base destructor runs, the members Serve() uses are gone.
CloudSim::~CloudSim() { Stop(); }

bool CloudSim::Start() { return Running() || StartServer(address_, port_, 16); }

void CloudSim::Stop() { StopServer(); }

void CloudSim::Serve(int fd, const sockaddr_in& peerAddr, int) {
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &peerAddr.sin_addr, ip, sizeof ip);
  std::string in;
  size_t headerEnd = 0, end = 0;
  if (ReadRequest(fd, &in, &headerEnd, &end)) {
    CloudRequest req = ParseRequest(in, headerEnd, end);
    CloudFault fault;
    // Taken before Handle(), which still runs when the fault then withholds the reply, so the
    // service's state changes as if the answer had been sent.
    bool faulty = TakeFault(req.path, &fault);
    Reply reply = Handle(req, ip);
    size_t index;
    {
      // Recorded before any reply byte goes out, so once a client has its answer, Requests()
      // already holds the request. The index lets HoldOpen() mark this entry later.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      index = requests_.size() - 1;
    }
    if (faulty && fault.onRequest) fault.onRequest();
    if (faulty && fault.silence) {
      HoldSilent(fd);  // until the client gives up
    } else if (faulty && !fault.pieces.empty()) {
      // The pieces replace the handler's reply and are sent as they are, with the pause between
      // two of them but not before the first.
      bool sent = true;
      for (size_t i = 0; i < fault.pieces.size() && sent; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.splitPauseMs));
        sent = SendAll(fd, fault.pieces[i].data(), fault.pieces[i].size());
      }
      if (sent && fault.holdOpen) HoldOpen(fd, index);
    } else if (SendFaulty(fd, ReplyBytes(reply, faulty ? &fault : nullptr), faulty ? fault : SimFaults()) &&
             faulty && fault.holdOpen)
      HoldOpen(fd, index);
  }
  // Counts connections, also those whose request was incomplete, and comes last so WaitServed()
  // returns after the reply and any holding is over.
  ++served_;
}

bool CloudSim::ReadRequest(int fd, std::string* in, size_t* headerEnd, size_t* end) {
  *headerEnd = std::string::npos;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    if (!WaitReadable(fd, 200)) {
      if (!Running()) return false;
      continue;
    }
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    in->append(buf, static_cast<size_t>(r));
    if (*headerEnd == std::string::npos) {
      *headerEnd = in->find("\r\n\r\n");
      // Until the headers are complete, end is still the caller's 0 and the size test below would
      // pass at once.
      if (*headerEnd == std::string::npos) continue;
      // Lower case makes the search independent of the client's spelling. With headerEnd 120 and a
      // length of 30, end is 120 + 4 + 30 = 154; no length header means no body.
      std::string head = Lower(in->substr(0, *headerEnd));
      size_t p = head.find("content-length:");
      *end = *headerEnd + 4 + (p == std::string::npos ? 0 : std::strtoul(head.c_str() + p + 15, nullptr, 10));
    }
    if (in->size() >= *end) return true;
  }
  return false;
}

CloudRequest CloudSim::ParseRequest(const std::string& in, size_t headerEnd, size_t end) {
  CloudRequest req;
  req.raw = in;
  size_t lineEnd = in.find('\n');
  std::string first = Trim(in.substr(0, lineEnd));
  // The path lies between the first and the last space, so a query string stays part of it and
  // Handle() compares the whole.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  if (sp1 != std::string::npos && sp2 > sp1) req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = lineEnd + 1;
  while (pos < headerEnd) {
    size_t e = in.find('\n', pos);
    // The last header's line feed lies beyond headerEnd, so the line is cut there.
    if (e == std::string::npos || e > headerEnd) e = headerEnd;
    std::string line = in.substr(pos, e - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c != std::string::npos) req.headers.emplace_back(line.substr(0, c), Trim(line.substr(c + 1)));
    pos = e + 1;
  }
  req.body = in.substr(headerEnd + 4, end - headerEnd - 4);
  size_t s = 0;
  while (s < req.body.size()) {
    size_t amp = req.body.find('&', s);
    if (amp == std::string::npos) amp = req.body.size();
    std::string kv = req.body.substr(s, amp - s);
    size_t eq = kv.find('=');
    // Pairs are split before decoding, so an encoded & or = inside a value does not break it. A
    // repeated key keeps its last value, and a part without = is dropped.
    if (eq != std::string::npos) req.form[FormDecode(kv.substr(0, eq))] = FormDecode(kv.substr(eq + 1));
    s = amp + 1;
  }
  return req;
}

std::string CloudSim::ReplyBytes(Reply reply, const CloudFault* fault) {
  if (fault && fault->padBody > 0) {
    // The padding goes just before the closing xml tag so the document stays well formed; a body
    // without that tag gets it at the end.
    size_t at = reply.body.rfind("</xml>");
    if (at == std::string::npos) at = reply.body.size();
    reply.body.insert(at, "<pad>" + std::string(fault->padBody, 'x') + "</pad>");
  }
  if (fault && fault->jsonWrap) {
    std::string esc;
    // Wrapping follows padding, so the padding ends up inside the JSON string. Quotes and
    // backslashes get a backslash in front, and a line feed becomes two characters, as a raw one
    // is not allowed in a JSON string.
    for (char c : reply.body) {
      if (c == '"' || c == '\\') esc += '\\';
      if (c == '\n') {
        esc += "\\n";
        continue;
      }
      esc += c;
    }
    reply.body = "{\"data\":\"" + esc + "\"}";
    reply.contentType = "application/json";
  }
  std::string out = "HTTP/1.1 200 OK\r\nServer: cloudsim\r\nContent-Type: " + reply.contentType + "\r\n";
  if (!(fault && fault->noContentLength)) {
    long length = fault ? fault->AnnouncedLength(reply.body.size()) : static_cast<long>(reply.body.size());
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!reply.cookie.empty() && !(fault && fault->noCookie)) out += "Set-Cookie: " + reply.cookie + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + reply.body;
}

void CloudSim::HoldOpen(int fd, size_t index) {
  // A client that waits for the close instead of ending at the complete reply reads these late
  // bytes, and its reply no longer ends as a complete one.
  char buf[4096];
  bool closed = false;
  // Up to 30 waits of 100 ms, about three seconds. Bytes that arrive are thrown away; recv()
  // returning 0 or less means the client closed or the connection failed.
  for (int i = 0; i < 30 && Running() && !closed; ++i) {
    if (WaitReadable(fd, 100)) closed = ::recv(fd, buf, sizeof buf, 0) <= 0;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_[index].clientClosedFirst = closed;
  }
  if (!closed) {
    static const char late[] = "<late/>";
    SendAll(fd, late, sizeof late - 1);
    HoldSilent(fd);
  }
}

// Eight hex digits of the clock followed by a counter, which keeps tokens apart when two calls
// read the same time. It locks mu_, so a caller must not hold it.
std::string CloudSim::NewToken() {
  std::lock_guard<std::mutex> lock(mu_);
  char b[40];
  std::snprintf(b, sizeof b, "%08x%04x", static_cast<unsigned>(std::chrono::steady_clock::now()
                                                                       .time_since_epoch()
                                                                       .count() & 0xffffffff),
                ++tokenCounter_);
  return b;
}

// Takes what follows the first SESS= up to a semicolon or the end, so PHPSESS=abc; x=1 gives abc.
// Without it the result is empty, which HandleDevInfo() takes as no session.
std::string CloudSim::SessionOf(const CloudRequest& req) const {
  std::string c = req.Header("Cookie");
  size_t p = c.find("SESS=");
  if (p == std::string::npos) return std::string();
  size_t e = c.find(';', p);
  return c.substr(p + 5, e == std::string::npos ? std::string::npos : e - p - 5);
}

CloudSim::Reply CloudSim::Handle(CloudRequest& req, const std::string& peer) {
  long long forced;
  // A forced result answers before any handler runs, so no account, device or session changes. It
  // carries the code as both err and ret, and so suits readers of either element.
  if (TakeForced(req.path, &forced)) {
    char b[200];
    std::snprintf(b, sizeof b, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xml><err>%lld</err><ret>%lld</ret></xml>",
                  forced, forced);
    return Reply{b, "", "text/xml"};
  }
  const std::string& p = req.path;
  if (p == "/comm/getrand.php") return HandleRand();
  if (p == "/client/login.php") return HandleLogin(req, peer);
  if (p == "/client/getdevinfo.php") return HandleDevInfo(req, peer);
  if (p == "/user/regimg.php" && req.method == "GET") return HandleRegImg();
  if (p == "/ajax/ajaxreg.php") return HandleReg(req);
  if (p == "/client/ajaxadddevice.php") return HandleAddDevice(req);
  if (p == "/client/setdevname.php" || p == "/ajax/setdevname.php") return HandleRename(req);
  if (p == "/client/ajaxchangedevpass.php") return HandleChangePass(req);
  if (p == "/report/postreport.php" || p == "/report/postphonepv.php" || p == "/ajax/postupnperror.php")
    return Reply{Result(0), "", "text/xml"};
  return Reply{Result(-404), "", "text/xml"};
}

CloudSim::Reply CloudSim::HandleRand() {
  // Called before the lock below, because NewToken() takes the same mutex.
  std::string session = NewToken();
  // A random text with characters of several kinds, as the service hands out.
  std::string rnd = "r" + Md5Hex(session, false).substr(0, 11) + "Q7";
  std::lock_guard<std::mutex> lock(mu_);
  challenges_[session] = rnd;
  return Reply{"<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xml><rnd>" + rnd + "</rnd></xml>",
               "PHPSESS=" + session + "; path=/", "text/xml"};
}

// The challenge is looked up by cookie and used up even when the sign-in then fails, so each
// attempt needs a new one from HandleRand(). The key stream depends on it, so an authcode built on
// another challenge decodes to nonsense and is counted as bad.
CloudSim::Reply CloudSim::HandleLogin(const CloudRequest& req, const std::string& peer) {
  std::string session = SessionOf(req);
  std::string rnd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = challenges_.find(session);
    if (it == challenges_.end()) return Reply{Result(kCloudBadSession, "err"), "", "text/xml"};
    rnd = it->second;
    challenges_.erase(it);  // one challenge, one login
  }
  auto f = req.form.find("authcode");
  std::string plain = f == req.form.end() ? std::string() : Unscramble(f->second, key1_, rnd);
  if (plain.compare(0, 11, "<xml><user>") != 0 || plain.find("</pass></xml>") == std::string::npos) {
    ++badAuthCodes_;
    return Reply{Result(kCloudBadSession, "err"), "", "text/xml"};
  }
  std::string user = Between(plain, "<user>", "</user>");
  std::string pass = Between(plain, "<pass>", "</pass>");
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto a = std::find_if(accounts_.begin(), accounts_.end(), [&](const CloudAccount& x) { return x.user == user; });
    if (a == accounts_.end()) return Reply{Result(kCloudUnknownUser, "err"), "", "text/xml"};
    // An account holds either a ready digest or plain text to hash here. The comparison is exact,
    // so for a plain password the client has to send the upper-case digest.
    std::string want = a->passwordMd5.empty() ? Md5Upper(a->password) : a->passwordMd5;
    if (pass != want) return Reply{Result(kCloudWrongPassword, "err"), "", "text/xml"};
    signedIn_[session] = user;
    // Copied so that the lock can end before DeviceListBody() takes it again.
    ids = a->devices;
  }
  return Reply{DeviceListBody(ids, peer), "", "text/xml"};
}

CloudSim::Reply CloudSim::HandleDevInfo(const CloudRequest& req, const std::string& peer) {
  auto get = [&](const char* k) {
    auto it = req.form.find(k);
    return it == req.form.end() ? std::string() : it->second;
  };
  std::string id = get("devid");
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto d = std::find_if(devices_.begin(), devices_.end(), [&](const CloudDevice& x) { return x.id == id; });
    if (d == devices_.end()) return Reply{Result(kDevInfoUnknownDevice, "err"), "", "text/xml"};
    if (req.form.count("devuser")) {
      std::string want = d->passwordMd5.empty() ? Md5Upper(d->password) : d->passwordMd5;
      if (get("devuser") != d->user || get("devpass") != want)
        return Reply{Result(kDevInfoWrongCredentials, "err"), "", "text/xml"};
    }
  }
  // A caller without a session of this service gets one; a signed-in session keeps its own.
  std::string cookie = SessionOf(req).empty() ? "PHPSESS=" + NewToken() + "; path=/" : std::string();
  return Reply{DeviceListBody({id}, peer), cookie, "text/xml"};
}

CloudSim::Reply CloudSim::HandleRegImg() {
  std::string session = NewToken();
  std::lock_guard<std::mutex> lock(mu_);
  char code[8];
  // Four digits with leading zeros, changing with the token counter: 1 gives 9153, and 2 gives
  // 17072 mod 10000, so 7072.
  std::snprintf(code, sizeof code, "%04u", (tokenCounter_ * 7919u + 1234u) % 10000u);
  regCode_ = code;
  regSession_ = session;
  regImage_ = MakeGif(regCode_);
  return Reply{std::string(regImage_.begin(), regImage_.end()), "REGSESS=" + session + "; path=/", "image/gif"};
}

CloudSim::Reply CloudSim::HandleReg(const CloudRequest& req) {
  auto get = [&](const char* k) {
    auto it = req.form.find(k);
    return it == req.form.end() ? std::string() : it->second;
  };
  std::lock_guard<std::mutex> lock(mu_);
  std::string c = req.Header("Cookie");
  // The empty test matters after a registration cleared regSession_, as the search text would then
  // match any REGSESS cookie.
  bool session = !regSession_.empty() && c.find("REGSESS=" + regSession_) != std::string::npos;
  if (!session || get("code") != regCode_) return Reply{Result(kRegBadCheckCode), "", "text/xml"};
  std::string user = get("u");
  for (const auto& a : accounts_)
    if (a.user == user) return Reply{Result(kRegUserExists), "", "text/xml"};
  CloudAccount a;
  a.user = user;
  a.passwordMd5 = get("p");
  a.mail = get("mail");
  a.phone = get("phone");
  accounts_.push_back(a);
  // Success uses up the picture; a wrong code or a taken name leaves it valid for another try.
  regSession_.clear();
  return Reply{Result(0), "", "text/xml"};
}

// Binds a device to the signed-in account. The checks run in order, session, device, device
// password, existing binding, and the first that fails picks the code.
CloudSim::Reply CloudSim::HandleAddDevice(const CloudRequest& req) {
  auto get = [&](const char* k) {
    auto it = req.form.find(k);
    return it == req.form.end() ? std::string() : it->second;
  };
  std::string session = SessionOf(req);
  std::lock_guard<std::mutex> lock(mu_);
  auto s = signedIn_.find(session);
  if (s == signedIn_.end()) return Reply{Result(kAddNotSignedIn), "", "text/xml"};
  auto d = std::find_if(devices_.begin(), devices_.end(), [&](const CloudDevice& x) { return x.id == get("id"); });
  if (d == devices_.end()) return Reply{Result(kAddUnknownDevice), "", "text/xml"};
  std::string want = d->passwordMd5.empty() ? Md5Upper(d->password) : d->passwordMd5;
  // Here p is the plain password and is hashed before comparing; HandleRename() and
  // HandleChangePass() expect the digest itself.
  if (get("u") != d->user || Md5Upper(get("p")) != want) return Reply{Result(kAddWrongPassword), "", "text/xml"};
  for (auto& a : accounts_) {
    if (a.user != s->second) continue;
    if (std::find(a.devices.begin(), a.devices.end(), d->id) != a.devices.end())
      return Reply{Result(kAddAlreadyBound), "", "text/xml"};
    a.devices.push_back(d->id);
  }
  return Reply{Result(0), "", "text/xml"};
}

// Needs no session: the device's own user and password digest authorise the change.
CloudSim::Reply CloudSim::HandleRename(const CloudRequest& req) {
  auto get = [&](const char* k) {
    auto it = req.form.find(k);
    return it == req.form.end() ? std::string() : it->second;
  };
  std::lock_guard<std::mutex> lock(mu_);
  auto d = std::find_if(devices_.begin(), devices_.end(), [&](const CloudDevice& x) { return x.id == get("devid"); });
  if (d == devices_.end()) return Reply{Result(kRenameUnknownDevice), "", "text/xml"};
  std::string want = d->passwordMd5.empty() ? Md5Upper(d->password) : d->passwordMd5;
  if (get("u") != d->user || get("p") != want) return Reply{Result(kRenameWrongCredentials), "", "text/xml"};
  d->name = get("devname");
  return Reply{Result(0), "", "text/xml"};
}

CloudSim::Reply CloudSim::HandleChangePass(const CloudRequest& req) {
  auto get = [&](const char* k) {
    auto it = req.form.find(k);
    return it == req.form.end() ? std::string() : it->second;
  };
  std::lock_guard<std::mutex> lock(mu_);
  auto d = std::find_if(devices_.begin(), devices_.end(), [&](const CloudDevice& x) { return x.id == get("devid"); });
  if (d == devices_.end()) return Reply{Result(kPassUnknownDevice), "", "text/xml"};
  std::string want = d->passwordMd5.empty() ? Md5Upper(d->password) : d->passwordMd5;
  if (get("olduser") != d->user || get("oldpass") != want) return Reply{Result(kPassWrongOld), "", "text/xml"};
  d->user = get("newuser");
  d->passwordMd5 = get("newpass");
  // A new digest is what later checks compare with. The old plain text is dropped, so an entry
  // that sends credentials then carries an empty devloginpass.
  d->password.clear();
  return Reply{Result(0), "", "text/xml"};
}

// Reads the device without locking, so the caller holds mu_, as DeviceListBody() does. Empty
// server and relay fields are left out instead of sent empty.
std::string CloudSim::EntryXml(const CloudDevice& d) const {
  auto el = [](const char* n, const std::string& v) { return std::string("<") + n + ">" + XmlEscape(v) + "</" + n + ">"; };
  auto num = [&](const char* n, long v) { return el(n, std::to_string(v)); };
  std::string s = "<ls>";
  if (!d.p2pServer.empty()) s += el("p2pserver", d.p2pServer);
  if (!d.relayList.empty()) s += el("relaysvrlist", d.relayList);
  s += el("DevID", d.id) + el("devsn", d.sn) + el("devname", d.name) + num("devtype", d.type);
  s += el("devip", d.wanIp) + num("devvideoport", d.wanVideoPort) + num("devptzport", d.wanPtzPort);
  s += num("devwebport", d.wanWebPort) + num("devphoneport", d.wanPhonePort);
  if (d.sendCredentials) s += el("devloginuser", d.user) + el("devloginpass", d.password);
  s += num("devchannelcount", d.channelCount) + el("devchannelstate", d.channelState);
  s += num("devisonline", d.online ? 1 : 0);
  if (!d.lanIp.empty()) {
    // The local address is a small document of its own, passed to el() as one text value, so the
    // client has to parse it a second time.
    std::string reg = "<xml><network><ip>" + d.lanIp + "</ip><web>" + std::to_string(d.lanWebPort) + "</web><ptz>" +
                      std::to_string(d.lanPtzPort) + "</ptz><ph>" + std::to_string(d.lanPhonePort) +
                      "</ph><video>" + std::to_string(d.lanVideoPort) + "</video></network></xml>";
    s += el("devreginfo", reg);
  }
  return s + "</ls>";
}

// Entries follow the order of ids, and an id without a device is skipped without an error. The
// caller must not hold mu_.
std::string CloudSim::DeviceListBody(const std::vector<std::string>& ids, const std::string& peer) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xml><err>0</err>";
  s += "<ip>" + XmlEscape(publicIp_.empty() ? peer : publicIp_) + "</ip>";
  s += "<p2pserver>" + XmlEscape(p2pServer_) + "</p2pserver><relaysvrlist>" + XmlEscape(relayList_) + "</relaysvrlist>";
  for (const auto& id : ids)
    for (const auto& d : devices_)
      if (d.id == id) s += EntryXml(d);
  return s + "</xml>";
}

// Picks the first entry, in the order set, that matches and has a count left. A count of 2 serves
// two requests and then leaves the path to the next entry; a negative count is not reduced and
// lasts. The copy is made before the count drops.
bool CloudSim::TakeFault(const std::string& path, CloudFault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& f : faults_) {
    if ((f.first != path && f.first != "*") || f.second.count == 0) continue;
    *out = f.second;
    if (f.second.count > 0) --f.second.count;
    return true;
  }
  return false;
}

// Works like TakeFault(), but the path must match exactly: * has no special meaning.
bool CloudSim::TakeForced(const std::string& path, long long* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& f : forced_) {
    if (f.first != path || f.second.second == 0) continue;
    *out = f.second.first;
    if (f.second.second > 0) --f.second.second;
    return true;
  }
  return false;
}

void CloudSim::AddAccount(const CloudAccount& account) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_.push_back(account);
}

void CloudSim::AddDevice(const CloudDevice& device) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_.push_back(device);
}

void CloudSim::SetListServers(const std::string& p2pServer, const std::string& relayList) {
  std::lock_guard<std::mutex> lock(mu_);
  p2pServer_ = p2pServer;
  relayList_ = relayList;
}

// Adds to the list without replacing, so an earlier entry for the path is used up first.
void CloudSim::SetFault(const std::string& path, const CloudFault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.emplace_back(path, fault);
}

void CloudSim::ForceResult(const std::string& path, long long code, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  forced_.emplace_back(path, std::make_pair(code, count));
}

void CloudSim::SetPublicIp(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mu_);
  publicIp_ = ip;
}

std::vector<CloudRequest> CloudSim::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<CloudRequest> CloudSim::RequestsTo(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<CloudRequest> r;
  for (const auto& q : requests_)
    if (q.path == path) r.push_back(q);
  return r;
}

// Polls every 5 ms until n connections in total have been finished. False when the time runs out
// first.
bool CloudSim::WaitServed(size_t n, int timeoutMs) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (served_.load() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string CloudSim::RegCode() const {
  std::lock_guard<std::mutex> lock(mu_);
  return regCode_;
}

std::vector<uint8_t> CloudSim::RegImage() const {
  std::lock_guard<std::mutex> lock(mu_);
  return regImage_;
}

bool CloudSim::HasAccount(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& a : accounts_)
    if (a.user == user) return true;
  return false;
}

std::vector<std::string> CloudSim::AccountDevices(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& a : accounts_)
    if (a.user == user) return a.devices;
  return {};
}

// An unknown id gives a default-built device, so compare the id to tell the two apart.
CloudDevice CloudSim::Device(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& d : devices_)
    if (d.id == id) return d;
  return CloudDevice{};
}

}  // namespace orvsim
