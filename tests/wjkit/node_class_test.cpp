// Class slots, class timers and the node's services to its classes.
#include <gtest/gtest.h>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {

// The table runs top to bottom on one rig, so an accepted row changes what later rows meet: slot 4
// is filled at size 65534, and that is why the second class is then refused there. The rows pin
// the limits: slot 15 passes and 16 does not, sizes 1 and 65534 pass, 0 and 65535 do not.
TEST(NodeClassSlots, AttachRefusesBadSlotsAndSizes) {
  NodeRig rig;
  FakeClass other(rig.board);
  struct Case {
    IWJBase* cls;
    uint32_t id, size, expect;
  } cases[] = {
      {nullptr, 4, 10, 0}, {&rig.cls, 4, 0, 0}, {&rig.cls, 4, 65535, 0}, {&rig.cls, 16, 10, 0},
      {&rig.cls, 4, 65534, 1}, {&other, 4, 10, 0},  // slot taken
      {&other, 15, 1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(rig.node->AttachClass(c.cls, c.id, c.size), c.expect) << c.id << "/" << c.size;
}

// Slot 4 initializes before slot 7 fails, so the undo has something to take back. The rig's class
// sees OnClean, and the peer class and the socket are cleaned once too. The class that failed gets
// no OnClean, so it cannot count on one to release what it took before failing.
TEST(NodeClassSlots, AFailingClassStopsTheStartAndTheOthersAreCleaned) {
  KitLog log;
  NodeRig rig;
  FakeClass failing(rig.board);
  failing.initOk = 0;
  ASSERT_TRUE(rig.node->AttachClass(&rig.cls, 4, 64));
  ASSERT_TRUE(rig.node->AttachClass(&failing, 7, 8));
  EXPECT_EQ(rig.node->Initialize(nullptr, &rig.owner, nullptr), 0u);
  EXPECT_TRUE(log.Has("Node: Initialize: Initialize class module failed!"));
  EXPECT_EQ(rig.cls.Calls(), (std::vector<Call>{{"OnInitialize", {64, 1}}, {"OnClean", {}}}));
  EXPECT_EQ(failing.Calls(), (std::vector<Call>{{"OnInitialize", {8, 1}}}));
  EXPECT_EQ(rig.peer->Count("OnClean"), 1u);
  EXPECT_EQ(rig.socket->cleaned, 1);
}

// ClassSetTimer takes seconds at ten ticks each, so a period of 3 means 30 ticks between calls.
// The first wait is shorter and varies, from 21 to 30 ticks, and the test therefore measures it
// instead of assuming it.
TEST(NodeClassTimer, FiresEveryPeriodAfterASpreadFirstWait) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  // Each start value differs from the expected answer, so a call that did not run cannot pass
  // unnoticed.
  uint32_t r16 = 9, r5 = 9, r4 = 0;
  rig.Under([&] {
    r16 = rig.Proc()->ClassSetTimer(16, 5);
    r5 = rig.Proc()->ClassSetTimer(5, 5);  // empty slot
    r4 = rig.Proc()->ClassSetTimer(4, 3);
  });
  EXPECT_EQ(r16, 0u);
  EXPECT_EQ(r5, 0u);
  EXPECT_EQ(r4, 1u);
  uint32_t first = 0;
  // The bound of 40 ends the loop when no call comes, and the upper check of 30 then fails instead
  // of the test hanging.
  while (rig.cls.Count("OnTimer") == 0 && first < 40) {
    rig.Tick();
    ++first;
  }
  EXPECT_GE(first, 21u);
  EXPECT_LE(first, 30u);
  // 29 ticks after the first call must still be silent and the 30th brings the second. With a
  // first call at tick 25, the second comes at tick 55 and carries 5.
  rig.Tick(29);
  EXPECT_EQ(rig.cls.Count("OnTimer"), 1u);
  rig.Tick();
  ASSERT_EQ(rig.cls.Count("OnTimer"), 2u);
  // The argument is the node's second count: one per ten ticks.
  EXPECT_EQ(rig.cls.Calls("OnTimer")[1].v[0], (first + 30) / 10);
  // Period 0 turns the timer off, and doing so twice still answers 1. The 31 ticks that follow are
  // longer than a full period, so a timer left running would show.
  uint32_t off = 0, offAgain = 0;
  rig.Under([&] {
    off = rig.Proc()->ClassSetTimer(4, 0);
    offAgain = rig.Proc()->ClassSetTimer(4, 0);
  });
  EXPECT_EQ(off, 1u);
  EXPECT_EQ(offAgain, 1u);
  rig.Tick(31);
  EXPECT_EQ(rig.cls.Count("OnTimer"), 2u);
}

// TickRuns tells the ticks that did work from those that returned early. With a 3 second timer as
// the one thing pending, the ticks up to its due time must leave the count alone.
TEST(NodeClassTimer, TicksBeforeTheNextDueTimerWakeNobody) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  rig.Under([&] { rig.Proc()->ClassSetTimer(4, 3); });
  rig.Tick();  // the tick after a change runs and plans
  uint32_t runs = rig.node->TickRuns();
  // The first call comes 21 to 30 ticks after the timer was set.
  rig.Tick(19);
  EXPECT_EQ(rig.node->TickRuns(), runs);
  EXPECT_EQ(rig.cls.Count("OnTimer"), 0u);
  // One planning tick and 19 more make 20, one short of the earliest call. These 11 reach 31, past
  // the latest one at 30, and the next call is 30 ticks after the first, so exactly one more tick
  // does work.
  rig.Tick(11);
  EXPECT_EQ(rig.cls.Count("OnTimer"), 1u);
  EXPECT_EQ(rig.node->TickRuns(), runs + 1);
  // A waiter counts every tick.
  rig.Under([&] { rig.Proc()->WaiterAlloc(rig.driver, 1, 0, 0); });
  // The count is read again here because allocating the waiter is itself a change, and from now on
  // each of the five ticks must run.
  runs = rig.node->TickRuns();
  rig.Tick(5);
  EXPECT_EQ(rig.node->TickRuns(), runs + 5);
}

