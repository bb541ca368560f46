// The phone's own network: its address, mask, gateway and DNS servers, and a free address of its
// /24 network found by ICMP echo.
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Funclib/NetSDK/NetSDKErrors.h"
#include "Funclib/NetSDK/SDKSocket.h"
#include "Funclib/SdkThread/SDKThread.h"
#include "Funclib/NetSDK/SearchIPC.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

namespace {

// The next whitespace-separated word of a line, or false at its end.
bool NextWord(const char*& p, std::string& word) {
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (!*p) return false;
  const char* s = p;
  while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
  word.assign(s, static_cast<size_t>(p - s));
  return true;
}

// Up to eight hexadecimal digits, the whole word.
bool Hex32(const std::string& w, uint32_t* out) {
  // Eight digits fill 32 bits exactly, so with this limit the shift below cannot push a leading
  // digit out.
  if (w.empty() || w.size() > 8) return false;
  uint32_t v = 0;
  for (char c : w) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// Hands the lines to fn until it returns false or the file ends. The text is valid only during the
// call, because the next line reuses the same buffer.
template <typename F>
void ForEachLine(FILE* f, F fn) {
  // getline allocates and enlarges this buffer itself, so one free after the loop is enough, even
  // when the loop stops early.
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) >= 0)
    if (!fn(line)) break;
  std::free(line);
}

std::string Dotted(uint32_t networkOrder) {
  char buf[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = networkOrder;
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

// Reads errno, so call it right after the failing call, before a close or another call can change
// the value.
void LogErrno(const char* what) { orv::LogDebug(kLogOwner, "%s: %s", what, std::strerror(errno)); }

}  // namespace

bool ParseRouteLine(const char* line, char ifname[16], uint32_t* dest, uint32_t* gateway) {
  if (!line) return false;
  const char* p = line;
  std::string name, d, g;
  // Fifteen characters plus the terminator fill the caller's 16 bytes.
  if (!NextWord(p, name) || name.size() > 15 || !NextWord(p, d) || !NextWord(p, g)) return false;
  uint32_t dv, gv;
  if (!Hex32(d, &dv) || !Hex32(g, &gv)) return false;
  std::memcpy(ifname, name.c_str(), name.size() + 1);
  *dest = dv;
  *gateway = gv;
  return true;
}

bool ParseResolvLine(const char* line, char server[32]) {
  if (!line) return false;
  const char* p = line;
  std::string key, value;
  // The key must match as a whole word, so comment lines and other options are refused. Words
  // after the address are ignored, and the address is copied as text without being checked.
  if (!NextWord(p, key) || key != "nameserver" || !NextWord(p, value) || value.size() > 31) return false;
  std::memcpy(server, value.c_str(), value.size() + 1);
  return true;
}

IcmpReplyKind ParseIcmpReply(const unsigned char* pkt, size_t len, uint32_t addr, int lastAttempt,
                             uint32_t* source) {
  // The IP header's own length field says where the ICMP part starts; a packet too short for
  // either is refused before any field behind its end is read.
  if (!pkt || len < 20) return IcmpReplyKind::kBadLength;
  uint32_t src;
  std::memcpy(&src, pkt + 12, 4);
  // Handed out before the comparison, so that the caller can log who sent a packet that is then
  // refused.
  if (source) *source = src;
  if (src != addr) return IcmpReplyKind::kOtherSource;
  // The low four bits of the first byte count 4-byte words: 0x45 gives 5 * 4 = 20 bytes, so the
  // ICMP part starts at offset 20 and the packet needs at least 28 bytes.
  size_t h = 4u * (pkt[0] & 0x0F);
  if (h < 20 || len < h + 8) return IcmpReplyKind::kBadLength;
  // ICMP type 0 is an echo reply; the requests built in PintTest have type 8.
  if (pkt[h] != 0) return IcmpReplyKind::kNotEchoReply;
  uint16_t id, seq;
  std::memcpy(&id, pkt + h + 4, 2);
  std::memcpy(&seq, pkt + h + 6, 2);
  // Our requests carry identifier = sequence = attempt number; a reply to anything else (another
  // program's ping of the same address) says nothing about our probe.
  if (id != seq || static_cast<int>(id) > lastAttempt) return IcmpReplyKind::kOtherRequest;
  return IcmpReplyKind::kEchoReply;
}

// Words are summed in the machine's own byte order, so the result must be stored back the same
// way, as PintTest does with memcpy. The checksum field must be zero while the sum is taken.
unsigned short ChkSum(unsigned short* data, int len) {
  uint32_t sum = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  while (len > 1) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  if (len == 1) sum += *p;
  // The carries are folded in twice because the first fold can carry again: 0x1FFFF becomes 0x1 +
  // 0xFFFF = 0x10000, then 0x10001, of which the low 16 bits, 0x0001, are inverted to 0xFFFE.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<unsigned short>(~sum & 0xFFFF);
}

int get_NetethName(char* name) {
  // The fallback is in place before anything can fail, so the caller gets a terminated name on
  // every path.
  std::snprintf(name, IFNAMSIZ, "%s", "eth");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    LogErrno("socket");
    return 0;
  }
  char buf[512];
  ifconf ifc;
  ifc.ifc_len = sizeof buf;
  ifc.ifc_buf = buf;
  if (ioctl(fd, SIOCGIFCONF, &ifc) == 0) {
    int n = ifc.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < n; ++i) {
      ifreq r;
      // Copied out because the byte buffer need not be aligned for an ifreq.
      std::memcpy(&r, buf + i * sizeof(ifreq), sizeof r);
      r.ifr_name[IFNAMSIZ - 1] = '\0';
      bool skip = false;
      for (const char* prefix : {"lo:", "lo", "stf", "gif", "dummy", "vmnet"})
        if (std::strncmp(r.ifr_name, prefix, std::strlen(prefix)) == 0) skip = true;
      // There is no break: each accepted interface overwrites the one before, so the last one
      // wins.
      if (!skip) std::snprintf(name, IFNAMSIZ, "%s", r.ifr_name);
    }
  }
  close(fd);
  return 0;
}

