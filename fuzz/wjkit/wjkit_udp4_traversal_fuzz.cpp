// The introduction, hole-punching and server-mode codes of the UDP/IPv4 driver:
// each datagram cut at, just below or above its code's minimum length, from the
// init proxy, a peer or a stranger, into a client behind a public init proxy or
// a server; now and then a tick or a send to a peer in between. What the driver
// sends to others than its server must stay few (the port sweep is capped), its holes bounded, and a
// probe's delayed answer never later than the bound.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

namespace {

class NullProc : public IWJSocketProc {
 public:
  void OnAddrUpdate(uint32_t, const WJ_ADDR_S*) override {}
  void OnSetSock(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  uint32_t OnData(uint32_t, const WJ_ADDR_S*, const WJ_BUF_S*, uint32_t) override { return 1; }
  uint32_t OnGetRelay(uint32_t, uint32_t, uint32_t, WJ_ADDR_S*) override { return 0; }
  uint32_t OnPostMessage(uint32_t, uint32_t, uint32_t, uint32_t) override { return 1; }
  void OnConnect(uint32_t, const WJ_ADDR_S*, uint32_t) override {}
};

class Driver : public CWJSocketUDP4 {
 public:
  uint32_t sent = 0;
  // Our own server, and our public address as the rig set them (read here without the
  // driver's mutex, which a send may be made under).
  tagWJ_ADDR_IPv4_S proxy{htonl(0xC6120001), 9000, 0};
  tagWJ_ADDR_IPv4_S pub{};
  int32_t SockSend(const uint8_t* data, uint32_t length, const tagWJ_ADDR_IPv4_S& to, uint32_t) override {
    if (length < 4 || length > 2048) std::abort();
    // What goes to our own server follows our own state; the rest answers the input.
    if (!SameAddr(to, proxy)) ++sent;
    return static_cast<int32_t>(length);
  }
  void Prepare(uint32_t server, IWJSocketProc* proc) {
    Initialize(proc, server, 16);
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      CWJUdp4Sock::SELF_S& self = m_Sock.Self(lock);
      self.local =
          server ? tagWJ_ADDR_IPv4_S{htonl(0xC6120001), 9000, 0} : tagWJ_ADDR_IPv4_S{htonl(0x0A010002), 4000, 0};
      self.localClass = AddrClass(self.local.ip);
      self.pub = server ? self.local : tagWJ_ADDR_IPv4_S{htonl(0xC6120101), 4000, 0};
      self.proxy = proxy;
      self.proxyClass = CLASS_PUBLIC;
      pub = self.pub;
      m_Detect.Nat(lock).natKeep = 30;  // known: no measurement socket
    }
    m_Sock.SetEnabled(1);
  }
  void Check() {
    if (HoleCount() > kHoleMax) std::abort();
    if (m_Server.LongestAnswerDelayMs() > CWJUdp4Server::kDetectMaxDelay * 1000u) std::abort();
    if (m_Server.Proxies().Count() > m_Server.Proxies().Capacity()) std::abort();
  }
  void Nat(uint8_t sel) {
    CWJUdp4Lock lock(m_Sock.Mutex());
    WJ_UDP4_NAT_S& nat = m_Detect.Nat(lock);
    nat.natType = (sel & 3) | ((sel & 4) ? 0x100u : 0u);
    nat.symRoute = (sel >> 3) & 3;
    nat.sameIP = pub.ip;
    nat.portStart = 4000;
    nat.portRange = 10;
  }
  using CWJSocketUDP4::Dispatch;
};

struct World {
  NullProc proc[2];
  Driver drv[2];
  tagWJ_ADDR_IPv4_S senders[4] = {{htonl(0xC6120001), 9000, 0},   // the init proxy
                                  {htonl(0xC6120201), 5000, 0},   // a peer
                                  {htonl(0xC6120201), 5555, 0},   // the peer's NAT, another port
                                  {htonl(0x0A010003), 4001, 0}};  // a LAN neighbour
  World() {
    for (uint32_t m = 0; m < 2; ++m) drv[m].Prepare(m, &proc[m]);
  }
};

const uint8_t kCodes[] = {0x81, 0x83, 0x84, 0x85, 0x86, 0x87, 0x89, 0x8A, 0x8F,
                          0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x80};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 3 || size > 2048) return 0;
  uint8_t sel = data[0], how = data[1];
  uint32_t mode = sel & 1;
  Driver& d = w->drv[mode];
  uint8_t block[2048] = {};
  uint32_t length = static_cast<uint32_t>(size - 2);
  std::memcpy(block, data + 2, length);
  if (length >= 2) {
    uint8_t code = kCodes[(sel >> 1) % sizeof kCodes];
    block[1] = code;
    // At, just below or just above the minimum length.
    uint32_t min = wjUdp4CtrlMinLen(code);
    switch (how & 3) {
      case 0:
        length = min;
        break;
      case 1:
        length = min - 1;
        break;
      case 2:
        if (length < min) length = min;
        break;
      default:
        break;
    }
  }
  d.Nat(how >> 2);
  d.sent = 0;
  WJ_BUF_S buf{block, 0, sizeof block, length, 0};
  d.Dispatch(w->senders[(sel >> 6) % 4], buf, 1000u * (how & 0x70));
  if (d.sent > 48) std::abort();  // one datagram in, a bounded number out
  if (how & 0x80) {
    d.TimerProc(1000u * sel);
    WJ_ADDR_S peer{}, via{};
    peer.address[3] = w->senders[1 + (sel >> 7)].ip;
    peer.port = w->senders[1 + (sel >> 7)].port;
    via.address[3] = w->senders[0].ip;
    via.port = w->senders[0].port;
    uint8_t payload[64] = {0, 0x10};
    WJ_BUF_S out{payload, 32, sizeof payload, 8, 0};
    d.Send(&peer, &out, &via, sel & 2);
  }
  d.Check();
  return 0;
}