// The tick count goes up by one per SocketTimer call whatever its argument, while the stamp is the
// last argument as given, even when it is lower than the one before: 4567, then 89.
TEST(NodeClassTimer, TickCountersFollowTheSessionLayersTimer) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  rig.node->SocketTimer(123);
  rig.node->SocketTimer(4567);
  rig.node->SocketTimer(89);
  uint32_t ticks = 0, stamp = 0;
  rig.Under([&] {
    ticks = rig.Proc()->NodeGetTick();
    stamp = rig.Proc()->NodeGetTickStamp();
  });
  EXPECT_EQ(ticks, 3u);
  EXPECT_EQ(stamp, 89u);
  // A stopped node counts nothing.
  rig.node->Clean();
  rig.node->SocketTimer(1);
  EXPECT_EQ(rig.cls.proc->NodeGetTick(), 3u);
}

// A rig with two peer objects in entries 0 and 1 and the self object.
struct PeerRig : NodeRig {
  uint32_t p0 = 0, p1 = 0, self = 0;
  // This hides the base Start, which also takes a configuration. The order of the adds matters:
  // peer0 lands in entry 0 and peer1 in entry 1, which the tests index directly. The last argument
  // 1 sets the self object apart, and a handle of 0 means the add failed.
  bool Start() {
    if (!NodeRig::Start()) return false;
    p0 = node->ObjectAdd("peer0", 0, 0, 0);
    p1 = node->ObjectAdd("peer1", 0, 0, 0);
    self = node->ObjectAdd("self", 0, 0, 1);
    return p0 && p1 && self;
  }
};

