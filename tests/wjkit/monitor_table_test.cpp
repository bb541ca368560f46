// The session table of a monitor instance on its own, over a fake node: ids
// that name a slot and its cookie, the bound of 32 sessions, the peer and data
// objects a session takes from the node and gives back, and what a close and
// the loss of the node leave of a session.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/wjkit/MonitorFakes.h"
#include "p2p/node/wjMonitorEvents.h"
#include "p2p/node/wjMonitorLock.h"
#include "p2p/node/wjMonitorNode.h"
#include "p2p/node/wjMonitorSessTable.h"

namespace montest {
namespace {

class MonitorSessTable : public ::testing::Test, public CWJMonitorCodes {
 protected:
  void SetUp() override {
    World::Get().Reset();
    g_pfnMonitorNewNode = &MakeFakeNode;
    WJ_ADDR_S a{};
    a.address[3] = inet_addr("127.0.0.1");
    a.port = 1;
    const uint32_t settings[6] = {128, 128, 256, 256, 0, 0};
    ASSERT_EQ(node.Initialize(SESS_MAX, "wjMonitorSvr", a, "wjClient", nullptr, 0, settings), 1u);
    {
      std::lock_guard<std::mutex> l(World::Get().mutex);
      ASSERT_FALSE(World::Get().nodes.empty());
      n = World::Get().nodes.back().get();
    }
    table.Reset(L());
  }
  void TearDown() override {
    g_monitorFaults.postFail = 0;
    table.Clear(L());
    node.Clean();
    g_pfnMonitorNewNode = &wjNewNode;
    World::Get().Reset();
  }

  const WjMonitorLocked& L() const { return guard.Token(); }
  uint32_t Alloc(const std::string& name) { return table.Alloc(L(), name.c_str()); }
  CWJMonitorSessTable::SESS_S& S(uint32_t index) { return table.At(L(), index); }
  // Every event queued, in order.
  std::vector<CWJMonitorEvents::EVT_S> Events() {
    std::vector<CWJMonitorEvents::EVT_S> v;
    CWJMonitorEvents::EVT_S e{};
    while (events.Take(&e)) v.push_back(e);
    return v;
  }

  CWJMonitorLock lock;
  // The table is only ever used under the instance lock: held for the whole case.
  CWJMonitorLock::Guard guard{lock, CWJMonitorLock::ALWAYS};
  CWJMonitorNode node;
  CWJMonitorEvents events;
  CWJMonitorSessTable table{node, events};
  FakeNode* n = nullptr;
};

TEST_F(MonitorSessTable, IdsNameASlotWithItsCookieAndFreedSlotsComeBackLast) {
  std::vector<uint32_t> ids;
  for (uint32_t k = 0; k < SESS_MAX; ++k) {
    uint32_t i = Alloc("_CMR_cam" + std::to_string(k));
    ASSERT_EQ(i, k) << "the first free slot first";
    ids.push_back(table.ID(L(), i));
    EXPECT_EQ(ids.back() >> 16, i);
    EXPECT_EQ(table.Live(L(), ids.back()), i);
    EXPECT_EQ(S(i).state, SS_OPENING);
  }
  EXPECT_EQ(Alloc("_CMR_one_more"), NO_SESS);
  EXPECT_EQ(table.Used(L()).size(), static_cast<size_t>(SESS_MAX));
  EXPECT_EQ(table.ByPeerName(L(), "_CMR_cam9"), 9u);
  EXPECT_EQ(table.ByPeerName(L(), "_CMR_cam"), NO_SESS);

  const uint32_t cookie3 = ids[3] & 0xFFFFu;
  const uint32_t dead[] = {
      (3u << 16) | (cookie3 ^ 0x8000u),       // the slot with another cookie
      (3u << 16),                             // cookie 0 is never given
      (SESS_MAX << 16) | cookie3,             // past the table
      0xFFFF0000u | cookie3,                  // far past it
  };
  for (uint32_t id : dead) EXPECT_EQ(table.Live(L(), id), NO_SESS) << std::hex << id;

  // A freed slot's old id names nothing; the slot goes behind the free ones
  // and comes back with another cookie.
  table.Free(L(), 3);
  EXPECT_EQ(table.Live(L(), ids[3]), NO_SESS);
  EXPECT_EQ(S(3).state, SS_FREE);
  EXPECT_EQ(table.ByPeerName(L(), "_CMR_cam3"), NO_SESS);
  table.Free(L(), 7);
  EXPECT_EQ(table.Used(L()).size(), static_cast<size_t>(SESS_MAX - 2));
  ASSERT_EQ(Alloc("_CMR_x"), 3u);
  ASSERT_EQ(Alloc("_CMR_y"), 7u);
  EXPECT_EQ(Alloc("_CMR_z"), NO_SESS);
  EXPECT_NE(table.ID(L(), 3), ids[3]);
  EXPECT_NE(table.ID(L(), 7), ids[7]);
  EXPECT_EQ(table.Live(L(), table.ID(L(), 3)), 3u);
  EXPECT_EQ(table.ByPeerName(L(), "_CMR_x"), 3u);
  // In order of taking.
  const std::vector<uint32_t>& used = table.Used(L());
  ASSERT_GE(used.size(), 2u);
  EXPECT_EQ(used[used.size() - 2], 3u);
  EXPECT_EQ(used.back(), 7u);
}

TEST_F(MonitorSessTable, ASessionTakesItsPeerAndOwnDataObjectsFromTheNodeAndGivesThemBack) {
  // A peer object the node knows is taken as it is, and checked; another is made.
  const uint32_t known = n->Add("_CMR_known", 0);
  const uint32_t a = Alloc("_CMR_known");
  ASSERT_NE(a, NO_SESS);
  EXPECT_EQ(S(a).peer.Raw(), known);
  auto checks = n->Requests(41);
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.back().object, known);
  const uint32_t b = Alloc("_CMR_new");
  ASSERT_NE(b, NO_SESS);
  const uint32_t peer = n->Find("_CMR_new");
  ASSERT_NE(peer, 0u);
  EXPECT_EQ(n->Object(peer).flag, 0x10000u);
  EXPECT_EQ(S(b).peer.Raw(), peer);

