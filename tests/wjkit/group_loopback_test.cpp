// Three nodes over the real session layer on loopback hold one group: the
// members agree on their ring and master, and agree again when one leaves and
// when it comes back. The group class is the kit's own; the peer objects are a
// loopback peer class that also plays the object synchronisation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/GroupRig.h"
#include "p2p/transport/wjTimer.h"
#include "p2p/transport/wjBytes.h"
#include "p2p/transport/wjUtil.h"

using namespace nodetest;

namespace {

const uint32_t kSyncCode = 100;  // this stand-in's sync messages, to the peer class (object 0)

// Sessions named by the peer they reach, and the object synchronisation: a
// report carries the sender's handle of the object of that name, the answer
// the receiver's.
class SyncLoopPeer : public LoopPeer {
 public:
  explicit SyncLoopPeer(Board& b) : LoopPeer(b) {}
  uint32_t SocketConnect(uint32_t p) override {
    uint32_t e = p >> 16;
    LoopPeer::SocketConnect(p);
    if (e >= entries.size()) return 1;
    char name[128];
    if (proc->ObjGetName(entries[e].object, name, sizeof name) && std::strncmp(name, "incoming-", 9) == 0 &&
        socket->GetPeerName(entries[e].session, name, sizeof name))
      nodeProc->ObjSetName(entries[e].object, name);
    socket->GetPeerAddr(entries[e].session, &entries[e].addr);
    nodeProc->GroupPeerSync(entries[e].object, 1);
    return 1;
  }
  uint32_t AttachObj(uint32_t e, tagWJ_NODE_S* link) override {
    FakePeer::AttachObj(e, link);
    if (e < entries.size()) proc->ObjSync(nodeProc->ObjGetByNode(link), entries[e].object, 1);
    return 1;
  }
  uint32_t SendSyncReport(uint32_t object, uint32_t peer, uint32_t on) override {
    uint32_t e = 0;
    if (!peer || peer == self || !proc->ObjGetInfo(peer, nullptr, nullptr, &e, nullptr) || e >= entries.size() ||
        entries[e].status < 3)
      return 1;
    return Message(e, 0, on ? object : 0, object) ? 1 : 0;
  }
  uint32_t OnReceive(uint32_t e, uint32_t priority, uint32_t code, uint32_t, uint32_t from) override {
    if (code != kSyncCode || e >= entries.size()) return 1;
    uint8_t buf[256];
    tagWJ_SK_BUF_S b{};
    b.uCode = kSyncCode;
    b.uPriority = priority;
    b.uLength = sizeof buf;
    b.pData = buf;
    int32_t n = socket->Receive(entries[e].session, b, 0);
    if (n < 13) return 1;
    uint32_t handle = wjGet32(buf), kind = wjGet32(buf + 4);
    const char* name = wjStrPop(buf + 8, static_cast<uint32_t>(n) - 8, nullptr);
    uint32_t local = name ? proc->ObjGetID(name) : 0;
    if (!local) return 1;
    nodeProc->ObjSetPeerID(local, handle, from);
    if (kind == 0) Message(e, 1, handle ? local : 0, local);
    return 1;
  }

 private:
  bool Message(uint32_t e, uint32_t kind, uint32_t handle, uint32_t object) {
    char name[128];
    if (!proc->ObjGetName(object, name, sizeof name)) return false;
    uint8_t buf[256];
    wjPut32(buf, handle);
    wjPut32(buf + 4, kind);
    uint32_t used = wjStrPush(buf + 8, sizeof buf - 8, name);
    tagWJ_SK_BUF_S b{};
    b.uCode = kSyncCode;
    b.uPriority = 0;
    b.uLength = 8 + used;
    b.pData = buf;
    return used && socket->Send(entries[e].session, b, 0) > 0;
  }
};

struct GroupNode {
  Board board;
  SyncLoopPeer* peer = new SyncLoopPeer(board);
  CWJClassGroup* group = new CWJClassGroup();
  FakeClass cls{board};
  FakeOwner owner{board};
  CWJNode* node = new CWJNode(nullptr, peer, group);
  std::string name;
  uint32_t chan = 0, g = 0;
  WJ_ADDR_S addr{};

  ~GroupNode() { node->Delete(); }
  bool Start(const char* n, const char* at) {
    name = n;
    WJ_CFG_S cfg{};
    cfg.word[0] = 8;
    cfg.word[17] = 1;
    if (!node->SetAddr(at) || !node->AttachClass(&cls, 4, 16) || !node->Initialize(this, &owner, &cfg)) return false;
    chan = node->ObjectAdd("chan", 4, 0, 0);
    char where[64];
    return node->ObjectAdd(n, 0, 0, 1) && chan && node->GetAddr(where, sizeof where, 0) && wjStrToAddr(where, &addr);
  }
  void Under(const std::function<void()>& f) { node->ObjectRequest(chan, 999, &f, 0, 0); }
  std::vector<std::string> Ring() {
    return RingOf(node, group, g, [this](const std::function<void()>& f) { Under(f); });
  }
  std::string Master() {
    return MasterOf(node, cls.proc, g, [this](const std::function<void()>& f) { Under(f); });
  }
};

class GroupLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wjTimerInit(68); }
  static void TearDownTestSuite() { wjTimerClean(); }
};