TEST(NodePeerServices, StatusAddressStampAndQueues) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start());
  auto& e0 = rig.peer->entries[0];
  e0.status = 2;
  e0.addr.port = 4321;
  e0.session = 7;
  e0.localTime = 1000;
  // 15 below the largest 32-bit value, so the peer stamp 0x10 asked for below lies past the wrap.
  // The expected local stamp is 1000 + 15 + 16 = 1031.
  e0.peerTime = 0xFFFFFFF0u;
  rig.socket->haveAddr = true;
  rig.socket->addr.port = 99;
  uint32_t st[4] = {}, stamps[2] = {};
  WJ_ADDR_S a0{}, aSelf{};
  int32_t remain[5] = {};
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    st[0] = p->PeerGetStatus(rig.p0);
    st[1] = p->PeerGetStatus(rig.p1);
    st[2] = p->PeerGetStatus(rig.self);
    st[3] = p->PeerGetStatus(rig.p0 + 1);
    p->PeerGetAddr(rig.p0, &a0);
    p->PeerGetAddr(rig.self, &aSelf);
    stamps[0] = p->PeerLocalStamp(rig.p0, 0x10);
    stamps[1] = p->PeerLocalStamp(rig.self, 0x10);
    remain[0] = p->PeerSendRemain(rig.p0, 2);
    remain[1] = p->PeerReceiveRemain(rig.p0, 3);
    // The self object and handle 0 are no peer entries, and both queue questions answer such
    // handles with -3, so a negative result is an error and not a fill level.
    remain[2] = p->PeerSendRemain(rig.self, 2);
    remain[3] = p->PeerReceiveRemain(0, 2);
    remain[4] = static_cast<int32_t>(p->PeerGetSelf());
  });
  EXPECT_EQ(st[0], 2u);
  EXPECT_EQ(st[1], 1u);
  EXPECT_EQ(st[2], 3u);  // not a peer entry
  EXPECT_EQ(st[3], 0u);  // bad handle
  EXPECT_EQ(a0.port, 4321);
  EXPECT_EQ(aSelf.port, 99);  // the node's own address
  EXPECT_EQ(rig.socket->lastWhich, 2u);
  EXPECT_EQ(stamps[0], 1000u + 0x0F + 0x10);  // across the wrap
  EXPECT_EQ(stamps[1], 0u);
  EXPECT_EQ(remain[0], 72);
  EXPECT_EQ(remain[1], 703);
  EXPECT_EQ(remain[2], -3);
  EXPECT_EQ(remain[3], -3);
  EXPECT_EQ(static_cast<uint32_t>(remain[4]), rig.self);
}

TEST(NodePeerServices, SendAndReceiveThroughThePeerClass) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start());
  char data[5] = "abcd";
  int32_t r[6] = {};
  uint32_t prio = 1, freeSlots = 0;
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    // Both the data and the handle are bad here, and the answer -4 instead of -3 shows which check
    // comes first.
    r[0] = p->PeerSend(0x12345, nullptr, 1, 2, 3, 4, nullptr, 4, nullptr);  // no data, before the handle
    r[1] = p->PeerSend(rig.p0, nullptr, 1, 2, 3, 4, data, 0, nullptr);
    r[2] = p->PeerSend(0x12345, nullptr, 1, 2, 3, 4, data, 4, nullptr);
    // The peer class is called with entry index 1 in place of the handle. 0x10002 and 0x10003
    // arrive cut to their low 16 bits, as 2 and 3, while 0x50001 goes through whole.
    r[3] = p->PeerSend(rig.p1, &prio, 0x50001, 0x10002, 0x10003, 9, data, 4, &freeSlots);
  });
  EXPECT_EQ(r[0], -4);
  EXPECT_EQ(r[1], -4);
  EXPECT_EQ(r[2], -3);
  EXPECT_EQ(r[3], 4);
  EXPECT_EQ(freeSlots, 9u);
  EXPECT_EQ(prio, 1u);
  EXPECT_EQ(rig.peer->Calls("Send").back(), (Call{"Send", {1, 0, 0x50001, 2, 3, 1, 9, 4, 0}}));

  rig.peer->message = "hello";
  char buf[16] = {};
  uint32_t p = 9, obj = 0, code = 0, param = 0, extra = 0, out = 0;
  rig.Under([&] {
    IWJClassProc* pr = rig.Proc();
    r[0] = pr->PeerReceive(rig.p0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 16, nullptr);
    r[1] = pr->PeerReceive(rig.p0, nullptr, nullptr, nullptr, nullptr, nullptr, buf, 0, nullptr);
    r[2] = pr->PeerReceive(0x777, nullptr, nullptr, nullptr, nullptr, nullptr, buf, 16, nullptr);
    r[3] = pr->PeerReceive(rig.p0, nullptr, nullptr, nullptr, nullptr, nullptr, buf, 16, nullptr);
    // The pointers work both ways: their values go in as filters and are overwritten with what the
    // message carried. The next call therefore filters by the values this one returned, and its
    // buffer of 3 is too small for the 5 bytes.
    r[4] = pr->PeerReceive(rig.p0, &p, &obj, &code, &param, &extra, buf, 16, &out);
    r[5] = pr->PeerReceive(rig.p0, &p, &obj, &code, &param, &extra, buf, 3, &out);
  });
  EXPECT_EQ(r[0], -4);
  EXPECT_EQ(r[1], -4);
  EXPECT_EQ(r[2], -3);
  EXPECT_EQ(r[3], 5);
  EXPECT_EQ(r[4], 5);
  EXPECT_EQ(r[5], -6);  // the peer class's answer passes through
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(p, 2u);
  EXPECT_EQ(obj, 0x10001u);
  EXPECT_EQ(code, 0xBEEFu);
  EXPECT_EQ(param, 0x55u);
  EXPECT_EQ(extra, 77u);
  EXPECT_EQ(out, 3u);
  // The first recorded call belongs to r[3], which shows that the three refused calls before it
  // did not reach the peer class.
  auto recv = rig.peer->Calls("Receive");
  // Without pointers: any object, any code, any priority; with them, the given filters.
  EXPECT_EQ(recv[0], (Call{"Receive", {0, 0, 0xFFFF, 4, 16}}));
  EXPECT_EQ(recv[1], (Call{"Receive", {0, 0, 0, 9, 16}}));
}

