// Data objects between two nodes over the real session layer on loopback: the
// peer objects are the loopback peer class's, the data class is the kit's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/wjkit/LoopPeer.h"
#include "p2p/node/wjData/wjClassData.h"
#include "p2p/transport/wjTimer.h"

using namespace nodetest;

namespace {

const uint32_t kBuffered = 0x10002;

// One node with the data class in slot 4 and a driver class in slot 5 whose
// method 999 runs test code under the node lock.
struct DataNode {
  Board board;
  LoopPeer* peer = new LoopPeer(board);
  CWJClassData data;
  FakeClass driverCls{board};
  FakeOwner owner{board};
  CWJNode* node = new CWJNode(nullptr, peer, new FakeGroup(board));
  uint32_t driver = 0;

  ~DataNode() { node->Delete(); }
  bool Start(const char* name, const char* addr) {
    WJ_CFG_S cfg{};
    cfg.word[0] = 8;
    cfg.word[17] = 1;
    if (!node->SetAddr(addr) || !node->AttachClass(&data, 4, 8) || !node->AttachClass(&driverCls, 5, 4) ||
        !node->Initialize(this, &owner, &cfg))
      return false;
    driver = node->ObjectAdd("driver", 5, 0, 0);
    return node->ObjectAdd(name, 0, 0, 1) && driver;
  }
  void Under(const std::function<void()>& f) { node->ObjectRequest(driver, 999, &f, 0, 0); }
  size_t Ext(uint32_t object, uint32_t method) {
    size_t n = 0;
    for (auto& c : owner.Calls("OnExtRequest")) n += c.v[0] == object && c.v[1] == method;
    return n;
  }
  bool WaitExt(uint32_t object, uint32_t method, size_t more) {
    return board.WaitFor([&] {
      size_t n = 0;
      for (auto& c : owner.calls) n += c.what == "OnExtRequest" && c.v[0] == object && c.v[1] == method;
      return n >= more;
    });
  }
  uint32_t Write(uint32_t object, const std::string& bytes, uint32_t priority, WJ_DATA_IO_S* io) {
    *io = WJ_DATA_IO_S{const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), priority, 0};
    return node->ObjectRequest(object, WJ_DATA_METHOD_WRITE, io, sizeof *io, 0);
  }
  // Writes, waiting for an acknowledgement after each busy answer.
  uint32_t WriteWhole(uint32_t object, const std::string& bytes, uint32_t priority, uint32_t* busy) {
    for (;;) {
      size_t acks = Ext(object, WJ_DATA_EXT_ACKED);
      WJ_DATA_IO_S io;
      uint32_t r = Write(object, bytes, priority, &io);
      if (r != WJ_NODE_ERR_NOROOM) return r;
      ++*busy;
      if (!WaitExt(object, WJ_DATA_EXT_ACKED, acks + 1)) return r;
    }
  }
  uint32_t Read(uint32_t object, std::string* into, uint32_t* priority) {
    into->assign(170000, 0);
    WJ_DATA_IO_S io{&(*into)[0], static_cast<uint32_t>(into->size()), 9, 0};
    uint32_t r = node->ObjectRequest(object, WJ_DATA_METHOD_READ, &io, sizeof io, 0);
    into->resize(io.length);
    *priority = io.priority;
    return r;
  }
  // Reads the next message, waiting for the arrival report when nothing waits.
  uint32_t ReadWhole(uint32_t object, std::string* into) {
    for (;;) {
      size_t waits = Ext(object, WJ_DATA_EXT_WAITING);
      uint32_t priority = 0;
      uint32_t r = Read(object, into, &priority);
      if (r != WJ_NODE_ERR_NODATA) return r;
      if (!WaitExt(object, WJ_DATA_EXT_WAITING, waits + 1)) return r;
    }
  }
};

