// The byte stream a relay (or a proxy before it) sends down a tunnel: the proxy's
// answer, the relay's GET answer with its cookie header, then the frames. The first
// byte picks TCP, TCP through a proxy, or HTTP; the rest is what the far end says.
// Every payload handed out must lie inside a buffer the tunnel owns.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "p2p/transport/wjSockDriv/wjSockTunnel.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelHTTP.h"
#include "p2p/transport/wjSockDriv/wjSockTunnelTCP.h"
#include "p2p/transport/wjSysNet.h"

namespace {

int Listener(uint16_t* port) {
  static int fd = -1;
  static uint16_t p = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 8) != 0) std::abort();
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    p = ntohs(sa.sin_port);
  }
  *port = p;
  return fd;
}

void Drive(IWJSocketTunnel& t, uint32_t downFd, const uint8_t* data, size_t size, int far) {
  // What the far end says arrives whole; the tunnel then meets its end.
  size_t off = 0;
  while (off < size) {
    ssize_t n = send(far, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(far, SHUT_WR);
  for (int i = 0; i < 100000; ++i) {
    WJ_BUF_S out{};
    WJ_ADDR_S from{};
    uint32_t r = t.Receive(out, from, downFd, 0);
    if ((r & 0xFFFF) == WJ_TUNNEL_GONE) return;
    if ((r & 0xFFFF) == WJ_TUNNEL_DATA4 || (r & 0xFFFF) == WJ_TUNNEL_DATA6) {
      if (out.length > WJ_TUNNEL_PAYLOAD_MAX || out.offset != 0 || out.capacity != out.length) std::abort();
      volatile uint8_t sink = 0;
      for (uint32_t k = 0; k < out.length; ++k) sink ^= out.data[k];
      (void)sink;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t port;
  int ls = Listener(&port);
  uint8_t mode = data[0] % 3;
  char proxy[32];
  std::snprintf(proxy, sizeof proxy, "127.0.0.1:%u", port);
  wjGetSysNet()->NetSetProxy(0, mode == 1, mode == 1 ? proxy : "", "user", "secret");
  WJ_ADDR_S relay{};
  relay.address[3] = htonl(INADDR_LOOPBACK);
  relay.port = port;
  if (mode == 2) {
    CWJSocketTunnelHTTP t;
    if (!t.Open(relay)) return 0;
    int down = accept(ls, nullptr, nullptr), up = accept(ls, nullptr, nullptr);
    uint32_t list[2], count = 2;
    t.GetSocketList(list, count);
    t.Connected(list[0], 0);
    t.Connected(list[1], 1);
    Drive(t, list[0], data + 1, size - 1, down);
    t.Close();
    close(down);
    close(up);
  } else {
    CWJSocketTunnelTCP t;
    if (!t.Open(relay)) return 0;
    int far = accept(ls, nullptr, nullptr);
    uint32_t list[1], count = 1;
    t.GetSocketList(list, count);
    t.Connected(list[0], 0);
    WJ_ADDR_S own;
    t.GetMainAddr(0, own);
    Drive(t, list[0], data + 1, size - 1, far);
    t.Close();
    close(far);
  }
  wjGetSysNet()->NetSetProxy(0, 0, "", "", "");
  return 0;
}
