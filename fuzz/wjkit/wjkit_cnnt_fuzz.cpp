// Connect messages into a client-mode and a server-mode manager that know a few
// peers: a run of 84-byte messages, each led by a byte choosing its sender and the
// address type it came on. Everything the managers send must lie inside its buffer.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "fuzz/wjkit/NullDriv.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjSocketProcMsg.h"

namespace {

using NullDriv = NullDrivOf<true>;

class NullSink : public IWJSocketSink {
 public:
  void SockEventData(WJ_ADDR_S&, WJ_BUF_S&, uint32_t) override {}
  void SockEventConnect(uint32_t, uint32_t) override {}
  uint32_t ReportPush(uint32_t, uint32_t) override { return 1; }
  void SocketThreadStatus(uint32_t) override {}
};

WJ_ADDR_S V4(uint32_t host, uint16_t port) {
  WJ_ADDR_S a{};
  a.address[3] = htonl(host);
  a.port = port;
  return a;
}

struct World {
  NullDriv d[3];
  NullSink sink;
  CWJSocketProc proc[2];
  WJ_ADDR_S addr[4] = {V4(0x7F00000A, 9000), V4(0x7F000002, 7000), V4(0x7F000003, 7000), V4(0x7F000009, 1)};
  World() {
    for (int m = 0; m < 2; ++m) {
      for (uint32_t k = 0; k < 3; ++k) proc[m].AttachDriver(k, &d[k]);
      proc[m].Attach(&sink);
      if (m == 1) proc[m].SetAddr(addr[0]);
      CWJSocketProc::CFG_S cfg{{0, 0, 0, 0, 0, 0}, static_cast<uint32_t>(m), 16};
      if (proc[m].Initialize(cfg) != 1) std::abort();
    }
    proc[0].SetProxy(addr[0]);
    proc[0].OnAddrUpdate(0, &addr[1]);
    proc[0].SetPeerProxy(proc[0].Add(addr[2], 0x10002), addr[0]);
    proc[1].Add(addr[1], 0x10001);
    proc[1].Add(addr[2], 0x10002);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  const size_t step = 1 + WJ_CNNT_MSG_LEN;
  for (size_t off = 0; off + 1 < size; off += step) {
    uint8_t sel = data[off];
    size_t n = size - off - 1 < WJ_CNNT_MSG_LEN ? size - off - 1 : WJ_CNNT_MSG_LEN;
    uint8_t block[64 + WJ_CNNT_MSG_LEN] = {};
    std::memcpy(block + 64, data + off + 1, n);
    WJ_BUF_S b{block, 64, sizeof block, static_cast<uint32_t>(n), 0};
    w->proc[sel & 1].OnData((sel >> 1) % 6, &w->addr[(sel >> 4) & 3], &b, 0);
  }
  return 0;
}