// Two started nodes joined by one session, each with a buffered data object
// named "data" towards the other, the remote ids known on both sides.
struct DataPair {
  DataNode a, b;
  uint32_t toB = 0, toA = 0, dataA = 0, dataB = 0;
  bool ok = false;
  // A message object at each end, each the other's peer object.
  bool MessageObjects(uint32_t* msgA, uint32_t* msgB) {
    *msgA = a.node->ObjectAdd("msg", 4, toB, 0x10000);
    *msgB = b.node->ObjectAdd("msg", 4, toA, 0x10000);
    if (!*msgA || !*msgB) return false;
    a.Under([&] { a.peer->nodeProc->ObjSetPeerID(*msgA, *msgB, toB); });
    b.Under([&] { b.peer->nodeProc->ObjSetPeerID(*msgB, *msgA, toA); });
    return true;
  }
  DataPair() {
    if (!a.Start("nodeA", "127.0.20.1:0") || !b.Start("nodeB", "127.0.20.2:0")) return;
    char where[64];
    WJ_ADDR_S addrB{};
    if (!b.node->GetAddr(where, sizeof where, 0) || !wjStrToAddr(where, &addrB)) return;
    toB = a.node->ObjectAdd("nodeB", 0, 0, 0);
    a.Under([&] { a.peer->Connect(0, addrB); });
    if (!a.peer->WaitCall({"Connected", {0}}) || !b.peer->WaitCall({"Connected", {0}})) return;
    toA = b.peer->incoming;
    dataA = a.node->ObjectAdd("data", 4, toB, kBuffered);
    dataB = b.node->ObjectAdd("data", 4, toA, kBuffered);
    if (!toA || !dataA || !dataB) return;
    // The peer class's object synchronisation stands in here: each side learns the other's id.
    a.Under([&] { a.peer->nodeProc->ObjSetPeerID(dataA, dataB, toB); });
    b.Under([&] { b.peer->nodeProc->ObjSetPeerID(dataB, dataA, toA); });
    ok = true;
  }
};

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 1280) & 0xFF);
  return s;
}

class DataLoopback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wjTimerInit(64); }
  static void TearDownTestSuite() { wjTimerClean(); }
};

TEST_F(DataLoopback, MessagesOfEverySizeArriveInOrderBothWays) {
  DataPair p;
  ASSERT_TRUE(p.ok);
  const size_t sizes[] = {1, 1280, 1281, 65536, 163840};
  // Priority 2 has the largest send queue (128 fragments of 1280 bytes), so 160 KiB just fits.
  auto run = [&](DataNode& from, uint32_t fromObj, DataNode& to, uint32_t toObj, uint32_t seed, uint32_t* busy,
                 std::vector<std::string>* got, std::vector<uint32_t>* results) {
    std::thread writer([&] {
      for (size_t i = 0; i < 5; ++i) results->push_back(from.WriteWhole(fromObj, Pattern(sizes[i], seed + i), 2, busy));
    });
    for (size_t i = 0; i < 5; ++i) {
      std::string m;
      if (to.ReadWhole(toObj, &m) != WJ_NODE_OK) break;
      got->push_back(m);
    }
    writer.join();
  };
  uint32_t busyAB = 0, busyBA = 0;
  std::vector<std::string> gotB, gotA;
  std::vector<uint32_t> resAB, resBA;
  std::thread ab([&] { run(p.a, p.dataA, p.b, p.dataB, 1, &busyAB, &gotB, &resAB); });
  run(p.b, p.dataB, p.a, p.dataA, 50, &busyBA, &gotA, &resBA);
  ab.join();
  EXPECT_EQ(resAB, std::vector<uint32_t>(5, WJ_NODE_OK));
  EXPECT_EQ(resBA, std::vector<uint32_t>(5, WJ_NODE_OK));
  ASSERT_EQ(gotB.size(), 5u);
  ASSERT_EQ(gotA.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(gotB[i] == Pattern(sizes[i], 1 + static_cast<uint32_t>(i))) << "A to B, message " << i;
    EXPECT_TRUE(gotA[i] == Pattern(sizes[i], 50 + static_cast<uint32_t>(i))) << "B to A, message " << i;
  }
  // Every report names the priority written and the peer of the session.
  for (auto& c : p.a.owner.Calls("OnExtRequest")) {
    if (c.v[1] == WJ_DATA_EXT_ACKED || c.v[1] == WJ_DATA_EXT_WAITING) {
      EXPECT_EQ(c.v[2], sizeof(WJ_DATA_EVENT_S));
      EXPECT_EQ(c.v[4], p.toB);
    }
  }
  for (auto& d : p.a.owner.requestData) {
    if (d.size() == sizeof(WJ_DATA_EVENT_S)) {
      WJ_DATA_EVENT_S e;
      std::memcpy(&e, d.data(), sizeof e);
      EXPECT_EQ(e.zero, 0u);
      EXPECT_EQ(e.priority, 2u);
    }
  }
}

