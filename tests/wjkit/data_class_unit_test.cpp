// The data class inside a node over the node's fakes: argument checks, the
// peer class's send and receive results as node results, and the message resend.
#include <gtest/gtest.h>

#include <string>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/node/wjData/wjClassData.h"

using namespace nodetest;

namespace {

struct DataRig {
  CWJClassData data;  // outlives the node, which cleans it when it stops
  NodeRig rig;
  uint32_t peer = 0, obj = 0;
  bool Start(uint32_t flag) {
    rig.slot = 5;
    if (!rig.node->AttachClass(&data, 4, 4) || !rig.Start()) return false;
    peer = rig.node->ObjectAdd("p1", 0, 0, 0);
    obj = rig.node->ObjectAdd("data", 4, peer, flag);
    return peer && obj;
  }
  void KnowRemote(uint32_t id, uint32_t who) {
    rig.Under([&] { rig.NodeProc()->ObjSetPeerID(obj, id, who); });
  }
  uint32_t Write(const std::string& bytes, uint32_t priority, WJ_DATA_IO_S* io, uint32_t size = sizeof(WJ_DATA_IO_S)) {
    *io = WJ_DATA_IO_S{const_cast<char*>(bytes.data()), static_cast<uint32_t>(bytes.size()), priority, 77};
    return rig.node->ObjectRequest(obj, WJ_DATA_METHOD_WRITE, io, size, 0);
  }
  size_t Sends() { return rig.peer->Count("Send"); }
};

TEST(DataClass, WriteArgumentsAndSendResults) {
  DataRig d;
  ASSERT_TRUE(d.Start(CWJClassData::FLAG_BUFFERED));
  WJ_DATA_IO_S io;
  EXPECT_EQ(d.Write("abc", 4, &io), WJ_NODE_ERR_PARAM) << "priority above 3";
  EXPECT_EQ(d.Write("abc", 0, &io, 12), WJ_NODE_ERR_PARAM) << "short record";
  EXPECT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_WRITE, nullptr, sizeof io, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(d.Sends(), 0u) << "nothing was sent for a bad argument";
  EXPECT_EQ(d.rig.node->ObjectRequest(d.obj, 99, &io, sizeof io, 0), WJ_NODE_ERR_METHOD);

  // Before the remote object is known the peer class refuses the send.
  EXPECT_EQ(d.Write("abc", 1, &io), WJ_NODE_ERR_NOTAVAIL);
  EXPECT_EQ(io.length, 0u);
  d.KnowRemote(0x30005, d.peer);
  ASSERT_EQ(d.Write("abc", 1, &io), WJ_NODE_OK);
  EXPECT_EQ(io.length, 3u);
  EXPECT_EQ(io.out, 9u) << "the free slots the peer class reported";
  auto sends = d.rig.peer->Calls("Send");
  ASSERT_FALSE(sends.empty());
  // {entry, unit, remote object, code, param, priority, extra, length, flags}
  EXPECT_EQ(sends.back().v[2], 0x30005u);
  EXPECT_EQ(sends.back().v[3], WJ_DATA_CODE_BUFFER);
  EXPECT_EQ(sends.back().v[5], 1u);
  EXPECT_EQ(sends.back().v[7], 3u);

  struct Case {
    int32_t send;
    uint32_t want;
  } cases[] = {
      {0, WJ_NODE_ERR_NOROOM},   {-1, WJ_NODE_ERR_FAILED}, {-2, WJ_NODE_ERR_REFUSED},
      {-3, WJ_NODE_ERR_PARAM},   {-4, WJ_NODE_ERR_PARAM},  {-5, WJ_NODE_ERR_NOTAVAIL},
      {-9, WJ_NODE_ERR_REFUSED},
  };
  for (const auto& c : cases) {
    d.rig.peer->sendResult[0] = c.send;
    EXPECT_EQ(d.Write("abcdef", 1, &io), c.want) << c.send;
    EXPECT_EQ(io.length, 0u) << "a failed write reports length 0, also when the buffers ran out (-1)";
    EXPECT_EQ(io.out, 0u);
  }
  d.rig.peer->sendResult.erase(0);
  EXPECT_EQ(d.Write("again", 1, &io), WJ_NODE_OK) << "the write unit serves later writes";
}

TEST(DataClass, ReadAndRemain) {
  DataRig d;
  ASSERT_TRUE(d.Start(CWJClassData::FLAG_BUFFERED));
  std::string room(8, 0);
  WJ_DATA_IO_S io{&room[0], 8, 0, 5};
  EXPECT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_READ, &io, 12, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_READ, &io, sizeof io, 0), WJ_NODE_ERR_NODATA);
  EXPECT_EQ(io.length, 0u);
  d.rig.peer->message = "123456789";
  io = WJ_DATA_IO_S{&room[0], 8, 0, 5};
  EXPECT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_READ, &io, sizeof io, 0), WJ_NODE_ERR_NOROOM)
      << "the buffer is one byte short";
  room.assign(9, 0);
  io = WJ_DATA_IO_S{&room[0], 9, 0, 5};
  ASSERT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_READ, &io, sizeof io, 0), WJ_NODE_OK);
  EXPECT_EQ(room, "123456789");
  EXPECT_EQ(io.length, 9u);
  EXPECT_EQ(io.priority, 2u);
  EXPECT_EQ(io.out, 3u);
  auto recv = d.rig.peer->Calls("Receive");
  ASSERT_FALSE(recv.empty());
  // {entry, object filter, code filter, priority, length}
  EXPECT_EQ(recv.back().v[1], d.obj);
  EXPECT_EQ(recv.back().v[2], WJ_DATA_CODE_BUFFER);
  EXPECT_EQ(recv.back().v[3], 4u) << "any priority, the lowest first";

  // Remaining space goes to the peer's session; the fake session answers slot * 10 + priority.
  WJ_DATA_REMAIN_S r{1, 3, 0};
  EXPECT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_REMAIN, &r, 8, 0), WJ_NODE_ERR_PARAM);
  d.rig.peer->entries[0].session = 2;
  ASSERT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_REMAIN, &r, sizeof r, 0), WJ_NODE_OK);
  EXPECT_EQ(r.out, 23u);
}

