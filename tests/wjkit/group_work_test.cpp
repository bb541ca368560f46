// The books of what a group still owes its members, without a node: the bits of
// the members and of the group follow the entries, work about a member that goes
// is void, and a group with nothing owed leaves the list the timer walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/node/wjGroup/wjGroupTable.h"
#include "p2p/node/wjGroup/wjGroupWork.h"
#include "p2p/transport/wjAddr.h"

namespace {

using T = CWJGroupTable;
constexpr uint32_t kUpdateBits = T::PEND_ADD | T::PEND_REMOVE;
constexpr uint32_t kSyncBits = T::PEND_SYNC_ON | T::PEND_SYNC_OFF;

// A group of members A (peer 1), B (peer 2) and C (peer 3), nothing owed.
struct WorkRig {
  T::GROUP_S g;
  CWJGroupWork work;
  WJ_GROUP_MEMBER_S *a, *b, *c;

  WorkRig() {
    wjLinkInit(g.link);
    wjLinkInit(g.pendLink);
    wjListInit(g.objects);
    g.state = T::STATE_ACTIVE;
    g.pending = g.flags = 0;
    g.nearCount = T::DEFAULT_NEAR;
    a = Add("A", 1);
    b = Add("B", 2);
    c = Add("C", 3);
  }
  WJ_GROUP_MEMBER_S* Add(const char* name, uint32_t peer) {
    WJ_ADDR_S addr{};
    wjStrToAddr(("10.0.0." + std::to_string(peer) + ":7000").c_str(), &addr);
    return g.ring.Add(name, peer, 0, addr, T::STATUS_LEARNED, false);
  }
  // The groups the timer would visit.
  size_t Listed() {
    size_t n = 0;
    work.EachPending([&](T::GROUP_S&) { ++n; });
    return n;
  }
};

TEST(GroupWork, BitsFollowTheEntriesOfEachKind) {
  WorkRig r;
  ASSERT_TRUE(r.a && r.b && r.c);
  r.work.OweUpdate(r.g, r.a, T::PEND_ADD, WjPeerId::FromRaw(2));
  r.work.OweUpdate(r.g, r.a, T::PEND_ADD, WjPeerId::FromRaw(2));  // owed once however often it fails
  r.work.OweUpdate(r.g, r.a, T::PEND_REMOVE, WjPeerId::FromRaw(2));
  r.work.OweUpdate(r.g, r.a, T::PEND_ADD, WjPeerId::FromRaw(3));
  r.work.OweSync(r.g, r.b, T::PEND_SYNC_ON, WjObjHandle::FromRaw(40));
  r.work.Owe(r.g, r.c, T::PEND_MASTER);
  EXPECT_EQ(r.a->pending, kUpdateBits);
  EXPECT_EQ(r.a->updates.used, 2u);
  EXPECT_EQ(r.a->updates.count[0], 2u) << "entries holding the add bit";
  EXPECT_EQ(r.a->updates.count[1], 1u) << "entries holding the remove bit";
  EXPECT_EQ(r.b->pending, static_cast<uint32_t>(T::PEND_SYNC_ON));
  EXPECT_EQ(r.g.pending, kUpdateBits | T::PEND_SYNC_ON | T::PEND_MASTER);
  EXPECT_EQ(r.g.pendingMembers, (std::vector<WJ_GROUP_MEMBER_S*>{r.a, r.b, r.c}));
  EXPECT_EQ(r.Listed(), 1u);

  // Paying off the remove about peer 2 leaves its add, and the add bit while any entry holds it.
  size_t k2 = r.a->updates.items[0].key == 2 ? 0 : 1;
  EXPECT_TRUE(CWJGroupWork::Settle(r.a, r.a->updates, k2, T::PEND_REMOVE, T::PEND_ADD));
  EXPECT_EQ(r.a->pending, static_cast<uint32_t>(T::PEND_ADD));
  EXPECT_TRUE(CWJGroupWork::Settle(r.a, r.a->updates, k2, T::PEND_ADD, T::PEND_ADD));
  EXPECT_EQ(r.a->pending, static_cast<uint32_t>(T::PEND_ADD)) << "the add about peer 3 is still owed";
  EXPECT_EQ(r.a->updates.used, 1u);
  // The last entry paid: the list is freed with its bits.
  EXPECT_FALSE(CWJGroupWork::Settle(r.a, r.a->updates, 1 - k2, T::PEND_ADD, T::PEND_ADD));
  EXPECT_EQ(r.a->pending, 0u);
  EXPECT_TRUE(r.a->updates.items.empty());
  r.work.Recompute(r.g);
  EXPECT_EQ(r.g.pending, T::PEND_SYNC_ON | T::PEND_MASTER);
}

TEST(GroupWork, WorkWithoutAKeyIsNotOwed) {
  // An update about a member whose peer is not known, or a sync of no object, has
  // nothing to be retried by: it is not booked, and the group stays off the list.
  WorkRig r;
  r.work.OweUpdate(r.g, r.a, T::PEND_ADD, WjPeerId());
  r.work.OweSync(r.g, r.a, T::PEND_SYNC_OFF, WjObjHandle());
  EXPECT_EQ(r.a->pending, 0u);
  EXPECT_EQ(r.g.pending, 0u);
  EXPECT_TRUE(r.g.pendingMembers.empty());
  EXPECT_EQ(r.Listed(), 0u);
}

TEST(GroupWork, AMemberThatGoesTakesTheWorkAboutItWithIt) {
  WorkRig r;
  r.work.OweUpdate(r.g, r.a, T::PEND_ADD, WjPeerId::FromRaw(3));
  r.work.OweUpdate(r.g, r.a, T::PEND_REMOVE, WjPeerId::FromRaw(2));
  r.work.OweUpdate(r.g, r.b, T::PEND_ADD, WjPeerId::FromRaw(3));
  r.work.Owe(r.g, r.c, T::PEND_REPLY);
  // C goes: the reply owed to it and the updates about it are void; A still owes the one about B.
  r.work.Forget(r.g, r.c);
  EXPECT_EQ(r.a->pending, static_cast<uint32_t>(T::PEND_REMOVE));
  EXPECT_EQ(r.b->pending, 0u);
  EXPECT_EQ(r.g.pendingMembers, (std::vector<WJ_GROUP_MEMBER_S*>{r.a}));
  EXPECT_EQ(r.g.pending, static_cast<uint32_t>(T::PEND_REMOVE));
  EXPECT_EQ(r.Listed(), 1u);
  // A goes too: nothing is left and the group leaves the list.
  r.work.Forget(r.g, r.a);
  EXPECT_TRUE(r.g.pendingMembers.empty());
  EXPECT_EQ(r.g.pending, 0u);
  EXPECT_EQ(r.Listed(), 0u);
}

TEST(GroupWork, SyncsOfADetachedObjectGoTheJoinStays) {
  WorkRig r;
  r.work.SetPending(r.g, T::PEND_JOIN);
  r.work.OweSync(r.g, r.a, T::PEND_SYNC_ON, WjObjHandle::FromRaw(40));
  r.work.OweSync(r.g, r.a, T::PEND_SYNC_OFF, WjObjHandle::FromRaw(40));
  r.work.OweSync(r.g, r.b, T::PEND_SYNC_ON, WjObjHandle::FromRaw(40));
  r.work.OweSync(r.g, r.b, T::PEND_SYNC_ON, WjObjHandle::FromRaw(41));
  r.work.DropSyncs(r.g, WjObjHandle::FromRaw(40));
  EXPECT_EQ(r.a->pending, 0u);
  EXPECT_EQ(r.b->pending, static_cast<uint32_t>(T::PEND_SYNC_ON)) << "object 41 is still owed";
  EXPECT_EQ(r.g.pendingMembers, (std::vector<WJ_GROUP_MEMBER_S*>{r.b}));
  EXPECT_EQ(r.g.pending, T::PEND_JOIN | T::PEND_SYNC_ON);
  r.work.DropSyncs(r.g, WjObjHandle::FromRaw(41));
  EXPECT_EQ(r.g.pending & kSyncBits, 0u);
  EXPECT_EQ(r.g.pending, static_cast<uint32_t>(T::PEND_JOIN)) << "the group's own join is no member's";
  EXPECT_EQ(r.Listed(), 1u);
  r.work.Clear(r.g);
  EXPECT_EQ(r.g.pending, 0u);
  EXPECT_EQ(r.Listed(), 0u);
}

}  // namespace