TEST_F(DataLoopback, FullQueueReportsBusyAndRecovers) {
  DataPair p;
  ASSERT_TRUE(p.ok);
  const std::string big = Pattern(163840, 3);
  // B does not read: its receive queue (192 fragments) takes one message and part
  // of the next, so from the second message on A's queue cannot drain.
  uint32_t sent = 0, r = WJ_NODE_OK;
  WJ_DATA_IO_S io{};
  for (int i = 0; i < 16; ++i) {
    size_t acks = p.a.Ext(p.dataA, WJ_DATA_EXT_ACKED);
    r = p.a.Write(p.dataA, big, 2, &io);
    if (r == WJ_NODE_OK) {
      ++sent;
      EXPECT_EQ(io.length, big.size());
      continue;
    }
    if (r != WJ_NODE_ERR_NOROOM || sent >= 2) break;
    ASSERT_TRUE(p.a.WaitExt(p.dataA, WJ_DATA_EXT_ACKED, acks + 1)) << "B still has room";
  }
  ASSERT_EQ(r, WJ_NODE_ERR_NOROOM) << "after " << sent << " messages";
  ASSERT_EQ(sent, 2u);
  EXPECT_EQ(io.length, 0u) << "a failed write reports length 0";
  EXPECT_EQ(io.out, 0u);
  WJ_DATA_REMAIN_S rem{1, 2, 999};
  ASSERT_EQ(p.a.node->ObjectRequest(p.dataA, WJ_DATA_METHOD_REMAIN, &rem, sizeof rem, 0), WJ_NODE_OK);
  EXPECT_LT(rem.out, 128u);
  // B reads what waits; A's write then goes through, and everything arrives whole and in order.
  uint32_t busy = 0;
  std::thread writer([&] { r = p.a.WriteWhole(p.dataA, Pattern(1281, 4), 2, &busy); });
  std::vector<std::string> got;
  for (uint32_t i = 0; i <= sent; ++i) {
    std::string m;
    ASSERT_EQ(p.b.ReadWhole(p.dataB, &m), WJ_NODE_OK) << i;
    got.push_back(m);
  }
  writer.join();
  EXPECT_EQ(r, WJ_NODE_OK);
  for (uint32_t i = 0; i < sent; ++i) EXPECT_TRUE(got[i] == big) << i;
  EXPECT_TRUE(got[sent] == Pattern(1281, 4));
  std::string none;
  uint32_t priority = 0;
  EXPECT_EQ(p.b.Read(p.dataB, &none, &priority), WJ_NODE_ERR_NODATA);
}

TEST_F(DataLoopback, MessageLargerThanItsWholeQueueIsRefusedAtOnce) {
  DataPair p;
  ASSERT_TRUE(p.ok);
  struct Case {
    size_t size;
    uint32_t priority;
    uint32_t want;
  } cases[] = {
      {163841, 2, WJ_NODE_ERR_PARAM},  // 129 fragments, queue of 128
      {40961, 0, WJ_NODE_ERR_PARAM},   // 33 fragments, queue of 32
      {40960, 0, WJ_NODE_OK},
  };
  for (const auto& c : cases) {
    WJ_DATA_IO_S io;
    EXPECT_EQ(p.a.Write(p.dataA, Pattern(c.size, 9), c.priority, &io), c.want) << c.size;
    EXPECT_EQ(io.length, c.want == WJ_NODE_OK ? c.size : 0u);
  }
  std::string m;
  ASSERT_EQ(p.b.ReadWhole(p.dataB, &m), WJ_NODE_OK);
  EXPECT_EQ(m.size(), 40960u) << "only the message that fits went out";
}

