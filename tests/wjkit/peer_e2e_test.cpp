// Client and camera nodes of the kit and the rendezvous server, all over the
// real session layer on loopback: login, logout, status, sessions to a peer by
// name, calls and messages, and object synchronisation.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/wjkit/PeerWorld.h"
#include "p2p/transport/wjTimer.h"
#include "sim/rendezvous/RendezvousSim.h"

using peertest::KitNode;

namespace {
class PeerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(wjTimerInit(68), 1u);
    server.AddUser("_CLT_alice", "alice-pass");
    server.AddUser("_CMR_cam1", "cam-pass", 0x110);
    ASSERT_TRUE(server.Start("127.0.19.1"));
  }
  void TearDown() override {
    server.Stop();
    wjTimerClean();
  }
  // A node logged in as user; its server peer object points at the rendezvous.
  bool LoggedIn(KitNode& n, const char* addr, const std::string& user, const std::string& pass) {
    if (!n.Start(addr) || !n.ServerAt(server.Address())) return false;
    if (n.Login(user, pass, 0x77) != static_cast<uint32_t>(-1)) return false;
    KitNode::Reply r;
    return n.WaitReply(n.server, 0x77, &r) && r.error == 0;
  }
  orvsim::RendezvousSim server;
};

TEST_F(PeerE2E, LoginIsAnsweredWithTheOwnersRecordAndLogoutReachesTheServer) {
  orvsim::RendezvousSim::Answer a;
  a.expire = 40;
  a.session = "S-1";
  a.param = "(Relay){none}";
  server.SetAnswer(a);
  KitNode alice;
  ASSERT_TRUE(alice.Start("127.0.19.2:0"));
  ASSERT_NE(alice.ServerAt(server.Address()), 0u);
  ASSERT_EQ(alice.Login("_CLT_alice", "alice-pass", 0x77), static_cast<uint32_t>(-1));
  EXPECT_EQ(alice.Login("_CLT_alice", "alice-pass", 0x78), WJ_NODE_ERR_REFUSED) << "a login is pending";
  KitNode::Reply r;
  ASSERT_TRUE(alice.WaitReply(alice.server, 0x77, &r));
  EXPECT_EQ(r.error, 0u);
  ASSERT_EQ(r.data.size(), 392u);
  uint32_t expire = 0, type = 9;
  std::memcpy(&expire, r.data.data(), 4);
  std::memcpy(&type, r.data.data() + 4, 4);
  EXPECT_EQ(expire, 40u);
  EXPECT_EQ(type, 0u);
  EXPECT_STREQ(r.data.c_str() + 8, "S-1");
  EXPECT_STREQ(r.data.c_str() + 136, "(Relay){none}");
  EXPECT_TRUE(server.WaitEvent("login _CLT_alice"));
  EXPECT_EQ(alice.peer->LoggedIn(), 1u);
  EXPECT_EQ(alice.StatusIs(alice.server, 3), 0u) << "the server peer is in step";

  EXPECT_EQ(alice.node->ObjectRequest(alice.server, 33, nullptr, 0, 0), 0u);
  EXPECT_EQ(alice.peer->LoggedIn(), 0u);
  EXPECT_TRUE(server.WaitEvent("logout _CLT_alice"));
}

TEST_F(PeerE2E, AWrongPasswordOrUnknownUserIsRefused) {
  struct Case {
    const char* user;
    const char* pass;
  } cases[] = {{"_CLT_alice", "wrong"}, {"_CLT_nobody", "alice-pass"}};
  int i = 0;
  for (const Case& c : cases) {
    KitNode n;
    std::string addr = "127.0.19." + std::to_string(10 + i++) + ":0";
    ASSERT_TRUE(n.Start(addr.c_str()));
    ASSERT_NE(n.ServerAt(server.Address()), 0u);
    ASSERT_EQ(n.Login(c.user, c.pass, 5), static_cast<uint32_t>(-1));
    KitNode::Reply r;
    ASSERT_TRUE(n.WaitReply(n.server, 5, &r)) << c.user;
    EXPECT_EQ(r.error, WJ_NODE_ERR_LOGIN) << c.user;
    EXPECT_EQ(n.peer->LoggedIn(), 0u);
    EXPECT_EQ(n.peer->GetSelf(), 0u) << "a refused login deletes the own object";
    EXPECT_TRUE(server.WaitEvent(std::string("refused ") + c.user));
  }
}

