// Object synchronisation of the peer class under what peers send and what the
// owner does meanwhile: sync reports and updates (built from a table of the
// scene's names and handles, or raw), objects put into and taken out of peer
// objects, offers forced again, sessions that find no room and the timer that
// sends what waited. Either role and data form, as the peer receive fuzzer
// sets them up.
//
// An input is [form][op...]; each op is one byte and its arguments:
//   0 report / 1 update    [slot][handle][name][group][stamp]  built
//   2 raw report/update    [slot][code bit][len][bytes]
//   3 attach / regroup     [object][group]
//   4 delete an object     [object]
//   5 room on a session    [slot]   (toggles "full")
//   6 one second of timer (three at most)
//   7 forced offer         [object (bit 7: a peer object)][peer][on]
//
// One node per role and data form lives for the whole process; after each
// input every object goes and the scripted layer is forgotten. After each step the waiting
// work is checked against its bookkeeping.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/wjkit/PeerFuzzRig.h"
#include "tests/wjkit/PeerWire.h"

using namespace peerwire;

namespace {

const uint32_t kObjects = 6;

struct Scene {
  WireRig rig;
  bool server = false;
  uint32_t self = 0, other = 0;
  uint32_t slots[2] = {1, 2};
  uint32_t peers[3] = {0, 0, 0};  // the server peer (client role), and the two session peers
  uint32_t objects[kObjects] = {};

  bool Start(bool asServer, bool markup) {
    server = asServer;
    rig.onRequest = [this](const WireRig::Req& r) -> int32_t {
      if (r.method == 32) {
        std::string a(392, '\0');
        std::memcpy(&a[8], "s", 1);
        if (!r.data.empty()) rig.node->ObjectExtReply(r.object, 0, a.data(), 392, r.handle);
        return -1;
      }
      return r.method == 34 ? WJ_NODE_ERR_LOGOUT : 0;
    };
    if (!rig.Start(4, server, markup)) return false;
    peerfuzz::WarmMulticastUnits(rig);
    return true;
  }

  void Clear() {
    for (uint32_t& o : objects) {
      if (o) rig.node->ObjectDelete(o);
      o = 0;
    }
    peerfuzz::ForgetInput(rig);
  }

  void Set() {
    self = other = 0;
    slots[0] = 1, slots[1] = 2;
    peers[0] = peers[1] = peers[2] = 0;
    if (server) {
      self = rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
      slots[0] = Incoming(Addr4(10, 0, 0, 1, 1000), "_CLT_a", 0x10003);
      slots[1] = Incoming(Addr4(10, 0, 0, 2, 2000), "_CMR_b", 0x20003);
    } else {
      other = rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10002);
      uint8_t rec[148] = {};
      WJ_ADDR_S at = Addr4(10, 0, 0, 9, 9000);
      std::memcpy(rec, &at, sizeof at);
      rig.node->ObjectRequest(other, 37, rec, sizeof rec, 0);
      rig.socket->Name(1, "wjMonitorSvr");
      rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, rig.socket->Param(1));
      char login[512] = "_CLT_me";
      rig.node->ObjectRequest(other, 32, login, sizeof login, 1);
      self = rig.peer->GetSelf();
      slots[1] = Incoming(Addr4(10, 0, 0, 2, 2000), "_CMR_b", 0x20003);
    }
    peers[0] = other;
    peers[1] = server ? rig.node->ObjectGetID("_CLT_a") : other;
    peers[2] = rig.node->ObjectGetID("_CMR_b");
  }

  uint32_t Incoming(const WJ_ADDR_S& addr, const char* name, uint32_t pending) {
    WireSocket& s = *rig.socket;
    uint32_t slot;
    {
      std::lock_guard<std::mutex> l(s.mutex);
      s.pendingAddr[pending] = addr;
      slot = s.nextSlot;
    }
    if (!rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, pending)) return 0;
    s.Name(slot, name);
    rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, s.Param(slot));
    return slot;
  }

  void Deliver(uint32_t slot, uint32_t code, std::string data) {
    if (!slot) return;
    Msg m;
    m.code = code, m.data = std::move(data);
    rig.socket->Queue(slot, m);
    rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 0, code, 0, 0, rig.socket->Param(slot));
  }

  // Names the scene knows, and some it does not.
  std::string Name(uint8_t k) {
    static const char* const fixed[] = {"wjMonitorSvr", "_CLT_me", "_CLT_a", "_CMR_b", "_PEER_:0:0:0:a000002:2000:0",
                                        "nothing", ""};
    const uint32_t n = sizeof fixed / sizeof fixed[0];
    k %= n + kObjects;
    if (k < n) return fixed[k];
    return "o" + std::to_string(k - n);
  }
  uint32_t Handle(uint8_t k, uint8_t raw) {
    switch (k % 6) {
      case 0: return 0;
      case 1: return self;
      case 2: return peers[raw % 3];
      case 3: return objects[raw % kObjects];
      case 4: return 0x00010000u | raw;
      default: return 0xFFFFFFFFu - raw;
    }
  }
  uint32_t Group(uint8_t k) {
    switch (k % 5) {
      case 0: return 0;
      case 1: return self;
      case 2: return peers[1];
      case 3: return peers[2];
      default: return objects[(k / 5) % kObjects];
    }
  }

  void Attach(uint8_t which, uint8_t g) {
    uint32_t i = which % kObjects;
    uint32_t group = Group(g);
    if (!objects[i]) {
      std::string name = "o" + std::to_string(i);
      // Data-class objects (class 4 is the application's) and owner objects both sit in peers.
      objects[i] = rig.node->ObjectAdd(name.c_str(), 5, group, (which & 0x80) ? 0x10000u : 0u);
    } else {
      rig.node->ObjectSetGroup(objects[i], group);
    }
  }

  // What waits for room is never forgotten: an entry with offers, withdrawals or updates
  // waiting keeps the work bit that sends them, and counts stay within their bounds.
  void Check() {
    rig.Under([&] {
      CWJClassPeer& p = *rig.peer;
      for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t cap = p.QueueCapacity(i), on = p.QueueWaiting(i, 1), off = p.QueueWaiting(i, 0);
        const uint32_t work = p.Work(i), updates = p.UpdatesWaiting(i);
        const char* broken = nullptr;
        if (on > cap || off > cap) broken = "more pairs waiting than the queue holds";
        else if (on && !(work & CWJClassPeer::WORK_OBJ_SYNC)) broken = "offers wait without their work bit";
        else if (off && !(work & CWJClassPeer::WORK_OBJ_DELETE)) broken = "withdrawals wait without their work bit";
        else if (updates > CWJClassPeer::SYNC_UPDATES_MAX) broken = "more updates waiting than the bound";
        else if (updates && !(work & CWJClassPeer::WORK_UPDATES)) broken = "updates wait without their work bit";
        if (broken) {
          std::fprintf(stderr, "peer sync: entry %u: %s (cap %u on %u off %u work %#x updates %u)\n", i, broken, cap,
                       on, off, work, updates);
          std::abort();
        }
      }
    });
  }

  // One second of the layer's timer, and what the node thread does on it.
  void Tick() {
    for (int i = 0; i < 20; ++i) rig.node->SocketTimer(0);
    rig.Settle();
  }
};

