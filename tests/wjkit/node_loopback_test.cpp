// Two nodes over the real session layer on loopback, in server mode: class
// messages both ways, and start, stop and start again with nothing left behind.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "tests/wjkit/LoopPeer.h"
#include "p2p/transport/wjTimer.h"

using namespace nodetest;

namespace {

// One node over the real session layer with a data-carrying class in slot 4.
struct LoopNode {
  Board board;
  LoopPeer* peer = new LoopPeer(board);
  FakeClass cls{board};
  FakeOwner owner{board};
  CWJNode* node = new CWJNode(nullptr, peer, new FakeGroup(board));
  uint32_t chan = 0;
  std::vector<std::string> received;  // "code/param/extra/text"

  ~LoopNode() { node->Delete(); }
  bool Start(const char* name, const char* addr) {
    cls.onReceive = [this](uint32_t, uint32_t priority, uint32_t, uint32_t, uint32_t from) -> uint32_t {
      std::string buf(8192, 0);
      uint32_t code = 0xFFFF, param = 0, extra = 0;
      int32_t n = cls.proc->PeerReceive(from, &priority, nullptr, &code, &param, &extra, &buf[0], 8192, nullptr);
      if (n > 0) {
        std::lock_guard<std::mutex> l(board.mutex);
        received.push_back(std::to_string(code) + "/" + std::to_string(param) + "/" + std::to_string(extra) + "/" +
                           buf.substr(0, static_cast<size_t>(n)));
      }
      board.Changed();
      return 1;
    };
    WJ_CFG_S cfg{};
    cfg.word[0] = 8;
    cfg.word[17] = 1;  // server side: the drivers come up at the start
    // The address is set before the start, so the driver binds to it.
    if (!node->SetAddr(addr) || !node->AttachClass(&cls, 4, 16) || !node->Initialize(this, &owner, &cfg)) return false;
    chan = node->ObjectAdd("chan", 4, 0, 0);
    return node->ObjectAdd(name, 0, 0, 1) && chan;
  }
  void Under(const std::function<void()>& f) { node->ObjectRequest(chan, 999, &f, 0, 0); }
  bool WaitReceived(size_t n) {
    return board.WaitFor([&] { return received.size() >= n; });
  }
  // Sends `text` from this node's chan to the peer's chan.
  int32_t Send(uint32_t peerObject, uint32_t remoteChan, const std::string& text, uint32_t param, uint32_t extra) {
    int32_t failed = -9;
    Under([&] {
      peer->nodeProc->ObjSetPeerID(chan, remoteChan, peerObject);
      uint32_t m = cls.proc->MCastAlloc(chan, 7, 1, &peerObject, 1, 0, 3, extra);
      failed = cls.proc->MCastSend(m, param, text.data(), static_cast<uint32_t>(text.size()), 0, 0);
    });
    return failed;
  }
};


TEST(NodeLoopback, TwoServerNodesExchangeClassMessagesAndLeaveNothingBehind) {
  ASSERT_EQ(wjTimerInit(68), 1u);
  size_t fds = Entries("/proc/self/fd"), threads = Entries("/proc/self/task");
  for (int round = 0; round < 2; ++round) {
    LoopNode a, b;
    // Ports of the system's choosing, read back: suites of other checkouts may run at once.
    ASSERT_TRUE(a.Start("nodeA", "127.0.18.1:0")) << round;
    ASSERT_TRUE(b.Start("nodeB", "127.0.18.2:0")) << round;
    char where[64];
    ASSERT_EQ(b.node->GetAddr(where, sizeof where, 0), 1u);
    WJ_ADDR_S addrB{};
    wjStrToAddr(where, &addrB);
    ASSERT_EQ(addrB.address[3], V4("127.0.18.2:1").address[3]) << where;
    ASSERT_NE(addrB.port, 0) << where;
    uint32_t toB = a.node->ObjectAdd("nodeB", 0, 0, 0);
    a.Under([&] { a.peer->Connect(0, addrB); });
    ASSERT_TRUE(a.peer->WaitCall({"Connected", {0}}));
    ASSERT_TRUE(b.peer->WaitCall({"Connected", {0}}));
    uint32_t toA = b.peer->incoming;
    ASSERT_NE(toA, 0u);

    EXPECT_EQ(a.Send(toB, b.chan, "hello from A", 0x22, 0x1234), 0);
    ASSERT_TRUE(b.WaitReceived(1));
    EXPECT_EQ(b.received[0], "7/34/4660/hello from A");
    // A hears the acknowledgement, then that every peer is done.
    ASSERT_TRUE(a.cls.board.WaitFor([&] {
      bool acked = false, done = false;
      for (auto& c : a.cls.calls) {
        acked |= c.what == "OnSend" && c.v[1] == 0 && c.v[4] == toB && c.v[5] == 12;
        done |= c.what == "OnSend" && c.v[1] == 0 && c.v[4] == 0;
      }
      return acked && done;
    }));

    // The other way, a message of several fragments.
    std::string big(5000, 0);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(b.Send(toA, a.chan, big, 3, 9), 0);
    ASSERT_TRUE(a.WaitReceived(1));
    EXPECT_EQ(a.received[0], "7/3/9/" + big);

    a.node->Clean();
    b.node->Clean();
  }
  // No descriptor, thread or timer slot is left behind.
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_TRUE(ThreadsBackTo(threads)) << Entries("/proc/self/task") << " threads, " << threads << " before";
  struct NoOp : IWJTimerProc {
    void OnTimer(uint32_t, uint32_t) override {}
  } noop;
  std::vector<uint32_t> ids;
  for (int i = 0; i < 68; ++i) ids.push_back(wjTimerAdd(1000, &noop, 0));
  for (uint32_t id : ids) EXPECT_NE(id, 0u);
  EXPECT_EQ(wjTimerAdd(1000, &noop, 0), 0u);
  for (uint32_t id : ids) wjTimerDelete(id);
  wjTimerClean();
}

}  // namespace
