// Messages from peers as the peer class receives them, in either role and
// either data form: a server with two client sessions, or a client with its
// server and an incoming session. Each input is a run of messages
// [slot][code][param u16][extra u32][target][length u16][bytes]; the owner
// answers what it is asked at once, so the class's answer paths run too.
#include <cstring>

#include "tests/wjkit/PeerWire.h"

using namespace peerwire;

namespace {

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t Get32(const uint8_t* p) { return Get16(p) << 16 | Get16(p + 2); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const bool server = data[0] & 1, markup = (data[0] & 2) != 0;
  WireRig rig;
  rig.onRequest = [&rig](const WireRig::Req& r) -> int32_t {
    if (r.method == 32) {
      std::string a(392, '\0');
      std::memcpy(&a[8], "s", 1);
      if (r.data.size() == 660 || !r.data.empty())
        rig.node->ObjectExtReply(r.object, 0, a.data(), 392, r.handle);
      return -1;
    }
    if (r.method == 35) {
      rig.node->ObjectExtReply(r.object, 0, "ok", 0, r.handle);
      return -1;
    }
    return r.method == 34 ? WJ_NODE_ERR_LOGOUT : 0;
  };
  if (!rig.Start(4, server, markup)) return 0;
  uint32_t self = 0, other = 0;
  uint32_t slots[2] = {1, 2};
  if (server) {
    self = rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
    slots[0] = rig.Incoming(Addr4(10, 0, 0, 1, 1000), "_CLT_a", 0x10003);
    slots[1] = rig.Incoming(Addr4(10, 0, 0, 2, 2000), "_CMR_b", 0x20003);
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
    slots[1] = rig.Incoming(Addr4(10, 0, 0, 2, 2000), "_CMR_b", 0x20003);
  }
  size_t off = 1;
  while (off + 11 <= size) {
    const uint8_t* h = data + off;
    uint32_t slot = slots[h[0] & 1];
    uint32_t code = h[1] % 16, param = Get16(h + 2), extra = Get32(h + 4);
    uint32_t target = (h[8] & 3) == 1 ? self : (h[8] & 3) == 2 ? other : 0;
    uint32_t len = Get16(h + 9);
    off += 11;
    if (len > size - off) len = static_cast<uint32_t>(size - off);
    if (slot) rig.Deliver(slot, code, std::string(reinterpret_cast<const char*>(data + off), len), param, extra, target);
    off += len;
  }
  rig.Settle();
  return 0;
}
