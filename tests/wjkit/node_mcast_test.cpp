// Object peer lists, multicast units and waiters.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {

// A node with `n` peer objects (entries 0..n-1) and a self object.
struct McRig : NodeRig {
  std::vector<uint32_t> peers;
  uint32_t self = 0;
  bool Start(uint32_t n, const WJ_CFG_S* cfg = nullptr) {
    if (!NodeRig::Start(cfg)) return false;
    for (uint32_t i = 0; i < n; ++i) peers.push_back(node->ObjectAdd(("peer" + std::to_string(i)).c_str(), 0, 0, 0));
    self = node->ObjectAdd("self", 0, 0, 1);
    for (uint32_t p : peers)
      if (!p) return false;
    return self != 0;
  }
  IWJClassProc* P() { return Proc(); }
  // The remote ids the node put into its sends to these peers.
  std::vector<uint32_t> SentIds(uint32_t object, const std::vector<uint32_t>& to) {
    peer->Clear();
    Under([&] {
      uint32_t m = P()->MCastAlloc(object, 3, 1, const_cast<uint32_t*>(to.data()), static_cast<uint32_t>(to.size()),
                                   0, 3, 0);
      P()->MCastSend(m, 0, "x", 1, 0, 0);
      P()->MCastFree(m);
    });
    std::vector<uint32_t> ids;
    for (auto& c : peer->Calls("Send")) ids.push_back(c.v[2]);
    return ids;
  }
};

TEST(NodePeerList, SingleIdOfAPeerObjectAndArrayOfTheSelfObject) {
  McRig rig;
  ASSERT_TRUE(rig.Start(3));
  CWJNodeClassProc* np = rig.NodeProc();
  uint32_t p0 = rig.peers[0], p1 = rig.peers[1];
  uint32_t r[5] = {};
  rig.Under([&] {
    r[0] = np->ObjSetPeerID(p0, 0x90001, p0);
    r[1] = np->ObjSetPeerID(p0, 0x90001, p0);  // unchanged
    r[2] = np->ObjSetPeerID(p0, 0x90002, p1);  // a peer object keeps only its own
    r[3] = np->ObjSetPeerID(rig.self, 0x90003, p1);
    r[4] = np->ObjSetPeerID(rig.self, 0x90004, rig.self);  // not a peer entry
  });
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[2], 0u);
  EXPECT_EQ(r[3], 1u);
  EXPECT_EQ(r[4], 0u);
  // Every change is told to the object's class as notify 2.
  ASSERT_TRUE(rig.peer->WaitCall({"OnNotify", {256, WJ_NOTIFY_SYNC, p1, 1}}));
  EXPECT_EQ(rig.SentIds(p0, {p0, p1}), (std::vector<uint32_t>{0x90001, 0}));
  EXPECT_EQ(rig.SentIds(rig.self, {p0, p1, rig.peers[2]}), (std::vector<uint32_t>{0, 0x90003, 0}));
}

TEST(NodePeerList, PairsGrowIntoAnArrayAndKeepEveryId) {
  McRig rig;
  ASSERT_TRUE(rig.Start(40));
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  CWJNodeClassProc* np = rig.NodeProc();
  uint32_t stored = 0;
  rig.Under([&] {
    for (uint32_t i = 0; i < 33; ++i) stored += np->ObjSetPeerID(obj, 0x1000 + i, rig.peers[i]);
  });
  EXPECT_EQ(stored, 33u);
  std::vector<uint32_t> to(rig.peers.begin(), rig.peers.begin() + 34);
  std::vector<uint32_t> ids = rig.SentIds(obj, to);
  ASSERT_EQ(ids.size(), 34u);
  for (uint32_t i = 0; i < 33; ++i) EXPECT_EQ(ids[i], 0x1000 + i) << i;
  EXPECT_EQ(ids[33], 0u);
  // A cleared id frees its pair for another peer on a small list too.
  uint32_t small = rig.node->ObjectAdd("small", 4, 0, 0);
  rig.Under([&] {
    for (uint32_t i = 0; i < 32; ++i) np->ObjSetPeerID(small, 0x2000 + i, rig.peers[i]);
    np->ObjSetPeerID(small, 0, rig.peers[5]);
    np->ObjSetPeerID(small, 0x3000, rig.peers[35]);
  });
  ids = rig.SentIds(small, {rig.peers[4], rig.peers[5], rig.peers[35]});
  EXPECT_EQ(ids, (std::vector<uint32_t>{0x2004, 0, 0x3000}));
}

