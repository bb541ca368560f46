// The connection manager's socket-thread work per session packet from a spoofed
// source, with 40,000 distinct sources against 10,000 within one second of the
// kit's clock (the clock is held, so every record is still pending): the cost per
// datagram stays flat when the back-connect records are indexed and bounded.
// Prints "BENCH|name|ours|reference|ratio|note": ours is the cost at 40k sources,
// the reference the cost at 10k in the same run.
#include <arpa/inet.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSocketProc.h"
#include "p2p/transport/wjUtil.h"

namespace {

// A driver that carries nothing: the manager's own work is what is measured.
class NullDriv : public IWJSocketDriv {
 public:
  uint32_t GetPrivate(uint32_t) override { return 0; }
  uint32_t Initialize(IWJSocketProc*, uint32_t, uint32_t) override { return 1; }
  void Clean() override {}
  uint32_t Enable(uint32_t, uint32_t) override { return 1; }
  int32_t Send(const WJ_ADDR_S*, const WJ_BUF_S* buf, const WJ_ADDR_S*, uint32_t) override {
    return static_cast<int32_t>(buf->length);
  }
  uint32_t GetPeerInfo(const WJ_ADDR_S*, uint32_t*, WJ_ADDR_S*, WJ_ADDR_S*, WJ_ADDR_S*) override { return 0; }
  void Tunnel(const WJ_ADDR_S*, const WJ_ADDR_S*, const WJ_ADDR_S*) override {}
  void Delete(const WJ_ADDR_S*) override {}
  uint32_t SetInitProxy(const WJ_ADDR_S*) override { return 1; }
  uint32_t SetLocalAddr(const WJ_ADDR_S*) override { return 1; }
  void SelectProc(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void MessageProc(uint32_t, uint32_t, uint32_t) override {}
  void TimerProc(uint32_t) override {}
};

class NullSink : public IWJSocketSink {
 public:
  void SockEventData(WJ_ADDR_S&, WJ_BUF_S&, uint32_t) override { ++packets; }
  void SockEventConnect(uint32_t, uint32_t) override {}
  uint32_t ReportPush(uint32_t, uint32_t) override { return 1; }
  void SocketThreadStatus(uint32_t) override {}
  uint64_t packets = 0;
};

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// Seconds of this thread's CPU per datagram for n spoofed sources in one second.
double PerDatagram(uint32_t n) {
  NullDriv drv;
  NullSink sink;
  CWJSocketProc proc;
  proc.Attach(&sink);
  for (uint32_t d = 0; d < 3; ++d) proc.AttachDriver(d, &drv);
  CWJSocketProc::CFG_S cfg{{0, 0, 0, 0, 0, 0}, 0, 16};
  if (proc.Initialize(cfg) != 1) return 0;
  // A session data fragment, 24-byte head and a little payload.
  uint8_t block[64 + 32] = {};
  block[64 + 1] = 5;
  block[64 + 2] = 2;
  double t0 = ThreadCpu();
  for (uint32_t i = 0; i < n; ++i) {
    WJ_ADDR_S from{};
    from.address[3] = htonl(0x7F000000u | (1 + (i >> 16)) << 16 | (i & 0xFFFF));
    from.port = static_cast<uint16_t>(7000 + (i & 7));
    WJ_BUF_S buf{block, 64, sizeof block, 32, 0};
    proc.OnData(WJ_ADDR_TYPE_UDP4, &from, &buf, 0);
  }
  double t = ThreadCpu() - t0;
  proc.Clean();
  return sink.packets == n ? t / n : 0;
}

}  // namespace

int main() {
  wjLogInit(0, "/nonexistent", "bench");
  wjTickHold(1);
  // The best of a few runs of each size, interleaved, so that a busy moment of the
  // machine does not land on one size alone.
  double small = 1e9, large = 1e9;
  for (int round = 0; round < 5; ++round) {
    double s = PerDatagram(10000), l = PerDatagram(40000);
    if (s <= 0 || l <= 0) {
      std::printf("BENCH|sockproc.spoofed_sources|failed|failed|-|the manager did not start\n");
      return 1;
    }
    small = std::min(small, s);
    large = std::min(large, l);
  }
  wjTickHold(0);
  std::printf("BENCH|sockproc.spoofed_sources|%.3f us/datagram at 40k|%.3f us/datagram at 10k|%.2f|"
              "socket-thread CPU per session packet from a spoofed source, all within one second; "
              "ratio 40k/10k, flat is 1\n",
              large * 1e6, small * 1e6, large / small);
  return 0;
}
