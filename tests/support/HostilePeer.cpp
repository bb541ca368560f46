/*
 * Builds the kit's datagrams in plain byte vectors and sends them from a source the caller picks.
 * Each builder starts with a zeroed buffer of fixed size, writes fields at fixed offsets and,
 * where it takes a payload or inner datagram, appends that. HostilePeer either hands the bytes to
 * the delivery function or sends them from a socket it binds and keeps per source; Collect later
 * polls those same sockets for answers. RawUdp writes the IP and UDP headers itself and needs Open
 * before Send.
 */
#include "tests/support/HostilePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hostile {

namespace {

// Overwrites in place and does not grow the buffer, so b must already reach at + 2; bits of v
// above 16 are dropped.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  // The shifts are 24, 16, 8, 0, so 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t Get16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }

// 16 address bytes exactly as the kit stores them, then port and second field big-endian.
void PutSlot(Bytes& b, size_t at, const WJ_ADDR_S& a) {
  std::memcpy(&b[at], a.address, 16);
  Put16(b, at + 16, a.port);
  Put16(b, at + 18, a.second);
}

WJ_ADDR_S GetSlot(const Bytes& b, size_t at) {
  WJ_ADDR_S a{};
  std::memcpy(a.address, &b[at], 16);
  a.port = static_cast<uint16_t>(Get16(b, at + 16));
  a.second = static_cast<uint16_t>(Get16(b, at + 18));
  return a;
}

// The address word is already in network order and is copied as it is; only the port needs
// swapping.
sockaddr_in Sock(const WJ_ADDR_S& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = a.address[3];
  s.sin_port = htons(a.port);
  return s;
}

}  // namespace

WJ_ADDR_S Ip4(const char* ip, uint16_t port, uint16_t second) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET, ip, &a.address[3]);
  a.port = port;
  a.second = second;
  return a;
}

WJ_ADDR_S Loop4(uint32_t a, uint32_t b, uint32_t c, uint16_t port) {
  WJ_ADDR_S r{};
  r.address[3] = htonl(0x7F000000u | (a & 0xFF) << 16 | (b & 0xFF) << 8 | (c & 0xFF));
  r.port = port;
  return r;
}

// The second field is left out of the comparison, so addresses that differ only there count as the
// same.
bool SameAddr(const WJ_ADDR_S& x, const WJ_ADDR_S& y) {
  return std::memcmp(x.address, y.address, sizeof x.address) == 0 && x.port == y.port;
}

std::string Text(const WJ_ADDR_S& a) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.address[3], ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(a.port);
}

Bytes Connect(uint8_t code, uint8_t flags, uint8_t type, const WJ_ADDR_S& slot0, const WJ_ADDR_S& slot1,
              const WJ_ADDR_S& slot2, const WJ_ADDR_S& slot3) {
  Bytes b(84, 0);
  b[1] = code;
  b[2] = flags;
  b[3] = type;
  PutSlot(b, 4, slot0);
  PutSlot(b, 24, slot1);
  PutSlot(b, 44, slot2);
  PutSlot(b, 64, slot3);
  return b;
}

bool ReadConnect(const Bytes& b, ConnectMsg* out) {
  // The code range also turns away the relay wrapper, whose code is 0x40; on false, out is
  // untouched.
  if (b.size() != 84 || b[0] != 0 || b[1] < 0x41 || b[1] > 0x49) return false;
  out->code = b[1];
  out->flags = b[2];
  out->type = b[3];
  // Slots start at 4, 24, 44 and 64, and the last ends at byte 84.
  for (int i = 0; i < 4; ++i) out->slot[i] = GetSlot(b, 4 + 20 * i);
  return true;
}