TEST(NodePeerList, SyncStateAndItsChanges) {
  McRig rig;
  ASSERT_TRUE(rig.Start(2));
  uint32_t p0 = rig.peers[0], p1 = rig.peers[1];
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  CWJNodeClassProc* np = rig.NodeProc();
  uint32_t s[6] = {9, 9, 9, 9, 9, 9}, r[6] = {};
  rig.Under([&] {
    IWJClassProc* p = rig.P();
    np->ObjSetPeerID(obj, 0x44, p0);
    r[0] = p->ObjGetSync(obj, p0, &s[0]);
    r[1] = p->ObjGetSync(obj, p1, &s[1]);
    r[2] = p->ObjGetSync(obj, rig.self, &s[2]);  // not a peer entry: counts as synced
    r[3] = p->ObjGetSync(obj, 0x1234, &s[3]);
    r[4] = p->ObjGetSync(p0, 0, &s[4]);  // a peer object is asked about itself
  });
  EXPECT_EQ(r[0] + r[1] + r[2], 3u);
  EXPECT_EQ(s[0], 1u);
  EXPECT_EQ(s[1], 0u);
  EXPECT_EQ(s[2], 1u);
  EXPECT_EQ(r[3], 0u);
  EXPECT_EQ(r[4], 1u);
  EXPECT_EQ(s[4], 0u);

  // Sync on: a peer object forgets its id and asks the peer class; another
  // object keeps its id while a new report goes out.
  rig.Under([&] {
    np->ObjSetPeerID(p0, 0x55, p0);
    r[0] = rig.P()->ObjSync(p0, 0, 1);
    r[1] = rig.P()->ObjSync(obj, p0, 1);
  });
  EXPECT_EQ(rig.peer->Calls("ForceSync").back(), (Call{"ForceSync", {0}}));
  EXPECT_EQ(rig.peer->Calls("SendSyncReport").back(), (Call{"SendSyncReport", {obj, p0, 1}}));
  EXPECT_EQ(rig.SentIds(p0, {p0}), (std::vector<uint32_t>{0}));
  EXPECT_EQ(rig.SentIds(obj, {p0}), (std::vector<uint32_t>{0x44}));

  // Sync off that the peer class could not send changes nothing; one it sent
  // forgets the id and tells the class.
  rig.peer->syncResult = 0;
  rig.Under([&] { r[2] = rig.P()->ObjSync(obj, p0, 0); });
  EXPECT_EQ(r[2], 0u);
  EXPECT_EQ(rig.SentIds(obj, {p0}), (std::vector<uint32_t>{0x44}));
  rig.peer->syncResult = 1;
  rig.Under([&] { r[3] = rig.P()->ObjSync(obj, p0, 0); });
  EXPECT_EQ(r[3], 1u);
  EXPECT_EQ(rig.SentIds(obj, {p0}), (std::vector<uint32_t>{0}));
  ASSERT_TRUE(rig.cls.WaitCall({"OnNotify", {101, WJ_NOTIFY_SYNC, p0, 0}}));
  EXPECT_EQ(rig.node->ObjectSync(0x999, p0, 1), 0u);
}