int get_gateway(unsigned long* gateway) {
  *gateway = 0xFFFFFFFFul;
  FILE* f = std::fopen(orv::GetSetting("ROUTE_FILE").c_str(), "r");
  if (!f) return -1;
  bool first = true;
  ForEachLine(f, [&](const char* line) {
    // The first line of the table holds column titles and is passed over unparsed.
    if (first) {
      first = false;
      return true;
    }
    char ifname[16];
    uint32_t dest, gw;
    // Destination 0 marks the default route; the first such line ends the reading.
    if (ParseRouteLine(line, ifname, &dest, &gw) && dest == 0) {
      *gateway = gw;
      return false;
    }
    return true;
  });
  std::fclose(f);
  return 0;
}

int get_DNS(char* dns1, char* dns2) {
  FILE* f = std::fopen(orv::GetSetting("RESOLV_FILE").c_str(), "r");
  if (!f) return 0;
  // Cleared only after the file has opened, so the defaults GetNetworkConfig put there survive a
  // failed open, but not a file without nameserver lines.
  dns1[0] = dns2[0] = '\0';
  ForEachLine(f, [&](const char* line) {
    char server[32];
    if (ParseResolvLine(line, server)) {
      if (!dns1[0]) std::memcpy(dns1, server, sizeof server);
      else if (!dns2[0]) std::memcpy(dns2, server, sizeof server);
    }
    return true;
  });
  std::fclose(f);
  return 0;
}

