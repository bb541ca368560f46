// The server roles of the kit: the rendezvous server's node and the camera's
// choice of nodes.
#include "p2p/wjServer.h"

#include <new>

#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjNode/wjNode.h"

namespace {

// A rendezvous server keeps no groups: its group class takes no objects.
class CWJNoGroups : public IWJClassGroup {
 public:
  // Ends the object with delete, so an instance has to come from new, as in wjNewServerNode.
  void Delete() override { delete this; }
  uint32_t OnInitialize(void*, IWJClassProc*, uint32_t, uint32_t) override { return 1; }
  void OnClean() override {}
  // Every add is answered with 0 and nothing is recorded, which is why the object callbacks around
  // it can stay empty.
  uint32_t OnAdd(uint32_t, uint32_t, uint32_t, uint32_t*) override { return 0; }
  void OnDelete(uint32_t) override {}
  uint32_t OnRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return WJ_NODE_ERR_METHOD; }
  uint32_t OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  uint32_t OnSend(uint32_t, uint32_t, const WJ_MCAST_RES_S*, uint32_t, uint32_t peer) override { return peer == 0; }
  uint32_t OnReceive(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t OnDisp(uint32_t, uint32_t) override { return 0; }
  void OnNotify(uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnExtend(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t) override {}
  void Attach(CWJNodeClassProc*) override {}
  uint32_t AttachObj(uint32_t, tagWJ_NODE_S*) override { return 0; }
  uint32_t DetachObj(uint32_t, tagWJ_NODE_S*) override { return 0; }
  // An empty list is reported as success with a count of 0, not as a failure. The peer array is
  // left untouched, and count may be null.
  uint32_t GetPeer(uint32_t, uint32_t*, uint32_t* count) override {
    if (count) *count = 0;
    return 1;
  }
  uint32_t GetNear(uint32_t, uint32_t*, uint32_t* count) override {
    if (count) *count = 0;
    return 1;
  }
  uint32_t IsNear(uint32_t, uint32_t, uint32_t) override { return 0; }
  uint32_t GetMaster(uint32_t) override { return 0; }
  uint32_t HelperPeerStatus(uint32_t, uint32_t, uint32_t) override { return 1; }
};

}  // namespace

// Makes the two class objects first and hands them to the node's constructor. The result is null
// when any of the three allocations fails, so callers have to test it.
IWJNode* wjNewServerNode() {
  CWJClassPeer* peer = new (std::nothrow) CWJClassPeer();
  CWJNoGroups* groups = new (std::nothrow) CWJNoGroups();
  CWJNode* node = peer && groups ? new (std::nothrow) CWJNode(nullptr, peer, groups) : nullptr;
  if (!node) {
    // Deleting a null pointer does nothing, so this one path covers whichever allocation failed
    // and leaks neither part.
    delete peer;
    delete groups;
  }
  return node;
}

// Only stores the factory's address; no node is made until something calls through the pointer.
void wjUseKitNodes() { g_pfnMonitorNewNode = &wjNewNode; }
