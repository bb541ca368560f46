// A hostile peer for the kit's tests: it writes the kit's datagrams byte by byte
// from their layouts (connect messages, relay wrappers, session packets, the UDP
// driver's control datagrams) without the kit's own codecs, and sends them under
// any source it likes: in memory through a delivery the test supplies (the source
// is whatever it says), or on loopback from a socket bound to the forged address
// (any 127.x address is this host's). It also keeps what comes back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "p2p/transport/wjAddr.h"

namespace hostile {

using Bytes = std::vector<uint8_t>;

// An IPv4 address of the kit's form (network order in the last word, port in host order).
WJ_ADDR_S Ip4(const char* ip, uint16_t port, uint16_t second = 0);
// 127.a.b.c:port, for floods of distinct sources.
WJ_ADDR_S Loop4(uint32_t a, uint32_t b, uint32_t c, uint16_t port);
bool SameAddr(const WJ_ADDR_S& x, const WJ_ADDR_S& y);
std::string Text(const WJ_ADDR_S& a);

// ---- the connection manager's wire ----

// Connect message codes and flags.
enum : uint8_t {
  kTrying = 0x41,
  kRequest = 0x42,
  kReply = 0x43,
  kRequestUp = 0x44,
  kRequestDown = 0x45,
  kReplyUp = 0x46,
  kReplyDown = 0x47,
  kMainRequest = 0x48,
  kMainReply = 0x49,
};
enum : uint8_t { kSlot1 = 0x02, kSlot3 = 0x08, kMainType = 0x10, kAnswer = 0x20 };

// The 84-byte connect message: 0, code, flags, type, then four 20-byte slots (16
// address bytes as stored, port and second field big-endian).
Bytes Connect(uint8_t code, uint8_t flags, uint8_t type, const WJ_ADDR_S& slot0, const WJ_ADDR_S& slot1,
              const WJ_ADDR_S& slot2, const WJ_ADDR_S& slot3);
// Reads one back; false when it is not 84 bytes of a connect code.
struct ConnectMsg {
  uint8_t code = 0, flags = 0, type = 0;
  WJ_ADDR_S slot[4] = {};
};
bool ReadConnect(const Bytes& b, ConnectMsg* out);
// The 24-byte relay wrapper naming claimed as the sender, in front of inner.
Bytes Wrap(const WJ_ADDR_S& claimed, const Bytes& inner);

// ---- the session layer's wire ----

// A data fragment (type 5): 24-byte head, then the payload.
Bytes SessionData(uint32_t receiverStamp, uint32_t seq, uint8_t flags = 2, uint8_t priority = 0,
                  const Bytes& payload = Bytes{'x'});
// An init query (type 1) or reply (type 2): 140 bytes with the local name.
Bytes SessionInit(uint8_t type, uint32_t receiverStamp, uint32_t senderStamp, const std::string& name);
// An acknowledgement (type 6, kind 0) or loss report (kind 1): 16 bytes.
Bytes SessionAck(uint8_t kind, uint8_t priority, uint32_t receiverStamp, uint32_t next, uint16_t free);

// ---- the UDP/IPv4 driver's control datagrams ----

// An 8-byte wire address: IPv4 as stored, port and second field big-endian.
void PutUdp4Addr(Bytes& b, size_t at, const WJ_ADDR_S& a);
WJ_ADDR_S GetUdp4Addr(const Bytes& b, size_t at);
// CnntRequest (0x89), 44 bytes: sender's public and local address, the copy's
// destination, the target's main address.
Bytes CnntRequest(const WJ_ADDR_S& pub, const WJ_ADDR_S& local, const WJ_ADDR_S& to, const WJ_ADDR_S& target);
// ExtCnntRequest (0x93), 36 bytes.
Bytes ExtCnntRequest(const WJ_ADDR_S& to, const WJ_ADDR_S& pub, const WJ_ADDR_S& target, const WJ_ADDR_S& local);
// ExtHoleRequest (0x95), 20 bytes.
Bytes ExtHoleRequest(const WJ_ADDR_S& pub, const WJ_ADDR_S& target);
// DataTunnel (0x97): 12-byte header naming named as the sender, then inner.
Bytes DataTunnel(const WJ_ADDR_S& named, const Bytes& inner);

// ---- sending under a forged source ----

class HostilePeer {
 public:
  // In memory: every datagram goes to deliver(from, to, bytes).
  using Deliver = std::function<void(const WJ_ADDR_S& from, const WJ_ADDR_S& to, const Bytes& bytes)>;
  explicit HostilePeer(Deliver deliver);
  // On loopback: datagrams leave from sockets bound to their source address.
  HostilePeer();
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // false when the datagram could not be sent (loopback: the source cannot be bound).
  bool Send(const WJ_ADDR_S& from, const WJ_ADDR_S& to, const Bytes& bytes);
  // The same datagram from count sources made by source(i); the number sent.
  size_t Flood(size_t count, const std::function<WJ_ADDR_S(size_t)>& source, const WJ_ADDR_S& to,
               const std::function<Bytes(size_t)>& bytes);

  // Loopback: what arrived at any bound source so far (waits up to ms for the
  // first one when none is there yet). In memory: what the test handed to Hear.
  struct Heard {
    WJ_ADDR_S at;    // the source address it came to
    WJ_ADDR_S from;  // who sent it
    Bytes bytes;
  };
  std::vector<Heard> Collect(int ms = 0);
  void Hear(const WJ_ADDR_S& at, const WJ_ADDR_S& from, const Bytes& bytes);
  // Closes every bound socket.
  void Close();

 private:
  int SocketFor(const WJ_ADDR_S& from);

  Deliver deliver_;
  bool loopback_;
  std::map<std::pair<uint32_t, uint16_t>, int> sockets_;
  std::vector<Heard> heard_;
};

// UDP datagrams under any IPv4 source, even one a socket of this host holds
// already, through a raw socket that writes its own IP header (needs root or
// CAP_NET_RAW). Loopback only: it refuses any other source or destination.
class RawUdp {
 public:
  RawUdp() = default;
  ~RawUdp();
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  // false, with the reason, when the raw socket cannot be had.
  bool Open(std::string* why);
  bool Send(const WJ_ADDR_S& from, const WJ_ADDR_S& to, const Bytes& payload);

 private:
  int fd_ = -1;
  uint16_t id_ = 1;
};

}  // namespace hostile