TEST_F(PeerE2E, ALoginTheServerNeverAnswersTimesOutAfterTwentySeconds) {
  server.SetSilent(true);
  KitNode n;
  ASSERT_TRUE(n.Start("127.0.19.3:0"));
  ASSERT_NE(n.ServerAt(server.Address()), 0u);
  ASSERT_EQ(n.Login("_CLT_alice", "alice-pass", 9), static_cast<uint32_t>(-1));
  ASSERT_TRUE(server.WaitEvent("unanswered _CLT_alice"));
  n.Advance(21);
  KitNode::Reply r;
  ASSERT_TRUE(n.WaitReply(n.server, 9, &r));
  EXPECT_EQ(r.error, WJ_NODE_ERR_TIMEOUT);
  EXPECT_EQ(n.peer->LoggedIn(), 0u);
}

// A slow server: its answers leave late but whole; one later than the client's own login
// waiter (twenty seconds of the node's clock) finds the login ended, and stopping the server
// drops what still waits.
TEST_F(PeerE2E, ASlowServersAnswersComeLateButWhole) {
  server.SetReplyDelay(200);
  KitNode n;
  ASSERT_TRUE(LoggedIn(n, "127.0.19.30:0", "_CLT_alice", "alice-pass"));
  EXPECT_TRUE(server.WaitEvent("login _CLT_alice"));
  ASSERT_EQ(n.node->ObjectRequest(n.server, 35, "16:(y){}", 0, 0x34), static_cast<uint32_t>(-1));
  KitNode::Reply r;
  ASSERT_TRUE(n.WaitReply(n.server, 0x34, &r));
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.data, std::string("0", 2));

  server.SetReplyDelay(600000);
  KitNode late;
  ASSERT_TRUE(late.Start("127.0.19.31:0"));
  ASSERT_NE(late.ServerAt(server.Address()), 0u);
  ASSERT_EQ(late.Login("_CLT_alice", "alice-pass", 6), static_cast<uint32_t>(-1));
  // The server took the login (its answer waits): the second such event.
  size_t logins = 0;
  for (int i = 0; i < 2000 && logins < 2; ++i) {
    std::vector<std::string> ev = server.Events();
    logins = static_cast<size_t>(std::count(ev.begin(), ev.end(), "login _CLT_alice"));
    if (logins < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(logins, 2u);
  late.Advance(21);
  ASSERT_TRUE(late.WaitReply(late.server, 6, &r));
  EXPECT_EQ(r.error, WJ_NODE_ERR_TIMEOUT);
  EXPECT_EQ(late.peer->LoggedIn(), 0u);
}

// With the digest flag on its server peer the client sends the password as a
// digest bound to the pair of peers; the server's owner verifies it with
// DigVerify. The password itself reaches no log line on either side.
// Connection information asked while the peer is still being looked up waits for the lookup:
// a peer the server then finds has a path, never "no path" for the moment before; one the server
// reports offline, or a lookup that goes unanswered within its time, gives "no path".
TEST_F(PeerE2E, InformationAskedDuringALookupWaitsForItsAnswer) {
  enum Outcome { kFound, kOffline, kUnanswered };
  const Outcome outcomes[] = {kFound, kOffline, kUnanswered};
  KitNode alice;
  ASSERT_TRUE(LoggedIn(alice, "127.0.19.40:0", "_CLT_alice", "alice-pass"));
  // Where the server says the found peer is (nobody needs to answer there for its path code).
  WJ_ADDR_S camAddr{};
  camAddr.address[3] = htonl(0x7F001329u);
  camAddr.port = 41041;
  server.HoldQueries(true);
  uint32_t param = 0xFFFF0010u;
  for (Outcome o : outcomes) {
    SCOPED_TRACE(static_cast<int>(o));
    const std::string name = "_CMR_held" + std::to_string(static_cast<int>(o));
    uint32_t peer = alice.node->ObjectAdd(name.c_str(), 0, 0, 0x10000);
    ASSERT_NE(peer, 0u);
    ASSERT_TRUE(server.WaitEvent("query " + name));
    ++param;
    ASSERT_EQ(alice.node->ObjectRequest(peer, 38, nullptr, 0, param), static_cast<uint32_t>(-1));
    alice.Barrier();
    {
      std::lock_guard<std::mutex> l(alice.board.mutex);
      for (const KitNode::Reply& r : alice.replies) EXPECT_NE(r.param, param) << "answered before the lookup";
    }
    if (o == kUnanswered)
      alice.Advance(6);
    else
      EXPECT_EQ(server.AnswerQueries(o == kFound, 0x110, camAddr, server.AddressText()), 1u);
    KitNode::Reply info;
    ASSERT_TRUE(alice.WaitReply(peer, param, &info));
    ASSERT_EQ(info.data.size(), 128u);
    uint32_t through = 0;
    WJ_ADDR_S rmt{};
    std::memcpy(&through, info.data.data() + 4, 4);
    std::memcpy(&rmt, info.data.data() + 48, sizeof rmt);
    if (o == kFound) {
      EXPECT_NE(through, 65535u);
      EXPECT_EQ(rmt.address[3], camAddr.address[3]);
      EXPECT_EQ(rmt.port, camAddr.port);
    } else {
      EXPECT_EQ(through, 65535u);
    }
    // Asked again once the lookup is over (an unanswered one is sent again, so not there):
    // answered at once, with the same path code.
    if (o == kUnanswered) continue;
    ++param;
    ASSERT_EQ(alice.node->ObjectRequest(peer, 38, nullptr, 0, param), static_cast<uint32_t>(-1));
    KitNode::Reply again;
    ASSERT_TRUE(alice.WaitReply(peer, param, &again));
    uint32_t through2 = 0;
    std::memcpy(&through2, again.data.data() + 4, 4);
    EXPECT_EQ(through2, through);
  }
}

TEST_F(PeerE2E, ADigestLoginIsVerifiedAndNoPasswordIsLogged) {
  nodetest::KitLog log;
  KitNode n;
  ASSERT_TRUE(n.Start("127.0.19.6:0"));
  ASSERT_NE(n.ServerAt(server.Address(), 0x10002 | CWJClassPeer::FLAG_DIGEST), 0u);
  ASSERT_EQ(n.Login("_CLT_alice", "alice-pass", 3), static_cast<uint32_t>(-1));
  KitNode::Reply r;
  ASSERT_TRUE(n.WaitReply(n.server, 3, &r));
  EXPECT_EQ(r.error, 0u);
  EXPECT_TRUE(server.WaitEvent("login _CLT_alice"));
  EXPECT_TRUE(log.Contains("RecvLoginRequest: User=_CLT_alice")) << "the log was on";
  EXPECT_FALSE(log.Contains("alice-pass"));
  KitNode wrong;
  ASSERT_TRUE(wrong.Start("127.0.19.7:0"));
  ASSERT_NE(wrong.ServerAt(server.Address(), 0x10002 | CWJClassPeer::FLAG_DIGEST), 0u);
  ASSERT_EQ(wrong.Login("_CLT_alice", "alice-pasS", 4), static_cast<uint32_t>(-1));
  ASSERT_TRUE(wrong.WaitReply(wrong.server, 4, &r));
  EXPECT_EQ(r.error, WJ_NODE_ERR_LOGIN);
  EXPECT_FALSE(log.Contains("alice-pasS"));
}

// Before it logs in, a client is known at the server only by its address.
TEST_F(PeerE2E, ASessionIsNamedByItsAddressUntilItsPeerLogsIn) {
  KitNode n;
  ASSERT_TRUE(n.Start("127.0.19.8:0"));
  ASSERT_NE(n.ServerAt(server.Address()), 0u);
  // The own object gives the session a name to announce; no login yet.
  ASSERT_NE(n.node->ObjectAdd("_CLT_alice", 0, 0, 0x10001), 0u);
  // Setting the server resets the node's path, and the UDP driver has no address (all zeros)
  // until the socket thread has enabled it again: the name is made from the address it gets.
  char where[128] = {};
  WJ_ADDR_S own{};
  for (int i = 0; i < 2000 && !own.address[3]; ++i) {
    ASSERT_EQ(n.node->GetAddr(where, sizeof where, 0), 1u);
    ASSERT_EQ(wjStrToAddr(where, &own), 1u) << where;
    if (!own.address[3]) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(own.port, 0u) << where;
  const std::string want = std::string("_PEER_:") + where;
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    for (const std::string& name : server.PeerNames()) seen |= name == want;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(seen) << want;
  ASSERT_EQ(n.Login("_CLT_alice", "alice-pass", 1), static_cast<uint32_t>(-1));
  KitNode::Reply r;
  ASSERT_TRUE(n.WaitReply(n.server, 1, &r));
  EXPECT_EQ(r.error, 0u);
  std::vector<std::string> names = server.PeerNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "_CLT_alice"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), want), names.end());
}

