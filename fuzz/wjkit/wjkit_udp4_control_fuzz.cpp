// Received datagrams of the UDP/IPv4 driver: control codes, the DataTunnel
// header and data, in client and server mode, from a few senders. What goes up
// to the manager must lie inside the receive buffer.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

namespace {

class CheckProc : public IWJSocketProc {
 public:
  // Points at the receive buffer only while Dispatch runs. OnData aborts when it is null, so a
  // payload handed up at any other time is caught too.
  const WJ_BUF_S* outer = nullptr;
  void OnAddrUpdate(uint32_t, const WJ_ADDR_S*) override {}
  void OnSetSock(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  uint32_t OnData(uint32_t, const WJ_ADDR_S*, const WJ_BUF_S* b, uint32_t) override {
    // The limit is the block's capacity, not the received length. A second byte of 0x80 or more
    // aborts, so a control code passed up as data fails the run.
    if (!outer || b->data != outer->data || b->offset + b->length > outer->capacity || b->data[b->offset + 1] >= 0x80)
      std::abort();
    return 1;
  }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, WJ_ADDR_S*) override { return 0; }
  uint32_t OnPostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
  void OnConnect(uint32_t, const WJ_ADDR_S*, uint32_t) override {}
};

class Driver : public CWJSocketUDP4 {
 public:
  using CWJSocketUDP4::Dispatch;
  void Prepare(uint32_t server, IWJSocketProc* proc) {
    Initialize(proc, server, 16);
    {
      // Addresses are written under the driver's lock, whose scope ends before SetEnabled. The ip
      // is in network order, the port in host order.
      CWJUdp4Lock lock(m_Sock.Mutex());
      CWJUdp4Sock::SELF_S& self = m_Sock.Self(lock);
      self.local.ip = htonl(0x7F000002);
      self.local.port = 7000;
      self.pub = self.local;
    }
    m_Sock.SetEnabled(1);
  }
};

tagWJ_ADDR_IPv4_S A(uint32_t ip, uint16_t port) { return tagWJ_ADDR_IPv4_S{htonl(ip), port, 0}; }

struct World {
  CheckProc proc[2];
  Driver drv[2];
  // The third sender equals the driver's own address from Prepare, which covers a datagram that
  // seems to come from itself.
  tagWJ_ADDR_IPv4_S senders[3] = {A(0x7F000003, 7001), A(0xCB007109, 40000), A(0x7F000002, 7000)};
  World() {
    for (int m = 0; m < 2; ++m) drv[m].Prepare(static_cast<uint32_t>(m), &proc[m]);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The drivers live for the whole run, so state left by one input carries into the next.
  static World* w = new World();
  if (size < 1 || size > 2048) return 0;
  uint8_t sel = data[0];
  // Bit 0 picks client or server and the higher bits the sender: 5 gives mode 1 and (5 >> 1) % 3 =
  // 2, the third sender.
  int mode = sel & 1;
  uint8_t block[2048];
  std::memcpy(block, data + 1, size - 1);
  WJ_BUF_S buf{block, 0, sizeof block, static_cast<uint32_t>(size - 1), 0};
  w->proc[mode].outer = &buf;
  w->drv[mode].Dispatch(w->senders[(sel >> 1) % 3], buf, 0);
  w->proc[mode].outer = nullptr;

  // The tunnel header reads back to the same bytes.
  tagWJ_ADDR_IPv4_S h;
  if (wjUdp4TunnelHeaderGet(data + 1, static_cast<uint32_t>(size - 1), &h)) {
    uint8_t out[WJ_UDP4_TUNNEL_HEADER];
    wjUdp4TunnelHeaderPut(out, h);
    // The header starts at data + 1, so data + 5 is its byte 4; the first four bytes are not
    // compared.
    if (std::memcmp(out + 4, data + 5, 8) != 0) std::abort();
  }
  return 0;
}
