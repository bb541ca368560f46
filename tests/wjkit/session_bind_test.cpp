// An incoming session that its owner takes over only once it is established,
// as the peer class does: it accepts the session under a pending parameter,
// refuses what arrives before the connect event, and on that event gives the
// session the parameter of its peer entry. The new parameter restarts the
// session under a new stamp, so that the peer starts over and its owner, told
// of the connect again, sends again what was refused. Over the in-memory pipe.
#include <gtest/gtest.h>

#include "tests/support/SessionPipe.h"

using namespace sessiontest;

namespace {

// The pending parameter has low bits set; a peer entry's has none.
const uint32_t kPending = 0x1FFFF;
const uint32_t kBound = 0x10000;

// The opening side: its owner announces itself on every connect event.
struct Announcer : RecNode {
  Message hello{0, 5, 1, 0, 0, Bytes(80, 5)};
  uint32_t slot = 0;
  uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                      uint32_t p2) override {
    uint32_t r = RecNode::SocketProc(code, priority, msgCode, p0, p1, p2);
    if (code == WJ_SOCK_EVENT_CONNECT) SendMsg(*sock, slot, hello);
    return r;
  }
};

// The accepting side's owner. `late` is handed to this side right after the
// session got its entry's parameter, as a late copy on the way would be.
struct Binder : RecNode {
  Pipe* pipe = nullptr;
  WJ_ADDR_S from{}, self{};
  std::vector<uint8_t> late;
  uint32_t slot = 0xFFFFFFFFu;
  uint32_t refused = 0;
  uint32_t SocketProc(uint32_t code, uint32_t priority, uint32_t msgCode, uint32_t p0, uint32_t p1,
                      uint32_t p2) override {
    if (code == WJ_SOCK_EVENT_NEW) {
      int32_t s = sock->Add(nullptr, p2, kPending);
      if (s < 0) return 0;
      slot = static_cast<uint32_t>(s);
      return 1;
    }
    if (code == WJ_SOCK_EVENT_RECEIVE && (p2 & 0xFFFFu)) {
      ++refused;
      return 0;
    }
    if (code == WJ_SOCK_EVENT_CONNECT && p2 == kPending) {
      sock->SetPeerParam(slot, kBound);
      slots[kBound] = slot;
      if (!late.empty()) pipe->Hand(from, self, late);
    }
    return RecNode::SocketProc(code, priority, msgCode, p0, p1, p2);
  }
};

const std::vector<uint8_t>* LastOfType(const std::vector<std::vector<uint8_t>>& sent, uint8_t type) {
  for (auto it = sent.rbegin(); it != sent.rend(); ++it)
    if (it->size() > 1 && (*it)[1] == type) return &*it;
  return nullptr;
}

struct Case {
  const char* what;
  uint8_t late;  // the type of a's init packet handed to b late, 0 none
};

void TakeOver(const Case& c) {
  SCOPED_TRACE(c.what);
  Pipe pipe(7);
  // The owners outlive the layers, which may still call them as they end.
  Announcer an;
  Binder bn;
  Side a(pipe, 2, "a"), b(pipe, 3, "b");
  an.sock = &a.sock;
  a.sock.Attach(&an);
  bn.sock = &b.sock;
  bn.pipe = &pipe;
  bn.from = a.end.m_self;
  bn.self = b.end.m_self;
  b.sock.Attach(&bn);
  WJ_ADDR_S to = b.end.m_self;
  const int32_t slot = a.sock.Add(&to, 0, 0x50000);
  ASSERT_GE(slot, 0);
  an.slot = static_cast<uint32_t>(slot);
  an.slots[0x50000] = an.slot;
  if (c.late) {
    // Taken once a has sent its reply to b's first query: what b connects on.
    ASSERT_TRUE(pipe.RunUntil([&] { return LastOfType(a.end.m_sent, WJ_SK_TYPE_INITR) != nullptr; }, 200));
    const std::vector<uint8_t>* copy = LastOfType(a.end.m_sent, c.late);
    ASSERT_NE(copy, nullptr);
    bn.late = *copy;
  }
  ASSERT_TRUE(pipe.RunUntil([&] { return !bn.got.empty(); }, 1000))
      << "b refused " << bn.refused << " before it took the session over; a was told of " << an.connects
      << " connects";
  ASSERT_GE(bn.refused, 1u) << "the announcement came before the take-over, as the case needs";
  pipe.RunUntil([] { return false; }, 100);
  for (const Message& m : bn.got) EXPECT_TRUE(m == an.hello);
}

// What the peer sent before the session was taken over reaches the owner once
// it is: with nothing else on the way, and with a late copy of an init packet
// the peer sent under the stamps given up (it answered a repeated query twice,
// or a path held back one of its repeated queries), which must not undo the
// restart.
TEST(WjSessionBind, WhatWasRefusedBeforeTheTakeOverArrivesAfterIt) {
  const Case cases[] = {{"nothing late", 0},
                        {"late copy of the peer's reply", WJ_SK_TYPE_INITR},
                        {"late copy of the peer's query", WJ_SK_TYPE_INITQ}};
  for (const Case& c : cases) TakeOver(c);
}

}  // namespace
