// The peer class inside a real node over a stand-in session layer: its tables,
// the self and server objects, eviction of a full table, and the send and
// receive gates of the client role.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/wjkit/NodeFakes.h"
#include "p2p/node/wjPeer/wjClassPeer.h"

namespace {

using nodetest::Board;
using nodetest::FakeClass;
using nodetest::FakeGroup;
using nodetest::FakeOwner;
using nodetest::FakeSocket;

// Runs the peer class in a real node whose socket, group, driver class and owner are fakes that
// share one Board. Each test builds its own PeerRig, calls Start to pick the table size and the
// role, then adds peer objects by name and flag and reads the result back through the peer's
// getters. Calls into the peer that the node has to be running for, such as Send, Receive and the
// instance lookup, are wrapped in Under. The last test goes through ObjectRequest instead and
// collects late answers from the fake owner's replyData.
struct PeerRig {
  Board board;
  FakeSocket* socket = new FakeSocket(board);
  CWJClassPeer* peer = new CWJClassPeer;
  FakeGroup* group = new FakeGroup(board);
  FakeClass cls{board};
  FakeOwner owner{board};
  CWJNode* node = new CWJNode(socket, peer, group);
  uint32_t driver = 0;

  ~PeerRig() { node->Delete(); }
  // Entries goes to word 0 and the role to word 17: 0 makes a client, 1 a server. The class is
  // attached before Initialize runs, and the driver object Under needs comes last, so nothing else
  // in the rig works until this has returned true.
  bool Start(uint32_t entries, uint32_t server) {
    WJ_CFG_S cfg{};
    cfg.word[0] = entries;
    cfg.word[17] = server;
    if (!node->AttachClass(&cls, 4, 64) || !node->Initialize(&board, &owner, &cfg)) return false;
    driver = node->ObjectAdd("driver", 4, 0, 0);
    return driver != 0;
  }
  // Hands the address of f to the driver object as the data of request 999. Callers read what f
  // captured by reference as soon as this returns, so f must have finished by then.
  void Under(const std::function<void()>& f) { node->ObjectRequest(driver, 999, &f, 0, 0); }
  uint32_t Add(const std::string& name, uint32_t flag) { return node->ObjectAdd(name.c_str(), 0, 0, flag); }
  uint32_t Instance(uint32_t object) {
    // inst starts at 0xFFFFFFFF so that a lookup that writes nothing cannot pass for entry 0.
    uint32_t classId = 0, grp = 0, inst = 0xFFFFFFFF, first = 0;
    Under([&] { cls.proc->ObjGetInfo(object, &classId, &grp, &inst, &first); });
    return inst;
  }
  bool Alive(uint32_t object) {
    char name[128];
    return node->ObjectGetName(object, name, sizeof name) == 1;
  }
};

TEST(WjClassPeer, PendingSessionTableFollowsTheEntryCount) {
  // The cases fit one pending slot per 16 entries with a floor of 32: 511 / 16 is 31 and is raised
  // to 32, 512 / 16 is 32 exactly, and 1024 / 16 gives 64.
  struct Case {
    uint32_t entries, pending;
  } cases[] = {{8, 32}, {511, 32}, {512, 32}, {1024, 64}};
  for (const Case& c : cases) {
    PeerRig rig;
    ASSERT_TRUE(rig.Start(c.entries, 0)) << c.entries;
    EXPECT_EQ(rig.peer->GetSize(), c.entries);
    EXPECT_EQ(rig.peer->PendingCapacity(), c.pending) << c.entries;
  }
}

TEST(WjClassPeer, ASecondSelfObjectReplacesTheFirstAndSitsPastTheEntries) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start(4, 0));
  uint32_t first = rig.Add("me", CWJClassPeer::FLAG_SELF);
  ASSERT_NE(first, 0u);
  // Four entries are numbered 0 to 3, so instance 4 is the place just past them. The second self
  // object gets the same number because the first is deleted to make way.
  EXPECT_EQ(rig.Instance(first), 4u);
  uint32_t second = rig.Add("me2", CWJClassPeer::FLAG_SELF);
  ASSERT_NE(second, 0u);
  EXPECT_FALSE(rig.Alive(first));
  EXPECT_EQ(rig.peer->GetSelf(), second);
  EXPECT_EQ(rig.Instance(second), 4u);
  // The self object takes no entry: all four are still free.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rig.peer->GetStatus(i), 0u);
}

