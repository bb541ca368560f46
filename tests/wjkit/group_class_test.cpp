// The group class inside a node over the node's fakes: its methods and their
// refusals, the ring and the near window through the node's services, the host
// and member sides of the group protocol, and the work retried later.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/wjkit/GroupRig.h"

using namespace nodetest;

namespace {

using F = CWJClassGroup;

// Messages sent so far to one peer object, described.
std::vector<std::string> To(GroupRig& r, uint32_t peerObj) {
  std::vector<std::string> out;
  // Sent messages are recorded under the peer's entry, not its object ID, so the ID is turned into
  // the entry before comparing.
  uint32_t e = r.Inst(peerObj);
  for (auto& m : r.peer->Sent())
    if (m.entry == e) out.push_back(Describe(m));
  return out;
}

// Compares whole descriptions at any position, so a test using it leaves the order and the other
// messages to that peer open.
bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Each refusal is paired with a check that the group kept its state, and each form ends with an
// accepted call, so a refusal cannot come from a method that refuses everything.
TEST(GroupClass, MethodsRefuseBadArguments) {
  GroupRig r;
  ASSERT_TRUE(r.Start());
  uint32_t g = r.node->ObjectAdd("g", 1, 0, F::FLAG_HOST);
  uint32_t gm = r.node->ObjectAdd("gm", 1, 0, F::FLAG_HOST | F::FLAG_MASTER);
  ASSERT_TRUE(g && gm);

  // SetOption: the near count, rounded up to even and at least 6.
  struct Opt {
    uint32_t item;
    const char* value;
    uint32_t want, nearAfter;
  } opts[] = {{0, "3", WJ_NODE_OK, 6}, {0, "7", WJ_NODE_OK, 8}, {0, "10", WJ_NODE_OK, 10}, {1, "10", WJ_NODE_ERR_PARAM, 10}};
  // The rows build on each other in one group. 3 is raised to the minimum of 6, 7 is rounded up to
  // 8 and 10 stays. The last row is refused for its item 1, so the 10 it expects is the one the
  // third row left.
  for (const auto& o : opts) {
    WJ_GROUP_OPTION_S rec{};
    rec.item = o.item;
    std::strcpy(rec.value, o.value);
    EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, &rec, sizeof rec, 0), o.want) << o.value;
    EXPECT_EQ(r.Near(g), o.nearAfter) << o.value;
  }
  WJ_GROUP_OPTION_S full{};
  std::memset(full.value, '1', sizeof full.value);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, &full, sizeof full, 0), WJ_NODE_ERR_PARAM)
      << "a value without its NUL";
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, &full, 259, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, nullptr, 260, 0), WJ_NODE_ERR_PARAM);
  // A size of 0 marks the argument as markup text instead of a binary record. Both Item and Value
  // are required there, and 12, being even and above 6, is stored as given.
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, "(Item){0}(Value){12}", 0, 0), WJ_NODE_OK);
  EXPECT_EQ(r.Near(g), 12u);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, "(Item){0}", 0, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_SETOPTION, "(Value){8}", 0, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(r.Near(g), 12u) << "a refused option changes nothing";

  // Modify: record sizes and names.
  std::string rec(4 + 132 * 2, '\0');
  // The record is a head of 4 bytes, action then count, followed by 132 bytes for each member: a
  // name of 128 and flags of 4. The second name therefore starts at 4 + 132 = 136.
  WJ_GROUP_MODIFY_S head{1, 3};
  std::memcpy(&rec[0], &head, 4);
  std::memcpy(&rec[4], "p1", 3);
  std::memcpy(&rec[136], "p2", 3);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, rec.data(), static_cast<uint32_t>(rec.size()), 0),
            WJ_NODE_ERR_PARAM)
      << "count 3 with room for 2";
  head.count = 2;
  std::memcpy(&rec[0], &head, 4);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, rec.data(), 3, 0), WJ_NODE_ERR_PARAM);
  // 137 bytes hold the head, one member and one byte of the next, while a count of 2 needs 4 + 2 *
  // 132 = 268.
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, rec.data(), 4 + 132 + 1, 0), WJ_NODE_ERR_PARAM);
  // Size and count are right again at this point, so the unterminated second name alone causes the
  // refusal, and the valid first member must not be added either.
  std::memset(&rec[136], 'x', 128);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, rec.data(), static_cast<uint32_t>(rec.size()), 0),
            WJ_NODE_ERR_PARAM)
      << "a name without its NUL";
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, "(PeerList){(p1){0}}", 0, 0), WJ_NODE_ERR_PARAM)
      << "no Action";
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, "(Action){1}(PeerList){(p1){}}", 0, 0),
            WJ_NODE_ERR_PARAM)
      << "a member without flags";
  EXPECT_TRUE(r.Names(g).empty()) << "nothing refused was added";
  // No peer objects were made for p1 and p2 beforehand; the group takes members by name.
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, "(Action){1}(PeerList){(p1){3}(p2){0}}", 0, 0),
            WJ_NODE_OK);
  EXPECT_EQ(r.Names(g).size(), 2u);

  // Master: only in groups that take a master.
  char name[128] = "p1";
  // The same valid name and size are refused here only because g was made without FLAG_MASTER.
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MASTER, name, sizeof name, 0), WJ_NODE_ERR_DENIED);
  EXPECT_EQ(r.node->ObjectRequest(gm, WJ_GROUP_METHOD_MASTER, nullptr, sizeof name, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(r.node->ObjectRequest(gm, WJ_GROUP_METHOD_MASTER, name, 127, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(r.node->ObjectRequest(g, 99, name, sizeof name, 0), WJ_NODE_ERR_METHOD);
  // The upper half of the last argument says which report is being answered, as with
  // WJ_GROUP_EXT_MASTER << 16 in the master test below.
  EXPECT_EQ(r.node->ObjectExtReply(gm, 1, nullptr, 0, 35u << 16), WJ_NODE_ERR_METHOD)
      << "an answer to no master announcement";
}

TEST(GroupClass, RingFollowsAddressesAndNearWindowWraps) {
  GroupRig r;
  ASSERT_TRUE(r.Start(64, "10.0.0.4:1"));
  uint32_t g = r.node->ObjectAdd("g", 1, 0, F::FLAG_MODIFY);
  uint32_t h = r.node->ObjectAdd("h", 1, 0, F::FLAG_MODIFY);
  std::map<std::string, uint32_t> p;
  for (int i : {3, 1, 2, 6, 5, 7}) p["P" + std::to_string(i)] = r.Peer("P" + std::to_string(i), ("10.0.0." + std::to_string(i) + ":1").c_str());
  // Arriving in the order .3, .1, .2, ... they stand by address.
  ASSERT_EQ(r.Modify(g, 1, {{"P3", 0}, {"P1", 0}, {"P2", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(g), (std::vector<std::string>{"P1", "P2", "P3"}));
  // The own peer is given in the middle of the list but takes its place by address like the
  // others, between .3 and .5.
  ASSERT_EQ(r.Modify(g, 1, {{"P6", 0}, {"me", 0}, {"P5", 0}, {"P7", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(g), (std::vector<std::string>{"P1", "P2", "P3", "me", "P5", "P6", "P7"}));

  IWJClassProc* proc = r.cls.proc;
  r.Under([&] {
    uint32_t n = 0;
    // A null list asks for the count alone, which lets a caller size its array before the second
    // call.
    EXPECT_EQ(proc->GroupGetPeer(g, nullptr, &n), 1u);
    EXPECT_EQ(n, 6u) << "the own peer is no member of its count";
    uint32_t peers[16] = {0};
    n = 16;
    proc->GroupGetPeer(g, peers, &n);
    EXPECT_EQ(std::vector<uint32_t>(peers, peers + n),
              (std::vector<uint32_t>{p["P1"], p["P2"], p["P3"], p["P5"], p["P6"], p["P7"]}));

    // n is the wanted number going in and the delivered number coming out. The window grows
    // outwards from the own peer, the lower neighbour first: one step gives P3 and P5, two steps
    // give P2 and P6.
    n = 4;
    EXPECT_EQ(proc->GroupGetNear(g, peers, &n), 1u);
    EXPECT_EQ(std::vector<uint32_t>(peers, peers + n), (std::vector<uint32_t>{p["P3"], p["P5"], p["P2"], p["P6"]}));
    // A window of 1 has no room for a neighbour on both sides; the call returns 0 and also sets n
    // to 0.
    n = 1;
    EXPECT_EQ(proc->GroupGetNear(g, peers, &n), 0u);
    EXPECT_EQ(n, 0u);
    // The array has only 16 entries although n claims 40. This relies on the call looking at no
    // more than 16 slots; here the ring runs out earlier, at 6.
    n = 40;
    EXPECT_EQ(proc->GroupGetNear(g, peers, &n), 1u);
    EXPECT_EQ(n, 6u) << "every other member, within the 16 slots considered";
    // A window of 4 reaches two steps each way, to P2 and P6. P1 is three steps off and falls
    // outside.
    EXPECT_EQ(proc->GroupIsNear(g, p["P2"], 4), 1u);
    EXPECT_EQ(proc->GroupIsNear(g, p["P1"], 4), 0u);
    EXPECT_EQ(proc->GroupIsNear(g, r.self, 4), 0u) << "the own peer is never near";
    n = 4;
    EXPECT_EQ(proc->GroupGetNear(h, peers, &n), 0u) << "a group the own peer is not in has no near peers";
  });

  // With the own peer first in the ring, the window wraps to the tail.
  uint32_t w = r.node->ObjectAdd("w", 1, 0, F::FLAG_MODIFY | F::FLAG_INDEX);
  ASSERT_EQ(r.Modify(w, 1, {{"P2", 0}, {"P3", 0}, {"P5", 0}, {"P6", 0}, {"P7", 0}, {"P1", 0}}), WJ_NODE_OK);
  ASSERT_EQ(r.Modify(w, 1, {{"me", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(w), (std::vector<std::string>{"P1", "P2", "P3", "me", "P5", "P6", "P7"}))
      << "the name index keeps the same ring";
  ASSERT_EQ(r.Modify(w, 0, {{"P2", 0}, {"P3", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(w), (std::vector<std::string>{"P1", "me", "P5", "P6", "P7"}));
  r.Under([&] {
    uint32_t peers[16] = {0}, n = 4;
    EXPECT_EQ(proc->GroupGetNear(w, peers, &n), 1u);
    // The ring is now P1, me, P5, P6, P7. One step back is P1 and one forward P5; two steps back
    // pass the start and land on P7 at the tail, and two forward give P6.
    EXPECT_EQ(std::vector<uint32_t>(peers, peers + n), (std::vector<uint32_t>{p["P1"], p["P5"], p["P7"], p["P6"]}));
  });
}

TEST(GroupClass, NameIndexAndEntryForgetWhatWentBefore) {
  // A member that leaves an indexed group leaves the index too: it can come back
  // and go again. A deleted group's entry is taken by the next group as new.
  GroupRig r;
  ASSERT_TRUE(r.Start());
  for (int i : {1, 2, 3}) r.Peer("P" + std::to_string(i), ("10.0.0." + std::to_string(i) + ":1").c_str());
  uint32_t w = r.node->ObjectAdd("w", 1, 0, F::FLAG_MODIFY | F::FLAG_MASTER | F::FLAG_INDEX);
  ASSERT_NE(w, 0u);
  ASSERT_EQ(r.Modify(w, 1, {{"P1", 0}, {"P2", 0}, {"P3", 0}}), WJ_NODE_OK);
  ASSERT_EQ(r.Modify(w, 0, {{"P2", 0}}), WJ_NODE_OK);
  // An index entry left over from the first removal could make this add look like a duplicate, or
  // make the next removal miss the member.
  ASSERT_EQ(r.Modify(w, 1, {{"P2", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(w), (std::vector<std::string>{"P1", "P2", "P3"})) << "back in the ring";
  ASSERT_EQ(r.Modify(w, 0, {{"P2", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(w), (std::vector<std::string>{"P1", "P3"})) << "and out again";

  // These settings give the entry a near count and a master that the next group to use it must not
  // inherit.
  WJ_GROUP_OPTION_S near{0, "12"};
  ASSERT_EQ(r.node->ObjectRequest(w, WJ_GROUP_METHOD_SETOPTION, &near, sizeof near, 0), WJ_NODE_OK);
  ASSERT_EQ(r.node->ObjectRequest(w, WJ_GROUP_METHOD_MASTER, "(Peer){P1}", 0, 0), WJ_NODE_OK);
  ASSERT_EQ(r.Near(w), 12u);
  // Read before the delete, since afterwards the object ID no longer leads to the entry.
  const uint32_t inst = r.Inst(w);
  r.node->ObjectDelete(w);
  uint32_t v = r.node->ObjectAdd("v", 1, 0, F::FLAG_MODIFY | F::FLAG_INDEX);
  ASSERT_NE(v, 0u);
  // This has to be an assertion: on a different entry the checks below would pass without proving
  // anything.
  ASSERT_EQ(r.Inst(v), inst) << "the freed entry is taken first";
  EXPECT_TRUE(r.Names(v).empty());
  EXPECT_EQ(r.Near(v), static_cast<uint32_t>(F::DEFAULT_NEAR));
  EXPECT_EQ(MasterOf(r.node, r.cls.proc, v, [&](const std::function<void()>& f) { r.Under(f); }), "");
  EXPECT_EQ(r.Pending(v), 0u);
  // The deleted group's index held P3 to the end and P2 for a while, so the same names are used to
  // show that nothing of that index is left.
  ASSERT_EQ(r.Modify(v, 1, {{"P3", 0}, {"P2", 0}}), WJ_NODE_OK);
  ASSERT_EQ(r.Modify(v, 0, {{"P3", 0}}), WJ_NODE_OK);
  EXPECT_EQ(r.Names(v), (std::vector<std::string>{"P2"}));
}

// The node is started for 300 peers so that its own limit is not reached before the group's.
TEST(GroupClass, AtMost256MembersBesidesTheOwnPeer) {
  GroupRig r;
  ASSERT_TRUE(r.Start(300));
  uint32_t g = r.node->ObjectAdd("g", 1, 0, F::FLAG_MODIFY);
  std::vector<std::pair<std::string, uint32_t>> list;
  for (int i = 0; i < 257; ++i) list.push_back({"m" + std::to_string(i), 0});
  list.push_back({"me", 0});
  // Of the 258 names, m0 to m255 fill the group and m256 is left out. The call still succeeds, and
  // "me", though listed after the dropped name, gets in because the own peer does not count
  // towards the 256.
  ASSERT_EQ(r.Modify(g, 1, list), WJ_NODE_OK);
  auto names = r.Names(g);
  EXPECT_EQ(names.size(), 257u) << "256 members and the own peer";
  EXPECT_FALSE(Has(names, "m256")) << "the 257th member";
  EXPECT_TRUE(Has(names, "me"));
}

// A host with members P1..P9 at 10.0.0.1-9: joins, leaves and the updates they cause.
struct HostRig : GroupRig {
  uint32_t g = 0;
  std::map<std::string, uint32_t> p;
  // All nine peers exist and are in step with the group, but only the listed ones become members,
  // and they do so by sending a join. That matters later: a joined member goes when its peer
  // object is deleted, while one added by Modify stays. The records are cleared last, so a test
  // sees only what it causes itself.
  bool Setup(uint32_t flags, std::vector<int> members, uint32_t units = 0) {
    if (!Start(64, "10.0.0.50:1", units)) return false;
    g = node->ObjectAdd("g", 1, 0, flags);
    for (int i = 1; i <= 9; ++i) {
      std::string n = "P" + std::to_string(i);
      p[n] = Peer(n, ("10.0.0." + std::to_string(i) + ":1").c_str());
      InStep(g, p[n]);
    }
    for (int i : members) Deliver(g, p["P" + std::to_string(i)], WJ_GROUP_REF_REQUEST, RefRequest(1));
    ClearOwner();
    peer->ClearSent();
    return g != 0;
  }
};

// The two members joined in the order P2, P1, so the listing also shows that a joining member is
// placed by address.
TEST(GroupClass, HostTakesAJoinAnswersWithTheListAndTellsTheOthers) {
  HostRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_HOST | F::FLAG_REPORT, {2, 1}));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P1", "P2"}));

  r.Deliver(r.g, r.p["P3"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P1", "P2", "P3"}));
  EXPECT_EQ(To(r, r.p["P3"]), (std::vector<std::string>{"reply:P1,P2,P3"}));
  EXPECT_EQ(To(r, r.p["P1"]), (std::vector<std::string>{"+P3"}));
  EXPECT_EQ(To(r, r.p["P2"]), (std::vector<std::string>{"+P3"}));
  for (auto& m : r.peer->Sent()) EXPECT_EQ(m.object, GroupPeer::RemoteId(r.g)) << "to the group's copy at the peer";
  // Reports to the owner are read only after Settle, here and in the other tests; one still under
  // way would be missed.
  r.Settle();
  auto reports = r.Ext(WJ_GROUP_EXT_MEMBERS);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first.v[4], r.p["P3"]) << "param: the peer whose message caused it";
  // A report carries the change, not the whole membership: a head of 8 bytes and one record of 132
  // for P3. So members is 3 while count is 1.
  ASSERT_EQ(reports[0].second.size(), 8u + 132u);
  WJ_GROUP_REPORT_S head;
  std::memcpy(&head, reports[0].second.data(), 8);
  EXPECT_EQ(head.members, 3u);
  EXPECT_EQ(head.action, 1u);
  EXPECT_EQ(head.count, 1u);
  EXPECT_STREQ(reports[0].second.data() + 8, "P3");
  std::string want = "CWJClassGroup::RecvRefRequest, szName=P3, ulAction=1\r\n";
  // Added separately because a string built from a literal ends at the first NUL and would lose
  // it.
  want.push_back('\0');  // the line's size counts its NUL
  bool line = false;
  // Other debug lines may have been reported as well, so the expected one is searched for.
  for (auto& d : r.Ext(WJ_GROUP_EXT_DEBUG)) line |= d.second == want;
  EXPECT_TRUE(line);

  // A leave: the others are told, the member goes.
  r.peer->ClearSent();
  // RefRequest(0) is the leave, RefRequest(1) the join. The one leaving gets no answer, as the
  // empty list for P1 below shows.
  r.Deliver(r.g, r.p["P1"], WJ_GROUP_REF_REQUEST, RefRequest(0));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P2", "P3"}));
  EXPECT_EQ(To(r, r.p["P2"]), (std::vector<std::string>{"-P1"}));
  EXPECT_EQ(To(r, r.p["P3"]), (std::vector<std::string>{"-P1"}));
  EXPECT_TRUE(To(r, r.p["P1"]).empty());

  // Ignored: a short request, a join at a group that is no host, a leave of no member.
  r.peer->ClearSent();
  r.Deliver(r.g, r.p["P4"], WJ_GROUP_REF_REQUEST, RefRequest(1).substr(0, 15));
  // P1 already left above, so this second leave finds no member and must not make the host send
  // "-P1" again.
  r.Deliver(r.g, r.p["P1"], WJ_GROUP_REF_REQUEST, RefRequest(0));
  uint32_t notHost = r.node->ObjectAdd("n", 1, 0, F::FLAG_MODIFY);
  r.Deliver(notHost, r.p["P4"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P2", "P3"}));
  EXPECT_TRUE(r.Names(notHost).empty());
  EXPECT_TRUE(r.peer->Sent().empty());
}

// With six near peers, each member knows three on either side. P5 enters between P4 and P6. P2
// knew P3, P4 and P6 ahead of it and now has P3, P4 and P5, so it drops P6. In the same way P4
// loses P8 and P6 loses P2. The drop is sent before the add, so no peer holds seven at any time.
TEST(GroupClass, RingModeJoinTellsTheNearMembersAndSlidesTheirWindows) {
  HostRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_HOST | F::FLAG_RING, {1, 2, 3, 4, 6, 7, 8, 9}));
  r.Deliver(r.g, r.p["P5"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  EXPECT_EQ(To(r, r.p["P5"]), (std::vector<std::string>{"reply:P2,P3,P4,P6,P7,P8,P5"})) << "its window, then itself";
  EXPECT_EQ(To(r, r.p["P2"]), (std::vector<std::string>{"-P6", "+P5"}));
  EXPECT_EQ(To(r, r.p["P4"]), (std::vector<std::string>{"-P8", "+P5"}));
  EXPECT_EQ(To(r, r.p["P6"]), (std::vector<std::string>{"-P2", "+P5"}));
  // By the same count P3 would drop P7, P7 would drop P3 and P8 would drop P4; only the add is
  // checked for these three.
  for (const char* n : {"P3", "P7", "P8"}) EXPECT_TRUE(Has(To(r, r.p[n]), "+P5")) << n;
  EXPECT_TRUE(To(r, r.p["P1"]).empty()) << "outside P5's window";
  EXPECT_TRUE(To(r, r.p["P9"]).empty());
}

TEST(GroupClass, MutedAndHiddenMembers) {
  HostRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_HOST | F::FLAG_MODIFY, {}));
  ASSERT_EQ(r.Modify(r.g, 1, {{"P1", F::MEMBER_MUTE}, {"P2", F::MEMBER_HIDDEN}, {"P3", 0}}), WJ_NODE_OK);
  r.Settle();  // members added by Modify get their list again as they come into step
  r.peer->ClearSent();
  r.Deliver(r.g, r.p["P4"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  EXPECT_TRUE(To(r, r.p["P1"]).empty()) << "a muted member hears nothing";
  // P1 is in the list although it is muted: muting stops what is sent to a member, not what others
  // learn about it.
  EXPECT_EQ(To(r, r.p["P4"]), (std::vector<std::string>{"reply:P1,P3,P4"})) << "a hidden one is never listed";
  r.peer->ClearSent();
  r.Deliver(r.g, r.p["P2"], WJ_GROUP_REF_REQUEST, RefRequest(0));
  // Waiting here gives a late announcement time to appear, so that the empty lists below mean
  // something.
  r.Settle();
  for (const char* n : {"P1", "P3", "P4"})
    EXPECT_TRUE(To(r, r.p[n]).empty()) << n << ": nobody hears of a hidden one leaving";
}

// The group starts with 255 members, so the joiner is the 256th and is still admitted. What cuts
// the list is the size of the message, not the member limit.
TEST(GroupClass, LongMemberListIsCutAtTheLastEntryThatFits) {
  GroupRig r;
  ASSERT_TRUE(r.Start(300));
  uint32_t g = r.node->ObjectAdd("g", 1, 0, F::FLAG_HOST);
  std::vector<std::pair<std::string, uint32_t>> list;
  for (int i = 0; i < 255; ++i) {
    std::string n = std::to_string(1000 + i);
    list.push_back({n + std::string(119 - n.size(), 'x'), 0});  // each entry takes 128 bytes
  }
  ASSERT_EQ(r.Modify(g, 1, list), WJ_NODE_OK);
  // 6 + 113 = 119 characters, the same length as the other names, so the joiner's entry also takes
  // 128 bytes.
  std::string last = "joiner" + std::string(113, 'y');
  uint32_t joiner = r.Peer(last, "10.9.9.9:9");
  r.InStep(g, joiner);
  r.peer->ClearSent();
  r.Deliver(g, joiner, WJ_GROUP_REF_REQUEST, RefRequest(1));
  std::string reply;
  for (auto& m : r.peer->Sent())
    if (m.code == WJ_GROUP_REF_REPLY) reply = m.bytes;
  ASSERT_FALSE(reply.empty());
  // The reply is 16 + 255 * 128 = 32656 bytes. One more entry would make 32784, so the limit lies
  // between these two values.
  EXPECT_EQ(reply.size(), 16u + 255u * 128u);
  uint32_t count = 0;
  // There is room for 300 entries, so the parser's array cannot be what limits the result to 255.
  std::vector<WJ_GROUP_ENTRY_S> e(300);
  EXPECT_EQ(wjGroupParseRefReply(reinterpret_cast<const uint8_t*>(reply.data()), static_cast<uint32_t>(reply.size()),
                                 &count, e.data(), 300),
            255);
  EXPECT_EQ(count, 255u) << "the 256th, the joiner itself at the end, did not fit";
}

// A member: its group object names the host's peer object as its group.
struct MemberRig : GroupRig {
  uint32_t host = 0, g = 0;
  std::map<std::string, uint32_t> p;
  // Unlike the host rig, this one leaves the sent messages in place, because the join goes out
  // during Setup and a test may want to see it.
  bool Setup(uint32_t flags) {
    if (!Start()) return false;
    host = Peer("H", "10.0.0.100:1");
    for (int i = 1; i <= 3; ++i) {
      std::string n = "P" + std::to_string(i);
      p[n] = Peer(n, ("10.0.0." + std::to_string(i) + ":1").c_str());
    }
    g = node->ObjectAdd("g", 1, host, flags);
    Settle();
    return g != 0;
  }
};

TEST(GroupClass, MemberJoinsWhenInStepAndLearnsTheList) {
  MemberRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_REPORT));
  // The peer class's sync answered at once: in step with the host, so the join went out.
  EXPECT_EQ(To(r, r.host), (std::vector<std::string>{"join"}));

  // Replies refused as a whole.
  r.Deliver(r.g, r.p["P1"], WJ_GROUP_REF_REPLY, RefReply({{"P1", 0}, {"me", 0}}));
  r.Deliver(r.g, r.host, WJ_GROUP_REF_REPLY, RefReply({{"P1", 0}, {"me", 0}}), 1);
  std::string tooMany = RefReply({{"P1", 0}});
  // The count is stored high byte first, so setting the first byte turns 0, 1 into 1, 1, which is
  // 257.
  tooMany[0] = 1;  // 256 + 1 entries claimed at a node of 64 peers
  r.Deliver(r.g, r.host, WJ_GROUP_REF_REPLY, tooMany);
  // 120 characters is one more than the names that the long list test uses successfully.
  r.Deliver(r.g, r.host, WJ_GROUP_REF_REPLY, RefReply({{"P1", 0}, {std::string(120, 'n'), 0}}));
  EXPECT_TRUE(r.Names(r.g).empty());

  r.Deliver(r.g, r.host, WJ_GROUP_REF_REPLY, RefReply({{"P2", 5}, {"me", 0}, {"P1", 0}, {"Q", 0}}));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"Q", "P1", "P2", "me"}))
      << "Q, unknown so far, has a new peer object and no address yet";
  uint32_t q = r.node->ObjectGetID("Q");
  EXPECT_NE(q, 0u);
  // The group object is offered to every new member but the host, and never left waiting.
  std::map<uint32_t, int> offered;
  // The recorded values are the object, the peer and then 1 for on or 0 for off.
  for (auto& c : r.peer->Calls("SendSyncReport"))
    if (c.v[0] == r.g && c.v[2] == 1) ++offered[c.v[1]];
  EXPECT_EQ(offered[r.p["P1"]], 1);
  EXPECT_EQ(offered[q], 1);
  EXPECT_EQ(r.Pending(r.g), 0u);
  r.Settle();
  auto reports = r.Ext(WJ_GROUP_EXT_MEMBERS);
  ASSERT_EQ(reports.size(), 1u);
  WJ_GROUP_REPORT_S head;
  std::memcpy(&head, reports[0].second.data(), 8);
  // The own peer is left out of members but is one of the changed entries, hence 3 and 4. The
  // entries keep the order of the reply, not of the ring, so P2 with its flags of 5 comes first.
  EXPECT_EQ(head.members, 3u);
  EXPECT_EQ(head.count, 4u);
  WJ_GROUP_PEER_S first;
  std::memcpy(&first, reports[0].second.data() + 8, sizeof first);
  EXPECT_STREQ(first.name, "P2");
  EXPECT_EQ(first.flags, 5u);

  // Updates: from the host any, from another member only about known members.
  r.Deliver(r.g, r.host, WJ_GROUP_REF_UPDATE, RefUpdate(1, 0, "P3"));
  r.Deliver(r.g, r.p["P1"], WJ_GROUP_REF_UPDATE, RefUpdate(1, 0, "Z"));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"Q", "P1", "P2", "P3", "me"}));
  EXPECT_EQ(r.node->ObjectGetID("Z"), 0u) << "no peer object was made for a refused update";
  r.Settle();
  bool refused = false;
  for (auto& d : r.Ext(WJ_GROUP_EXT_DEBUG))
    refused |= d.second.find("Check modify option failed") != std::string::npos && d.second.find("pszPeer=Z") != std::string::npos;
  EXPECT_TRUE(refused);
  // P1 is allowed to remove P3 because the host's update has made P3 a known member by now; the
  // same sender was refused for Z.
  r.Deliver(r.g, r.p["P1"], WJ_GROUP_REF_UPDATE, RefUpdate(0, 0, "P3"));
  r.Deliver(r.g, r.host, WJ_GROUP_REF_UPDATE, RefUpdate(0, 0, "Q"));
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P1", "P2", "me"}));

  // Deleting the group object sends the leave.
  r.peer->ClearSent();
  r.node->ObjectDelete(r.g);
  EXPECT_EQ(To(r, r.host), (std::vector<std::string>{"leave"}));
}

TEST(GroupClass, WithoutReportFlagTheOwnerHearsNoChange) {
  MemberRig r;
  ASSERT_TRUE(r.Setup(0));
  r.Deliver(r.g, r.host, WJ_GROUP_REF_REPLY, RefReply({{"P1", 0}, {"me", 0}}));
  // The list was taken, so the missing report is due to the flag and not to a refused reply.
  EXPECT_EQ(r.Names(r.g).size(), 2u);
  r.Settle();
  EXPECT_TRUE(r.Ext(WJ_GROUP_EXT_MEMBERS).empty());
}

TEST(GroupClass, MasterReachesMembersAttachedObjectsAndOwner) {
  MemberRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_MASTER | F::FLAG_MODIFY));
  // Naming the group as this object's own group is what attaches it and brings it the group's
  // notifications.
  uint32_t attached = r.node->ObjectAdd("att", 5, r.g, 0);
  ASSERT_NE(attached, 0u);
  ASSERT_EQ(r.Modify(r.g, 1, {{"P1", 0}, {"P2", 0}}), WJ_NODE_OK);
  r.Settle();
  r.peer->ClearSent();
  char name[128] = "P2";
  ASSERT_EQ(r.node->ObjectRequest(r.g, WJ_GROUP_METHOD_MASTER, name, sizeof name, 0), WJ_NODE_OK);
  EXPECT_EQ(To(r, r.p["P1"]), (std::vector<std::string>{"master:P2"}));
  // The new master is told like any other member.
  EXPECT_EQ(To(r, r.p["P2"]), (std::vector<std::string>{"master:P2"}));
  r.Under([&] { EXPECT_EQ(r.cls.proc->GroupGetMaster(r.g), r.p["P2"]); });
  // Notifications are recorded by the object's entry, so it is looked up from the ID first.
  uint32_t inst = 0;
  r.node->ObjectGetInstID(attached, &inst);
  ASSERT_TRUE(r.cls.WaitCall({"OnNotify", {inst, WJ_NOTIFY_MASTER, r.p["P2"], 0}}));

  // The empty name clears it, and the attached object hears master 0.
  ASSERT_EQ(r.node->ObjectRequest(r.g, WJ_GROUP_METHOD_MASTER, "(Peer){}", 0, 0), WJ_NODE_OK);
  r.Under([&] { EXPECT_EQ(r.cls.proc->GroupGetMaster(r.g), 0u); });
  ASSERT_TRUE(r.cls.WaitCall({"OnNotify", {inst, WJ_NOTIFY_MASTER, 0, 0}}));

  // Announced by another peer: the owner is asked, and its refusal forgets the master's peer.
  r.Deliver(r.g, r.host, WJ_GROUP_MASTER, MasterMsg("P1"));
  r.Under([&] { EXPECT_EQ(r.cls.proc->GroupGetMaster(r.g), r.p["P1"]); });
  r.Settle();
  auto asked = r.Ext(WJ_GROUP_EXT_MASTER);
  ASSERT_EQ(asked.size(), 1u);
  // The owner gets the name in its full field of 128 bytes. The peer passed along is the sender of
  // the announcement, the host, and not the announced P1.
  EXPECT_EQ(asked[0].first.v[2], 128u);
  EXPECT_EQ(asked[0].first.v[3], WJ_GROUP_EXT_MASTER << 16);
  EXPECT_EQ(asked[0].first.v[4], r.host);
  EXPECT_STREQ(asked[0].second.c_str(), "P1");
  // The answer hands back the value received with the question, which ties it to the master
  // announcement; 13 is taken as a refusal.
  EXPECT_EQ(r.node->ObjectExtReply(r.g, 13, nullptr, 0, asked[0].first.v[3]), WJ_NODE_OK);
  r.Under([&] { EXPECT_EQ(r.cls.proc->GroupGetMaster(r.g), 0u); });

  // A group without master announcements ignores them.
  uint32_t plain = r.node->ObjectAdd("plain", 1, r.host, 0);
  r.Deliver(plain, r.host, WJ_GROUP_MASTER, MasterMsg("P1"));
  r.Under([&] { EXPECT_EQ(r.cls.proc->GroupGetMaster(plain), 0u); });
}

TEST(GroupClass, AttachedObjectsFollowTheMembers) {
  MemberRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_MODIFY));
  ASSERT_EQ(r.Modify(r.g, 1, {{"P1", 0}, {"P2", 0}, {"me", 0}}), WJ_NODE_OK);
  r.Settle();
  r.peer->Clear();
  uint32_t a = r.node->ObjectAdd("att", 5, r.g, 0);
  ASSERT_NE(a, 0u);
  std::vector<uint32_t> offered;
  for (auto& c : r.peer->Calls("SendSyncReport"))
    if (c.v[0] == a && c.v[2] == 1) offered.push_back(c.v[1]);
  // The offers go out in ring order, and the own peer is skipped although it is a member.
  EXPECT_EQ(offered, (std::vector<uint32_t>{r.p["P1"], r.p["P2"]})) << "every member but the own peer";

  // A member removed: the object's synchronisation with it ends.
  r.peer->Clear();
  ASSERT_EQ(r.Modify(r.g, 0, {{"P1", 0}}), WJ_NODE_OK);
  EXPECT_TRUE(r.peer->WaitCall({"SendSyncReport", {a, r.p["P1"], 0}}));
  // Detached when deleted: off with every member left.
  r.peer->Clear();
  r.node->ObjectDelete(a);
  // P1 was already switched off when it left the group, so P2 is the one remaining member to end
  // with.
  EXPECT_TRUE(r.peer->WaitCall({"SendSyncReport", {a, r.p["P2"], 0}}));
}

TEST(GroupClass, PeerStatusChanges) {
  HostRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_HOST | F::FLAG_MODIFY | F::FLAG_REPORT, {1, 2}));
  // P1 and P2 joined by message while P3 is added by Modify. The test depends on this difference
  // when the peer objects are deleted.
  ASSERT_EQ(r.Modify(r.g, 1, {{"P3", 0}}), WJ_NODE_OK);
  r.ClearOwner();
  r.peer->ClearSent();
  CWJNodeClassProc* np = r.peer->nodeProc;

  // Offline without flag 0x40: every member stays.
  r.Under([&] { np->GroupPeerSync(r.p["P1"], 0); });
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P1", "P2", "P3"}));
  // Deleted: the joined member goes and the others are told; the one added by Modify stays with peer 0.
  r.node->ObjectDelete(r.p["P1"]);
  r.node->ObjectDelete(r.p["P3"]);
  EXPECT_EQ(r.Names(r.g), (std::vector<std::string>{"P2", "P3"}));
  EXPECT_TRUE(Has(To(r, r.p["P2"]), "-P1"));
  // P3 keeps its place in the ring by name, with no peer object behind it.
  EXPECT_EQ(r.MemberPeer(r.g, "P3"), 0u);
  r.Settle();
  EXPECT_TRUE(r.Ext(WJ_GROUP_EXT_MEMBERS).empty()) << "a status change is not reported";

  // Back under a new peer object: the member takes it again.
  uint32_t again = r.Peer("P3", "10.0.0.3:1");
  r.Under([&] { np->GroupPeerSync(again, 1); });
  EXPECT_EQ(r.MemberPeer(r.g, "P3"), again);

  // With flag 0x40 an offline peer's member goes at once, announced to the others.
  uint32_t g2 = r.node->ObjectAdd("g2", 1, 0, F::FLAG_HOST | F::FLAG_OFFLINE);
  // Setup brought the peers into step with g only, so the new group needs this for itself.
  r.InStep(g2, r.p["P2"]);
  r.InStep(g2, again);
  r.Deliver(g2, r.p["P2"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  r.Deliver(g2, again, WJ_GROUP_REF_REQUEST, RefRequest(1));
  r.peer->ClearSent();
  r.Under([&] { np->GroupPeerSync(again, 0); });
  EXPECT_EQ(r.Names(g2), (std::vector<std::string>{"P2"}));
  EXPECT_TRUE(Has(To(r, r.p["P2"]), "-P3"));
}

TEST(GroupClass, FullQueueRetriedEverySecondAndOnAcknowledgement) {
  HostRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_HOST, {1, 2}));
  uint32_t inst = r.Inst(r.g);
  // P1's send queue is full: what it should hear waits.
  r.SendResult(r.p["P1"], 0);
  r.Deliver(r.g, r.p["P3"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  r.Deliver(r.g, r.p["P4"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  EXPECT_TRUE(To(r, r.p["P1"]).empty());
  EXPECT_EQ(r.Pending(r.g), static_cast<uint32_t>(F::PEND_ADD));
  // Twelve ticks are enough for a retry to come round, as the last part of this test shows.
  r.Tick(12);
  EXPECT_TRUE(To(r, r.p["P1"]).empty()) << "still full";
  EXPECT_EQ(r.Pending(r.g), static_cast<uint32_t>(F::PEND_ADD));

  // Room again: an acknowledgement from P1 lets them go at once.
  r.SendsGo();
  r.Under([&] {
    WJ_MCAST_RES_S res{};
    r.group->OnSend(inst, 0, &res, 0, r.p["P1"]);
  });
  // Both waiting updates leave on one acknowledgement, in the order in which the joins came.
  EXPECT_EQ(To(r, r.p["P1"]), (std::vector<std::string>{"+P3", "+P4"}));
  EXPECT_EQ(r.Pending(r.g), 0u);

  // Queued again, and this time the member it is about leaves meanwhile: only the rest goes, on the timer.
  r.peer->ClearSent();
  r.SendResult(r.p["P1"], 0);
  r.Deliver(r.g, r.p["P5"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  r.Deliver(r.g, r.p["P6"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  // P1 has not heard of P5 yet, so nothing needs taking back: the waiting add is dropped and no
  // "-P5" is sent in its place.
  r.Deliver(r.g, r.p["P5"], WJ_GROUP_REF_REQUEST, RefRequest(0));
  r.SendsGo();
  r.Tick(12);
  EXPECT_EQ(To(r, r.p["P1"]), (std::vector<std::string>{"+P6"}));
  EXPECT_EQ(r.Pending(r.g), 0u);
}

TEST(GroupClass, JoinRetriedUntilItGoesOut) {
  GroupRig r;
  ASSERT_TRUE(r.Start());
  uint32_t host = r.Peer("H", "10.0.0.100:1");
  // The block must be set before the group is added, since the join goes out as soon as the group
  // is in step with the host.
  r.SendResult(host, 0);
  uint32_t g = r.node->ObjectAdd("g", 1, host, 0);
  r.Settle();
  EXPECT_TRUE(To(r, host).empty());
  EXPECT_EQ(r.Pending(g), static_cast<uint32_t>(F::PEND_JOIN));
  r.SendsGo();
  r.Tick(12);
  EXPECT_EQ(To(r, host), (std::vector<std::string>{"join"}));
  EXPECT_EQ(r.Pending(g), 0u);
}

// In the ring of nine, P1 knows P2, P3 and P4 on one side and P9, P8 and P7 on the other. P5 is
// four steps away both by case and by position, so only the flag on the receiver or on the subject
// lets the update through.
TEST(GroupClass, RetriedUpdatesAroundTheWindowStillGoOut) {
  // An update the batch sent past the window (to a member told about everyone, or about one
  // announced to everyone) is not dropped by the window test when it is retried.
  struct Case {
    const char* to;
    uint32_t toFlags;
    const char* about;
    uint32_t aboutFlags;
  } cases[] = {{"P1", 0, "P5", F::MEMBER_ANNOUNCED}, {"P1", F::MEMBER_ALL, "P5", 0}};
  for (const auto& c : cases) {
    HostRig r;
    ASSERT_TRUE(r.Setup(F::FLAG_HOST | F::FLAG_RING, {2, 3, 4, 6, 7, 8, 9}));
    ASSERT_EQ(r.Modify(r.g, 1, {{c.to, c.toFlags}}), WJ_NODE_OK);
    // Whatever the add of the receiver itself sets off is finished first, so the blocked queue
    // affects only the update about P5.
    r.Settle();
    r.SendResult(r.p[c.to], 0);
    ASSERT_EQ(r.Modify(r.g, 1, {{c.about, c.aboutFlags}}), WJ_NODE_OK);
    EXPECT_FALSE(Has(To(r, r.p[c.to]), std::string("+") + c.about));
    // Only the add bit is compared here, as other work may be waiting at the same time.
    ASSERT_EQ(r.Pending(r.g) & F::PEND_ADD, static_cast<uint32_t>(F::PEND_ADD)) << c.toFlags;
    r.SendsGo();
    r.Tick(12);
    EXPECT_TRUE(Has(To(r, r.p[c.to]), std::string("+") + c.about)) << c.toFlags << "/" << c.aboutFlags;
    EXPECT_EQ(r.Pending(r.g), 0u);
  }
}

TEST(GroupClass, UpdatesWaitWhenNoMulticastUnitIsFree) {
  // Three units: the replies to P1 and P2 keep theirs until acknowledged, P3's takes the last.
  HostRig r;
  // Clearing the sent messages in Setup only empties the record; the two replies still hold their
  // units, leaving 3 - 2 = 1 free.
  ASSERT_TRUE(r.Setup(F::FLAG_HOST, {1, 2}, 3));
  r.Deliver(r.g, r.p["P3"], WJ_GROUP_REF_REQUEST, RefRequest(1));
  EXPECT_EQ(To(r, r.p["P3"]), (std::vector<std::string>{"reply:P1,P2,P3"}));
  EXPECT_TRUE(To(r, r.p["P1"]).empty()) << "no unit for the batch";
  EXPECT_EQ(r.Pending(r.g), static_cast<uint32_t>(F::PEND_ADD));
  // Unacknowledged units expire after 3 s; the waiting updates then go out.
  r.Tick(45);
  EXPECT_EQ(To(r, r.p["P1"]), (std::vector<std::string>{"+P3"}));
  EXPECT_EQ(To(r, r.p["P2"]), (std::vector<std::string>{"+P3"}));
  EXPECT_EQ(r.Pending(r.g), 0u);
}

TEST(GroupClass, MasterForAMemberWhosePeerIsGoneWaitsForItsReturn) {
  HostRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_HOST | F::FLAG_MASTER, {1}));
  ASSERT_EQ(r.Modify(r.g, 1, {{"P3", 0}}), WJ_NODE_OK);
  // Added by Modify, P3 remains a member without a peer object, which leaves the group with
  // someone it cannot reach.
  r.node->ObjectDelete(r.p["P3"]);
  ASSERT_EQ(r.MemberPeer(r.g, "P3"), 0u);
  r.peer->ClearSent();
  // The request succeeds although one member cannot be told; that part is kept as pending work.
  ASSERT_EQ(r.node->ObjectRequest(r.g, WJ_GROUP_METHOD_MASTER, "(Peer){P1}", 0, 0), WJ_NODE_OK);
  EXPECT_EQ(To(r, r.p["P1"]), (std::vector<std::string>{"master:P1"}));
  EXPECT_EQ(r.peer->Sent().size(), 1u) << "nothing went anywhere for the member without a peer";
  EXPECT_EQ(r.Pending(r.g), static_cast<uint32_t>(F::PEND_MASTER));
  uint32_t back = r.Peer("P3", "10.0.0.3:1");
  // The member has to be tied to its new peer object first, otherwise the retry would still have
  // nowhere to send.
  r.Under([&] { r.peer->nodeProc->GroupPeerSync(back, 1); });
  r.Tick(12);
  EXPECT_TRUE(Has(To(r, back), "master:P1"));
  EXPECT_EQ(r.Pending(r.g), 0u);
}

TEST(GroupClass, SyncsOwedForADetachedObjectAreDropped) {
  MemberRig r;
  ASSERT_TRUE(r.Setup(F::FLAG_MODIFY));
  ASSERT_EQ(r.Modify(r.g, 1, {{"P1", 0}}), WJ_NODE_OK);
  r.Settle();
  // Offers now fail, so attaching the object leaves one owed to P1.
  r.Under([&] { r.peer->syncResult = 0; });
  uint32_t a = r.node->ObjectAdd("att", 5, r.g, 0);
  ASSERT_NE(a, 0u);
  const uint32_t syncBits = F::PEND_SYNC_ON | F::PEND_SYNC_OFF;
  EXPECT_EQ(r.Pending(r.g) & syncBits, static_cast<uint32_t>(F::PEND_SYNC_ON)) << "P1 could not be offered the object";
  r.node->ObjectDelete(a);
  // Neither bit may remain: P1 never received the offer, so there is nothing to switch off either.
  EXPECT_EQ(r.Pending(r.g) & syncBits, 0u);
  // Offers would succeed again and the record is empty, so a leftover entry would show up as a
  // call during the ticks.
  r.Under([&] { r.peer->syncResult = 1; });
  r.peer->Clear();
  r.Tick(12);
  EXPECT_EQ(r.peer->Count("SendSyncReport"), 0u) << "nothing is offered for an object that is gone";
}

TEST(GroupClass, MarkupRequestsAndReportsCarryEscapedNames) {
  GroupRig r;
  // With the last argument at 1 the owner gets its reports as markup text, where the other tests
  // read binary records.
  ASSERT_TRUE(r.Start(64, "10.0.0.50:1", 0, 1));
  uint32_t g = r.node->ObjectAdd("g", 1, 0, F::FLAG_REPORT | F::FLAG_MASTER);
  // The name contains the brackets that the markup itself uses, so unencoded it would break the
  // parsing. The encoded text is copied into enc before the temporary result goes away.
  const std::string odd = "a(b){c}", enc = omlEncode(odd.c_str()).c_str();
  // If encoding changed nothing, the comparisons below would pass without testing it.
  ASSERT_NE(enc, odd);
  std::string req = "(Action){1}(PeerList){(" + enc + "){3}(P2){0}}";
  ASSERT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MODIFY, req.c_str(), 0, 0), WJ_NODE_OK);
  EXPECT_EQ(r.Names(g).size(), 2u);
  EXPECT_NE(r.node->ObjectGetID(odd.c_str()), 0u) << "the member's peer object has the decoded name";
  r.Settle();
  auto reports = r.Ext(WJ_GROUP_EXT_MEMBERS);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].second, "(MemberNum){2}(Action){1}(PeerList){(" + enc + "){3}(P2){0}}");

  // The message between peers carries the plain name; encoding happens only when the question to
  // the owner is written as markup.
  r.Deliver(g, r.node->ObjectGetID("P2"), WJ_GROUP_MASTER, MasterMsg(odd));
  r.Settle();
  auto asked = r.Ext(WJ_GROUP_EXT_MASTER);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].second, "(Peer){" + enc + "}");
  EXPECT_EQ(asked[0].first.v[2], 0u) << "a text goes without a size";
  // 128 characters fill the whole name field and leave no room for the NUL.
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MASTER, ("(Peer){" + std::string(128, 'x') + "}").c_str(), 0, 0),
            WJ_NODE_ERR_PARAM);
  EXPECT_EQ(r.node->ObjectRequest(g, WJ_GROUP_METHOD_MASTER, "(Peer){P2}", 0, 0), WJ_NODE_OK);
  uint32_t p2 = r.node->ObjectGetID("P2"), master = 0;
  r.Under([&] { master = r.cls.proc->GroupGetMaster(g); });
  // The request replaces the master announced just before, without waiting for the owner's answer
  // to it.
  EXPECT_EQ(master, p2);
}

}  // namespace