// Sends up to five requests and waits up to 100 ms for a packet after each, so a silent address
// takes about half a second. Callers must compare with 1, since a negative result says nothing
// about the address.
int PintTest(unsigned long addr) {
  const uint32_t target = static_cast<uint32_t>(addr);
  const std::string text = Dotted(target);
  // A raw socket usually needs a privilege that ordinary processes lack; without it each probe
  // returns -1 and GetOneIPAddress finds no address.
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] create socket failed.");
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = target;
  // Silence is the verdict "free": the value stays 1 unless a matching reply or an error changes
  // it.
  int result = 1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    unsigned char req[12] = {};
    req[0] = 8;
    // The number is written and read back in host order on both sides, so no byte swap is needed.
    // A late reply to an earlier attempt still counts, because ParseIcmpReply accepts numbers up
    // to the current one.
    uint16_t n = static_cast<uint16_t>(attempt);
    std::memcpy(req + 4, &n, 2);
    std::memcpy(req + 6, &n, 2);
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::memcpy(req + 8, &now, 4);
    unsigned short words[6];
    std::memcpy(words, req, sizeof req);
    unsigned short sum = ChkSum(words, sizeof req);
    std::memcpy(req + 2, &sum, 2);
    if (sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != static_cast<ssize_t>(sizeof req)) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] sendto failed.");
      result = -2;
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, 100);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] select failed.");
      result = -3;
      break;
    }
    // The poll has already used up the 100 ms, so the next request goes out at once.
    if (rc == 0) continue;
    if (!(p.revents & POLLIN)) {
      orv::LogDebug(kLogOwner, "[CSearchIPC] socket not readable.");
      result = -4;
      break;
    }
    unsigned char pkt[256];
    ssize_t got = recv(fd, pkt, sizeof pkt, 0);
    if (got <= 0) {
      orv::LogWarn(kLogOwner, "[CSearchIPC] recvfrom failed.");
      result = -1;
      break;
    }
    uint32_t src = 0;
    IcmpReplyKind kind = ParseIcmpReply(pkt, static_cast<size_t>(got), target, attempt, &src);
    if (kind == IcmpReplyKind::kEchoReply) {
      orv::LogDebug(kLogOwner, "[CSearchIPC]got replay from ip: %s\n", text.c_str());
      result = 0;
      break;
    }
    if (kind == IcmpReplyKind::kOtherSource)
      orv::LogDebug(kLogOwner, "[CSearchIPC] recv packet not from dest ip, but from: %s\n", Dotted(src).c_str());
    else if (kind == IcmpReplyKind::kBadLength)
      orv::LogWarn(kLogOwner, "[CSearchIPC] recv bad length.");
    else if (kind == IcmpReplyKind::kNotEchoReply)
      orv::LogDebug(kLogOwner, "[CSearchIPC]recv not icmp packet.");
    else
      orv::LogDebug(kLogOwner, "[CSearchIPC] recv echo reply to another request from: %s\n", text.c_str());
    // An unrelated packet uses up this attempt; the pause spaces the next request.
    SDK_Sleep(100);
  }
  if (result == 1) orv::LogDebug(kLogOwner, "[CSearchIPC] no replay recv, ip %s is usable.\n", text.c_str());
  close(fd);
  return result;
}

// --- members ----------------------------------------------------------------------------------

int CSearchIPC::GetNetworkConfig(char (*params)[32]) {
  // The default DNS servers go in first, so they remain when a step below returns early.
  std::snprintf(params[3], 32, "%s", orv::GetSetting("DEFAULT_DNS1").c_str());
  std::snprintf(params[4], 32, "%s", orv::GetSetting("DEFAULT_DNS2").c_str());
  char name[IFNAMSIZ];
  get_NetethName(name);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    LogErrno("SearchIPC Error");
    return 0;
  }
  ifreq r{};
  std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name);
  // On failure the address and gateway texts are left as they were; while either is empty,
  // GetNetworkParam and GetOneIPAddress query again on their next call.
  if (ioctl(fd, SIOCGIFADDR, &r) != 0) {
    LogErrno("SearchIPC Error");
    close(fd);
    return 0;
  }
  uint32_t a;
  std::memcpy(&a, &reinterpret_cast<sockaddr_in*>(&r.ifr_addr)->sin_addr, 4);
  std::snprintf(params[0], 32, "%s", Dotted(a).c_str());
  // The address and the mask share one union in ifreq, so the request is cleared and named again
  // before the second query.
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd, SIOCGIFNETMASK, &r) != 0) {
    LogErrno("searchIPC Error");
    close(fd);
    return 0;
  }
  close(fd);
  // The interface's own mask, not an assumed /24.
  uint32_t m;
  std::memcpy(&m, &reinterpret_cast<sockaddr_in*>(&r.ifr_netmask)->sin_addr, 4);
  std::snprintf(params[1], 32, "%s", Dotted(m).c_str());
  unsigned long gw = 0;
  get_gateway(&gw);
  std::snprintf(params[2], 32, "%s", Dotted(static_cast<uint32_t>(gw)).c_str());
  get_DNS(params[3], params[4]);
  return 0;
}

