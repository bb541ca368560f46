// Node start and stop, the address operations, and the session layer's up-calls.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "tests/wjkit/NodeFakes.h"

using namespace nodetest;

namespace {

// Threads of this process with that name.
size_t Threads(const std::string& name) {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(d);
  }
  return n;
}

// A thread ends a moment after it has signalled its end: wait for it to go.
bool NodeThreadsBackTo(size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (Threads("wjNode") <= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(NodeStartStop, StartsAndStopsInOrderAndAgainWithANewNode) {
  KitLog log;
  ASSERT_TRUE(NodeThreadsBackTo(0));
  size_t fds = Entries("/proc/self/fd");
  for (int round = 0; round < 3; ++round) {
    NodeRig rig;
    ASSERT_TRUE(rig.Start());
    EXPECT_TRUE(log.Has("Node: Initialize: success"));
    EXPECT_TRUE(rig.socket->started);
    // The thread names itself once it runs: wait (bounded) for it, then there is exactly one.
    for (int i = 0; i < 2000 && Threads("wjNode") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(Threads("wjNode"), 1u);
    uint32_t a = rig.node->ObjectAdd("a", 4, 0, 0);
    rig.Under([&] {
      rig.Proc()->ObjExtRequest(a, 1, "q", 1, 0, 0, 0);
      rig.Proc()->MCastAlloc(a, 1, 1, nullptr, 0, 0, 3, 0);
    });
    rig.node->Clean();
    // Classes are cleaned after the session layer stops, and hear nothing of their objects.
    EXPECT_EQ(rig.socket->cleaned, 1);
    EXPECT_EQ(rig.cls.Calls().back(), (Call{"OnClean", {}}));
    EXPECT_EQ(rig.cls.Count("OnDelete"), 0u);
    for (const char* line : {"Node: clean, begin", "Node: clean, Disp thread stop", "Node: clean, Socket clean",
                             "Node: clean, All class clean", "Node: clean, Free mcastlist", "Node: clean, finish"})
      EXPECT_TRUE(log.Has(line)) << line;
    // Between Clean and Delete every operation fails.
    EXPECT_EQ(rig.node->ObjectGetID("a"), 0u);
    EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, 5), 0u);
    rig.node->Clean();  // a second stop is harmless
  }
  EXPECT_TRUE(NodeThreadsBackTo(0));
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
}

TEST(NodeStartStop, ASessionLayerThatFailsLeavesTheClassesAttached) {
  KitLog log;
  NodeRig rig;
  rig.socket->initOk = 0;
  ASSERT_TRUE(rig.node->AttachClass(&rig.cls, 4, 64));
  EXPECT_EQ(rig.node->Initialize(nullptr, &rig.owner, nullptr), 0u);
  EXPECT_TRUE(log.Has("Node: Initialize: Initialize socket failed!"));
  EXPECT_EQ(rig.cls.Count("OnInitialize"), 0u);
  rig.socket->initOk = 1;
  EXPECT_EQ(rig.node->Initialize(nullptr, &rig.owner, nullptr), 0u);
  EXPECT_TRUE(log.Has("Node: Initialize: Attach WJ_CLASS_Peer failed!"));
}

TEST(NodeUpCalls, SessionReportsGoToThePeerClass) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  struct Case {
    uint32_t code, p1, p2, result;
    const char* call;
  } cases[] = {
      {WJ_SOCK_EVENT_REPORT, 1, 0x30000, 6, "SocketDrop"},
      {WJ_SOCK_EVENT_REPORT, 2, 0xFFFFFFFF, 8, "SocketAddrChange"},
      {WJ_SOCK_EVENT_REPORT, 3, 0x30000, 0, nullptr},
      {WJ_SOCK_EVENT_NEW, 0, 0x20007, 4, "SocketNew"},
      {WJ_SOCK_EVENT_CONNECT, 0, 0x40000, 5, "SocketConnect"},
      {6, 1, 0x30000, 0, nullptr},
  };
  for (const auto& c : cases) {
    rig.peer->Clear();
    EXPECT_EQ(rig.node->SocketProc(c.code, 0, 0, 0, c.p1, c.p2), c.result) << c.code << "/" << c.p1;
    if (c.call) EXPECT_EQ(rig.peer->Calls(), (std::vector<Call>{{c.call, {c.p2}}}));
    else EXPECT_TRUE(rig.peer->Calls().empty());
  }
}