TEST(NodePeerServices, DigestsNeedThirtyTwoBytes) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start());
  uint8_t d[32];
  uint32_t r[6] = {};
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    uint32_t small = 31, size = 32;
    r[0] = p->PeerDigestGen(rig.p0, "text", 4, d, &small);
    r[1] = p->PeerDigestGen(rig.self, "text", 4, d, &size);
    // This call fills d, which the verify calls below compare against, so it must succeed before
    // them. The two generate calls above are refused, one for a size of 31 and one because self is
    // not a peer.
    r[2] = p->PeerDigestGen(rig.p0, "text", 4, d, &size);
    r[3] = p->PeerDigestVerify(rig.p0, "text", 4, d, 32);
    r[4] = p->PeerDigestVerify(rig.p0, "text", 4, d, 31);
    r[5] = p->PeerDigestVerify(rig.p0, "texT", 4, d, 32);
  });
  EXPECT_EQ(r[0], 0u);
  EXPECT_EQ(r[1], 0u);
  EXPECT_EQ(r[2], 1u);
  EXPECT_EQ(r[3], 1u);
  EXPECT_EQ(r[4], 0u);
  EXPECT_EQ(r[5], 0u);
  // The two forms differ where the peer class makes them differ.
  rig.peer->digestSkew = 1;
  rig.Under([&] {
    uint32_t size = 32;
    // Generating still succeeds with the skew, but the digest no longer verifies, so the two
    // directions are computed separately and not by one shared form.
    r[0] = rig.Proc()->PeerDigestGen(rig.p0, "text", 4, d, &size);
    r[1] = rig.Proc()->PeerDigestVerify(rig.p0, "text", 4, d, 32);
  });
  EXPECT_EQ(r[0], 1u);
  EXPECT_EQ(r[1], 0u);
}

