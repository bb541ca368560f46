// What the peer class's fuzzers share: one node per role lives for the whole process, so what an
// input allocates it must also free, and the next input starts from an empty node over a layer
// that knows no session.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "tests/wjkit/PeerWire.h"

namespace peerfuzz {

// Multicast units keep their peer arrays once grown: growing each of them once now keeps an
// input's allocations balanced by its frees.
inline void WarmMulticastUnits(peerwire::WireRig& rig) {
  uint32_t warm = rig.node->ObjectAdd("_warm_", 0, 0, 0x10000);
  rig.Under([&] {
    std::vector<uint32_t> units;
    uint32_t peers[1] = {warm};
    while (units.size() < 65536) {
      uint32_t u = rig.driverCls.proc->MCastAlloc(rig.driver, 0, 0, peers, 1, 0, 3, 0);
      if (!u) break;
      units.push_back(u);
    }
    for (uint32_t u : units) rig.driverCls.proc->MCastFree(u);
  });
  rig.node->ObjectDelete(warm);
  rig.Settle();
}

// Back to an empty node over a layer that knows no session.
inline void ForgetInput(peerwire::WireRig& rig) {
  // Sessions still pending (never bound to a peer) go as their drop would take them.
  for (uint32_t i = 0; i < rig.peer->PendingCapacity(); ++i)
    rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, i << 16 | 0xFFFFu);
  // Every peer object, the own one included; a bound in case one would not go.
  for (int n = 0; n < 64; ++n) {
    uint32_t o = rig.node->ObjectEnum(0, 0);
    if (!o) break;
    rig.node->ObjectDelete(o);
  }
  rig.Settle();
  peerwire::WireSocket& s = *rig.socket;
  {
    std::lock_guard<std::mutex> l(s.mutex);
    s.nextSlot = 1;
    s.addFails = s.reuse = false;
    s.pendingAddr.clear();
    s.addr.clear();
    s.params.clear();
    s.names.clear();
    s.inbox.clear();
    s.full.clear();
    s.sent.clear();
    s.deleted.clear();
    s.localName.clear();
  }
  {
    std::lock_guard<std::mutex> l(rig.board.mutex);
    rig.requests.clear();
    rig.replies.clear();
  }
  // The fakes' call logs would grow with every input (and every barrier scans them).
  rig.driverCls.Clear();
  rig.group->Clear();
}

}  // namespace peerfuzz