// A full server turns a newcomer away rather than drop a logged-in client.
TEST(PeerE2EFull, AFullServerKeepsItsLoggedInClients) {
  ASSERT_EQ(wjTimerInit(68), 1u);
  {
    orvsim::RendezvousSim small;
    for (const char* u : {"_CLT_a", "_CLT_b", "_CLT_c"}) small.AddUser(u, "pw");
    ASSERT_TRUE(small.Start("127.0.19.20", 0, 2));
    KitNode a, b, c;
    int i = 0;
    for (KitNode* n : {&a, &b, &c}) {
      std::string addr = "127.0.19." + std::to_string(21 + i) + ":0";
      ASSERT_TRUE(n->Start(addr.c_str()));
      ASSERT_NE(n->ServerAt(small.Address()), 0u);
      std::string user = std::string("_CLT_") + static_cast<char>('a' + i++);
      ASSERT_EQ(n->Login(user, "pw", 2), static_cast<uint32_t>(-1));
      if (n == &c) break;
      KitNode::Reply r;
      ASSERT_TRUE(n->WaitReply(n->server, 2, &r));
      ASSERT_EQ(r.error, 0u) << user;
    }
    c.Advance(21);
    KitNode::Reply r;
    ASSERT_TRUE(c.WaitReply(c.server, 2, &r));
    EXPECT_EQ(r.error, WJ_NODE_ERR_TIMEOUT);
    std::vector<std::string> users = small.Users();
    EXPECT_EQ(users, (std::vector<std::string>{"_CLT_a", "_CLT_b"}));
    std::vector<std::string> names = small.PeerNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "_CLT_a"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "_CLT_b"), names.end());
    EXPECT_EQ(a.StatusIs(a.server, 3), 0u);
    EXPECT_EQ(b.StatusIs(b.server, 3), 0u);
    small.Stop();
  }
  wjTimerClean();
}

