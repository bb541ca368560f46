// The session layer's parts on their own, below the front: the pending table
// and the handles the node is told of it. A handle names its entry only with
// the cookie it was given and only while the entry is the one it was given
// for; whatever else a node (or a forged event) hands back names nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "p2p/transport/wjSession/wjSessEvents.h"
#include "p2p/transport/wjSession/wjSessLock.h"
#include "p2p/transport/wjSession/wjSessPending.h"

namespace {

WJ_ADDR_S Addr(uint8_t host, uint16_t port) {
  WJ_ADDR_S a{};
  a.address[3] = host;
  a.port = port;
  return a;
}

// A table under the lock, and the handles its new-session events carry.
struct PendingRig {
  explicit PendingRig(uint32_t count) {
    lk = lock.Lock();
    EXPECT_NE(lk, nullptr);
    EXPECT_TRUE(pending.Create(*lk, count));
  }
  ~PendingRig() {
    pending.Release();
    lock.Unlock(*lk);
  }
  // The handles of the events Announce queued, oldest first.
  std::vector<uint32_t> Announced() {
    pending.Announce(*lk, events);
    std::vector<uint32_t> out;
    CWJSessEvents::EVENT_S* batch = events.Take(*lk);
    for (CWJSessEvents::EVENT_S* e = batch; e; e = e->next) {
      EXPECT_EQ(e->code, WJ_SOCK_EVENT_NEW);
      out.push_back(e->p2);
    }
    CWJSessEvents::Delete(batch);
    return out;
  }
  CWJSessPending::PEND_S* Find(uint32_t raw) { return pending.Find(*lk, WjSessPendHandle::FromRaw(raw)); }

  CWJSessLock lock;
  const WjSessLocked* lk = nullptr;
  CWJSessEvents events;
  CWJSessPending pending;
};

TEST(WjSessionParts, APendingHandleNamesItsEntryOnlyWithItsOwnCookieAndIndex) {
  PendingRig rig(2);
  const WJ_ADDR_S a = Addr(7, 700), b = Addr(8, 800);
  ASSERT_TRUE(rig.pending.Record(*rig.lk, a, 1, 0x1111));
  ASSERT_TRUE(rig.pending.Record(*rig.lk, b, 0, 0));
  const std::vector<uint32_t> told = rig.Announced();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(rig.Announced().empty()) << "an entry is announced once";
  const uint32_t ha = told[0], hb = told[1];
  ASSERT_NE(ha >> 16, hb >> 16);

  struct Case {
    const char* name;
    uint32_t raw;
    const WJ_ADDR_S* entry;  // null: names nothing
  };
  const Case cases[] = {
      {"a's own handle", ha, &a},
      {"b's own handle", hb, &b},
      {"a's index, another cookie", ha ^ 0x1u, nullptr},
      {"a's index, a cookie far from its own", ha ^ 0x8000u, nullptr},
      {"a's cookie beyond the table", (2u << 16) | (ha & 0xFFFFu), nullptr},
      {"the last index there is", 0xFFFF0000u | (ha & 0xFFFFu), nullptr},
      {"no handle", 0, nullptr},
  };
  for (const Case& c : cases) {
    CWJSessPending::PEND_S* e = rig.Find(c.raw);
    if (!c.entry) {
      EXPECT_EQ(e, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(std::memcmp(e->addr.address, c.entry->address, sizeof e->addr.address), 0) << c.name;
    EXPECT_EQ(e->addr.port, c.entry->port) << c.name;
  }
  EXPECT_EQ(rig.Find(ha)->kind, 1u);
  EXPECT_EQ(rig.Find(ha)->stamp, 0x1111u);
}

TEST(WjSessionParts, ARefusedOrTakenEntryIsNoLongerNamedByItsOldHandle) {
  PendingRig rig(1);
  const WJ_ADDR_S a = Addr(9, 900);
  ASSERT_TRUE(rig.pending.Record(*rig.lk, a, 1, 0x2222));
  const std::vector<uint32_t> first = rig.Announced();
  ASSERT_EQ(first.size(), 1u);
  const uint32_t h1 = first[0];

  // A refusal under a handle that is not the entry's changes nothing.
  rig.pending.Refuse(*rig.lk, WjSessPendHandle::FromRaw(h1 ^ 0x1u));
  rig.pending.Refuse(*rig.lk, WjSessPendHandle::FromRaw((1u << 16) | (h1 & 0xFFFFu)));
  ASSERT_NE(rig.Find(h1), nullptr) << "still the entry after refusals that name another";

  rig.pending.Refuse(*rig.lk, WjSessPendHandle::FromRaw(h1));
  EXPECT_EQ(rig.Find(h1), nullptr) << "refused";

  // The same peer asks again: a fresh entry under a handle of its own.
  ASSERT_TRUE(rig.pending.Record(*rig.lk, a, 1, 0x3333));
  const std::vector<uint32_t> second = rig.Announced();
  ASSERT_EQ(second.size(), 1u);
  const uint32_t h2 = second[0];
  EXPECT_NE(h2, h1);
  EXPECT_EQ(rig.Find(h1), nullptr) << "the refused handle names the new entry neither";
  CWJSessPending::PEND_S* e = rig.Find(h2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->stamp, 0x3333u);

  // Taken (Add): done with, and its handle with it.
  rig.pending.Free(*rig.lk, e);
  EXPECT_EQ(rig.Find(h2), nullptr) << "taken";
  EXPECT_TRUE(rig.Announced().empty()) << "nothing left to announce";
}

}  // namespace