Bytes Wrap(const WJ_ADDR_S& claimed, const Bytes& inner) {
  Bytes b(24, 0);
  b[1] = 0x40;
  PutSlot(b, 4, claimed);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

Bytes SessionData(uint32_t receiverStamp, uint32_t seq, uint8_t flags, uint8_t priority, const Bytes& payload) {
  // Bytes 12 to 23 stay zero: in the layout LiteralSessionPeer reads, that is object id, code,
  // param and extra all 0.
  Bytes b(24, 0);
  b[1] = 5;
  b[2] = flags;
  b[3] = priority;
  Put32(b, 4, receiverStamp);
  Put32(b, 8, seq);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes SessionInit(uint8_t type, uint32_t receiverStamp, uint32_t senderStamp, const std::string& name) {
  Bytes b(140, 0);
  b[1] = type;
  Put32(b, 4, receiverStamp);
  Put32(b, 8, senderStamp);
  // The name is cut at 127 bytes, so it ends at byte 138 at the latest and byte 139 stays its NUL.
  std::memcpy(&b[12], name.data(), name.size() < 127 ? name.size() : 127);
  return b;
}

Bytes SessionAck(uint8_t kind, uint8_t priority, uint32_t receiverStamp, uint32_t next, uint16_t free) {
  Bytes b(16, 0);
  b[1] = 6;
  b[2] = kind;
  b[3] = priority;
  Put32(b, 4, receiverStamp);
  Put32(b, 8, next);
  Put16(b, 12, free);
  return b;
}

void PutUdp4Addr(Bytes& b, size_t at, const WJ_ADDR_S& a) {
  std::memcpy(&b[at], &a.address[3], 4);
  Put16(b, at + 4, a.port);
  Put16(b, at + 6, a.second);
}

WJ_ADDR_S GetUdp4Addr(const Bytes& b, size_t at) {
  // The three words the short form does not carry are zeroed, so the result compares equal to an
  // address made by Ip4.
  WJ_ADDR_S a{};
  std::memcpy(&a.address[3], &b[at], 4);
  a.port = static_cast<uint16_t>(Get16(b, at + 4));
  a.second = static_cast<uint16_t>(Get16(b, at + 6));
  return a;
}

Bytes CnntRequest(const WJ_ADDR_S& pub, const WJ_ADDR_S& local, const WJ_ADDR_S& to, const WJ_ADDR_S& target) {
  // Four 8-byte addresses fill bytes 4 to 35; the last eight bytes stay zero.
  Bytes b(44, 0);
  b[1] = 0x89;
  b[2] = 1;
  PutUdp4Addr(b, 4, pub);
  PutUdp4Addr(b, 12, local);
  PutUdp4Addr(b, 20, to);
  PutUdp4Addr(b, 28, target);
  return b;
}

// The order on the wire differs from CnntRequest: the destination comes first and the local
// address last.
Bytes ExtCnntRequest(const WJ_ADDR_S& to, const WJ_ADDR_S& pub, const WJ_ADDR_S& target, const WJ_ADDR_S& local) {
  Bytes b(36, 0);
  b[1] = 0x93;
  PutUdp4Addr(b, 4, to);
  PutUdp4Addr(b, 12, pub);
  PutUdp4Addr(b, 20, target);
  PutUdp4Addr(b, 28, local);
  return b;
}

Bytes ExtHoleRequest(const WJ_ADDR_S& pub, const WJ_ADDR_S& target) {
  Bytes b(20, 0);
  b[1] = 0x95;
  PutUdp4Addr(b, 4, pub);
  PutUdp4Addr(b, 12, target);
  return b;
}

Bytes DataTunnel(const WJ_ADDR_S& named, const Bytes& inner) {
  Bytes b(12, 0);
  b[1] = 0x80;
  PutUdp4Addr(b, 4, named);
  b.insert(b.end(), inner.begin(), inner.end());
  return b;
}

HostilePeer::HostilePeer(Deliver deliver) : deliver_(std::move(deliver)), loopback_(false) {}
HostilePeer::HostilePeer() : loopback_(true) {}
HostilePeer::~HostilePeer() { Close(); }

// Clearing the map lets the destructor run after an explicit Close without closing a descriptor
// twice, and a later Send binds afresh. Datagrams already in heard_ are kept.
void HostilePeer::Close() {
  for (auto& s : sockets_) close(s.second);
  sockets_.clear();
}

int HostilePeer::SocketFor(const WJ_ADDR_S& from) {
  // One socket per address and port stays open between sends, so answers to a forged source can
  // still be collected. A failed bind is not remembered and is tried again next time.
  auto key = std::make_pair(from.address[3], from.port);
  auto it = sockets_.find(key);
  if (it != sockets_.end()) return it->second;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s = Sock(from);
  if (bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) {
    close(fd);
    return -1;
  }
  sockets_[key] = fd;
  return fd;
}

bool HostilePeer::Send(const WJ_ADDR_S& from, const WJ_ADDR_S& to, const Bytes& bytes) {
  if (!loopback_) {
    if (deliver_) deliver_(from, to, bytes);
    return static_cast<bool>(deliver_);
  }
  int fd = SocketFor(from);
  if (fd < 0) return false;
  sockaddr_in d = Sock(to);
  // A full send buffer is waited out, up to 100 tries of 10 ms or about one second; other errors
  // end the send at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    ssize_t n = sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&d), sizeof d);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n >= 0 || (errno != EAGAIN && errno != ENOBUFS)) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, 10);
  }
  return false;
}

// On loopback each new source keeps its socket open until Close, so the process's descriptor limit
// bounds the distinct sources; those beyond it are not counted as sent.
size_t HostilePeer::Flood(size_t count, const std::function<WJ_ADDR_S(size_t)>& source, const WJ_ADDR_S& to,
                          const std::function<Bytes(size_t)>& bytes) {
  size_t sent = 0;
  for (size_t i = 0; i < count; ++i) sent += Send(source(i), to, bytes(i)) ? 1 : 0;
  return sent;
}

void HostilePeer::Hear(const WJ_ADDR_S& at, const WJ_ADDR_S& from, const Bytes& bytes) {
  heard_.push_back({at, from, bytes});
}

std::vector<HostilePeer::Heard> HostilePeer::Collect(int ms) {
  if (loopback_ && !sockets_.empty()) {
    std::vector<pollfd> fds;
    std::vector<WJ_ADDR_S> at;
    for (auto& s : sockets_) {
      fds.push_back(pollfd{s.second, POLLIN, 0});
      WJ_ADDR_S a{};
      a.address[3] = s.first.first;
      a.port = s.first.second;
      at.push_back(a);
    }
    // Waits only when nothing has been heard yet, and only in the first poll; later rounds use a
    // zero timeout and just drain what is queued.
    bool waited = heard_.empty() && ms > 0;
    while (poll(fds.data(), fds.size(), waited ? ms : 0) > 0) {
      waited = false;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t buf[4096];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        // Takes one datagram per ready socket and round, cut to 4096 bytes if longer; the outer
        // poll comes back for the rest.
        ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&src), &len);
        // An empty datagram gives n = 0 and is still recorded.
        if (n < 0) continue;
        WJ_ADDR_S from{};
        from.address[3] = src.sin_addr.s_addr;
        from.port = ntohs(src.sin_port);
        heard_.push_back({at[i], from, Bytes(buf, buf + n)});
      }
    }
  }
  std::vector<Heard> r;
  // The swap hands the list over and leaves heard_ empty, so a datagram is returned once.
  r.swap(heard_);
  return r;
}

