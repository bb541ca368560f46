// Members in ring order and the near window around a member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/node/wjGroup/wjGroupRing.h"
#include "p2p/transport/wjAddr.h"

namespace {

WJ_ADDR_S At(int last) {
  WJ_ADDR_S a{};
  wjStrToAddr(("10.0.0." + std::to_string(last) + ":7000").c_str(), &a);
  return a;
}

std::vector<std::string> Names(const CWJGroupRing& r) {
  std::vector<std::string> v;
  for (const auto& m : r.Members()) v.push_back(m->name);
  return v;
}

// Members P1..Pn at 10.0.0.1..n with peer handles 1..n; `self` is the own peer's.
void Ring(CWJGroupRing& r, int n, int self) {
  // Adding from the highest address down makes the arrival order the reverse of the ring order. A
  // self of 0 matches no member.
  for (int i = n; i >= 1; --i)
    r.Add(("P" + std::to_string(i)).c_str(), static_cast<uint32_t>(i), 0, At(i), 2, i == self);
}

std::vector<uint32_t> Near(const CWJGroupRing& r, uint32_t count) {
  std::vector<uint32_t> out(40);
  // n goes in as the count asked for and comes back as the number of handles written.
  uint32_t n = count;
  if (!r.GetNear(out.data(), &n)) return {};
  out.resize(n);
  return out;
}

TEST(GroupRing, MembersStandInAddressOrderWhateverTheArrival) {
  CWJGroupRing r;
  for (int i : {3, 1, 2}) ASSERT_NE(r.Add(("m" + std::to_string(i)).c_str(), 0, 0, At(i), 1, false), nullptr);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(r.Count(), 3u);
  // Adding a known name updates it in place.
  WJ_GROUP_MEMBER_S* m = r.Add("m2", 42, 0x105, At(9), 4, false);
  ASSERT_NE(m, nullptr);
  // The status 1 of the first Add is kept beside the new 4, giving 5, while flags and peer take
  // the new values. The address given here does not move the member; AdjustPos does that.
  EXPECT_EQ(m->status, 5u);
  EXPECT_EQ(m->flags, 0x105u);
  EXPECT_EQ(m->peer, 42u);
  EXPECT_EQ(r.Count(), 3u);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"m1", "m2", "m3"}));
  // Its peer came into step at a new address: it moves to its place.
  EXPECT_EQ(r.AdjustPos(m, At(9)), 1u);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"m1", "m3", "m2"}));
  EXPECT_EQ(r.AdjustPos(r.Find("m1"), At(0)), 0u) << "already in place";
  EXPECT_EQ(r.AdjustPos(m, At(0)), 1u);
  EXPECT_EQ(Names(r), (std::vector<std::string>{"m2", "m1", "m3"}));
  EXPECT_TRUE(r.Remove("m1"));
  EXPECT_FALSE(r.Remove("m1"));
  EXPECT_EQ(r.Count(), 2u);
  EXPECT_EQ(r.Add(std::string(128, 'x').c_str(), 0, 0, At(1), 1, false), nullptr);
}

TEST(GroupRing, TheOwnPeerIsNotCountedAndA257thMemberIsNotAdded) {
  CWJGroupRing r;
  ASSERT_NE(r.Add("self", 1, 0, At(1), 0, true), nullptr);
  // All 256 share one address, so members are told apart by name alone.
  for (int i = 0; i < 256; ++i) ASSERT_NE(r.Add(("m" + std::to_string(i)).c_str(), 0, 0, At(2), 1, false), nullptr);
  EXPECT_EQ(r.Count(), 256u);
  EXPECT_EQ(r.Add("one-more", 0, 0, At(3), 1, false), nullptr);
  EXPECT_EQ(r.Count(), 256u);
  EXPECT_TRUE(r.Remove("self"));
  EXPECT_EQ(r.Self(), nullptr);
  EXPECT_EQ(r.Count(), 256u);
}

TEST(GroupRing, NearPeersAlternateSidesAndTheRingWraps) {
  // Handles equal the member numbers, so want reads as P numbers. For P4 and count 4 the two
  // before are 3, 2 and the two after 5, 6, taken in turns as 3, 5, 2, 6; for P1 the one before
  // wraps to P7.
  struct Case {
    int members, self;
    uint32_t count;
    std::vector<uint32_t> want;
  } cases[] = {
      {7, 4, 4, {3, 5, 2, 6}},
      {7, 1, 4, {7, 2, 6, 3}},
      {7, 7, 4, {6, 1, 5, 2}},
      {7, 4, 5, {5, 6, 3, 7, 2}},  // odd width: the successor side starts
      {3, 2, 6, {1, 3}},  // a small ring: each member once
      {7, 4, 1, {}},
      {40, 20, 40, {19, 21, 18, 22, 17, 23, 16, 24, 15, 25, 14, 26, 13, 27, 12, 28}},  // at most 16
  };
  for (const auto& c : cases) {
    CWJGroupRing r;
    Ring(r, c.members, c.self);
    EXPECT_EQ(Near(r, c.count), c.want) << c.members << " members, self P" << c.self << ", count " << c.count;
  }
  CWJGroupRing none;
  Ring(none, 5, 0);
  uint32_t n = 4, out[4];
  EXPECT_EQ(none.GetNear(out, &n), 0u) << "no own member";
  // The count is cleared too, so a caller that looks only at n reads nothing from out.
  EXPECT_EQ(n, 0u);
}

TEST(GroupRing, WindowSkipsMaskedMembersAndIsNearFollowsIt) {
  CWJGroupRing r;
  Ring(r, 9, 5);
  r.Find("P4")->flags = 0x800;
  WJ_GROUP_MEMBER_S* slots[16];
  // Six slots are three before and three after, listed in ring order. With P4 masked the first
  // half reaches back to P1; unmasked it would be P2, P3, P4.
  r.Window(r.Self(), 6, 0x800, slots);
  std::vector<std::string> got;
  for (int k = 0; k < 6; ++k) got.push_back(slots[k] ? slots[k]->name : "-");
  EXPECT_EQ(got, (std::vector<std::string>{"P1", "P2", "P3", "P6", "P7", "P8"}));
  EXPECT_EQ(r.IsNear(r.Self(), r.Find("P1"), 6, 0x800), 1u);
  EXPECT_EQ(r.IsNear(r.Self(), r.Find("P1"), 6, 0), 0u) << "without the mask P4 takes the slot";
  EXPECT_EQ(r.IsNear(r.Self(), r.Find("P9"), 6, 0x800), 0u);
  EXPECT_EQ(r.IsNear(r.Self(), r.Self(), 6, 0), 0u) << "a member is never near itself";
  // Peers whose handle is not known give nothing.
  r.Find("P6")->peer = 0;
  // GetNear does not mask 0x800, so P4 is back. The window is P3, P4, P6, P7; P6 has no handle and
  // is dropped, and P8 does not take its place.
  EXPECT_EQ(Near(r, 4), (std::vector<uint32_t>{4, 3, 7}));
}

}  // namespace
