// Node objects and handles: the name hash, the object table and its free list,
// groups, the configuration record, and the owner's object operations.
#include <gtest/gtest.h>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {

TEST(NodeNameHash, GivesTheKnownValuesAndBuckets) {
  struct Case {
    const char* name;
    uint32_t hash, bucket;
  } cases[] = {
      {"abc", 344487, 423},
      {"abcdefgh", 22776, 248},  // reset at the sixth character
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CWJNode::NameHash(c.name), c.hash) << c.name;
    EXPECT_EQ(CWJNode::NameHash(c.name) % 512, c.bucket) << c.name;
  }
  // Bytes count as signed: a high byte lowers the hash, and a negative sum resets it.
  EXPECT_EQ(CWJNode::NameHash("a\xff"), 1261u * 16 - 13);
  EXPECT_EQ(CWJNode::NameHash("\xff"), 0u);
}

TEST(NodeConfig, SessionLayerRecordFollowsTheQueues) {
  struct Case {
    uint32_t peers, q[4];
    uint16_t buffers;
  } cases[] = {
      {256, {32, 32, 128, 32}, 6144},
      {72, {128, 128, 256, 256}, 3584},
      {1, {1, 1, 1, 1}, 4},
  };
  for (const auto& c : cases) {
    uint32_t w[19] = {c.peers, 128, 512, 512, 128, 256, 64, c.q[0], c.q[1], c.q[2], c.q[3],
                      1, 2, 3, 70000, 5, 6, 0x10009, 1};
    CWJSocket::CFG_S s;
    CWJNode::MakeSocketConfig(w, &s);
    EXPECT_EQ(s.v[2], c.buffers) << c.peers;
    EXPECT_EQ(s.v[0], c.peers);
    EXPECT_EQ(s.v[1], 8);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(s.v[3 + i], c.q[i]);
      EXPECT_EQ(s.v[7 + i], c.q[i] + c.q[i] / 2);
    }
    EXPECT_EQ(s.v[11], 1);
    EXPECT_EQ(s.v[14], 65535);  // above 65534
    EXPECT_EQ(s.v[17], 0);
    EXPECT_EQ(s.v[18], 9);  // low 16 bits of the socket side
  }
}

TEST(NodeConfig, NullRecordKeepsDefaultsAndOutOfRangeWordsKeepThem) {
  {
    NodeRig rig;
    ASSERT_TRUE(rig.Start());
    const uint32_t* w = rig.node->ConfigWords();
    const uint32_t expect[19] = {256, 128, 512, 512, 128, 256, 64, 32, 32, 128, 32, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 19; ++i) EXPECT_EQ(w[i], expect[i]) << i;
    EXPECT_EQ(rig.cls.Calls("OnInitialize").at(0), (Call{"OnInitialize", {64, 1}}));
    EXPECT_EQ(rig.peer->Calls("OnInitialize").at(0), (Call{"OnInitialize", {256, 1}}));
    EXPECT_EQ(rig.group->Calls("OnInitialize").at(0), (Call{"OnInitialize", {128, 1}}));
    EXPECT_EQ(rig.socket->cfg.v[2], 6144);
  }
  {
    NodeRig rig;
    WJ_CFG_S cfg{};
    std::strcpy(cfg.info, "client 7");
    cfg.word[0] = 8;
    cfg.word[2] = 65535;
    cfg.word[3] = 0;
    cfg.word[7] = 70000;
    cfg.word[17] = 1;
    ASSERT_TRUE(rig.Start(&cfg));
    const uint32_t* w = rig.node->ConfigWords();
    EXPECT_EQ(w[0], 8u);
    EXPECT_EQ(w[2], 512u);
    EXPECT_EQ(w[3], 512u);
    EXPECT_EQ(w[7], 32u);
    EXPECT_EQ(w[18], 0u);  // a record of zeros turns markup off
    EXPECT_EQ(rig.cls.Calls("OnInitialize").at(0), (Call{"OnInitialize", {64, 0}}));
    EXPECT_EQ(rig.peer->clientInfo, "client 7");
    EXPECT_EQ(rig.peer->Calls("SetSockSide").at(0), (Call{"SetSockSide", {1}}));
    EXPECT_EQ(rig.socket->cfg.v[18], 1);
  }
}