TEST(NodePeerList, CleanIdAsksForANewReportOfTheOneObjectThatMatches) {
  McRig rig;
  ASSERT_TRUE(rig.Start(2));
  uint32_t p0 = rig.peers[0];
  uint32_t a = rig.node->ObjectAdd("a", 4, 0, 0);
  uint32_t b = rig.node->ObjectAdd("b", 4, 0, 0);
  CWJNodeClassProc* np = rig.NodeProc();
  uint32_t r[3] = {};
  rig.Under([&] {
    np->ObjSetPeerID(a, 0x71, p0);
    np->ObjSetPeerID(b, 0x72, p0);
    r[0] = np->PeerCleanID(p0, 0x99);  // nobody has it
  });
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(rig.peer->Count("SendSyncReport"), 0u);
  rig.Under([&] {
    r[1] = np->PeerCleanID(p0, 0x72);
    r[2] = np->PeerCleanID(0x4321, 0x72);
  });
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(r[2], 0u);
  EXPECT_EQ(rig.peer->Calls("SendSyncReport"), (std::vector<Call>{{"SendSyncReport", {b, p0, 1}}}));
  EXPECT_EQ(rig.SentIds(a, {p0}), (std::vector<uint32_t>{0x71}));
  EXPECT_EQ(rig.SentIds(b, {p0}), (std::vector<uint32_t>{0}));
}

TEST(NodePeerList, DeletingAPeerObjectForgetsItsIdsEverywhere) {
  McRig rig;
  ASSERT_TRUE(rig.Start(2));
  uint32_t p0 = rig.peers[0], p1 = rig.peers[1];
  uint32_t a = rig.node->ObjectAdd("a", 4, 0, 0);
  CWJNodeClassProc* np = rig.NodeProc();
  rig.Under([&] {
    np->ObjSetPeerID(a, 0x71, p0);
    np->ObjSetPeerID(a, 0x81, p1);
    np->ObjSetPeerID(rig.self, 0x91, p0);
  });
  rig.peer->Clear();
  rig.node->ObjectDelete(p0);
  EXPECT_EQ(rig.peer->Calls("SendSyncReport"), (std::vector<Call>{{"SendSyncReport", {p0, 0, 0}}}));
  EXPECT_EQ(rig.group->Calls("HelperPeerStatus").back(), (Call{"HelperPeerStatus", {p0, 0, 1}}));
  // The entry is free now; a new peer object takes it, and knows nothing old.
  uint32_t p2 = rig.node->ObjectAdd("peer-new", 0, 0, 0);
  EXPECT_EQ(rig.SentIds(a, {p1, p2}), (std::vector<uint32_t>{0x81, 0}));
  EXPECT_EQ(rig.SentIds(rig.self, {p2}), (std::vector<uint32_t>{0}));
}

TEST(NodeMCast, PeerListsFromGroupsPeersAndGivenLists) {
  KitLog log;
  McRig rig;
  ASSERT_TRUE(rig.Start(4));
  uint32_t p1 = rig.peers[1], p2 = rig.peers[2], p3 = rig.peers[3];
  uint32_t grp = rig.node->ObjectAdd("grp", 1, 0, 0);
  rig.group->members[200] = {p1, p2, p3};
  uint32_t inGroup = rig.node->ObjectAdd("inGroup", 4, grp, 0);
  uint32_t inPeer = rig.node->ObjectAdd("inPeer", 4, p2, 0);
  uint32_t loose = rig.node->ObjectAdd("loose", 4, 0, 0);
  struct Case {
    uint32_t object;
    std::vector<uint32_t> given;
    uint32_t mode;
    std::vector<uint32_t> list;
  } cases[] = {
      {inGroup, {p2}, 2, {p1, p3}},   // the members less the given
      {inGroup, {p3, p1}, 1, {p1, p3}},  // the members among the given, in member order
      {inGroup, {p2, p2}, 0, {p2, p2}},  // as given
      {inGroup, {}, 0, {p1, p2, p3}},
      {inPeer, {}, 0, {p2}},
      {inPeer, {p3}, 2, {p3}},
      {grp, {}, 0, {p1, p2, p3}},
      {p1, {}, 0, {p1}},
  };
  for (const auto& c : cases) {
    uint32_t got[8] = {}, n = 8, m = 0;
    rig.Under([&] {
      m = rig.P()->MCastAlloc(c.object, 9, 2, c.given.empty() ? nullptr : const_cast<uint32_t*>(c.given.data()),
                              static_cast<uint32_t>(c.given.size()), c.mode, 3, 0);
      rig.P()->MCastGetPeer(m, got, &n);
      rig.P()->MCastFree(m);
    });
    ASSERT_NE(m, 0u);
    EXPECT_EQ(std::vector<uint32_t>(got, got + n), c.list) << c.object << " mode " << c.mode;
  }
  uint32_t m = 1;
  rig.Under([&] { m = rig.P()->MCastAlloc(loose, 9, 2, nullptr, 0, 0, 3, 0); });
  EXPECT_EQ(m, 0u);
  EXPECT_TRUE(log.Has("Node: Alloc mcast: Attach object failed!"));
}