TEST(DataClass, MessageNoPeerTookIsSentOnceMoreOnTheThirdTick) {
  DataRig d;
  ASSERT_TRUE(d.Start(CWJClassData::FLAG_RESEND));
  // No remote id yet: the peer refuses, a copy is kept.
  ASSERT_EQ(d.rig.node->ObjectRequest(d.obj, WJ_DATA_METHOD_MESSAGE, "hi", 0, 0), WJ_NODE_OK);
  ASSERT_EQ(d.Sends(), 1u);
  auto first = d.rig.peer->Calls("Send")[0];
  EXPECT_EQ(first.v[3], WJ_DATA_CODE_MESSAGE);
  EXPECT_EQ(first.v[4], WJ_DATA_PARAM_TEXT);
  EXPECT_EQ(first.v[7], 3u) << "the text goes with its NUL";
  d.KnowRemote(0x40001, d.peer);
  // Three ticks of the 3-second class timer come within 100 node ticks.
  for (int i = 0; i < 100 && d.Sends() < 2; ++i) d.rig.Tick();
  ASSERT_EQ(d.Sends(), 2u);
  auto again = d.rig.peer->Calls("Send")[1];
  EXPECT_EQ(again.v[2], 0x40001u);
  EXPECT_EQ(again.v[4], 0u) << "the resend goes with param field 0";
  EXPECT_EQ(again.v[7], 3u);
  d.rig.Tick(40);
  EXPECT_EQ(d.Sends(), 2u) << "sent once more, then forgotten";

  // Without flag bit 0 nothing is kept: refused.
  DataRig plain;
  ASSERT_TRUE(plain.Start(0));
  EXPECT_EQ(plain.rig.node->ObjectRequest(plain.obj, WJ_DATA_METHOD_MESSAGE, "x", 1, 0), WJ_NODE_ERR_REFUSED);
  // A message the peer took is not kept either.
  plain.KnowRemote(0x40002, plain.peer);
  EXPECT_EQ(plain.rig.node->ObjectRequest(plain.obj, WJ_DATA_METHOD_MESSAGE, "x", 1, 0), WJ_NODE_OK);
  plain.rig.Tick(40);
  EXPECT_EQ(plain.Sends(), 2u);
}

}  // namespace