Scene* SceneFor(bool server, bool markup) {
  static std::unique_ptr<Scene> scenes[4];
  std::unique_ptr<Scene>& s = scenes[(server ? 1 : 0) | (markup ? 2 : 0)];
  if (!s) {
    s.reset(new Scene);
    if (!s->Start(server, markup)) {
      s.reset();
      return nullptr;
    }
  }
  return s.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Scene* scene = SceneFor(data[0] & 1, (data[0] & 2) != 0);
  if (!scene) return 0;
  scene->Set();
  size_t off = 1;
  auto take = [&](size_t n) -> const uint8_t* {
    if (off + n > size) return nullptr;
    const uint8_t* p = data + off;
    off += n;
    return p;
  };
  // Each second of timer costs the node thread's round trips: a few per input.
  int ops = 0, ticks = 0;
  while (off < size && ops++ < 256) {
    const uint8_t op = data[off++];
    switch (op % 8) {
      case 0:
      case 1: {
        const uint8_t* a = take(6);
        if (!a) break;
        WJ_PEER_SYNC_S s{};
        s.handle = scene->Handle(a[1], a[5]);
        s.time0 = 1000u + a[5];
        s.stamp = a[5] * 0x01010101u;
        std::snprintf(s.name, sizeof s.name, "%s", scene->Name(a[2]).c_str());
        std::snprintf(s.group, sizeof s.group, "%s", scene->Name(a[3]).c_str());
        if (a[4] & 1) s.group[0] = 0;
        uint8_t out[WJ_PEER_SYNC_MAX];
        uint32_t n = wjPeerBuildSync(out, sizeof out, &s);
        scene->Deliver(scene->slots[a[0] & 1], op % 8 == 0 ? WJ_PEER_SYNC_REPORT : WJ_PEER_SYNC_UPDATE,
                       Bytes(out, n));
        break;
      }
      case 2: {
        const uint8_t* a = take(3);
        if (!a) break;
        size_t len = a[2];
        if (len > size - off) len = size - off;
        scene->Deliver(scene->slots[a[0] & 1], (a[1] & 1) ? WJ_PEER_SYNC_UPDATE : WJ_PEER_SYNC_REPORT,
                       Bytes(data + off, static_cast<uint32_t>(len)));
        off += len;
        break;
      }
      case 3: {
        const uint8_t* a = take(2);
        if (a) scene->Attach(a[0], a[1]);
        break;
      }
      case 4: {
        const uint8_t* a = take(1);
        if (!a) break;
        uint32_t& o = scene->objects[a[0] % kObjects];
        if (o) scene->rig.node->ObjectDelete(o);
        o = 0;
        break;
      }
      case 5: {
        const uint8_t* a = take(1);
        if (!a) break;
        uint32_t slot = scene->slots[a[0] & 1];
        std::lock_guard<std::mutex> l(scene->rig.socket->mutex);
        auto& full = scene->rig.socket->full;
        if (full.count(slot)) full.erase(slot);
        else full[slot] = 1;
        break;
      }
      case 6:
        if (ticks++ < 3) scene->Tick();
        break;
      case 7: {
        const uint8_t* a = take(3);
        if (!a) break;
        // A peer object starts its sync over; any other object is offered again.
        uint32_t o = (a[0] & 0x80) ? scene->peers[a[0] % 3] : scene->objects[a[0] % kObjects];
        if (o) scene->rig.node->ObjectSync(o, scene->peers[a[1] % 3], a[2] & 1);
        break;
      }
    }
    scene->Check();
  }
  scene->Clear();
  return 0;
}