TEST(NodeMCast, SendRecordsResultsAndAcknowledgementsCompleteTheUnit) {
  McRig rig;
  ASSERT_TRUE(rig.Start(5));
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, (1u << 18) | (1u << 19));
  CWJNodeClassProc* np = rig.NodeProc();
  rig.Under([&] {
    for (uint32_t i = 0; i < 5; ++i) np->ObjSetPeerID(obj, 0x500 + i, rig.peers[i]);
  });
  rig.peer->sendResult[1] = -5;
  rig.peer->sendResult[3] = 0;
  uint32_t m = 0, pending[5] = {}, n = 5, got = 0;
  int32_t failed = 0;
  WJ_MCAST_RES_S res[5] = {}, look[2] = {};
  uint32_t lookPeers[2] = {rig.peers[2], 0x12345};
  rig.Under([&] {
    m = rig.P()->MCastAlloc(obj, 6, 2, rig.peers.data(), 5, 0, 3, 0x77);
    failed = rig.P()->MCastSend(m, 0x10005, "hello", 5, 0, 4);
    rig.P()->MCastGetRes(m, pending, res, &n, 1);
    got = 2;
    rig.P()->MCastGetRes(m, lookPeers, look, &got, 0);
  });
  EXPECT_EQ(failed, 2);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(pending[0], rig.peers[1]);
  EXPECT_EQ(pending[1], rig.peers[3]);
  EXPECT_EQ(res[0].result, -5);
  EXPECT_EQ(look[0].result, 5);
  EXPECT_EQ(look[0].free, 9u);
  EXPECT_EQ(look[0].queued, 5u);
  EXPECT_EQ(look[1].result, 0);  // not in the list: zeros
  // The descriptor: unit handle, remote id, method, param in 16 bits, priority,
  // the unit's param as extra; flags with the object's two option bits.
  EXPECT_EQ(rig.peer->Calls("Send").at(0), (Call{"Send", {0, m, 0x500, 6, 5, 2, 0x77, 5, 4 | 1 | 8}}));

  // Three peers acknowledge; after the third the class hears that all are done.
  rig.cls.sendResult = 0;
  rig.cls.onSend = [&](uint32_t, uint32_t, uint32_t peer) -> uint32_t { return peer == 0; };
  for (uint32_t e : {0u, 2u, 4u}) EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_ACK, 2, 6, 5, m, e << 16), 1u);
  auto sends = rig.cls.Calls("OnSend");
  ASSERT_EQ(sends.size(), 4u);
  EXPECT_EQ(sends[0], (Call{"OnSend", {101, 0, 1, m, rig.peers[0], 5}}));
  EXPECT_EQ(sends[3], (Call{"OnSend", {101, 0, 1, m, 0, 5}}));
  uint32_t info = 9;
  rig.Under([&] { info = rig.P()->MCastGetInfo(m, nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(info, 0u);  // freed on the class's word
  // Acknowledgements that name no peer entry or a dead unit are ignored.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_ACK, 2, 6, 5, m, 0), 0u);
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_ACK, 2, 6, 5, m, 1), 0u);
}

