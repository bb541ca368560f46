// A driver that sends nothing, for the manager's fuzzers: every buffer it is handed must lie
// inside its capacity (and, where the fuzzer asks, name a peer), or the run stops.
#pragma once
#include <cstdlib>

#include "p2p/transport/wjSocketProc.h"

template <bool kNeedsPeer>
class NullDrivOf : public IWJSocketDriv {
 public:
  uint32_t GetPrivate(uint32_t) override { return 0; }
  uint32_t Initialize(IWJSocketProc*, uint32_t, uint32_t) override { return 1; }
  void Clean() override {}
  uint32_t Enable(uint32_t, uint32_t) override { return 1; }
  int32_t Send(const WJ_ADDR_S* peer, const WJ_BUF_S* buf, const WJ_ADDR_S*, uint32_t) override {
    if ((kNeedsPeer && !peer) || !buf || buf->offset + buf->length > buf->capacity) std::abort();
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
