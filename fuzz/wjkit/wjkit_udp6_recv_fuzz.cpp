// Datagrams as the UDP-over-IPv6 driver receives them: a sender on the IPv6 loopback sends each
// to the driver's socket and the driver's read step takes it; what goes up to the manager must
// lie inside the receive buffer and name the sender, and a datagram cut by the read goes nowhere. One driver for the whole run.
// Input: datagrams, each behind a 16-bit little-endian length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/transport/wjSockDriv/wjSockUDP6.h"

namespace {

class CheckProc : public IWJSocketProc {
 public:
  size_t expected = 0;
  uint16_t senderPort = 0;
  size_t got = 0;
  int fd = -1;  // the socket the driver asks the manager to watch
  void OnAddrUpdate(uint32_t, const WJ_ADDR_S*) override {}
  void OnSetSock(uint32_t, uint32_t socket, uint32_t events, uint32_t) override {
    fd = events ? static_cast<int>(socket) : -1;
  }
  uint32_t OnData(uint32_t type, const WJ_ADDR_S* from, const WJ_BUF_S* b, uint32_t) override {
    if (type != WJ_ADDR_TYPE_UDP6 || !from || !b || !b->data || b->offset + b->length > b->capacity ||
        b->length != expected || from->port != senderPort)
      std::abort();
    volatile uint8_t last = b->data[b->offset + b->length - 1];
    (void)last;
    ++got;
    return 1;
  }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, WJ_ADDR_S*) override { return 0; }
  uint32_t OnPostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
  void OnConnect(uint32_t, const WJ_ADDR_S*, uint32_t) override {}
};

struct Rig {
  CheckProc proc;
  CWJSocketUDP6 drv;
  int sender = -1;
  sockaddr_in6 to{};
  int fd = -1;
  bool ok = false;
  Rig() {
    if (!drv.Initialize(&proc, 0, 16) || !drv.Enable(WJ_ADDR_TYPE_UDP6, 1)) return;
    WJ_ADDR_S local{};
    drv.GetLocalAddr(&local);
    sender = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    from.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof from;
    if (sender < 0 || bind(sender, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        getsockname(sender, reinterpret_cast<sockaddr*>(&from), &len) != 0)
      return;
    proc.senderPort = ntohs(from.sin6_port);
    to.sin6_family = AF_INET6;
    to.sin6_addr = in6addr_loopback;
    to.sin6_port = htons(local.port);
    fd = proc.fd;
    ok = fd >= 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig();
  if (!rig->ok) return 0;
  for (size_t at = 0; at + 2 <= size;) {
    size_t n = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (n > size - at) n = size - at;
    if (n > 0 && sendto(rig->sender, data + at, n, 0, reinterpret_cast<sockaddr*>(&rig->to), sizeof rig->to) ==
                     static_cast<ssize_t>(n)) {
      rig->proc.expected = n;
      rig->proc.got = 0;
      // As the manager: the read step runs once poll reports the socket readable.
      pollfd p{rig->fd, POLLIN, 0};
      if (poll(&p, 1, 2000) == 1) {
        rig->drv.SelectProc(static_cast<uint32_t>(rig->fd), WJ_SOCK_EVENT_READ, 0, 0);
        // A datagram longer than the receive buffer is cut by the read and delivers nothing.
        if (rig->proc.got != (n <= CWJSocketUDP6::kRecvSize ? 1u : 0u)) std::abort();
      }
    }
    at += n;
  }
  // A read event with nothing waiting, and one for another socket, deliver nothing.
  pollfd p{rig->fd, POLLIN, 0};
  if (poll(&p, 1, 0) != 0) return 0;
  rig->proc.got = 0;
  rig->drv.SelectProc(static_cast<uint32_t>(rig->fd), WJ_SOCK_EVENT_READ, 0, 0);
  rig->drv.SelectProc(static_cast<uint32_t>(rig->fd) + 1, WJ_SOCK_EVENT_READ, 0, 0);
  if (rig->proc.got != 0) std::abort();
  return 0;
}
