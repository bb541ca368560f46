// The group class taking group messages as peers send them: one node over the
// node's fakes holds a host group and a member group, each with an attached
// object; every input is a run of messages to either, from the host's peer or
// from a member's. Each input starts from fresh groups and ends with them gone.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/wjkit/GroupRig.h"

namespace {

nodetest::GroupRig* g_rig = nullptr;
uint32_t g_host = 0, g_member = 0;

void Setup() {
  g_rig = new nodetest::GroupRig();
  if (!g_rig->Start(32)) __builtin_trap();
  g_host = g_rig->Peer("H", "10.0.0.100:1");
  g_member = g_rig->Peer("P1", "10.0.0.1:1");
}

}  // namespace

// Records: u8 (code in bits 0-1, to the member group with bit 2, from the member peer with bit 3),
// u8 param, u16 length (little-endian), then the message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!g_rig) Setup();
  nodetest::GroupRig& r = *g_rig;
  using F = CWJClassGroup;
  uint32_t hostG = r.node->ObjectAdd("hg", 1, 0,
                                     F::FLAG_HOST | F::FLAG_RING | F::FLAG_MASTER | F::FLAG_MODIFY | F::FLAG_REPORT |
                                         F::FLAG_INDEX | F::FLAG_OFFLINE);
  uint32_t memberG = r.node->ObjectAdd("mg", 1, g_host, F::FLAG_MASTER | F::FLAG_REPORT);
  if (!hostG || !memberG) __builtin_trap();
  r.node->ObjectAdd("ha", 5, hostG, 0);
  r.node->ObjectAdd("ma", 5, memberG, 0);
  r.InStep(hostG, g_member);
  size_t at = 0;
  while (at + 4 <= size) {
    uint8_t head = data[at];
    uint32_t param = data[at + 1];
    size_t len = data[at + 2] | (static_cast<size_t>(data[at + 3]) << 8);
    at += 4;
    if (len > size - at) len = size - at;
    std::string msg(reinterpret_cast<const char*>(data + at), len);
    at += len;
    r.Deliver(head & 4 ? memberG : hostG, head & 8 ? g_member : g_host, head & 3, msg, param);
  }
  r.Tick(1);
  // Back to the start: the groups, and every peer object the messages made, go.
  r.node->ObjectDelete(hostG);
  r.node->ObjectDelete(memberG);
  for (const char* n : {"ha", "ma"}) r.node->ObjectDelete(r.node->ObjectGetID(n));
  std::vector<uint32_t> made;
  for (uint32_t o = r.node->ObjectEnum(0, 0); o; o = r.node->ObjectEnum(o, 0))
    if (o != r.self && o != g_host && o != g_member) made.push_back(o);
  for (uint32_t o : made) r.node->ObjectDelete(o);
  r.ClearOwner();
  r.peer->ClearSent();
  r.peer->Clear();
  r.cls.Clear();
  return 0;
}