TEST(NodeStart, RefusesWhatItCannotRunWith) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.node->AttachClass(&rig.cls, 4, 64));
  // No owner: refused, not a crash on the first callback.
  EXPECT_EQ(rig.node->Initialize(nullptr, nullptr, nullptr), 0u);
  EXPECT_TRUE(log.Has("Node: Initialize: lpProc != 0"));
  // A client text that fills its field without a NUL would be read past its end.
  WJ_CFG_S cfg;
  std::memset(&cfg, 'x', sizeof(cfg));
  EXPECT_EQ(rig.node->Initialize(nullptr, &rig.owner, &cfg), 0u);
  EXPECT_EQ(rig.socket->initialized, 0);
  // Before a start every object operation gives its failure value.
  EXPECT_EQ(rig.node->ObjectAdd("a", 4, 0, 0), 0u);
  EXPECT_EQ(rig.node->ObjectRequest(0x10001, 1, nullptr, 0, 0), WJ_NODE_ERR_FAILED);
  EXPECT_EQ(rig.node->ObjectExtReply(0x10001, 0, nullptr, 0, 0), 0u);
  ASSERT_EQ(rig.node->Initialize(nullptr, &rig.owner, nullptr), 1u);
  uint32_t a = rig.node->ObjectAdd("a", 4, 0, 0);
  // A second start of a running node fails and leaves it running.
  EXPECT_EQ(rig.node->Initialize(nullptr, &rig.owner, nullptr), 0u);
  EXPECT_EQ(rig.node->ObjectGetID("a"), a);
  rig.node->Clean();
  // Classes stay attached after Clean, so a node starts once.
  EXPECT_EQ(rig.node->Initialize(nullptr, &rig.owner, nullptr), 0u);
  EXPECT_TRUE(log.Has("Node: Initialize: Attach WJ_CLASS_Peer failed!"));
}

TEST(NodeObjects, AddSearchNameClassAndDelete) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  IWJNode* n = rig.node;
  uint32_t a = n->ObjectAdd("alpha", 4, 0, 0x30);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(n->ObjectGetID("alpha"), a);
  EXPECT_EQ(n->ObjectGetID("alph"), 0u);
  EXPECT_EQ(n->ObjectGetID(""), 0u);
  uint32_t cls = 0, inst = 0;
  EXPECT_EQ(n->ObjectGetClass(a, &cls), 1u);
  EXPECT_EQ(cls, 4u);
  EXPECT_EQ(n->ObjectGetInstID(a, &inst), 1u);
  EXPECT_EQ(inst, 101u);  // the driver object took 100
  EXPECT_EQ(n->ObjectGetClass(a, nullptr), 1u);
  auto adds = rig.cls.Calls("OnAdd");
  EXPECT_EQ(adds.back(), (Call{"OnAdd", {a, 0, 0x30, 65535}}));
  EXPECT_EQ(rig.cls.Calls("OnNotify").back(), (Call{"OnNotify", {101, WJ_NOTIFY_CREATE, 0, 0}}));

  // The same name and class: the same object, nothing new happens.
  size_t before = rig.cls.Calls().size();
  EXPECT_EQ(n->ObjectAdd("alpha", 4, 0, 0), a);
  EXPECT_EQ(rig.cls.Calls().size(), before);
  // Another class: refused.
  EXPECT_EQ(n->ObjectAdd("alpha", 0, 0, 0), 0u);
  EXPECT_EQ(n->ObjectAdd("", 4, 0, 0), 0u);
  EXPECT_EQ(n->ObjectAdd("beta", 5, 0, 0), 0u);   // no class in slot 5
  EXPECT_EQ(n->ObjectAdd("beta", 16, 0, 0), 0u);  // no slot 16

  char buf[6];
  EXPECT_EQ(n->ObjectGetName(a, buf, sizeof buf), 1u);
  EXPECT_STREQ(buf, "alpha");
  // A buffer exactly as long as the name has no room for the NUL: refused, never cut.
  EXPECT_EQ(n->ObjectGetName(a, buf, 5), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(n->ObjectGetName(a, buf, 0), 0u);

  rig.cls.Clear();
  n->ObjectDelete(a);
  EXPECT_EQ(rig.cls.Calls(), (std::vector<Call>{{"OnNotify", {101, WJ_NOTIFY_DELETE, 0, 0}}, {"OnDelete", {101}}}));
  // The old handle fails every check.
  EXPECT_EQ(n->ObjectGetID("alpha"), 0u);
  EXPECT_EQ(n->ObjectGetClass(a, &cls), 0u);
  EXPECT_EQ(n->ObjectGetName(a, buf, sizeof buf), 0u);
  EXPECT_EQ(n->ObjectRequest(a, 1, nullptr, 0, 0), WJ_NODE_ERR_OBJECT);
  n->ObjectDelete(a);
  EXPECT_EQ(rig.cls.Count("OnDelete"), 1u);
}