  // A data object the session names is made in its peer's group.
  ASSERT_EQ(table.SetData(L(), b, "DAT:1/2"), 1u);
  const uint32_t data = n->Find("DAT:1/2");
  ASSERT_NE(data, 0u);
  EXPECT_EQ(n->Object(data).cls, 4u);
  EXPECT_EQ(n->Object(data).group, peer);
  EXPECT_EQ(S(b).data.Raw(), data);
  EXPECT_NE(S(b).flags & SF_DATA_SET, 0u);
  EXPECT_EQ(table.ByData(L(), WjObjHandle::FromRaw(data)), b);
  EXPECT_EQ(table.ByData(L(), WjObjHandle()), NO_SESS);
  EXPECT_EQ(table.ByData(L(), WjObjHandle::FromRaw(peer)), NO_SESS);

  // A name the node already holds for anything but a data object of this
  // session's own peer is refused, and the session keeps what it had.
  const struct {
    const char* name;
    uint32_t cls, group;
  } foreign[] = {
      {"DAT:of/another", 4, known},  // another session's peer
      {"DAT:ungrouped", 4, 0},       // no peer's
      {"DAT:not/data", 0, peer},     // not a data object
  };
  for (const auto& f : foreign) {
    ASSERT_NE(n->Add(f.name, f.cls, f.group), 0u);
    EXPECT_EQ(table.SetData(L(), b, f.name), 0u) << f.name;
    EXPECT_EQ(S(b).data.Raw(), data) << f.name;
    EXPECT_STREQ(S(b).dataName.c_str(), "DAT:1/2") << f.name;
  }
  EXPECT_EQ(table.SetData(L(), b, "wjMonitorSvr"), 0u);
  EXPECT_NE(n->Find("wjMonitorSvr"), 0u);
  EXPECT_EQ(n->Find("DAT:1/2"), data);

  // A data object of its own peer takes the place of the old one, which goes.
  const uint32_t again = n->Add("DAT:1/3", 4, peer);
  ASSERT_EQ(table.SetData(L(), b, "DAT:1/3"), 1u);
  EXPECT_EQ(S(b).data.Raw(), again);
  EXPECT_EQ(n->Find("DAT:1/2"), 0u);

