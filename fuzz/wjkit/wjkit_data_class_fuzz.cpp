// Messages from peers as the data class receives them (class 4, the owner's data objects): the
// node tells it a message waits, the class takes it from the peer class and hands it to the owner
// as a message or a text; in buffered mode it reports waiting data and the owner reads it. A node
// stand-in plays back what the input says each peer read gives. One class for the whole run, its
// objects added and deleted with each input.
// Input: a flag byte (bit 0 text form, bit 1 buffered object, bit 2 the object's group is a group
// object, else its peer), then steps: a step byte (bit 0-1: a receive event, an owner read, a
// remaining-count request, a resend tick; bits 2-3: the priority), and for receive events and
// reads a message: code byte, 16-bit little-endian length, bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p2p/node/wjData/wjClassData.h"
#include "p2p/node/wjData/wjDataMsg.h"
#include "p2p/node/wjNode/wjNode.h"

namespace {

const uint32_t kObject = 0x40001, kPeer = 0x10003, kGroup = 0x20002;

class ScriptNode : public IWJClassProc {
 public:
  // What the next PeerReceive gives.
  std::vector<uint8_t> bytes;
  uint32_t code = 0;
  bool have = false;
  bool groupObject = false;
  int32_t remain = 0;

  uint32_t NodeGetTick() override { return 1000; }
  uint32_t PeerGetSize() override { return 8; }
  uint32_t PeerGetStatus(uint32_t) override { return 1; }
  int32_t PeerReceive(uint32_t peer, uint32_t* priority, uint32_t* object, uint32_t* c, uint32_t* param,
                      uint32_t* extra, void* buffer, uint32_t size, uint32_t* out) override {
    if (peer != kPeer || !have) return -5;
    have = false;
    // As the peer class: a message longer than the buffer stays where it is.
    if (bytes.size() > size) return -4;
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    if (priority) *priority = 1;
    if (object) *object = kObject;
    if (c) *c = code;
    if (param) *param = 0;
    if (extra) *extra = 0;
    if (out) *out = 0;
    return static_cast<int32_t>(bytes.size());
  }
  int32_t PeerReceiveRemain(uint32_t, uint32_t) override { return remain; }
  int32_t PeerSendRemain(uint32_t, uint32_t) override { return remain; }
  uint32_t ObjGetInfo(uint32_t object, uint32_t* classId, uint32_t* group, uint32_t* instance,
                      uint32_t* firstMCast) override {
    if (object == kObject) {
      if (classId) *classId = 4;
      if (group) *group = groupObject ? kGroup : kPeer;
    } else if (object == kGroup || object == kPeer) {
      if (classId) *classId = object == kGroup ? 1 : 0;
      if (group) *group = 0;
    } else {
      return 0;
    }
    if (instance) *instance = 0;
    if (firstMCast) *firstMCast = 0;
    return 1;
  }
  uint32_t GroupGetPeer(uint32_t group, uint32_t* peers, uint32_t* count) override {
    if (group != kGroup || !count || *count == 0) return 0;
    peers[0] = kPeer;
    *count = 1;
    return 1;
  }
  // What the class hands the owner must lie in its receive buffer and end in a NUL as text.
  uint32_t ObjExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t, uint32_t,
                         uint32_t textFlag) override {
    if (object != kObject) std::abort();
    if (method == WJ_DATA_EXT_MESSAGE) {
      if (!data || size > WJ_DATA_RECV_SIZE) std::abort();
      volatile uint8_t last = size ? static_cast<const uint8_t*>(data)[size - 1] : 0;
      (void)last;
      if (textFlag && (size == 0 || static_cast<const uint8_t*>(data)[size - 1] != 0)) std::abort();
    }
    return 1;
  }
  uint32_t MCastAlloc(uint32_t, uint32_t, uint32_t, uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t) override {
    return 0;
  }
  int32_t MCastSend(uint32_t, uint32_t, const void*, uint32_t, uint32_t, uint32_t) override { return -1; }
  uint32_t NodeGetTickStamp() override { return 0; }
  uint32_t ClassSetTimer(uint32_t classId, uint32_t seconds) override { return 0; }
  uint32_t PeerGetSelf() override { return 0; }
  uint32_t PeerGetAddr(uint32_t peer, WJ_ADDR_S* address) override { return 0; }
  uint32_t PeerLocalStamp(uint32_t peer, uint32_t remoteStamp) override { return 0; }
  int32_t PeerSend(uint32_t peer, uint32_t* priority, uint32_t object, uint32_t code, uint32_t param, uint32_t extra, void* data, uint32_t size, uint32_t* freeSlots) override { return 0; }
  uint32_t PeerDigestGen(uint32_t peer, const void* data, uint32_t size, uint8_t* digest, uint32_t* digestSize) override { return 0; }
  uint32_t PeerDigestVerify(uint32_t peer, const void* data, uint32_t size, uint8_t* digest, uint32_t digestSize) override { return 0; }
  uint32_t GroupGetNear(uint32_t group, uint32_t* peers, uint32_t* count) override { return 0; }
  uint32_t GroupIsNear(uint32_t group, uint32_t peer, uint32_t count) override { return 0; }
  uint32_t GroupGetMaster(uint32_t group) override { return 0; }
  uint32_t ObjAdd(const char* name, uint32_t classId, uint32_t group, uint32_t flag, IWJNodeProc* proc) override { return 0; }
  uint32_t ObjDelete(uint32_t object) override { return 0; }
  uint32_t ObjDisp(uint32_t object, uint32_t mask) override { return 0; }
  uint32_t ObjSync(uint32_t object, uint32_t peer, uint32_t on) override { return 0; }
  uint32_t ObjNotify(uint32_t object, uint32_t code, uint32_t param0, uint32_t param1) override { return 0; }
  uint32_t ObjGetID(const char* name) override { return 0; }
  uint32_t ObjGetName(uint32_t object, char* buffer, uint32_t size) override { return 0; }
  uint32_t ObjGetSync(uint32_t object, uint32_t peer, uint32_t* synced) override { return 0; }
  uint32_t ObjSetOption(uint32_t object, uint32_t item, uint32_t value) override { return 0; }
  uint32_t ObjGetOption(uint32_t object, uint32_t item, uint32_t* value) override { return 0; }
  uint32_t ObjCleanMCast(uint32_t object) override { return 0; }
  uint32_t ObjRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t param) override { return 0; }
  uint32_t ObjReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param, uint32_t textFlag) override { return 0; }
  uint32_t ObjExtReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t handle) override { return 0; }
  uint32_t ObjGetReply(uint32_t object, uint32_t* a, void* b, uint32_t* c, uint32_t* d) override { return 0; }
  uint32_t MCastFree(uint32_t mcast) override { return 0; }
  uint32_t MCastSetPeer(uint32_t mcast, uint32_t* peers, uint32_t count, uint32_t zero) override { return 0; }
  uint32_t MCastReset(uint32_t mcast, uint32_t zero) override { return 0; }
  uint32_t MCastGetNext(uint32_t mcast, uint32_t direction) override { return 0; }
  uint32_t MCastGetPeer(uint32_t mcast, uint32_t* peers, uint32_t* count) override { return 0; }
  uint32_t MCastGetRes(uint32_t mcast, uint32_t* peers, WJ_MCAST_RES_S* results, uint32_t* count, uint32_t mode) override { return 0; }
  uint32_t MCastGetInfo(uint32_t mcast, uint32_t* object, uint32_t* method, uint32_t* instance, uint32_t* param) override { return 0; }
  uint32_t WaiterAlloc(uint32_t object, uint32_t seconds, uint32_t param0, uint32_t param1) override { return 0; }
  uint32_t WaiterFinish(uint32_t waiter, uint32_t* param0, uint32_t* param1) override { return 0; }
  uint32_t ExtOpen(uint32_t driver, const char* text1, const char* text2, uint32_t value, uint32_t context, uint32_t classId) override { return 0; }
  uint32_t ExtClose(uint32_t ext, uint32_t value) override { return 0; }
  uint32_t ExtWrite(uint32_t ext, uint32_t a, const void* data, uint32_t* size, uint32_t b) override { return 0; }
  uint32_t ExtRead(uint32_t ext, uint32_t a, void* data, uint32_t* size, uint32_t b) override { return 0; }
  uint32_t ExtCtrl(uint32_t ext, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t* outSize) override { return 0; }
  uint32_t ExtPostEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptNode* node = new ScriptNode();
  static CWJClassData* cls[2] = {nullptr, nullptr};
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const int text = flags & 1;
  if (!cls[text]) {
    cls[text] = new CWJClassData();
    if (!cls[text]->OnInitialize(nullptr, node, 4, static_cast<uint32_t>(text))) return 0;
  }
  CWJClassData& c = *cls[text];
  node->groupObject = (flags & 4) != 0;
  node->have = false;
  uint32_t instance = 0;
  if (!c.OnAdd(kObject, node->groupObject ? kGroup : kPeer, (flags & 2) ? CWJClassData::FLAG_BUFFERED : 0,
               &instance))
    return 0;
  std::vector<uint8_t> readBuf;
  size_t at = 1;
  for (int k = 0; at < size && k < 64; ++k) {
    const uint8_t step = data[at++];
    const uint32_t priority = (step >> 2) & 3;
    const int kind = step & 3;
    if (kind <= 1) {
      if (at + 3 > size) break;
      node->code = data[at];
      size_t n = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
      at += 3;
      if (n > size - at) n = size - at;
      node->bytes.assign(data + at, data + at + n);
      node->have = true;
      at += n;
    }
    if (kind == 0) {
      c.OnReceive(instance, priority, node->code, 0, kPeer);
    } else if (kind == 1) {
      readBuf.assign(1 + (step >> 4) * 64, 0);
      WJ_DATA_IO_S io{readBuf.data(), static_cast<uint32_t>(readBuf.size()), priority, 0};
      if (c.OnRequest(instance, WJ_DATA_METHOD_READ, &io, sizeof io, 0) == WJ_NODE_OK && io.length > readBuf.size())
        std::abort();
    } else if (kind == 2) {
      node->remain = static_cast<int32_t>(step >> 4) - 6;
      WJ_DATA_REMAIN_S r{static_cast<uint32_t>(step & 0x40), priority, 0};
      c.OnRequest(instance, WJ_DATA_METHOD_REMAIN, &r, sizeof r, 0);
    } else {
      c.OnTimer(1);
    }
  }
  c.OnDelete(instance);
  return 0;
}