namespace {

bool IsLoopback(const WJ_ADDR_S& a) { return (ntohl(a.address[3]) >> 24) == 127; }

}  // namespace

RawUdp::~RawUdp() {
  if (fd_ >= 0) close(fd_);
}

bool RawUdp::Open(std::string* why) {
  // A second Open keeps the socket it has.
  if (fd_ >= 0) return true;
  fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd_ < 0) {
    if (why) *why = std::string("no raw IPv4 socket (root or CAP_NET_RAW is needed): ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  if (setsockopt(fd_, IPPROTO_IP, IP_HDRINCL, &one, sizeof one) != 0) {
    if (why) *why = std::string("IP_HDRINCL refused: ") + std::strerror(errno);
    close(fd_);
    // Back to -1, so Send refuses, the destructor does not close it again and a later Open can
    // retry.
    fd_ = -1;
    return false;
  }
  return true;
}

bool RawUdp::Send(const WJ_ADDR_S& from, const WJ_ADDR_S& to, const Bytes& payload) {
  // 65507 is the largest payload whose total fits the 16-bit IP length: 65535 - 20 - 8.
  if (fd_ < 0 || !IsLoopback(from) || !IsLoopback(to) || payload.size() > 65507) return false;
  const size_t total = sizeof(iphdr) + sizeof(udphdr) + payload.size();
  Bytes d(total, 0);
  iphdr ip{};
  ip.version = 4;
  // The header length counts 4-byte words: 5 * 4 = 20 bytes, no options.
  ip.ihl = 5;
  ip.tot_len = htons(static_cast<uint16_t>(total));
  ip.id = htons(id_++);
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  ip.saddr = from.address[3];
  ip.daddr = to.address[3];
  // The kernel writes the header checksum of a raw packet; a UDP checksum of 0 means none.
  udphdr udp{};
  udp.source = htons(from.port);
  udp.dest = htons(to.port);
  // The UDP length includes its own 8-byte header, so a 10-byte payload gives 18.
  udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  std::memcpy(d.data(), &ip, sizeof ip);
  std::memcpy(d.data() + sizeof ip, &udp, sizeof udp);
  if (!payload.empty()) std::memcpy(d.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
  sockaddr_in dst = Sock(to);
  return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) ==
         static_cast<ssize_t>(d.size());
}

}  // namespace hostile
