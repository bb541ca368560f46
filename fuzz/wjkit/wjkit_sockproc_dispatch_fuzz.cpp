// Datagram dispatch of the connection manager: any payload from any of a few
// senders (the proxy, a known peer, a stranger), on any address type, in client
// and server mode. What reaches the session layer must lie inside its buffer.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/wjkit/NullDriv.h"
#include "p2p/transport/wjSocketProc.h"

namespace {

using NullDriv = NullDrivOf<false>;

class CheckSink : public IWJSocketSink {
 public:
  const WJ_BUF_S* outer = nullptr;
  void SockEventData(WJ_ADDR_S&, WJ_BUF_S& p, uint32_t) override {
    if (!outer || p.data != outer->data || p.offset < outer->offset ||
        p.offset + p.length != outer->offset + outer->length || p.length < 2 || p.data[p.offset + 1] > 0x3F)
      std::abort();
  }
  void SockEventConnect(uint32_t, uint32_t) override {}
  uint32_t ReportPush(uint32_t, uint32_t) override { return 1; }
  void SocketThreadStatus(uint32_t) override {}
};

WJ_ADDR_S V4(const char* ip, uint16_t port) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET, ip, &a.address[3]);
  a.port = port;
  return a;
}

struct World {
  NullDriv drv[3];
  CheckSink sink[2];
  CWJSocketProc proc[2];
  WJ_ADDR_S senders[3] = {V4("127.0.0.10", 9000), V4("127.0.0.3", 7001), V4("127.0.0.99", 1)};
  World() {
    for (int m = 0; m < 2; ++m) {
      for (uint32_t d = 0; d < 3; ++d) proc[m].AttachDriver(d, &drv[d]);
      proc[m].Attach(&sink[m]);
      WJ_ADDR_S local = V4("127.0.0.2", 7000);
      proc[m].SetAddr(local);
      CWJSocketProc::CFG_S cfg{{}, static_cast<uint32_t>(m), 16};
      if (proc[m].Initialize(cfg) != 1) std::abort();
      proc[m].SetProxy(senders[0]);
      proc[m].Add(senders[1], 0x00010001);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1 || size > 2048) return 0;
  uint8_t sel = data[0];
  int mode = sel & 1;
  uint32_t type = (sel >> 1) % 6;
  const WJ_ADDR_S& from = w->senders[(sel >> 4) % 3];
  std::vector<uint8_t> block(64 + size - 1);
  std::memcpy(block.data() + 64, data + 1, size - 1);
  WJ_BUF_S buf{block.data(), 64, static_cast<uint32_t>(block.size()), static_cast<uint32_t>(size - 1), 0};
  w->sink[mode].outer = &buf;
  w->proc[mode].OnData(type, &from, &buf, sel & 8 ? 60 : 0);
  w->sink[mode].outer = nullptr;

  // The connect message and the relay wrapper read back to the same bytes.
  const uint8_t* p = data + 1;
  uint32_t n = static_cast<uint32_t>(size - 1);
  WJ_CNNT_MSG m;
  if (wjCnntMsgGet(p, n, &m)) {
    uint8_t out[WJ_CNNT_MSG_LEN];
    wjCnntMsgPut(out, m);
    if (out[0] != 0 || std::memcmp(out + 1, p + 1, WJ_CNNT_MSG_LEN - 1) != 0) std::abort();
  }
  WJ_ADDR_S inner;
  if (wjRelayWrapGet(p, n, &inner)) {
    uint8_t out[WJ_RELAY_WRAP_LEN];
    wjRelayWrapPut(out, inner);
    if (std::memcmp(out + 4, p + 4, WJ_RELAY_WRAP_LEN - 4) != 0 || out[1] != p[1]) std::abort();
  }
  return 0;
}