TEST(NodeMCast, SendFailsWithoutAnyPeerToTry) {
  McRig rig;
  ASSERT_TRUE(rig.Start(2));
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  int32_t r[3] = {};
  rig.Under([&] {
    uint32_t far[2] = {900u << 16, rig.self};
    uint32_t m = rig.P()->MCastAlloc(obj, 6, 2, far, 2, 0, 3, 0);
    r[0] = rig.P()->MCastSend(m, 0, "x", 1, 0, 0);
    r[1] = rig.P()->MCastSend(m + 1, 0, "x", 1, 0, 0);
    r[2] = rig.P()->MCastSend(m, 0, "x", 1, rig.peers[1], 0);  // a single peer instead of the list
  });
  EXPECT_EQ(r[0], -1);
  EXPECT_EQ(r[1], -1);
  EXPECT_EQ(r[2], 1);  // tried, refused for want of a remote id
}

TEST(NodeMCast, TimeOutsDiscardsAndTheObjectsUnits) {
  McRig rig;
  ASSERT_TRUE(rig.Start(2));
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  CWJNodeClassProc* np = rig.NodeProc();
  rig.Under([&] { np->ObjSetPeerID(obj, 0x61, rig.peers[0]); });
  uint32_t m1 = 0, m2 = 0, m3 = 0, first = 0, next = 0, prev = 0;
  rig.Under([&] {
    m1 = rig.P()->MCastAlloc(obj, 6, 2, &rig.peers[0], 1, 0, 1, 0);
    m2 = rig.P()->MCastAlloc(obj, 6, 2, &rig.peers[0], 1, 0, 429496729, 0);  // never times out
    m3 = rig.P()->MCastAlloc(obj, 6, 2, &rig.peers[0], 1, 0, 1, 0);
    rig.P()->MCastSend(m1, 0, "x", 1, 0, 0);
    rig.P()->MCastSend(m2, 0, "x", 1, 0, 0);
    rig.P()->ObjGetInfo(obj, nullptr, nullptr, nullptr, &first);
    next = rig.P()->MCastGetNext(m1, 0);
    prev = rig.P()->MCastGetNext(m2, 1);
  });
  EXPECT_EQ(first, m1);
  EXPECT_EQ(next, m2);
  EXPECT_EQ(prev, m1);
  rig.cls.sendResult = 1;
  rig.Tick(9);
  EXPECT_EQ(rig.cls.Count("OnSend"), 0u);
  rig.Tick();
  // Only the unit that was sent times out: m3 never went out.
  EXPECT_EQ(rig.cls.Calls("OnSend"), (std::vector<Call>{{"OnSend", {101, 1, 0, m1, 0, 0}}}));
  // The session layer discards m2 with its session.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_DISCARD, 0, 0, 0, m2, 0), 1u);
  EXPECT_EQ(rig.cls.Calls("OnSend").back(), (Call{"OnSend", {101, 2, 0, m2, 0, 0}}));
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_DISCARD, 0, 0, 0, m2, 0), 0u);  // gone
  // Moving the object to a group frees what is left.
  uint32_t ok = 0;
  rig.node->ObjectSetGroup(obj, rig.peers[1]);
  rig.Under([&] { ok = rig.P()->MCastGetInfo(m3, nullptr, nullptr, nullptr, nullptr); });
  EXPECT_EQ(ok, 0u);
}

