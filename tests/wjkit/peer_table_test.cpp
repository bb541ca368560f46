// The peer class's table over its surroundings: what Open and Close leave there, the
// server entry found through the index kept there, the clock stamped on entries, and
// the address hash following the entries' life.
#include <gtest/gtest.h>

#include "p2p/node/wjPeer/wjPeerEnv.h"
#include "p2p/node/wjPeer/wjPeerTable.h"

namespace {

using ENTRY_S = CWJPeerTable::ENTRY_S;

// The table keeps the server's index in the surroundings rather than in itself, so setting it
// there is enough for Server() to find entry 2. Close must reset that index and the own id, or a
// later lookup would use values left from the closed table.
TEST(WjPeerTable, OpenAndCloseKeepTheSurroundingsInStep) {
  CWJPeerEnv env;
  CWJPeerTable table(env);
  table.Open(4, 7);
  ASSERT_TRUE(table.Ready());
  EXPECT_EQ(table.Size(), 4u);
  EXPECT_EQ(env.Markup(), 7u);
  EXPECT_EQ(table.Server(), nullptr) << "no server index yet";

  env.SetSelf(WjPeerId::FromRaw(55));
  env.SetServerIndex(2);
  EXPECT_EQ(table.Server(), table.Entry(2));
  EXPECT_TRUE(table.IsServer(*table.Entry(2)));
  EXPECT_FALSE(table.IsServer(*table.Entry(1)));
  EXPECT_TRUE(table.IsServerLike(*table.Entry(2)));
  EXPECT_FALSE(table.IsServerLike(*table.Entry(1)));

  table.Close();
  EXPECT_FALSE(table.Ready());
  EXPECT_TRUE(env.Self().IsNone());
  EXPECT_EQ(env.ServerIndex(), static_cast<uint32_t>(CWJPeerTable::NO_ENTRY));
  EXPECT_EQ(table.Server(), nullptr);
}

// Take and Release both stamp lastActive from the surroundings' second, here 42 and then 50.
// Release only empties the entry in place, which is why the pointer can still be read afterwards.
TEST(WjPeerTable, EntriesTakeTheClockOfTheSurroundings) {
  CWJPeerEnv env;
  CWJPeerTable table(env);
  table.Open(2, 0);
  env.SetSecond(42);
  ENTRY_S* a = table.Take(WjPeerId::FromRaw(9), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->lastActive, 42u);
  EXPECT_EQ(a->status, 1u);
  EXPECT_EQ(a->object.Raw(), 9u);
  ASSERT_NE(table.Take(WjPeerId::FromRaw(10), 0), nullptr);
  EXPECT_FALSE(table.HasFree());
  EXPECT_EQ(table.Take(WjPeerId::FromRaw(11), 0), nullptr) << "a full table gives nothing";

  env.SetSecond(50);
  table.Release(*a);
  EXPECT_EQ(a->lastActive, 50u);
  EXPECT_EQ(a->status, 0u);
  EXPECT_TRUE(a->object.IsNone());
  EXPECT_TRUE(table.HasFree());
  // Without a node no object can be looked up.
  EXPECT_EQ(table.EntryOf(WjPeerId::FromRaw(10)), nullptr);
}

// Take does not enter an address in the hash. The caller sets addr first and then calls HashAdd,
// which has only the entry to get the address from; Release takes it out again.
TEST(WjPeerTable, TheAddressHashFollowsTheEntries) {
  CWJPeerEnv env;
  CWJPeerTable table(env);
  table.Open(3, 0);
  WJ_ADDR_S where{};
  where.address[3] = 0x0100007F;
  where.port = 8000;
  EXPECT_EQ(table.Search(where), static_cast<uint32_t>(CWJPeerTable::NO_ENTRY));
  ENTRY_S* e = table.Take(WjPeerId::FromRaw(5), 0);
  ASSERT_NE(e, nullptr);
  e->addr = where;
  table.HashAdd(*e);
  EXPECT_EQ(table.Search(where), table.IndexOf(e));
  // The port belongs to the key: the same host at 8001 is not found.
  WJ_ADDR_S otherPort = where;
  otherPort.port = 8001;
  EXPECT_EQ(table.Search(otherPort), static_cast<uint32_t>(CWJPeerTable::NO_ENTRY));
  table.Release(*e);
  EXPECT_EQ(table.Search(where), static_cast<uint32_t>(CWJPeerTable::NO_ENTRY));
}

}  // namespace
