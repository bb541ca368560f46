// Relay text resolution off the node lock.
#include "p2p/node/wjPeer/wjPeerResolve.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {
// The cache holds at most 64 names, those still under way included. When it is full, Lookup drops
// all finished answers, found ones as well as failed ones.
const size_t kCacheMax = 64;
const uint64_t kRetrySeconds = 10;

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}
}  // namespace

// The flag is set under the mutex so that Run cannot test it and then miss the notification. The
// join waits out a look-up already running; names still queued are dropped, since Run tests m_stop
// first.
CWJPeerResolve::~CWJPeerResolve() {
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_stop = true;
  }
  m_cond.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

int32_t CWJPeerResolve::Numeric(const char* text, WJ_ADDR_S* out) {
  if (!text || !out) return 0;
  size_t colons = 0;
  for (const char* p = text; *p; ++p) colons += *p == ':';
  // Many colons without a bracket mean a bare IPv6 address, read whole: in "fe80::1:2:3" the last
  // group must not be split off as a port.
  if (colons >= 4 && !std::strchr(text, '[')) return wjStrToAddr(text, out) ? 1 : 0;
  // host:port, or [v6]:port
  std::string t(text), host = t, port;
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find(']');
    if (close == std::string::npos) return 0;
    host = t.substr(1, close - 1);
    if (close + 1 < t.size()) {
      if (t[close + 1] != ':') return 0;
      port = t.substr(close + 2);
    }
    in6_addr probe;
    // "[::1]:80" gives host "::1" and port "80". Anything in brackets that is not IPv6 is refused
    // here, or it would pass below as a name or an IPv4 address.
    if (inet_pton(AF_INET6, host.c_str(), &probe) != 1) return 0;
  } else if (size_t colon = t.rfind(':'); colon != std::string::npos) {
    host = t.substr(0, colon);
    port = t.substr(colon + 1);
  }
  WJ_ADDR_S a{};
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // IPv4 fills only the last word; the others keep the zeros of the initialiser.
    std::memcpy(&a.address[3], &v4, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(a.address, &v6, 16);
  } else {
    return -1;  // a name
  }
  unsigned long p = 0;
  if (!port.empty()) {
    // Five digits at most keep strtoul from overflowing, and the digit test refuses signs and
    // spaces it would accept. "99999" passes here and fails the range check.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return 0;
    p = std::strtoul(port.c_str(), nullptr, 10);
    if (p > 65535) return 0;
  }
  a.port = static_cast<uint16_t>(p);
  *out = a;
  return 1;
}

int32_t CWJPeerResolve::Lookup(const char* text, WJ_ADDR_S* out) {
  if (!text || !*text || !out || std::strlen(text) >= 128) return 0;
  int32_t numeric = Numeric(text, out);
  if (numeric >= 0) return numeric;
  // Only a plausible host name goes to the name server.
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':'))
      return 0;
  }
  std::lock_guard<std::mutex> l(m_mutex);
  auto it = m_cache.find(text);
  if (it != m_cache.end()) {
    if (it->second.state == 1) {
      *out = it->second.addr;
      return 1;
    }
    if (it->second.state == -1) return -1;
    if (Now() - it->second.when < kRetrySeconds) return 0;
    m_cache.erase(it);
  }
  if (m_cache.size() >= kCacheMax) {
    for (auto i = m_cache.begin(); i != m_cache.end();) i = i->second.state == -1 ? std::next(i) : m_cache.erase(i);
    if (m_cache.size() >= kCacheMax) return -1;
  }
  // Recorded as under way before it is queued, so that a repeated question for the same name
  // returns -1 above instead of queueing it twice.
  m_cache[text] = RESULT_S{-1, WJ_ADDR_S{}, 0};
  m_queue.push_back(text);
  if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  m_cond.notify_one();
  return -1;
}

void CWJPeerResolve::Run() {
  std::unique_lock<std::mutex> l(m_mutex);
  for (;;) {
    m_cond.wait(l, [this] { return m_stop || !m_queue.empty(); });
    if (m_stop) return;
    std::string text = m_queue.front();
    m_queue.pop_front();
    // The look-up runs unlocked, or a Lookup caller would wait on the name server. The entry
    // survives meanwhile, because the sweep in Lookup spares names under way.
    l.unlock();
    WJ_ADDR_S a{};
    uint32_t isName = 0;
    uint32_t ok = wjDomainToAddr(text.c_str(), 2, &a, &isName);
    l.lock();
    m_cache[text] = RESULT_S{ok ? 1 : 0, a, Now()};
  }
}