TEST(NodeMCast, SetPeerAndReset) {
  McRig rig;
  ASSERT_TRUE(rig.Start(3));
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  uint32_t r[4] = {}, got[4] = {}, n = 4, pend = 3;
  uint32_t pendPeers[3] = {};
  rig.Under([&] {
    uint32_t m = rig.P()->MCastAlloc(obj, 6, 2, &rig.peers[0], 1, 0, 3, 0);
    r[0] = rig.P()->MCastSetPeer(m, rig.peers.data(), 3, 1);
    r[1] = rig.P()->MCastSetPeer(m, rig.peers.data(), 3, 0);
    rig.P()->MCastGetPeer(m, got, &n);
    rig.P()->MCastSend(m, 0, "x", 1, 0, 0);
    r[2] = rig.P()->MCastReset(m, 0);
    rig.P()->MCastGetRes(m, pendPeers, nullptr, &pend, 1);
    r[3] = rig.P()->MCastReset(m, 1);
  });
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 1u);
  EXPECT_EQ(std::vector<uint32_t>(got, got + n), rig.peers);
  EXPECT_EQ(r[2], 1u);
  EXPECT_EQ(pend, 3u);  // results zeroed: every peer pending again
  EXPECT_EQ(r[3], 0u);
}

// The multicast and waiter tables hold as many units as configured, hand them
// out in table order, and know a unit by its present handle only.
TEST(NodeUnits, TablesHoldTheirSizeInOrderAndRefuseStaleHandles) {
  McRig rig;
  WJ_CFG_S cfg{};
  cfg.word[3] = 4;  // both tables
  cfg.word[18] = 1;
  ASSERT_TRUE(rig.Start(1, &cfg));
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  ASSERT_NE(obj, 0u);
  struct Table {
    const char* name;
    std::function<uint32_t()> alloc;
    std::function<bool(uint32_t)> known;
    std::function<void(uint32_t)> release;
  } tables[] = {
      {"mcast", [&] { return rig.P()->MCastAlloc(obj, 6, 2, &rig.peers[0], 1, 0, 3, 0); },
       [&](uint32_t h) { return rig.P()->MCastGetInfo(h, nullptr, nullptr, nullptr, nullptr) != 0; },
       [&](uint32_t h) { rig.P()->MCastFree(h); }},
      // A waiter's finish is its only look-up: it ends the unit, so one is
      // asked only when it is to go.
      {"waiter", [&] { return rig.P()->WaiterAlloc(rig.driver, 60, 1, 2); }, nullptr,
       [&](uint32_t h) { rig.P()->WaiterFinish(h, nullptr, nullptr); }},
  };
  for (auto& t : tables) {
    std::vector<uint32_t> h;
    uint32_t over = 9, again = 0, staleGone = 9, freshKnown = 0;
    rig.Under([&] {
      for (int k = 0; k < 4; ++k) h.push_back(t.alloc());
      over = t.alloc();
      t.release(h[1]);
      again = t.alloc();
      if (t.known) {
        staleGone = t.known(h[1]) ? 0 : 1;
        freshKnown = t.known(again) ? 1 : 0;
      } else {
        staleGone = rig.P()->WaiterFinish(h[1], nullptr, nullptr) == 0 ? 1 : 0;
        freshKnown = rig.P()->WaiterFinish(again, nullptr, nullptr) == rig.driver ? 1 : 0;
      }
    });
    for (int k = 0; k < 4; ++k) {
      ASSERT_NE(h[k], 0u) << t.name << " unit " << k;
      EXPECT_EQ(h[k] >> 16, uint32_t(k)) << t.name << ": units go out in table order";
    }
    EXPECT_EQ(over, 0u) << t.name << ": the table holds four";
    EXPECT_EQ(again >> 16, 1u) << t.name << ": the unit given back is the one free";
    EXPECT_NE(again, h[1]) << t.name;
    EXPECT_EQ(staleGone, 1u) << t.name << ": the handle of the unit's last use is refused";
    EXPECT_EQ(freshKnown, 1u) << t.name;
    rig.Under([&] {
      for (int k : {0, 2, 3}) t.release(h[k]);
      if (t.known) t.release(again);
    });
  }
}