// A client and a camera both logged in: the client finds the camera through the
// server, opens a session to it by name, and both sides come in step.
class PeerPair : public PeerE2E {
 protected:
  void SetUp() override {
    PeerE2E::SetUp();
    cam.onRequest = [this](const KitNode::Request& r) -> int32_t {
      if (r.method != 35) return 0;
      if (r.data.compare(0, 4, "slow") == 0) return -1;  // never answered
      cam.node->ObjectExtReply(r.object, 0, "pong", 0, r.handle);
      return -1;
    };
    ASSERT_TRUE(LoggedIn(cam, "127.0.19.4:0", "_CMR_cam1", "cam-pass"));
    ASSERT_TRUE(LoggedIn(alice, "127.0.19.5:0", "_CLT_alice", "alice-pass"));
    toCam = alice.node->ObjectAdd("_CMR_cam1", 0, 0, 0x10000);
    ASSERT_NE(toCam, 0u);
    ASSERT_TRUE(alice.WaitStatus(toCam, 3));
    toAlice = cam.WaitPeerObject("_CLT_alice", 3);
    ASSERT_NE(toAlice, 0u);
  }
  KitNode cam, alice;
  uint32_t toCam = 0, toAlice = 0;
};

TEST_F(PeerPair, StatusOfAKnownPeerGivesItsTypeAndADirectSession) {
  // The type the server admitted the camera with came with the status reply.
  char rec[260] = {};
  std::snprintf(rec + 4, 128, "%u", 0x110u);
  EXPECT_EQ(alice.node->ObjectRequest(toCam, 41, rec, sizeof rec, 0), 0u);
  ASSERT_EQ(alice.node->ObjectRequest(toCam, 38, nullptr, 0, 0xFFFF0000u), static_cast<uint32_t>(-1));
  KitNode::Reply info;
  ASSERT_TRUE(alice.WaitReply(toCam, 0xFFFF0000u, &info));
  ASSERT_EQ(info.data.size(), 128u);
  uint32_t type = 0, through = 0;
  std::memcpy(&type, info.data.data(), 4);
  std::memcpy(&through, info.data.data() + 4, 4);
  EXPECT_EQ(type, 0x110u);
  // Reached directly on loopback, no hole punched: a path, coded as the way to the private server.
  EXPECT_EQ(through, 12u);
  // AddrRmt, the third address: where the camera's session goes, the camera's own socket on loopback.
  WJ_ADDR_S rmt{};
  std::memcpy(&rmt, info.data.data() + 8 + 2 * 20, sizeof rmt);
  char where[128];
  ASSERT_EQ(cam.node->GetAddr(where, sizeof where, 0), 1u);
  WJ_ADDR_S camAddr{};
  ASSERT_EQ(wjStrToAddr(where, &camAddr), 1u);
  EXPECT_EQ(rmt.address[3], camAddr.address[3]);
  EXPECT_EQ(rmt.port, camAddr.port);
  // The camera's view: a peer object under the name the client announced, reached directly too.
  EXPECT_EQ(cam.StatusIs(toAlice, 3), 0u);
  ASSERT_EQ(cam.node->ObjectRequest(toAlice, 38, nullptr, 0, 0xFFFF0002u), static_cast<uint32_t>(-1));
  ASSERT_TRUE(cam.WaitReply(toAlice, 0xFFFF0002u, &info));
  ASSERT_EQ(info.data.size(), 128u);
  std::memcpy(&through, info.data.data() + 4, 4);
  EXPECT_EQ(through, 12u);
}

