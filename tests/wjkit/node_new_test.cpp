// The node as the monitor makes it: the kit's peer and group classes in their
// slots over the real session layer, started and stopped with nothing left.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/node/wjData/wjClassData.h"
#include "p2p/node/wjGroup/wjClassGroup.h"
#include "p2p/transport/wjTimer.h"

using namespace nodetest;

namespace {

TEST(NewNode, StartsWithItsClassesInTheirSlotsAndStopsCleanly) {
  ASSERT_EQ(wjTimerInit(68), 1u);
  size_t threads = Entries("/proc/self/task"), fds = Entries("/proc/self/fd");
  Board board;
  FakeOwner owner{board};
  CWJClassData data;
  for (int round = 0; round < 2; ++round) {
    IWJNode* node = wjNewNode();
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->AttachClass(&data, 4, 8), 1u) << "slot 4 is the owner's";
    WJ_CFG_S cfg{};
    cfg.word[0] = 8;
    cfg.word[17] = 1;
    ASSERT_EQ(node->SetAddr("127.0.22.1:0"), 1u);
    ASSERT_EQ(node->Initialize(&board, &owner, &cfg), 1u) << round;
    FakeClass other{board};
    EXPECT_EQ(node->AttachClass(&other, 0, 8), 0u) << "the peer class holds slot 0";
    EXPECT_EQ(node->AttachClass(&other, 1, 8), 0u) << "the group class holds slot 1";

    uint32_t self = node->ObjectAdd("me", 0, 0, 1), peer = node->ObjectAdd("you", 0, 0, 0);
    uint32_t team = node->ObjectAdd("team", 1, 0, CWJClassGroup::FLAG_HOST);
    EXPECT_NE(self, 0u);
    EXPECT_NE(peer, 0u);
    ASSERT_NE(team, 0u);
    EXPECT_EQ(node->ObjectAdd("nobody", 2, 0, 0), 0u) << "slot 2 is empty";
    // The group object answers as the group class does.
    WJ_GROUP_OPTION_S option{0, "8"};
    EXPECT_EQ(node->ObjectRequest(team, WJ_GROUP_METHOD_SETOPTION, &option, sizeof option, 0), WJ_NODE_OK);
    option.item = 1;
    EXPECT_EQ(node->ObjectRequest(team, WJ_GROUP_METHOD_SETOPTION, &option, sizeof option, 0), WJ_NODE_ERR_PARAM);
    EXPECT_EQ(node->ObjectRequest(team, 77, nullptr, 0, 0), WJ_NODE_ERR_METHOD);
    uint32_t cls = 99;
    EXPECT_EQ(node->ObjectGetClass(team, &cls), 1u);
    EXPECT_EQ(cls, 1u);
    // A data object in the peer object lives in slot 4.
    EXPECT_NE(node->ObjectAdd("data", 4, peer, 0), 0u);

    node->Clean();
    EXPECT_EQ(node->ObjectAdd("late", 1, 0, 0), 0u) << "a stopped node takes nothing";
    node->Delete();
  }
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_TRUE(ThreadsBackTo(threads)) << Entries("/proc/self/task") << " threads, " << threads << " before";
  wjTimerClean();
}

}  // namespace