TEST_F(DataLoopback, BufferedDataIsTakenOnlyFromThePeerTheObjectWasOpenedWith) {
  DataPair p;
  ASSERT_TRUE(p.ok);
  // A third node reaches B and aims a data object of its own at B's "data".
  DataNode c;
  ASSERT_TRUE(c.Start("nodeC", "127.0.20.3:0"));
  char where[64];
  WJ_ADDR_S addrB{};
  ASSERT_TRUE(p.b.node->GetAddr(where, sizeof where, 0) && wjStrToAddr(where, &addrB));
  uint32_t cToB = c.node->ObjectAdd("nodeB", 0, 0, 0);
  c.Under([&] { c.peer->Connect(0, addrB); });
  ASSERT_TRUE(c.peer->WaitCall({"Connected", {0}}));
  ASSERT_TRUE(p.b.peer->WaitCount("Connected", 2));
  uint32_t dataC = c.node->ObjectAdd("data", 4, cToB, kBuffered);
  c.Under([&] { c.peer->nodeProc->ObjSetPeerID(dataC, p.dataB, cToB); });

  WJ_DATA_IO_S io;
  ASSERT_EQ(c.Write(dataC, "from C", 0, &io), WJ_NODE_OK) << "the session takes it";
  ASSERT_EQ(p.a.Write(p.dataA, "from A", 0, &io), WJ_NODE_OK);
  std::string m;
  ASSERT_EQ(p.b.ReadWhole(p.dataB, &m), WJ_NODE_OK);
  EXPECT_EQ(m, "from A");
  uint32_t priority = 0;
  EXPECT_EQ(p.b.Read(p.dataB, &m, &priority), WJ_NODE_ERR_NODATA) << "C's data was not kept";
  for (auto& call : p.b.owner.Calls("OnExtRequest")) {
    if (call.v[1] == WJ_DATA_EXT_WAITING) {
      EXPECT_EQ(call.v[4], p.toA) << "no report names C";
    }
  }
  // B's writes still go to A.
  ASSERT_EQ(p.b.Write(p.dataB, "to A", 0, &io), WJ_NODE_OK);
  ASSERT_EQ(p.a.ReadWhole(p.dataA, &m), WJ_NODE_OK);
  EXPECT_EQ(m, "to A");
  c.node->Clean();
}