TEST(WjClassPeer, ANewServerPeerReplacesTheOldOne) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start(4, 0));
  uint32_t s1 = rig.Add("srv1", CWJClassPeer::FLAG_SERVER);
  ASSERT_NE(s1, 0u);
  // The server peer, unlike the self object, takes an ordinary entry, and starts in status 1. The
  // entry of its successor is looked up afresh, since the test does not assume that it differs
  // from e1.
  uint32_t e1 = rig.Instance(s1);
  EXPECT_EQ(rig.peer->ServerEntry(), e1);
  EXPECT_EQ(rig.peer->GetStatus(e1), 1u);
  uint32_t s2 = rig.Add("srv2", CWJClassPeer::FLAG_SERVER);
  ASSERT_NE(s2, 0u);
  EXPECT_FALSE(rig.Alive(s1));
  EXPECT_EQ(rig.peer->ServerEntry(), rig.Instance(s2));
  EXPECT_EQ(rig.peer->GetObject(rig.Instance(s2)), s2);
}

// A full table gives up the first created peer that may go; server and fixed
// peers never go, and with nothing to give up the new peer is refused.
TEST(WjClassPeer, AFullTableEvictsOnlyWhatMayGo) {
  for (uint32_t server : {0u, 1u}) {
    PeerRig rig;
    ASSERT_TRUE(rig.Start(3, server));
    // The fixed peer is created before a and b, so it is the oldest of the three. When c finds all
    // three entries taken, age alone would pick it; a goes instead because the flag rules the
    // fixed one out.
    uint32_t fixed = rig.Add("fixed", CWJClassPeer::FLAG_FIXED);
    uint32_t a = rig.Add("a", 0x10000);
    uint32_t b = rig.Add("b", 0x10000);
    ASSERT_TRUE(fixed && a && b);
    uint32_t c = rig.Add("c", 0x10000);
    ASSERT_NE(c, 0u) << server;
    EXPECT_TRUE(rig.Alive(fixed));
    EXPECT_FALSE(rig.Alive(a)) << "the oldest created peer goes first, role " << server;
    EXPECT_TRUE(rig.Alive(b));
    EXPECT_EQ(rig.peer->GetObject(rig.Instance(c)), c);
  }
  // Both entries hold fixed peers, so the add fails with object id 0 instead of evicting.
  PeerRig rig;
  ASSERT_TRUE(rig.Start(2, 1));
  ASSERT_NE(rig.Add("f1", CWJClassPeer::FLAG_FIXED), 0u);
  ASSERT_NE(rig.Add("f2", CWJClassPeer::FLAG_FIXED), 0u);
  EXPECT_EQ(rig.Add("new", 0), 0u);
}

TEST(WjClassPeer, AClientThatIsNotLoggedInSendsOnlyToItsServer) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start(4, 0));
  uint32_t srv = rig.Add("srv", CWJClassPeer::FLAG_SERVER);
  uint32_t cam = rig.Add("cam", 0x10000);
  ASSERT_TRUE(srv && cam);
  uint32_t es = rig.Instance(srv), ec = rig.Instance(cam);
  uint8_t byte = 0;
  // Sends one byte from inside the node. r starts at 0, which no check below expects, so a
  // callback that did not run would fail the test.
  auto send = [&](uint32_t entry, uint32_t id) {
    tagWJ_SK_BUF_S b{};
    b.uObjectId = id;
    b.uLength = 1;
    b.pData = &byte;
    int32_t r = 0;
    rig.Under([&] { r = rig.peer->Send(entry, b, 0); });
    return r;
  };
  auto receive = [&](uint32_t entry) {
    tagWJ_SK_BUF_S b{};
    b.uLength = 1;
    b.pData = &byte;
    int32_t r = 0;
    rig.Under([&] { r = rig.peer->Receive(entry, b, 0); });
    return r;
  };
  // The codes show the order of the checks. Entry 4 is out of range and gives -3; entry 3 is in
  // range but free and gives -5, not the -4 that a used entry other than the server's gets.
  // Receiving from the camera gives -5 as well.
  EXPECT_EQ(send(ec, 7), -4);
  EXPECT_EQ(send(es, 0), -5);  // no remote object id, even to the server
  EXPECT_EQ(send(4, 7), -3);
  EXPECT_EQ(send(3, 7), -5);  // a free entry
  EXPECT_EQ(receive(ec), -5);
  EXPECT_EQ(receive(4), -3);
}

TEST(WjClassPeer, LocalAddressTextNeedsRoomForItsNul) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start(2, 1));
  char buf[16];
  EXPECT_EQ(rig.peer->SetLocalAddr(nullptr), 0u);
  EXPECT_EQ(rig.peer->GetLocalAddr(buf, sizeof buf), 0u);
  // The text has 13 characters, so 13 bytes leave no room for the NUL and 14 are just enough.
  // Before this call nothing is stored, and reading fails even with 16 bytes.
  ASSERT_EQ(rig.peer->SetLocalAddr("10.0.0.1:7000"), 1u);
  EXPECT_EQ(rig.peer->GetLocalAddr(buf, 13), 0u);
  ASSERT_EQ(rig.peer->GetLocalAddr(buf, 14), 1u);
  EXPECT_STREQ(buf, "10.0.0.1:7000");
}

}  // namespace