// The index selects 0 address, 1 mask, 2 gateway, 3 and 4 the DNS servers. The result is the text
// length without the terminator.
int CSearchIPC::GetNetworkParam(long index, char* buf, int size) {
  if (index < 0 || index >= 5) {
    orv::LogWarn(kLogOwner, "[CSearchIPC]: bad index: %ld\n", index);
    return NETSDK_ERR_PARAM;
  }
  if (!buf) {
    orv::LogWarn(kLogOwner, "[CSearchIPC]: strResult is null ");
    return NETSDK_ERR_PARAM;
  }
  // GetNetworkConfig takes no lock itself, so m_mutex must be held while it fills the shared
  // cache.
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_netParams[0][0] || !m_netParams[2][0]) GetNetworkConfig(m_netParams);
  int len = static_cast<int>(strnlen(m_netParams[index], 32));
  if (len >= size) return -100;
  std::memcpy(buf, m_netParams[index], static_cast<size_t>(len));
  buf[len] = '\0';
  return len;
}

int CSearchIPC::GetOneIPAddress(char* buf, int size) {
  if (!buf) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] strResult is null ");
    return kNoFreeAddress;
  }
  if (size <= 32) {
    orv::LogDebug(kLogOwner, "[CSearchIPC] nSize less than 33 ");
    return kNoFreeAddress;
  }
  // What may not be proposed is taken under the mutex; the probes, half a second each for a
  // silent address, run without it.
  uint32_t self = 0, gateway = 0;
  std::vector<uint32_t> taken;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_netParams[0][0] || !m_netParams[2][0]) GetNetworkConfig(m_netParams);
    in_addr a;
    if (inet_aton(m_netParams[0], &a)) self = a.s_addr;
    if (inet_aton(m_netParams[2], &a)) gateway = a.s_addr;
    for (int i = 0; i < m_ipc_count; ++i) {
      if (!m_ipc_list[i]) continue;
      const char* ip = m_ipc_list[i]->LANConfig.IPAddress;
      // The length is bounded by the field's size, so a text that fills the field without a
      // terminator is not read past its end.
      std::string t(ip, strnlen(ip, sizeof m_ipc_list[i]->LANConfig.IPAddress));
      if (inet_aton(t.c_str(), &a)) taken.push_back(a.s_addr);
    }
    for (uint32_t s : m_assigned)
      if (s) taken.push_back(s);
  }
  buf[0] = '\0';
  if (!self) {
    orv::LogWarn(kLogOwner, "[CSearchIPC] no own ip address, no free ip can be found ");
    return kNoFreeAddress;
  }
  const uint32_t net = ntohl(self) & 0xFFFFFF00u;
  for (uint32_t h = 254; h >= 1; --h) {
    uint32_t cand = htonl(net | h);
    // Candidates are compared in network order, the form inet_aton gives for the phone, the
    // gateway and the listed devices.
    if (cand == self || cand == gateway) continue;
    bool skip = false;
    for (uint32_t t : taken)
      if (t == cand) skip = true;
    if (skip) continue;
    // Only 1 means free; an address in use and a failed probe both move on to the next candidate.
    if (PintTest(cand) == 1) {
      std::string text = Dotted(cand);
      orv::LogDebug(kLogOwner, "[CSearchIPC] got one ip: %s\n", text.c_str());
      std::memcpy(buf, text.c_str(), text.size() + 1);
      return static_cast<int>(text.size());
    }
  }
  // Nothing answered as free (or the probe could not be made): the phone's own address is no
  // answer, since giving it to a camera would clash with the phone.
  orv::LogWarn(kLogOwner, "[CSearchIPC] no free ip found ");
  return kNoFreeAddress;
}