TEST(NodeObjects, StaleAndForgedHandlesAreRefused) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t a = rig.node->ObjectAdd("alpha", 4, 0, 0);
  rig.cls.requestResult = 33;
  EXPECT_EQ(rig.node->ObjectRequest(a, 7, "x", 1, 9), 33u);
  EXPECT_EQ(rig.cls.Calls("OnRequest").back(), (Call{"OnRequest", {101, 7, 1, 9}}));
  uint32_t offByOne = (a & 0xFFFF0000u) | ((a + 1) & 0xFFFFu);
  EXPECT_EQ(rig.node->ObjectRequest(offByOne, 7, nullptr, 0, 0), WJ_NODE_ERR_OBJECT);
  EXPECT_EQ(rig.node->ObjectRequest(0, 7, nullptr, 0, 0), WJ_NODE_ERR_OBJECT);
  EXPECT_EQ(rig.node->ObjectRequest((600u << 16) | (a & 0xFFFF), 7, nullptr, 0, 0), WJ_NODE_ERR_OBJECT);
  // A free unit's cookie names no object either.
  uint32_t unused = rig.node->ObjectAdd("beta", 4, 0, 0);
  rig.node->ObjectDelete(unused);
  EXPECT_EQ(rig.node->ObjectExtReply(unused, 0, nullptr, 0, 0), WJ_NODE_ERR_OBJECT);
  // Handles of a deleted object stay dead after its name is taken again.
  rig.node->ObjectDelete(a);
  uint32_t again = rig.node->ObjectAdd("alpha", 4, 0, 0);
  EXPECT_NE(again, a);
  EXPECT_EQ(rig.node->ObjectRequest(a, 7, nullptr, 0, 0), WJ_NODE_ERR_OBJECT);
  EXPECT_EQ(rig.node->ObjectGetID("alpha"), again);
}

TEST(NodeObjects, FreeUnitsAreTakenFromTheHeadAndReturnedToTheTail) {
  KitLog log;
  NodeRig rig;
  WJ_CFG_S cfg{};
  cfg.word[2] = 5;
  cfg.word[18] = 1;
  ASSERT_TRUE(rig.Start(&cfg));  // the driver object takes index 0
  uint32_t a = rig.node->ObjectAdd("a", 4, 0, 0);
  uint32_t b = rig.node->ObjectAdd("b", 4, 0, 0);
  EXPECT_EQ(a >> 16, 1u);
  EXPECT_EQ(b >> 16, 2u);
  rig.node->ObjectDelete(a);
  uint32_t c = rig.node->ObjectAdd("c", 4, 0, 0);
  uint32_t d = rig.node->ObjectAdd("d", 4, 0, 0);
  uint32_t e = rig.node->ObjectAdd("e", 4, 0, 0);
  EXPECT_EQ(c >> 16, 3u);
  EXPECT_EQ(d >> 16, 4u);
  EXPECT_EQ(e >> 16, 1u);  // the freed index comes back last
  EXPECT_EQ(rig.node->ObjectAdd("f", 4, 0, 0), 0u);
  EXPECT_TRUE(log.Has("Node: Add object: No free object unit!"));
  // A refused OnAdd gives the unit back.
  rig.node->ObjectDelete(c);
  rig.cls.addOk = 0;
  EXPECT_EQ(rig.node->ObjectAdd("g", 4, 0, 0), 0u);
  EXPECT_TRUE(log.Has("Node: Add object: Call class OnAdd failed!"));
  rig.cls.addOk = 1;
  EXPECT_EQ(rig.node->ObjectAdd("g", 4, 0, 0) >> 16, 3u);
}

TEST(NodeObjects, EnumWalksTheUsedListInAddOrder) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  IWJNode* n = rig.node;
  uint32_t a = n->ObjectAdd("a", 4, 0, 0);
  uint32_t p = n->ObjectAdd("p", 0, 0, 0);
  uint32_t b = n->ObjectAdd("b", 4, 0, 0);
  EXPECT_EQ(n->ObjectEnum(0, 4), rig.driver);
  EXPECT_EQ(n->ObjectEnum(rig.driver, 4), a);
  EXPECT_EQ(n->ObjectEnum(a, 4), b);
  EXPECT_EQ(n->ObjectEnum(b, 4), 0u);
  EXPECT_EQ(n->ObjectEnum(0, 0), p);
  EXPECT_EQ(n->ObjectEnum(p, 0), 0u);
  n->ObjectDelete(a);
  // A stale handle restarts the walk at the oldest object.
  EXPECT_EQ(n->ObjectEnum(a, 4), rig.driver);
}

