// A group over the kit's own peer class: three nodes log in to the rendezvous
// server, find each other through it by name, and hold one group whose members
// agree on their ring and master, also after one leaves and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/GroupRig.h"
#include "tests/wjkit/PeerWorld.h"
#include "p2p/node/wjGroup/wjClassGroup.h"
#include "p2p/transport/wjTimer.h"
#include "sim/rendezvous/RendezvousSim.h"

using nodetest::Converge;
using nodetest::MasterOf;
using nodetest::RingOf;
using peertest::KitNode;

namespace {

struct GroupKitNode : KitNode {
  CWJClassGroup* cls;
  uint32_t team = 0;
  explicit GroupKitNode(CWJClassGroup* c = new CWJClassGroup()) : KitNode(c), cls(c) {}
  std::vector<std::string> Ring() {
    return RingOf(node, cls, team, [this](const std::function<void()>& f) { Under(f); });
  }
  std::string Master() {
    return MasterOf(node, driverCls.proc, team, [this](const std::function<void()>& f) { Under(f); });
  }
};

class GroupPeerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wjTimerInit(68), 1u);
    for (const char* u : {"_CLT_h", "_CLT_b", "_CLT_c"}) server.AddUser(u, "pass");
    ASSERT_TRUE(server.Start("127.0.23.1"));
  }
  void TearDown() override {
    for (GroupKitNode* n : {&h, &b, &c}) n->node->Clean();
    server.Stop();
    wjTimerClean();
  }
  bool LoggedIn(GroupKitNode& n, const char* addr, const std::string& user) {
    if (!n.Start(addr) || !n.ServerAt(server.Address())) return false;
    if (n.Login(user, "pass", 0x77) != static_cast<uint32_t>(-1)) return false;
    KitNode::Reply r;
    return n.WaitReply(n.server, 0x77, &r) && r.error == 0;
  }
  // A member's group object, in the peer object of the host.
  uint32_t Join(GroupKitNode& n) {
    uint32_t host = n.node->ObjectAdd("_CLT_h", 0, 0, 0x10000);
    if (!host || !n.WaitStatus(host, 3)) return 0;
    return n.team = n.node->ObjectAdd("team", 1, host, kMember);
  }
  static const uint32_t kMember = CWJClassGroup::FLAG_MASTER | CWJClassGroup::FLAG_REPORT;
  orvsim::RendezvousSim server;
  GroupKitNode h, b, c;
};

TEST_F(GroupPeerE2E, ThreeMembersAgreeOnRingAndMasterAndRecoverWhenOneLeaves) {
  // The host has the highest address; the members join in the opposite order of the ring.
  ASSERT_TRUE(LoggedIn(h, "127.0.23.9:0", "_CLT_h"));
  ASSERT_TRUE(LoggedIn(b, "127.0.23.5:0", "_CLT_b"));
  ASSERT_TRUE(LoggedIn(c, "127.0.23.2:0", "_CLT_c"));
  h.team = h.node->ObjectAdd("team", 1, 0, CWJClassGroup::FLAG_HOST | kMember);
  ASSERT_NE(h.team, 0u);
  std::string rec(4 + 132, '\0');
  WJ_GROUP_MODIFY_S head{1, 1};
  std::memcpy(&rec[0], &head, 4);
  std::memcpy(&rec[4], "_CLT_h", 7);
  ASSERT_EQ(h.node->ObjectRequest(h.team, WJ_GROUP_METHOD_MODIFY, rec.data(), static_cast<uint32_t>(rec.size()), 0),
            WJ_NODE_OK)
      << "the host is a member of its own group";

  ASSERT_NE(Join(b), 0u);
  const std::vector<std::string> two{"_CLT_b", "_CLT_h"};
  ASSERT_TRUE(Converge([&] { return b.Ring() == two && h.Ring() == two; })) << b.Ring().size();
  ASSERT_NE(Join(c), 0u);
  const std::vector<std::string> all{"_CLT_c", "_CLT_b", "_CLT_h"};
  ASSERT_TRUE(Converge([&] { return h.Ring() == all && b.Ring() == all && c.Ring() == all; }))
      << h.Ring().size() << b.Ring().size() << c.Ring().size();
  // The members found each other through the server, and hold the group object in step.
  uint32_t cAtB = b.node->ObjectGetID("_CLT_c");
  ASSERT_NE(cAtB, 0u);
  ASSERT_TRUE(Converge([&] {
    uint32_t synced = 0;
    b.Under([&] { b.driverCls.proc->ObjGetSync(b.team, cAtB, &synced); });
    return synced == 1;
  }));

  char master[128] = "_CLT_b";
  ASSERT_EQ(h.node->ObjectRequest(h.team, WJ_GROUP_METHOD_MASTER, master, sizeof master, 0), WJ_NODE_OK);
  ASSERT_TRUE(Converge([&] { return h.Master() == master && b.Master() == master && c.Master() == master; }))
      << b.Master() << "/" << c.Master();

  // Objects attached to the group come in step with every member, so one multicast of B's,
  // given no peers, reaches H and C.
  uint32_t chatH = h.node->ObjectAdd("chat", 5, h.team, 0), chatC = c.node->ObjectAdd("chat", 5, c.team, 0);
  uint32_t chatB = b.node->ObjectAdd("chat", 5, b.team, 0), hAtB = b.node->ObjectGetID("_CLT_h");
  ASSERT_TRUE(chatH && chatC && chatB);
  auto inStep = [&](uint32_t peer) {
    uint32_t synced = 0;
    b.Under([&] { b.driverCls.proc->ObjGetSync(chatB, peer, &synced); });
    return synced == 1;
  };
  ASSERT_TRUE(Converge([&] { return inStep(hAtB) && inStep(cAtB); }));
  int32_t failed = -9;
  b.Under([&] {
    uint32_t unit = b.driverCls.proc->MCastAlloc(chatB, 77, 1, nullptr, 0, 0, 3, 0);
    failed = b.driverCls.proc->MCastSend(unit, 0, "hi", 2, 0, 0);
  });
  EXPECT_EQ(failed, 0) << "no member refused it";
  for (GroupKitNode* n : {&h, &c}) {
    ASSERT_TRUE(n->driverCls.WaitCount("OnReceive", 1));
    EXPECT_EQ(n->driverCls.Calls("OnReceive")[0].v[2], 77u);
  }

  // C leaves, and comes back.
  c.node->ObjectDelete(c.team);
  c.team = 0;
  ASSERT_TRUE(Converge([&] { return h.Ring() == two && b.Ring() == two; }));
  c.team = c.node->ObjectAdd("team", 1, c.node->ObjectGetID("_CLT_h"), kMember);
  ASSERT_TRUE(Converge([&] { return h.Ring() == all && b.Ring() == all && c.Ring() == all; }));
  ASSERT_TRUE(Converge([&] { return c.Master() == master; })) << c.Master();
}

}  // namespace
