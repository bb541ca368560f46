// A peer class just large enough to carry sessions over the real session layer,
// shared by the suites that drive nodes on loopback.
#pragma once

#include <string>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/transport/wjAddr.h"

namespace nodetest {

// A peer class just large enough to carry sessions: entries open a session to a
// given address or accept an incoming one, and pass messages through.
class LoopPeer : public FakePeer {
 public:
  explicit LoopPeer(Board& b) : FakePeer(b) {}
  void OnDelete(uint32_t instance) override {
    if (instance < entries.size() && entries[instance].session != 0xFFFF) socket->Delete(entries[instance].session);
    FakePeer::OnDelete(instance);
  }
  // The self object's name is the name the session layer announces.
  void OnNotify(uint32_t instance, uint32_t code, uint32_t, uint32_t) override {
    if (instance != entries.size() || code != WJ_NOTIFY_CREATE) return;
    char name[128];
    if (proc->ObjGetName(self, name, sizeof name)) socket->SetName(name);
  }
  int32_t Send(uint32_t e, tagWJ_SK_BUF_S& b, uint32_t flags) override {
    if (e >= entries.size()) return -3;
    if (!b.uObjectId || entries[e].status < 3) return -5;
    return socket->Send(entries[e].session, b, flags);
  }
  int32_t Receive(uint32_t e, tagWJ_SK_BUF_S& b, uint32_t flags) override {
    if (e >= entries.size()) return -3;
    return socket->Receive(entries[e].session, b, flags);
  }
  // An incoming session gets a peer object of its own, named by arrival.
  uint32_t SocketNew(uint32_t pending) override {
    uint32_t object = proc->ObjAdd(("incoming-" + std::to_string(++arrivals)).c_str(), 0, 0, 0, nullptr);
    uint32_t e = 0;
    if (!object || !proc->ObjGetInfo(object, nullptr, nullptr, &e, nullptr)) return 0;
    WJ_ADDR_S from{};
    int32_t slot = socket->Add(&from, pending, e << 16);
    if (slot < 0) {
      proc->ObjDelete(object);
      return 0;
    }
    entries[e].session = static_cast<uint32_t>(slot);
    entries[e].addr = from;
    entries[e].status = 2;
    incoming = object;
    return 1;
  }
  uint32_t SocketConnect(uint32_t p) override {
    if ((p >> 16) < entries.size()) entries[p >> 16].status = 3;
    Log("Connected", {p >> 16});
    return 1;
  }
  uint32_t SocketDrop(uint32_t p) override {
    if ((p >> 16) < entries.size()) entries[p >> 16].status = 1;
    return 1;
  }

  // Opens a session from entry e to an address (under the node lock).
  void Connect(uint32_t e, WJ_ADDR_S to) {
    int32_t slot = socket->Add(&to, 0, e << 16);
    entries[e].session = slot < 0 ? 0xFFFF : static_cast<uint32_t>(slot);
    entries[e].addr = to;
    entries[e].status = 2;
  }

  uint32_t incoming = 0, arrivals = 0;
};

inline WJ_ADDR_S V4(const char* text) {
  WJ_ADDR_S a{};
  wjDomainToAddr(text, 0, &a, nullptr);
  return a;
}

}  // namespace nodetest
