/*
 * Builds and parses what a relay tunnel puts on the wire: the 24-byte frame header, the HTTP
 * request heads and the answers to them. The functions keep no state between calls. The caller
 * collects an answer and passes all of it again after each read, since ScanHead starts from the
 * first byte each time and nothing is final until the empty line is there.
 */
#include "p2p/transport/wjSockDriv/wjSockTunnel.h"

#include <cstdio>
#include <cstring>

#include "p2p/transport/wjUtil.h"

namespace {

// Scans the lines of an answer head; calls line(begin, length) for each line before the
// empty one. 1 with consumed set when the empty line is there, 0 when not yet.
template <typename F>
int ScanHead(const char* text, uint32_t length, uint32_t* consumed, F line) {
  // For "A", CR LF, CR LF (5 bytes) the callback gets "A", start moves to 3, and the CR found at 3
  // ends the head with consumed 5. The callback also runs on unfinished heads, so callers use what
  // it stored only after a result of 1.
  uint32_t start = 0;
  for (uint32_t i = 0; i + 1 < length; ++i) {
    if (text[i] != '\r' || text[i + 1] != '\n') continue;
    if (i == start) {
      *consumed = i + 2;
      return 1;
    }
    line(text + start, i - start);
    start = i + 2;
    ++i;
  }
  return 0;
}

}  // namespace

void wjTunnelHeadPut(uint8_t* p, const WJ_TUNNEL_FRAME_S& f) {
  // High byte first: a length of 300 is stored as 1 and 44. The address bytes are copied as they
  // stand.
  p[0] = static_cast<uint8_t>(f.length >> 8);
  p[1] = static_cast<uint8_t>(f.length);
  p[2] = f.type;
  p[3] = 0;
  std::memcpy(p + 4, f.addr.address, 16);
  p[20] = static_cast<uint8_t>(f.addr.port >> 8);
  p[21] = static_cast<uint8_t>(f.addr.port);
  p[22] = static_cast<uint8_t>(f.addr.second >> 8);
  p[23] = static_cast<uint8_t>(f.addr.second);
}

bool wjTunnelHeadGet(const uint8_t* p, uint32_t length, WJ_TUNNEL_FRAME_S* f) {
  if (!p || length < WJ_TUNNEL_HEAD) return false;
  f->length = static_cast<uint16_t>((p[0] << 8) | p[1]);
  f->type = p[2];
  std::memcpy(f->addr.address, p + 4, 16);
  f->addr.port = static_cast<uint16_t>((p[20] << 8) | p[21]);
  f->addr.second = static_cast<uint16_t>((p[22] << 8) | p[23]);
  return true;
}

std::string wjTunnelHostText(const WJ_ADDR_S& a) {
  char buf[96];
  if (wjAddrIPVer(&a) == WJ_IPVER_4) {
    // An IPv4 address sits in the last of the four words, its bytes already in network order.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a.address[3]);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], a.port);
  } else {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(a.address);
    unsigned g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<unsigned>((b[2 * i] << 8) | b[2 * i + 1]);
    std::snprintf(buf, sizeof buf, "[%X:%X:%X:%X:%X:%X:%X:%X]:%u", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                  a.port);
  }
  return buf;
}

std::string wjTunnelConnectText(const std::string& host, const char* user, const char* pass) {
  std::string cred = std::string(user ? user : "") + ":" + (pass ? pass : "");
  char b64[129] = {};
  if (!wjBase64Encode(cred.data(), static_cast<uint32_t>(cred.size()), b64, sizeof b64)) b64[0] = 0;
  return "CONNECT " + host + " HTTP/1.1\r\nHost:" + host +
         "\r\nUser-Agent:wjTunnel client 1.0\r\nProxy-Authorization: Basic " + b64 + "\r\n\r\n";
}

std::string wjTunnelGetText(const std::string& host) {
  return "GET / HTTP/1.1\r\nHost:" + host +
         "\r\nAccept:*/*\r\nUser-Agent:wjTunnel client 1.0\r\nContent-Type:*/*\r\nContent-Length:0\r\n"
         "wjRelay-Cookie:0/0\r\n\r\n";
}

std::string wjTunnelPostText(const std::string& host, uint32_t a, uint32_t b) {
  // The huge length keeps the request body open, so data can go on following this head on the same
  // connection.
  return "POST / HTTP/1.1\r\nHost:" + host +
         "\r\nAccept:*/*\r\nUser-Agent:wjTunnel client 1.0\r\nContent-Type:*/*\r\nContent-Length:1000000000000\r\n"
         "wjRelay-Cookie:" + std::to_string(a) + "/" + std::to_string(b) + "\r\n\r\n";
}

int wjTunnelProxyAnswer(const char* text, uint32_t length, uint32_t* consumed) {
  std::string status;
  int r = ScanHead(text, length, consumed, [&](const char* l, uint32_t n) {
    if (n < 256 && n >= 5 && std::memcmp(l, "HTTP/", 5) == 0) status.assign(l, n);
  });
  if (r <= 0) return r;
  size_t blank = status.find(' ');
  // In "HTTP/1.1 200 OK" the blank is at 8 and the code is compared from 9.
  if (blank == std::string::npos || status.compare(blank + 1, 3, "200") != 0) return -1;
  return 1;
}

// From "wjRelay-Cookie: 12/34" v is " 12/34": the slash is at 3, the leading blank is skipped and
// cookie becomes {12, 34}. It is written only when both numbers parse.
int wjTunnelCookieAnswer(const char* text, uint32_t length, uint32_t* consumed, uint32_t cookie[2]) {
  static const char kName[] = "wjRelay-Cookie:";
  const size_t nameLen = sizeof kName - 1;
  std::string kept;
  int r = ScanHead(text, length, consumed, [&](const char* l, uint32_t n) {
    if (n < 256 && n >= nameLen && std::memcmp(l, kName, nameLen) == 0) kept.assign(l, n);
  });
  if (r <= 0) return r;
  size_t colon = kept.find(':');
  if (colon == std::string::npos) return -1;
  std::string v = kept.substr(colon + 1);
  size_t slash = v.find('/');
  if (slash == std::string::npos) return -1;
  size_t i = 0;
  while (i < slash && v[i] == ' ') ++i;
  auto number = [](const std::string& s, size_t from, size_t to, uint32_t* out) {
    if (from >= to) return false;
    uint64_t n = 0;
    for (size_t k = from; k < to; ++k) {
      if (s[k] < '0' || s[k] > '9') break;
      n = n * 10 + static_cast<uint32_t>(s[k] - '0');
      // Testing after each digit keeps n far from the 64-bit limit however many digits come;
      // 4294967296 is refused.
      if (n > 0xFFFFFFFFu) return false;
      if (k == from) *out = 0;
    }
    if (s[from] < '0' || s[from] > '9') return false;
    *out = static_cast<uint32_t>(n);
    return true;
  };
  uint32_t a = 0, b = 0;
  if (!number(v, i, slash, &a) || !number(v, slash + 1, v.size(), &b)) return -1;
  cookie[0] = a;
  cookie[1] = b;
  return 1;
}