TEST(NodeGroups, ObjectsAttachToThePeerOrGroupTheyNameAndDetachOnDelete) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  IWJNode* n = rig.node;
  uint32_t peer = n->ObjectAdd("peer", 0, 0, 0);
  uint32_t grp = n->ObjectAdd("grp", 1, 0, 0);
  uint32_t plain = n->ObjectAdd("plain", 4, 0, 0);
  uint32_t inPeer = n->ObjectAdd("inPeer", 4, peer, 0);
  uint32_t inGroup = n->ObjectAdd("inGroup", 4, grp, 0);
  EXPECT_EQ(rig.peer->Calls("AttachObj"), (std::vector<Call>{{"AttachObj", {0, inPeer}}}));
  EXPECT_EQ(rig.group->Calls("AttachObj"), (std::vector<Call>{{"AttachObj", {200, inGroup}}}));
  EXPECT_EQ(n->ObjectAdd("bad", 4, plain, 0), 0u);
  EXPECT_TRUE(log.Has("Node: Add object: Invalid group id!"));

  // A group handle that names nothing is kept as given, and attaches nothing.
  uint32_t loose = n->ObjectAdd("loose", 4, 0x12345678, 0);
  uint32_t g = 0;
  EXPECT_EQ(n->ObjectGetGroup(loose, &g), 1u);
  EXPECT_EQ(g, 0x12345678u);
  EXPECT_EQ(rig.peer->Count("AttachObj") + rig.group->Count("AttachObj"), 2u);

  n->ObjectDelete(inPeer);
  n->ObjectDelete(inGroup);
  EXPECT_EQ(rig.peer->Calls("DetachObj"), (std::vector<Call>{{"DetachObj", {0, inPeer}}}));
  EXPECT_EQ(rig.group->Calls("DetachObj"), (std::vector<Call>{{"DetachObj", {200, inGroup}}}));
}

TEST(NodeGroups, AStaleGroupHandleNeverDetachesFromTheUnitsNewOwner) {
  NodeRig rig;
  WJ_CFG_S cfg{};
  cfg.word[2] = 4;
  ASSERT_TRUE(rig.Start(&cfg));
  IWJNode* n = rig.node;
  uint32_t peer = n->ObjectAdd("peer", 0, 0, 0);
  uint32_t obj = n->ObjectAdd("obj", 4, peer, 0);
  // The peer object goes; its index is taken by another peer object.
  n->ObjectDelete(peer);
  ASSERT_NE(n->ObjectAdd("filler", 4, 0, 0), 0u);
  uint32_t other = n->ObjectAdd("other", 0, 0, 0);
  ASSERT_EQ(other >> 16, peer >> 16);
  rig.peer->Clear();
  n->ObjectDelete(obj);
  EXPECT_EQ(rig.peer->Count("DetachObj"), 0u);
}

TEST(NodeGroups, SetGroupMovesTheObjectAndRestoresOnFailure) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  IWJNode* n = rig.node;
  uint32_t p1 = n->ObjectAdd("p1", 0, 0, 0);
  uint32_t g1 = n->ObjectAdd("g1", 1, 0, 0);
  uint32_t plain = n->ObjectAdd("plain", 4, 0, 0);
  uint32_t obj = n->ObjectAdd("obj", 4, p1, 0);
  EXPECT_EQ(n->ObjectSetGroup(obj, p1), 1u);  // already there: nothing changes
  EXPECT_EQ(rig.peer->Count("DetachObj"), 0u);
  EXPECT_EQ(n->ObjectSetGroup(obj, g1), 1u);
  EXPECT_EQ(rig.peer->Calls("DetachObj").back(), (Call{"DetachObj", {0, obj}}));
  EXPECT_EQ(rig.group->Calls("AttachObj").back(), (Call{"AttachObj", {200, obj}}));
  EXPECT_EQ(n->ObjectSetGroup(obj, 0x7777), 0u);  // not a valid handle
  uint32_t g = 0;
  n->ObjectGetGroup(obj, &g);
  EXPECT_EQ(g, g1);
  // A group of the wrong class, or a refused attach, keeps the previous handle.
  EXPECT_EQ(n->ObjectSetGroup(obj, plain), 0u);
  n->ObjectGetGroup(obj, &g);
  EXPECT_EQ(g, g1);
  rig.peer->attachOk = 0;
  EXPECT_EQ(n->ObjectSetGroup(obj, p1), 0u);
  EXPECT_EQ(n->ObjectSetGroup(obj, 0), 1u);
  n->ObjectGetGroup(obj, &g);
  EXPECT_EQ(g, 0u);
}

TEST(NodeObjects, AnObjectThatCannotJoinItsGroupIsRemovedWhole) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t peer = rig.node->ObjectAdd("peer", 0, 0, 0);
  rig.peer->attachOk = 0;
  rig.cls.Clear();
  EXPECT_EQ(rig.node->ObjectAdd("obj", 4, peer, 0), 0u);
  EXPECT_TRUE(log.Has("Node: Add object: Attach peer object failed!"));
  // The class hears of the deletion, so it keeps nothing for the object.
  auto calls = rig.cls.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].what, "OnAdd");
  EXPECT_EQ(calls[1], (Call{"OnNotify", {101, WJ_NOTIFY_DELETE, 0, 0}}));
  EXPECT_EQ(calls[2], (Call{"OnDelete", {101}}));
  EXPECT_EQ(rig.node->ObjectGetID("obj"), 0u);
}

}  // namespace