TEST_F(PeerPair, AnUnknownPeerIsAskedOfTheOwnerAndStaysCreated) {
  uint32_t ghost = alice.node->ObjectAdd("_CMR_ghost", 0, 0, 0x10000);
  ASSERT_NE(ghost, 0u);
  ASSERT_TRUE(server.WaitEvent("query _CMR_ghost"));
  alice.Barrier();
  EXPECT_EQ(alice.StatusIs(ghost, 1), 0u);
  uint32_t through = 0;
  ASSERT_EQ(alice.node->ObjectRequest(ghost, 38, nullptr, 0, 0xFFFF0001u), static_cast<uint32_t>(-1));
  KitNode::Reply info;
  ASSERT_TRUE(alice.WaitReply(ghost, 0xFFFF0001u, &info));
  std::memcpy(&through, info.data.data() + 4, 4);
  EXPECT_EQ(through, 65535u);
}

TEST_F(PeerPair, CallsAreAnsweredAndTimeOutMessagesArrive) {
  ASSERT_EQ(alice.node->ObjectRequest(toCam, 35, "ping", 0, 0x31), static_cast<uint32_t>(-1));
  KitNode::Reply r;
  ASSERT_TRUE(alice.WaitReply(toCam, 0x31, &r));
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.data, std::string("pong", 5)) << "the text comes with its NUL";
  KitNode::Request call;
  ASSERT_TRUE(cam.WaitRequest(35, &call));
  EXPECT_EQ(call.param, toAlice) << "the caller's peer object";
  EXPECT_EQ(call.data, std::string("ping", 5));

  EXPECT_EQ(alice.node->ObjectRequest(toCam, 36, "hello", 0, 0), 0u);
  KitNode::Request msg;
  ASSERT_TRUE(cam.WaitRequest(36, &msg));
  EXPECT_EQ(msg.data, std::string("hello", 6));
  EXPECT_EQ(msg.param, toAlice);
  EXPECT_EQ(msg.handle, 0u);

  // A call the camera never answers ends after ten seconds.
  ASSERT_EQ(alice.node->ObjectRequest(toCam, 35, "slow", 0, 0x32), static_cast<uint32_t>(-1));
  ASSERT_TRUE(cam.WaitRequest(35, nullptr, 1));
  alice.Advance(11);
  ASSERT_TRUE(alice.WaitReply(toCam, 0x32, &r));
  EXPECT_EQ(r.error, WJ_NODE_ERR_TIMEOUT);

  // The server answers calls too (the monitor's reports are calls to it).
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, 35, "16:(x){}", 0, 0x33), static_cast<uint32_t>(-1));
  ASSERT_TRUE(alice.WaitReply(alice.server, 0x33, &r));
  EXPECT_EQ(r.error, 0u);
  EXPECT_TRUE(server.WaitEvent("report _CLT_alice 16:(x){}"));
}