namespace {

// The requests the class answers itself (binary records; the markup forms are
// the record suite's).
std::vector<char> DigestRecord(const char* data, const char* value) {
  // Layout: 256 bytes of data, then 128 of value. Both texts must be shorter than their fields, as
  // strcpy does not check.
  std::vector<char> r(384, 0);
  std::strcpy(r.data(), data);
  std::strcpy(r.data() + 256, value);
  return r;
}
std::vector<char> CheckRecord(uint32_t check, const char* value, const char* option) {
  // Layout: a 4-byte check number in host order, the value at 4 and the option at 132, each text
  // in 128 bytes, 260 in all.
  std::vector<char> r(260, 0);
  std::memcpy(r.data(), &check, 4);
  std::strcpy(r.data() + 4, value);
  std::strcpy(r.data() + 132, option);
  return r;
}

TEST(WjClassPeer, InfoDigestAndCheckRequests) {
  PeerRig rig;
  ASSERT_TRUE(rig.Start(4, 0));
  uint32_t cam = rig.Add("cam", 0x10000);
  ASSERT_NE(cam, 0u);
  // A request returning this is answered later through the owner, so each one is followed by a
  // wait for replyData to grow before the reply is copied under the board's lock.
  const uint32_t pending = static_cast<uint32_t>(-1);

  EXPECT_EQ(rig.node->ObjectRequest(cam, 38, nullptr, 0, 77), pending);
  ASSERT_TRUE(rig.board.WaitFor([&] { return rig.owner.replyData.size() >= 1; }));
  std::string info;
  {
    std::lock_guard<std::mutex> l(rig.board.mutex);
    info = rig.owner.replyData[0];
  }
  // 128 is two 4-byte numbers and six 20-byte addresses. type and through are preset to values
  // other than the expected ones, so a match must come from the record.
  ASSERT_EQ(info.size(), 128u);
  uint32_t type = 1, through = 0;
  std::memcpy(&type, info.data(), 4);
  std::memcpy(&through, info.data() + 4, 4);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(through, 65535u) << "no session yet";
  EXPECT_EQ(info.find_first_not_of('\0', 8), std::string::npos) << "all six addresses zero";

  std::vector<char> gen = DigestRecord("secret", "");
  EXPECT_EQ(rig.node->ObjectRequest(cam, 39, gen.data(), 384, 78), pending);
  ASSERT_TRUE(rig.board.WaitFor([&] { return rig.owner.replyData.size() >= 2; }));
  std::string reply;
  {
    std::lock_guard<std::mutex> l(rig.board.mutex);
    reply = rig.owner.replyData[1];
  }
  ASSERT_EQ(reply.size(), 384u);
  EXPECT_EQ(reply.find_first_not_of('\0'), 256u) << "Data comes back empty";
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44.
  EXPECT_EQ(std::strlen(reply.c_str() + 256), 44u) << "base64 of 32 bytes";

  // Request 40 tells a missing value (PARAM) from one that does not match (DENIED).
  std::vector<char> noValue = DigestRecord("secret", ""), wrong = DigestRecord("secret", "AAAA");
  EXPECT_EQ(rig.node->ObjectRequest(cam, 40, noValue.data(), 384, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(rig.node->ObjectRequest(cam, 40, wrong.data(), 384, 0), WJ_NODE_ERR_DENIED);
  EXPECT_EQ(rig.node->ObjectRequest(cam, 39, gen.data(), 383, 0), WJ_NODE_ERR_PARAM);

  // Check 1 compares the status and check 0 the type. The peer's type is 0, as the information
  // reply showed, so asking for 1 fails, with another error than a wrong status gives.
  std::vector<char> st1 = CheckRecord(1, "1", ""), st3 = CheckRecord(1, "3", ""), ty1 = CheckRecord(0, "1", "");
  EXPECT_EQ(rig.node->ObjectRequest(cam, 41, st1.data(), 260, 0), 0u) << "a new peer is in status 1";
  EXPECT_EQ(rig.node->ObjectRequest(cam, 41, st3.data(), 260, 0), WJ_NODE_ERR_NOTAVAIL);
  EXPECT_EQ(rig.node->ObjectRequest(cam, 41, ty1.data(), 260, 0), WJ_NODE_ERR_CHECK);

  int flag = 1;
  EXPECT_EQ(rig.node->ObjectRequest(cam, 256, &flag, 0, 0), WJ_NODE_ERR_NOTAVAIL) << "client role";
  // Null data is reported as a parameter error even in the client role, so the data is checked
  // before the role.
  EXPECT_EQ(rig.node->ObjectRequest(cam, 256, nullptr, 0, 0), WJ_NODE_ERR_PARAM);
}

}  // namespace