TEST(NodeUpCalls, ReceivedMessagesGoToTheirObjectsClass) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  uint32_t peer = rig.node->ObjectAdd("peer", 0, 0, 0);
  uint32_t obj = rig.node->ObjectAdd("obj", 4, 0, 0);
  uint32_t gone = rig.node->ObjectAdd("gone", 4, 0, 0);
  rig.node->ObjectDelete(gone);
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 2, 9, obj, 33, 0), 1u);
  EXPECT_EQ(rig.cls.Calls("OnReceive").back(), (Call{"OnReceive", {101, 2, 9, 33, peer}}));
  // Object 0: the peer class itself, with the entry index as the instance.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 1, 4, 0, 34, 0), 1u);
  EXPECT_EQ(rig.peer->Calls("OnReceive").back(), (Call{"OnReceive", {0, 1, 4, 34, peer}}));
  // An object this node does not know: the peer is told, the message dropped.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 3, 5, gone, 35, 0), 0u);
  EXPECT_EQ(rig.peer->Calls("SendError").back(), (Call{"SendError", {0, 3, 5, gone, 35}}));
  // A peer parameter with low bits set names no entry.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 2, 9, obj, 33, 1), 0u);
  // Acknowledged sync messages (codes 1 and 2) without a unit go to the peer's class.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_ACK, 0, 1, 10, 0, 0), 0u);
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_ACK, 0, 3, 10, 0, 0), 0u);
  EXPECT_EQ(rig.peer->Calls("OnSend"), (std::vector<Call>{{"OnSend", {0, 0, 0, 0, peer}}}));
}

TEST(NodeAddress, NumericAndNamedAddresses) {
  KitLog log;
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  char buf[64];
  EXPECT_EQ(rig.node->SetAddr(nullptr), 0u);
  EXPECT_EQ(rig.node->SetAddr("0.0.0.0:8000"), 0u);
  EXPECT_TRUE(log.Has("wjNode: SetAddr failed, addrress is not a domain and the ip is zero!"));
  EXPECT_EQ(rig.socket->setAddrCalls, 0);

  ASSERT_EQ(rig.node->SetAddr("127.0.0.1:8000"), 1u);
  EXPECT_EQ(rig.socket->addr.address[3], inet_addr("127.0.0.1"));
  EXPECT_EQ(rig.socket->addr.port, 8000);
  EXPECT_EQ(rig.peer->localAddr, "");
  // Without a text of its own the node reads the session layer's address.
  EXPECT_EQ(rig.node->GetAddr(buf, sizeof buf, 0), 0u);  // the layer has none yet
  rig.socket->haveAddr = true;
  ASSERT_EQ(rig.node->GetAddr(buf, sizeof buf, 1), 1u);
  EXPECT_STREQ(buf, "0:0:0:7f000001:8000:0");
  EXPECT_EQ(rig.socket->lastWhich, 1u);
  EXPECT_EQ(rig.node->GetAddr(buf, 5, 1), 0u);
  EXPECT_EQ(rig.node->GetAddr(nullptr, 64, 1), 0u);

  // A name: only the port goes down, the text is kept for GetAddr.
  ASSERT_EQ(rig.node->SetAddr("localhost:9000"), 1u);
  EXPECT_EQ(rig.socket->addr.address[3], 0u);
  EXPECT_EQ(rig.socket->addr.port, 9000);
  ASSERT_EQ(rig.node->GetAddr(buf, sizeof buf, 0), 1u);
  EXPECT_STREQ(buf, "localhost:9000");
  EXPECT_EQ(rig.node->SetAddr("no such host.invalid:1"), 0u);
}

TEST(NodeAddress, PassThroughsToTheSessionLayer) {
  NodeRig rig;
  ASSERT_TRUE(rig.Start());
  tagWJ_RELAY_INFO_S relays[2] = {};
  EXPECT_EQ(rig.node->SetRelay(relays, 2), 7u);
  EXPECT_EQ(rig.socket->relayCount, 2u);
  rig.socket->resetResult = 40;
  EXPECT_EQ(rig.node->Reset(2), 42u);
  EXPECT_EQ(rig.node->GetSocketPrivate(1), reinterpret_cast<void*>(0x5151));
  EXPECT_EQ(wjSocketGetPriv(rig.node, 1), 0x5151u);
  EXPECT_EQ(wjSocketGetPriv(rig.node, 0), 0u);
  EXPECT_EQ(wjSocketGetPriv(nullptr, 1), 0u);
}

}  // namespace