  // Freed, the session gives its peer and data objects back.
  table.Free(L(), b);
  EXPECT_EQ(n->Find("DAT:1/3"), 0u);
  EXPECT_EQ(n->Find("_CMR_new"), 0u);
  EXPECT_EQ(table.ByData(L(), WjObjHandle::FromRaw(again)), NO_SESS);
  EXPECT_TRUE(S(b).peer.IsNone());
  EXPECT_TRUE(S(b).data.IsNone());
  EXPECT_NE(n->Find("_CMR_known"), 0u);
}

TEST_F(MonitorSessTable, ACloseOrOfflinePostsItsEventAndDropsOnlyTheDataObject) {
  const struct {
    const char* what;
    void (CWJMonitorSessTable::*lose)(const WjMonitorLocked&, uint32_t);
    uint32_t event;
  } cases[] = {
      {"close", &CWJMonitorSessTable::Close, static_cast<uint32_t>(WJ_EVENT_CLOSE)},
      {"offline", &CWJMonitorSessTable::Offline, static_cast<uint32_t>(WJ_EVENT_OFFLINE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t i = Alloc(std::string("_CMR_") + c.what);
    ASSERT_NE(i, NO_SESS);
    const uint32_t id = table.ID(L(), i);
    const std::string dataName = std::string("DAT:") + c.what;
    ASSERT_EQ(table.SetData(L(), i, dataName.c_str()), 1u);
    const uint32_t peer = S(i).peer.Raw();
    S(i).state = SS_CONNECTED;
    S(i).flags |= SF_IN_STEP;

    // An event that cannot be posted leaves the session as it was.
    g_monitorFaults.postFail = 1;
    (table.*c.lose)(L(), i);
    EXPECT_EQ(g_monitorFaults.postFail.load(), 0u);
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(S(i).state, SS_CONNECTED);
    EXPECT_NE(n->Find(dataName), 0u);

    (table.*c.lose)(L(), i);
    auto ev = Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, EV_SESSION);
    EXPECT_EQ(ev[0].p1, id);
    EXPECT_EQ(ev[0].p2, c.event);
    // The session is opening again under the same id, with its peer.
    EXPECT_EQ(S(i).state, SS_OPENING);
    EXPECT_EQ(S(i).flags, 0u);
    EXPECT_TRUE(S(i).data.IsNone());
    EXPECT_STREQ(S(i).dataName.c_str(), "");
    EXPECT_EQ(n->Find(dataName), 0u);
    EXPECT_EQ(S(i).peer.Raw(), peer);
    EXPECT_NE(n->Find(std::string("_CMR_") + c.what), 0u);
    EXPECT_EQ(table.Live(L(), id), i);

    // A free session posts nothing.
    table.Free(L(), i);
    (table.*c.lose)(L(), i);
    EXPECT_TRUE(Events().empty());
  }
  // The instance's own events carry no session.
  EXPECT_NE(table.EventPost(L(), SESS_MAX, WJ_EVENT_INFO), 0u);
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, EV_SESSION);
  EXPECT_EQ(ev[0].p1, 0u);
  EXPECT_EQ(ev[0].p2, static_cast<uint32_t>(WJ_EVENT_INFO));
}

TEST_F(MonitorSessTable, TheNodesLossLeavesEverySessionOpeningWithoutHandles) {
  const uint32_t connected = Alloc("_CMR_a");
  const uint32_t opening = Alloc("_CMR_b");
  ASSERT_NE(connected, NO_SESS);
  ASSERT_NE(opening, NO_SESS);
  ASSERT_EQ(table.SetData(L(), connected, "DAT:a"), 1u);
  const uint32_t data = S(connected).data.Raw();
  S(connected).state = SS_CONNECTED;
  S(connected).flags |= SF_IN_STEP;
  const uint32_t ids[] = {table.ID(L(), connected), table.ID(L(), opening)};

  table.NodeGone(L());
  for (uint32_t i : {connected, opening}) {
    EXPECT_EQ(S(i).state, SS_OPENING) << i;
    EXPECT_TRUE(S(i).peer.IsNone()) << i;
    EXPECT_TRUE(S(i).data.IsNone()) << i;
    EXPECT_STREQ(S(i).dataName.c_str(), "") << i;
    EXPECT_EQ(S(i).flags, 0u) << i;
  }
  EXPECT_EQ(table.Live(L(), ids[0]), connected);
  EXPECT_EQ(table.Live(L(), ids[1]), opening);
  EXPECT_EQ(table.ByPeerName(L(), "_CMR_a"), connected);
  EXPECT_EQ(table.ByData(L(), WjObjHandle::FromRaw(data)), NO_SESS);
  // Nothing of the old node is asked for them: a text finds no peer to go to.
  EXPECT_EQ(table.SendOpen(L(), connected), static_cast<uint32_t>(WJ_NODE_ERR_NOTAVAIL));
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace montest
