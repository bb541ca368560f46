// Messages from peers as the peer class receives them, in either role and
// either data form: a server with two client sessions, or a client with its
// server and an incoming session nobody asked for (an unvetted peer). Each
// input is a run of messages [slot][code][param u16][extra u32][target]
// [length u16][bytes]; the owner answers what it is asked at once, so the
// class's answer paths run too.
//
// One node per role and data form lives for the whole process (starting a node
// costs its threads); after each input every peer object is deleted and the
// scripted session layer forgotten, and the next input sets the scene up again.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/wjkit/PeerFuzzRig.h"
#include "tests/wjkit/PeerWire.h"

using namespace peerwire;

namespace {

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Get32(const uint8_t* p) { return Get16(p) << 16 | Get16(p + 2); }

struct Scene {
  WireRig rig;
  bool server = false;
  uint32_t self = 0, other = 0;
  uint32_t slots[2] = {1, 2};

  bool Start(bool asServer, bool markup) {
    server = asServer;
    rig.onRequest = [this](const WireRig::Req& r) -> int32_t {
      if (r.method == 32) {
        std::string a(392, '\0');
        std::memcpy(&a[8], "s", 1);
        if (!r.data.empty()) rig.node->ObjectExtReply(r.object, 0, a.data(), 392, r.handle);
        return -1;
      }
      if (r.method == 35) {
        rig.node->ObjectExtReply(r.object, 0, "ok", 0, r.handle);
        return -1;
      }
      return r.method == 34 ? WJ_NODE_ERR_LOGOUT : 0;
    };
    if (!rig.Start(4, server, markup)) return false;
    peerfuzz::WarmMulticastUnits(rig);
    return true;
  }

  // Back to an empty node over a layer that knows no session. Run at the end of
  // each input, so that what an input allocates it also frees.
  void Clear() {
    peerfuzz::ForgetInput(rig);
  }

  // The scene every input starts from.
  void Set() {
    self = other = 0;
    slots[0] = 1, slots[1] = 2;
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
  }

  // An incoming session as the rig makes it, without waiting for the node
  // thread: the input's messages follow on the same locks in any case.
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

  // A message from the peer on a slot, announced as the layer does.
  void Deliver(uint32_t slot, uint32_t code, std::string data, uint32_t param, uint32_t extra, uint32_t target) {
    Msg m;
    m.code = code, m.param = param, m.extra = extra, m.object = target, m.data = std::move(data);
    rig.socket->Queue(slot, m);
    rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 0, code, target, extra, rig.socket->Param(slot));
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
  if (size < 1 || size > 8192) return 0;
  Scene* scene = SceneFor(data[0] & 1, (data[0] & 2) != 0);
  if (!scene) return 0;
  scene->Set();
  size_t off = 1;
  while (off + 11 <= size) {
    const uint8_t* h = data + off;
    uint32_t slot = scene->slots[h[0] & 1];
    uint32_t code = h[1] % 16, param = Get16(h + 2), extra = Get32(h + 4);
    uint32_t target = (h[8] & 3) == 1 ? scene->self : (h[8] & 3) == 2 ? scene->other : 0;
    uint32_t len = Get16(h + 9);
    off += 11;
    if (len > size - off) len = static_cast<uint32_t>(size - off);
    if (slot) scene->Deliver(slot, code, std::string(reinterpret_cast<const char*>(data + off), len), param, extra, target);
    off += len;
  }
  // The scene goes; what the node thread still had to do for this input runs
  // in the same wait.
  scene->Clear();
  return 0;
}
