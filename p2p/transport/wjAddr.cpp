/*
 * Converts peer addresses between their binary form, canonical text, host names and readable log
 * text, and classifies and compares them. The address words stay in network order in the struct;
 * code that prints or compares whole words swaps them to host order first, while resolver results
 * are copied in as they come. Name resolution hands canonical text to the plain parser and sends
 * everything else to the system resolver, with an older lookup as fallback. A small atomic flag
 * records that the socket layer was started.
 */
#include "p2p/transport/wjAddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "p2p/transport/wjLog.h"

CWJSocketInit s_SockInit;

namespace {

uint32_t Word(const WJ_ADDR_S* a, int i) { return ntohl(a->address[i]); }

// Checks the shape only: four groups of one to three digits with a dot between them. Values are
// not limited to 255, so 999 passes as a group.
bool IsDottedQuad(const char* host) {
  int dots = 0, digits = 0;
  for (const char* p = host; *p; ++p) {
    if (*p == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (*p >= '0' && *p <= '9') {
      if (++digits > 3) return false;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

}  // namespace

// The IPv4 bytes 1, 2, 3, 4 with port 80 and second 0 print as "0:0:0:1020304:80:0". Returns 0
// when the text does not fit, and buf then holds a cut but terminated text.
uint32_t wjAddrToStr(const WJ_ADDR_S* a, char* buf, uint32_t size) {
  if (!a || !buf || size == 0) return 0;
  int n = std::snprintf(buf, size, "%x:%x:%x:%x:%u:%u", Word(a, 0), Word(a, 1), Word(a, 2), Word(a, 3),
                        static_cast<unsigned>(a->port), static_cast<unsigned>(a->second));
  return n > 0 && static_cast<uint32_t>(n) < size ? 1 : 0;
}

// Lenient parser: once both pointers are given it returns 1, even for incomplete text, and the
// parts not reached stay 0 from the memset. A result of 1 therefore does not prove that the text
// was an address.
uint32_t wjStrToAddr(const char* text, WJ_ADDR_S* a) {
  if (!text || !a) return 0;
  std::memset(a, 0, sizeof *a);
  const char* p = text;
  for (int k = 0; k < 3; ++k) {
    char* end = nullptr;
    unsigned long v = std::strtoul(p, &end, 16);
    a->address[k] = htonl(static_cast<uint32_t>(v));
    p = end;
    if (!*p) return 1;
    ++p;  // the separator after the number
  }
  // The fourth part counts only when a ':' follows it within 64 characters.
  size_t rest = std::strlen(p);
  const char* colon = static_cast<const char*>(std::memchr(p, ':', rest < 64 ? rest : 64));
  if (!colon) return 1;
  // The colon lies within the first 64 characters, so n is at most 63 and the part fits with its
  // NUL.
  char part[65];
  size_t n = static_cast<size_t>(colon - p);
  std::memcpy(part, p, n);
  part[n] = 0;
  struct in_addr v4;
  if (std::strchr(part, '.') && inet_aton(part, &v4)) {
    // inet_aton already gives network order, so there is no htonl here as there is for the hex
    // form below.
    a->address[3] = v4.s_addr;
  } else {
    a->address[3] = htonl(static_cast<uint32_t>(std::strtoul(part, nullptr, 16)));
  }
  char* end = nullptr;
  a->port = static_cast<uint16_t>(std::strtoul(colon + 1, &end, 10));
  if (*end) a->second = static_cast<uint16_t>(std::strtoul(end + 1, nullptr, 10));
  return 1;
}

uint32_t wjDomainToAddr(const char* text, uint32_t family, WJ_ADDR_S* a, uint32_t* isName) {
  if (!text || !a) return 0;
  wjLogOut(3, "wjDomainToAddr: lpszDomain=%s", text);
  int colons = 0;
  for (const char* p = text; *p; ++p) colons += *p == ':';
  // Canonical text with a port has at least four colons. It is parsed without any lookup, and
  // family is not consulted on this route.
  if (colons >= 4 && !std::strchr(text, '[') && !std::strchr(text, ']')) {
    if (isName) *isName = 0;
    return wjStrToAddr(text, a);
  }
  char host[128], port[16];
  const char* last = std::strrchr(text, ':');
  // Without a colon the whole text is the host and the port stays empty, which ends up as port 0.
  size_t hostLen = last ? static_cast<size_t>(last - text) : std::strlen(text);
  if (hostLen > 127) return 0;
  std::memcpy(host, text, hostLen);
  host[hostLen] = 0;
  port[0] = 0;
  if (last) {
    if (std::strlen(last + 1) > 15) return 0;
    std::strcpy(port, last + 1);
  }

  bool ok = false;
  bool v6 = false;
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // A family other than 0 or 1 asks the resolver for either kind; only the first result is used.
  hints.ai_family = family == 0 ? AF_INET : (family == 1 ? AF_INET6 : AF_UNSPEC);
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, port[0] ? port : nullptr, &hints, &res) == 0 && res) {
    std::memset(a, 0, sizeof *a);
    if (res->ai_family == AF_INET6) {
      const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(res->ai_addr);
      std::memcpy(a->address, &s6->sin6_addr, 16);
      a->port = ntohs(s6->sin6_port);
      ok = v6 = true;
    } else if (res->ai_family == AF_INET) {
      const sockaddr_in* s4 = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
      a->address[3] = s4->sin_addr.s_addr;
      a->port = ntohs(s4->sin_port);
      ok = true;
    }
  }
  if (res) freeaddrinfo(res);

  if (!ok) {
    // Fallback lookup; the reentrant form keeps concurrent callers apart.
    struct hostent he, *hp = nullptr;
    char work[2048];
    int err = 0;
    if (gethostbyname_r(host, &he, work, sizeof work, &hp, &err) != 0 || !hp) return 0;
    // The fallback may follow a resolver result of another family, so the words are cleared; an
    // IPv4 answer fills only the last one.
    std::memset(a->address, 0, sizeof a->address);
    a->port = 0;
    a->second = 0;
    for (char** e = hp->h_addr_list; e && *e; ++e) {
      if (hp->h_addrtype == AF_INET6 && hp->h_length == 16 && (family == 1 || family == 2)) {
        std::memcpy(a->address, *e, 16);
        ok = v6 = true;
        break;
      }
      if (hp->h_addrtype == AF_INET && hp->h_length == 4 && (family == 0 || family == 2)) {
        std::memcpy(&a->address[3], *e, 4);
        ok = true;
        break;
      }
    }
    if (!ok) return 0;
    a->port = static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
  }
  a->second = 0;
  // A literal address is told from a name by its text: a colon in the host for IPv6, the dotted
  // form for IPv4.
  if (isName) *isName = v6 ? (std::strchr(host, ':') ? 0 : 1) : (IsDottedQuad(host) ? 0 : 1);
  return 1;
}

// Guesses the version from the first and last words. With a first word of 0, a last word of
// 0x01020304 has a non-zero upper half and counts as IPv4, while a last word of 1 counts as IPv6.
uint32_t wjAddrIPVer(const WJ_ADDR_S* a) {
  if (!a) return WJ_IPVER_NONE;
  uint32_t w3 = Word(a, 3);
  if (a->address[0] != 0) return w3 ? WJ_IPVER_6 : WJ_IPVER_NONE;
  if (w3 == 0) return WJ_IPVER_NONE;
  return (w3 >> 16) == 0 ? WJ_IPVER_6 : WJ_IPVER_4;
}

// Orders by the last word first, where IPv4 lives, then back to the first word, then by port. The
// second field is not compared, so addresses that differ only there are equal.
int32_t wjAddrCompare(const WJ_ADDR_S* a, const WJ_ADDR_S* b) {
  for (int i = 3; i >= 0; --i) {
    uint32_t x = Word(a, i), y = Word(b, i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a->port != b->port) return a->port < b->port ? -1 : 1;
  return 0;
}

bool wjAddrToReadable(const WJ_ADDR_S* a, char* buf, uint32_t size) {
  if (!a || !buf || size == 0) return false;
  int n;
  uint32_t ver = wjAddrIPVer(a);
  if (ver == WJ_IPVER_4) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&a->address[3]);
    n = std::snprintf(buf, size, "%u.%u.%u.%u:%u", b[0], b[1], b[2], b[3], static_cast<unsigned>(a->port));
  } else if (ver == WJ_IPVER_6) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(a->address);
    unsigned g[8];
    // Joins bytes in memory order, so the host's byte order does not matter: 0x20 and 0x01 give
    // 0x2001.
    for (int i = 0; i < 8; ++i) g[i] = (static_cast<unsigned>(b[2 * i]) << 8) | b[2 * i + 1];
    n = std::snprintf(buf, size, "[%x:%x:%x:%x:%x:%x:%x:%x]:%u", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7],
                      static_cast<unsigned>(a->port));
  } else {
    n = std::snprintf(buf, size, "%x:%x:%x:%x:%u:%u", Word(a, 0), Word(a, 1), Word(a, 2), Word(a, 3),
                      static_cast<unsigned>(a->port), static_cast<unsigned>(a->second));
  }
  return n > 0 && static_cast<uint32_t>(n) < size;
}

// Moves the value from 0 to 1 only. Repeated calls leave it at 1, so it is a flag and one Clean
// undoes any number of them.
uint32_t CWJSocketInit::Initialize() {
  uint32_t zero = 0;
  m_ref.compare_exchange_strong(zero, 1);
  return 1;
}

void CWJSocketInit::Clean() {
  uint32_t v = m_ref.load();
  // A failed exchange reloads v, so the loop retries with the current value and never goes below
  // 0.
  while (v > 0 && !m_ref.compare_exchange_weak(v, v - 1)) {
  }
}

uint32_t wjSocketInit(uint32_t, const WJ_ADDR_S*) { return s_SockInit.Initialize(); }