TEST_F(PeerPair, AnObjectInAPeerObjectComesInStepWithTheSameNameAtThePeer) {
  uint32_t camChan = cam.node->ObjectAdd("chan", 5, 0, 0);
  uint32_t chan = alice.node->ObjectAdd("chan", 5, toCam, 0x10000);
  ASSERT_TRUE(chan && camChan);
  // Both ends learn the other's id for the object.
  ASSERT_TRUE(alice.driverCls.WaitCall({"OnNotify", {alice.driverCls.nextInstance - 1, WJ_NOTIFY_SYNC, toCam, 1}}));
  ASSERT_TRUE(cam.driverCls.WaitCall({"OnNotify", {cam.driverCls.nextInstance - 1, WJ_NOTIFY_SYNC, toAlice, 1}}));
  // The object asked for sync notices: its owner hears it came in step.
  KitNode::Request notice{};
  ASSERT_TRUE(alice.board.WaitFor([&] {
    for (const KitNode::Request& r : alice.requests)
      if (r.method == 0 && r.object == chan) return notice = r, true;
    return false;
  }));
  EXPECT_EQ(notice.param, toCam);
  ASSERT_EQ(notice.data.size(), 4u);
  uint32_t action = 0;
  std::memcpy(&action, notice.data.data(), 4);
  EXPECT_EQ(action, 1u);

  // Leaving the peer object withdraws it at the peer.
  ASSERT_EQ(alice.node->ObjectSetGroup(chan, 0), 1u);
  EXPECT_TRUE(cam.driverCls.WaitCall({"OnNotify", {cam.driverCls.nextInstance - 1, WJ_NOTIFY_SYNC, toAlice, 0}}));
}

}  // namespace