TEST(NodeObjectServices, OptionsInfoNamesAndGroupHelpers) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t grp = rig.node->ObjectAdd("grp", 1, 0, 0);
  uint32_t obj = rig.node->ObjectAdd("obj", 4, grp, 0x40000);
  uint32_t v[12] = {};
  uint32_t cls = 0, group = 0, inst = 0, first = 1, opt = 0;
  rig.Under([&] {
    IWJClassProc* p = rig.Proc();
    // Options 0 and 1 exist and index 2 is refused for both setting and getting. Option 0 reads
    // back the last argument of ObjectAdd.
    v[0] = p->ObjSetOption(obj, 2, 5);
    v[1] = p->ObjGetOption(obj, 0, &opt);
    v[2] = p->ObjSetOption(obj, 1, 6);
    v[3] = p->ObjGetReply(obj, &cls, nullptr, nullptr, nullptr);
    v[4] = p->ObjGetInfo(obj, &cls, &group, &inst, &first);
    v[5] = p->GroupGetMaster(grp);
    v[6] = p->GroupIsNear(grp, rig.p0, 4);
    v[7] = p->ObjGetOption(obj, 1, &v[8]);
    v[9] = p->ObjGetOption(obj, 2, &v[10]);
  });
  EXPECT_EQ(v[0], 0u);
  EXPECT_EQ(v[1], 1u);
  EXPECT_EQ(opt, 0x40000u);
  EXPECT_EQ(v[2], 1u);
  EXPECT_EQ(v[3], 0u);
  EXPECT_EQ(v[4], 1u);
  EXPECT_EQ(cls, 4u);
  EXPECT_EQ(group, grp);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(v[5], 0x7000u + 200);
  // The group class is given its own instance number, 200, for the group, while the peer is passed
  // on as a node handle.
  EXPECT_EQ(rig.group->Calls("IsNear").back(), (Call{"IsNear", {200, rig.p0, 4}}));
  EXPECT_EQ(v[8], 6u);
  EXPECT_EQ(v[9], 0u);

  CWJNodeClassProc* np = rig.NodeProc();
  rig.Under([&] {
    v[0] = np->ObjSetName(obj, "renamed");
    v[1] = np->ObjGetByNode(nullptr);
    tagWJ_NODE_S outside{};
    // A node that is not part of the node's own table gives 0, just as a null pointer does,
    // instead of a handle worked out from a foreign address.
    v[2] = np->ObjGetByNode(&outside);
    v[3] = np->ObjSetMaster(nullptr, 1);
    v[4] = np->GroupPeerSync(rig.p0, 1);
    v[5] = np->GroupPeerDelete(rig.p1);
    v[6] = np->ObjSetName(0x1234, "x");
  });
  EXPECT_EQ(v[0], 1u);
  // The rename moves the name lookup as well: the new name leads to the same handle and the old
  // one finds nothing.
  EXPECT_EQ(rig.node->ObjectGetID("renamed"), obj);
  EXPECT_EQ(rig.node->ObjectGetID("obj"), 0u);
  EXPECT_EQ(v[1], 0u);
  EXPECT_EQ(v[2], 0u);
  EXPECT_EQ(v[3], 0u);
  EXPECT_EQ(v[6], 0u);
  auto hs = rig.group->Calls("HelperPeerStatus");
  // Adding objects may already have produced such calls, so the two under test are read from the
  // end.
  EXPECT_EQ(hs[hs.size() - 2], (Call{"HelperPeerStatus", {rig.p0, 1, 0}}));
  EXPECT_EQ(hs.back(), (Call{"HelperPeerStatus", {rig.p1, 0, 1}}));
}

// The peer and group classes find objects through the link they chain them by.
TEST(NodeObjectServices, ClassLinksLeadBackToTheirObject) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t obj = rig.node->ObjectAdd("obj", 4, rig.p0, 0);
  // The fake peer class turned the link it was given back into a handle.
  EXPECT_EQ(rig.peer->Calls("AttachObj").back(), (Call{"AttachObj", {0, obj}}));
  CWJNodeClassProc* np = rig.NodeProc();
  uint32_t changed = 0, before = 0, after = 1, detached = 0, master = 0;
  rig.Under([&] {
    // Giving the object an id for p0 puts it in sync with that peer. The sync state is read before
    // and after the detach, because detaching must clear it along with the group.
    changed = np->ObjSetPeerID(obj, 0xAB0001, rig.p0);
    rig.Proc()->ObjGetSync(obj, rig.p0, &before);
    detached = np->ObjDetachGroup(rig.peer->lastLink);
    rig.Proc()->ObjGetSync(obj, rig.p0, &after);
    master = np->ObjSetMaster(rig.peer->lastLink, 0x4242);
  });
  EXPECT_EQ(changed, 1u);
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(detached, 1u);
  EXPECT_EQ(after, 0u);  // every id is forgotten
  uint32_t g = 1;
  rig.node->ObjectGetGroup(obj, &g);
  EXPECT_EQ(g, 0u);
  EXPECT_EQ(master, 1u);
  // Notify events are delivered later by the node thread. The master change was queued last, so
  // once it has arrived the sync event before it is recorded too.
  ASSERT_TRUE(rig.cls.WaitCall({"OnNotify", {101, WJ_NOTIFY_MASTER, 0x4242, 0}}));
  auto notes = rig.cls.Calls("OnNotify");
  // The id change was told as notify 2 (in sync with p0), the master as notify 3.
  EXPECT_EQ(notes[notes.size() - 2], (Call{"OnNotify", {101, WJ_NOTIFY_SYNC, rig.p0, 1}}));
  EXPECT_EQ(notes.back(), (Call{"OnNotify", {101, WJ_NOTIFY_MASTER, 0x4242, 0}}));
}

}  // namespace