// The object table too: as many as configured, in table order, and a deleted
// object's handle is refused once its unit is taken again.
TEST(NodeUnits, ObjectTableHoldsItsSizeInOrderAndRefusesStaleHandles) {
  McRig rig;
  WJ_CFG_S cfg{};
  cfg.word[2] = 6;
  ASSERT_TRUE(rig.Start(1, &cfg));  // the driver, a peer and the self object
  std::vector<uint32_t> h;
  for (int k = 0; k < 3; ++k) h.push_back(rig.node->ObjectAdd(("unit" + std::to_string(k)).c_str(), 4, 0, 0));
  for (int k = 0; k < 3; ++k) {
    ASSERT_NE(h[k], 0u) << k;
    EXPECT_EQ(h[k] >> 16, uint32_t(3 + k)) << "objects go out in table order";
  }
  EXPECT_EQ(rig.node->ObjectAdd("one-too-many", 4, 0, 0), 0u) << "the table holds six";
  uint32_t cls = 0;
  rig.node->ObjectDelete(h[1]);
  uint32_t again = rig.node->ObjectAdd("again", 4, 0, 0);
  EXPECT_EQ(again >> 16, h[1] >> 16) << "the unit given back is the one free";
  EXPECT_NE(again, h[1]);
  EXPECT_EQ(rig.node->ObjectGetClass(h[1], &cls), 0u) << "the deleted object's handle is refused";
  EXPECT_EQ(rig.node->ObjectGetClass(again, &cls), 1u);
  EXPECT_EQ(cls, rig.slot);
  EXPECT_EQ(rig.node->ObjectGetID("again"), again);
}

TEST(NodeWaiter, ExpiresOnTheTickOrEndsEarly) {
  McRig rig;
  WJ_CFG_S cfg{};
  cfg.word[3] = 2;
  cfg.word[18] = 1;
  ASSERT_TRUE(rig.Start(1, &cfg));
  uint32_t w0 = 0, w1 = 0, w2 = 9, none = 9;
  rig.Under([&] {
    none = rig.P()->WaiterAlloc(0, 1, 0, 0);
    w0 = rig.P()->WaiterAlloc(rig.driver, 0, 0xA, 0xB);
    w1 = rig.P()->WaiterAlloc(rig.driver, 1, 0xC, 0xD);
    w2 = rig.P()->WaiterAlloc(rig.driver, 1, 0, 0);  // the table holds two
  });
  EXPECT_EQ(none, 0u);
  EXPECT_NE(w0, 0u);
  EXPECT_NE(w1, 0u);
  EXPECT_EQ(w2, 0u);
  rig.Tick();
  ASSERT_TRUE(rig.cls.WaitCall({"OnNotify", {100, WJ_NOTIFY_WAITER, 0xA, 0xB}}));
  rig.Tick(8);
  EXPECT_EQ(rig.cls.Count("OnNotify"), 2u);  // creation and the first waiter
  rig.Tick();
  ASSERT_TRUE(rig.cls.WaitCall({"OnNotify", {100, WJ_NOTIFY_WAITER, 0xC, 0xD}}));

  uint32_t w3 = 0, a = 0, b = 0, obj = 0, stale = 9;
  rig.Under([&] {
    w3 = rig.P()->WaiterAlloc(rig.driver, 1, 0xE, 0xF);
    obj = rig.P()->WaiterFinish(w3, &a, &b);
    stale = rig.P()->WaiterFinish(w3, &a, &b);
  });
  EXPECT_EQ(obj, rig.driver);
  EXPECT_EQ(a, 0xEu);
  EXPECT_EQ(b, 0xFu);
  EXPECT_EQ(stale, 0u);
  rig.Tick(11);
  EXPECT_EQ(rig.cls.Count("OnNotify"), 3u);
}

}  // namespace