// Waits, under the node lock, until a whole message waits at a priority of the session to
// a peer object (the dispatch thread cannot take it meanwhile).
bool WaitQueued(DataNode& n, uint32_t peer, uint32_t priority) {
  for (int i = 0; i < 10000; ++i) {
    if (n.peer->nodeProc->PeerReceiveRemain(peer, priority) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(DataLoopback, AReadPassesOverAnotherObjectsMessageFirstInLine) {
  DataPair p;
  ASSERT_TRUE(p.ok);
  uint32_t msgA = 0, msgB = 0;
  ASSERT_TRUE(p.MessageObjects(&msgA, &msgB));
  // B's dispatch thread is held off, as a loaded machine may hold it, while another object's
  // message comes first at priority 0 and B's data object reads (as the data class, instance 0:
  // B's first data object).
  struct Step {
    uint32_t want;
    std::string got;
    uint32_t priority;
  } before{}, behind{};
  bool queued[2] = {false, false};
  p.b.Under([&] {
    ASSERT_EQ(p.a.node->ObjectRequest(msgA, WJ_DATA_METHOD_MESSAGE, "not yours", 0, 0), WJ_NODE_OK);
    queued[0] = WaitQueued(p.b, p.toA, 0);
    std::string room(64, 0);
    WJ_DATA_IO_S io{&room[0], static_cast<uint32_t>(room.size()), 9, 0};
    before.want = p.b.data.OnRequest(0, WJ_DATA_METHOD_READ, &io, sizeof io, 0);
    WJ_DATA_IO_S wio;
    ASSERT_EQ(p.a.Write(p.dataA, "ours at 1", 1, &wio), WJ_NODE_OK);
    queued[1] = WaitQueued(p.b, p.toA, 1);
    io = WJ_DATA_IO_S{&room[0], static_cast<uint32_t>(room.size()), 9, 0};
    behind.want = p.b.data.OnRequest(0, WJ_DATA_METHOD_READ, &io, sizeof io, 0);
    behind.got.assign(room.data(), io.length);
    behind.priority = io.priority;
  });
  ASSERT_TRUE(queued[0] && queued[1]);
  EXPECT_EQ(before.want, WJ_NODE_ERR_NODATA) << "nothing of ours waits: no refusal";
  EXPECT_EQ(behind.want, WJ_NODE_OK) << "ours at priority 1 is read past the other's at 0";
  EXPECT_EQ(behind.got, "ours at 1");
  EXPECT_EQ(behind.priority, 1u);
  // The other object's message was left to its owner.
  ASSERT_TRUE(p.b.WaitExt(msgB, WJ_DATA_EXT_MESSAGE, 1));
  std::string m;
  uint32_t priority = 0;
  EXPECT_EQ(p.b.Read(p.dataB, &m, &priority), WJ_NODE_ERR_NODATA);
}

TEST_F(DataLoopback, MessagesReachTheOwnerAndOtherCodesAreDropped) {
  DataPair p;
  ASSERT_TRUE(p.ok);
  uint32_t msgA = 0, msgB = 0;
  ASSERT_TRUE(p.MessageObjects(&msgA, &msgB));
  // A buffered write aimed at B's message object is taken there and dropped.
  uint32_t bufA = p.a.node->ObjectAdd("stray", 4, p.toB, kBuffered);
  p.a.Under([&] { p.a.peer->nodeProc->ObjSetPeerID(bufA, msgB, p.toB); });
  WJ_DATA_IO_S io;
  ASSERT_EQ(p.a.Write(bufA, "code one", 0, &io), WJ_NODE_OK);

  const uint8_t bin[3] = {0, 0xFF, 7};
  ASSERT_EQ(p.a.node->ObjectRequest(msgA, WJ_DATA_METHOD_MESSAGE, "hello", 0, 0), WJ_NODE_OK);
  ASSERT_EQ(p.a.node->ObjectRequest(msgA, WJ_DATA_METHOD_MESSAGE, bin, 3, 0), WJ_NODE_OK);
  ASSERT_EQ(p.a.node->ObjectRequest(msgA, WJ_DATA_METHOD_MESSAGE, "", 0, 0), WJ_NODE_OK);
  ASSERT_TRUE(p.b.WaitExt(msgB, WJ_DATA_EXT_MESSAGE, 3));
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> l(p.b.board.mutex);
    for (size_t i = 0; i < p.b.owner.calls.size(); ++i) {
      const Call& call = p.b.owner.calls[i];
      if (call.what == "OnExtRequest" && call.v[1] == WJ_DATA_EXT_MESSAGE) {
        EXPECT_EQ(call.v[0], msgB);
        EXPECT_EQ(call.v[4], p.toA) << "param names the sender";
      }
    }
    for (auto& d : p.b.owner.requestData) got.push_back(d);
  }
  ASSERT_EQ(got.size(), 3u) << "the code-1 write raised nothing";
  EXPECT_EQ(got[0], std::string("hello", 6)) << "text goes with its NUL";
  EXPECT_EQ(got[1], std::string("\0\xFF\x07", 3));
  EXPECT_EQ(got[2], std::string(1, 0));
}

}  // namespace
