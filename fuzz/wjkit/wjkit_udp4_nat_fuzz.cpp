// The NAT detection codes of the UDP/IPv4 driver in client mode behind a public
// init proxy: LoopReply (short and long forms), ExtLoopRequest and -Reply and the
// full-cone pair, at and below their lengths, from the init proxy, an external
// proxy and a stranger; the loop reply read back and the classification of the
// views the input names, whose results must stay in their ranges.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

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
  using CWJSocketUDP4::Dispatch;
  uint32_t HelperCheckNatInfo() { return m_Detect.CheckNatInfo(); }
  void Prepare(IWJSocketProc* proc) {
    Initialize(proc, 0, 16);
    {
      CWJUdp4Lock lock(m_Sock.Mutex());
      CWJUdp4Sock::SELF_S& self = m_Sock.Self(lock);
      self.local.ip = htonl(0x7F000002);
      self.local.port = 7000;
      self.proxy = tagWJ_ADDR_IPv4_S{htonl(0x7F000003), 7001, 0};
      self.proxyClass = CLASS_PUBLIC;
      m_Detect.Nat(lock).natKeep = 30;  // known: no measurement socket
    }
    m_Sock.SetEnabled(1);
  }
};

struct World {
  NullProc proc;
  Driver drv;
  tagWJ_ADDR_IPv4_S senders[3] = {{htonl(0x7F000003), 7001, 0}, {htonl(0x7F000004), 7002, 0},
                                  {htonl(0x7F000009), 7003, 0}};
  World() { drv.Prepare(&proc); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 2 || size > 2048) return 0;
  uint8_t sel = data[0];
  uint8_t block[2048];
  std::memcpy(block, data + 1, size - 1);
  // The code byte chosen from the NAT detection codes, the rest as given.
  static const uint8_t codes[] = {0x82, 0x8B, 0x8C, 0x8D, 0x8E};
  if (size - 1 >= 2) block[1] = codes[(sel >> 2) % sizeof codes];
  WJ_BUF_S buf{block, 0, sizeof block, static_cast<uint32_t>(size - 1), 0};
  w->drv.Dispatch(w->senders[sel % 3], buf, 0);
  w->drv.HelperCheckNatInfo();

  WJ_UDP4_LOOP_REPLY_S r;
  if (wjUdp4LoopReplyGet(block, static_cast<uint32_t>(size - 1), &r) && r.hasNat) {
    uint8_t out[12];
    wjUdp4NatPut(out, r.nat);
    if (std::memcmp(out, block + 44, 4 + 4) != 0) std::abort();
  }
  // Up to four views of eight bytes each, classified.
  tagWJ_ADDR_IPv4_S obs[4];
  uint32_t n = 0;
  for (size_t at = 1; at + 8 <= size && n < 4; at += 8) wjUdp4WireAddrGet(data + at, &obs[n++]);
  WJ_UDP4_NAT_S nat{};
  wjUdp4NatClassify(obs, n, static_cast<uint16_t>(sel * 257), static_cast<uint16_t>(size), &nat);
  if ((nat.natType & 0xFF) > 3 || nat.symRoute > 3 || (nat.natType & ~0x4FFu) != 0) std::abort();
  return 0;
}