TEST_F(GroupLoopback, ThreeMembersAgreeOnRingAndMasterAndRecoverWhenOneLeaves) {
  // The host has the highest address; the members join in the opposite order of the ring.
  GroupNode h, b, c;
  ASSERT_TRUE(h.Start("H", "127.0.21.9:0"));
  ASSERT_TRUE(b.Start("B", "127.0.21.5:0"));
  ASSERT_TRUE(c.Start("C", "127.0.21.2:0"));
  // Every pair has one session, each end's peer object named by the node it reaches.
  auto link = [](GroupNode& from, GroupNode& to, uint32_t entry) {
    from.node->ObjectAdd(to.name.c_str(), 0, 0, 0);
    from.Under([&] { from.peer->Connect(entry, to.addr); });
    return from.peer->WaitCall({"Connected", {entry}});
  };
  ASSERT_TRUE(link(b, h, 0));
  ASSERT_TRUE(link(c, h, 0));
  ASSERT_TRUE(link(c, b, 1));
  ASSERT_TRUE(Converge([&] {
    return h.node->ObjectGetID("B") && h.node->ObjectGetID("C") && b.node->ObjectGetID("C") &&
           h.peer->Count("Connected") >= 2 && b.peer->Count("Connected") >= 2;
  }));

  const uint32_t memberFlags = CWJClassGroup::FLAG_MASTER | CWJClassGroup::FLAG_REPORT;
  h.g = h.node->ObjectAdd("team", 1, 0, CWJClassGroup::FLAG_HOST | memberFlags);
  ASSERT_NE(h.g, 0u);
  // The host is a member of its own group too.
  std::string rec(4 + 132, '\0');
  WJ_GROUP_MODIFY_S head{1, 1};
  std::memcpy(&rec[0], &head, 4);
  std::memcpy(&rec[4], "H", 2);
  ASSERT_EQ(h.node->ObjectRequest(h.g, WJ_GROUP_METHOD_MODIFY, rec.data(), static_cast<uint32_t>(rec.size()), 0),
            WJ_NODE_OK);
  b.g = b.node->ObjectAdd("team", 1, b.node->ObjectGetID("H"), memberFlags);
  ASSERT_TRUE(Converge([&] { return b.Ring() == std::vector<std::string>{"B", "H"}; })) << b.Ring().size();
  c.g = c.node->ObjectAdd("team", 1, c.node->ObjectGetID("H"), memberFlags);
  const std::vector<std::string> all{"C", "B", "H"};
  ASSERT_TRUE(Converge([&] { return h.Ring() == all && b.Ring() == all && c.Ring() == all; }))
      << h.Ring().size() << b.Ring().size() << c.Ring().size();

  // The host names a master; every member learns it.
  char master[128] = "B";
  ASSERT_EQ(h.node->ObjectRequest(h.g, WJ_GROUP_METHOD_MASTER, master, sizeof master, 0), WJ_NODE_OK);
  ASSERT_TRUE(Converge([&] { return h.Master() == "B" && b.Master() == "B" && c.Master() == "B"; }))
      << b.Master() << "/" << c.Master();

  // Members hold the group object in step with each other, not only with the host.
  uint32_t cOnB = b.node->ObjectGetID("C"), synced = 0;
  b.Under([&] { b.cls.proc->ObjGetSync(b.g, cOnB, &synced); });
  EXPECT_EQ(synced, 1u);

  // C leaves: the host and B drop it.
  c.node->ObjectDelete(c.g);
  c.g = 0;
  const std::vector<std::string> two{"B", "H"};
  ASSERT_TRUE(Converge([&] { return h.Ring() == two && b.Ring() == two; }));

  // And comes back: all three agree again, master included.
  c.g = c.node->ObjectAdd("team", 1, c.node->ObjectGetID("H"), memberFlags);
  ASSERT_TRUE(Converge([&] { return h.Ring() == all && b.Ring() == all && c.Ring() == all; }));
  ASSERT_TRUE(Converge([&] { return c.Master() == "B"; })) << c.Master();

  // The owners heard the member changes.
  size_t reports = 0;
  for (auto& call : b.owner.Calls("OnExtRequest")) reports += call.v[1] == WJ_GROUP_EXT_MEMBERS;
  EXPECT_GE(reports, 3u) << "the list, C added, C removed, C added again";

  for (GroupNode* n : {&h, &b, &c}) n->node->Clean();
}

}  // namespace
