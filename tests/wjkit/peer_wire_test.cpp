// The peer class's wire behaviour over a scripted session layer: what each
// role takes from whom, login and status at the server, the client's checks on
// what answers it, sync reports and the work that waits for room.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PeerWire.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjAddr.h"

using namespace peerwire;

namespace {

const uint32_t kPending = static_cast<uint32_t>(-1);

std::string LoginReq(const char* user, const char* pass, uint16_t relogin = 0) {
  WJ_PEER_LOGIN_REQ_S r{};
  r.selfHandle = 0x00050001;
  r.serverHandle = 0x00060001;
  r.relogin = relogin;
  std::snprintf(r.user, sizeof r.user, "%s", user);
  std::snprintf(r.password, sizeof r.password, "%s", pass);
  std::snprintf(r.client, sizeof r.client, "wjClient");
  uint8_t out[WJ_PEER_LOGIN_REQ_MAX];
  return Bytes(out, wjPeerBuildLoginReq(out, sizeof out, &r));
}

std::string OwnerAnswer(uint16_t expire, uint32_t type) {
  std::string a(392, '\0');
  std::memcpy(&a[0], &expire, 2);
  std::memcpy(&a[4], &type, 4);
  std::memcpy(&a[8], "sess", 4);
  return a;
}

// A server with its own object and one client session that announced `user`.
struct ServerRig : WireRig {
  uint32_t self = 0, slot = 0, client = 0;
  WJ_ADDR_S from = Addr4(10, 0, 0, 7, 7000);
  ServerRig() {
    // The owner answers logins, status queries and calls later, with ObjectExtReply.
    onRequest = [](const Req& r) { return r.method == 32 || r.method == 34 || r.method == 35 ? -1 : 0; };
  }
  // A client session; like every client it first offers its server peer object.
  uint32_t Client(const WJ_ADDR_S& at, const char* user, uint32_t pending) {
    uint32_t s = Incoming(at, user, pending);
    if (s) Deliver(s, WJ_PEER_SYNC_REPORT, SyncMsg(0x00060001, "wjMonitorSvr"));
    return s;
  }
  bool Up(const char* user = "_CLT_x", uint32_t entries = 8) {
    if (!Start(entries, 1)) return false;
    self = node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
    slot = Client(from, user, 0x00010005);
    char want[128];
    wjPeerAddrName(&from, want, sizeof want);
    client = node->ObjectGetID(want);
    return self && slot && client;
  }
  // Logs the session's client in; the owner admits it with the given answer.
  bool LogIn(const char* user, uint16_t expire = 0, uint32_t type = 7, uint16_t relogin = 0, uint32_t s = 0) {
    if (!s) s = slot;
    size_t before = Requests(32).size();
    Deliver(s, WJ_PEER_LOGIN_REQ, LoginReq(user, "pw", relogin), 0, 0x1234, self);
    auto reqs = Requests(32);
    if (reqs.size() != before + 1) return false;
    std::string a = OwnerAnswer(expire, type);
    node->ObjectExtReply(self, 0, a.data(), 392, reqs.back().handle);
    Settle();
    return true;
  }
};

TEST(PeerWireServer, AnIncomingSessionGetsAnAddressNamedPeerUntilItLogsIn) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up());
  EXPECT_EQ(rig.Status(rig.client), 1u);
  EXPECT_EQ(rig.peer->PendingUsed(), 0u) << "the record handed its session to the entry";
  EXPECT_EQ(rig.socket->Param(rig.slot), rig.Instance(rig.client) << 16);

  ASSERT_TRUE(rig.LogIn("_CLT_x", 40, 7));
  // The owner saw the client's address, user and password in its record.
  auto req = rig.Requests(32).at(0);
  ASSERT_EQ(req.data.size(), 660u);
  EXPECT_EQ(std::memcmp(req.data.data(), &rig.from, 20), 0);
  EXPECT_STREQ(req.data.c_str() + 20, "_CLT_x");
  EXPECT_STREQ(req.data.c_str() + 148, "pw");
  EXPECT_STREQ(req.data.c_str() + 532, "wjClient");
  EXPECT_EQ(req.param, rig.client);
  // The reply goes to the id the client gave for its server peer, with the request's extra.
  Msg reply;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_LOGIN_REPLY, 1, &reply));
  EXPECT_EQ(reply.object, 0x00060001u);
  EXPECT_EQ(reply.extra, 0x1234u);
  WJ_PEER_LOGIN_REPLY_S r;
  ASSERT_EQ(wjPeerParseLoginReply(reinterpret_cast<const uint8_t*>(reply.data.data()), reply.data.size(), &r), 1u);
  EXPECT_EQ(r.expire, 40);
  EXPECT_EQ(r.userCount, 0) << "the count before this login";
  EXPECT_EQ(r.type, 7u);
  char name[128];
  ASSERT_EQ(rig.node->ObjectGetName(rig.client, name, sizeof name), 1u);
  EXPECT_STREQ(name, "_CLT_x");
  EXPECT_EQ(rig.Status(rig.client), 3u);
  EXPECT_EQ(rig.peer->UserCount(), 1u);
  // And the peer object is offered to the client under its name.
  auto syncs = rig.socket->Sent(WJ_PEER_SYNC_REPORT);
  ASSERT_FALSE(syncs.empty());
  WJ_PEER_SYNC_S s;
  ASSERT_EQ(wjPeerParseSync(reinterpret_cast<const uint8_t*>(syncs.back().data.data()), syncs.back().data.size(), &s),
            1u);
  EXPECT_STREQ(s.name, "_CLT_x");
  EXPECT_EQ(s.handle, rig.client);
}

TEST(PeerWireServer, APeerThatIsNotLoggedInIsAnsweredThirteenOrIgnored) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up());
  struct Case {
    uint32_t code;
    std::string data;
    bool answers13;
  } cases[] = {
      {WJ_PEER_ACTIVE, std::string(16, '\0'), true},
      {WJ_PEER_STATUS_REQ, std::string(16, '\0') + Word(7) + std::string("_CMR_a\0\0", 8), true},
      {WJ_PEER_CALL, "hi", true},
      {WJ_PEER_MESSAGE, "hi", true},
      {WJ_PEER_LOGOUT, std::string(4, '\0'), false},
      {WJ_PEER_REPLY, "x", false},
      {WJ_PEER_LOGIN_REPLY, Word(11), false},
      {WJ_PEER_STATUS_REPLY, Word(10), false},
      {WJ_PEER_NOT_LOGGED, std::string(4, '\0'), false},
      {6, "x", false},
      {14, "x", false},
  };
  for (const Case& c : cases) {
    size_t before = rig.socket->Sent(WJ_PEER_NOT_LOGGED).size();
    EXPECT_EQ(rig.Deliver(rig.slot, c.code, c.data, 0, 0, rig.self), 1u) << c.code;
    EXPECT_EQ(rig.socket->Sent(WJ_PEER_NOT_LOGGED).size(), before + (c.answers13 ? 1 : 0)) << c.code;
    EXPECT_EQ(rig.Status(rig.client), 1u) << c.code;
  }
  EXPECT_TRUE(rig.Requests(35).empty());
  EXPECT_TRUE(rig.Requests(36).empty());
  EXPECT_TRUE(rig.Requests(33).empty());
  EXPECT_EQ(rig.Status(rig.client), 1u);
}

TEST(PeerWireServer, LoginsThatMayNotProceedReachNoOwner) {
  struct Case {
    const char* what;
    const char* announced;
    std::string request;
  } cases[] = {
      {"the server's own name", "_CLT_x", LoginReq("wjMonitorSvr", "pw")},
      {"a user other than the announced name", "_CLT_x", LoginReq("_CLT_boss", "pw")},
      {"a request of 36 bytes", "_CLT_x", LoginReq("_CLT_x", "pw").substr(0, 36)},
  };
  for (const Case& c : cases) {
    ServerRig rig;
    ASSERT_TRUE(rig.Up(c.announced)) << c.what;
    rig.Deliver(rig.slot, WJ_PEER_LOGIN_REQ, c.request, 0, 1, rig.self);
    EXPECT_TRUE(rig.Requests(32).empty()) << c.what;
    EXPECT_TRUE(rig.socket->Sent(WJ_PEER_LOGIN_REPLY).empty()) << c.what;
  }
}

TEST(PeerWireServer, ARefusedLoginIsAnsweredWithTheErrorAndLeavesTheAddressName) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up());
  rig.Deliver(rig.slot, WJ_PEER_LOGIN_REQ, LoginReq("_CLT_x", "bad"), 0, 0x99, rig.self);
  auto reqs = rig.Requests(32);
  ASSERT_EQ(reqs.size(), 1u);
  rig.node->ObjectExtReply(rig.self, WJ_NODE_ERR_LOGIN, nullptr, 0, reqs[0].handle);
  rig.Settle();
  Msg reply;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_LOGIN_REPLY, 1, &reply));
  EXPECT_EQ(reply.param, 1u);
  EXPECT_EQ(reply.data, Word(WJ_NODE_ERR_LOGIN));
  EXPECT_EQ(reply.extra, 0x99u);
  EXPECT_EQ(rig.Status(rig.client), 1u);
  EXPECT_EQ(rig.peer->UserCount(), 0u);
}

TEST(PeerWireServer, StatusRequestsAnswerLoggedInPeersAndAskTheOwnerOfOthers) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up("_CLT_x"));
  ASSERT_TRUE(rig.LogIn("_CLT_x"));
  WJ_ADDR_S camAddr = Addr4(10, 0, 0, 9, 9000);
  uint32_t camSlot = rig.Client(camAddr, "_CMR_a", 0x00020005);
  ASSERT_TRUE(rig.LogIn("_CMR_a", 0, 0x110, 0, camSlot));
  auto ask = [&](const char* name, uint32_t extra) {
    uint8_t out[256];
    uint32_t n = wjPeerBuildStatusReq(out, sizeof out, name);
    rig.Deliver(rig.slot, WJ_PEER_STATUS_REQ, Bytes(out, n), 0, extra, rig.self);
  };
  ask("_CMR_a", 0x51);
  Msg reply;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_STATUS_REPLY, 1, &reply));
  EXPECT_EQ(reply.extra, 0x51u);
  EXPECT_EQ(reply.param, 0u);
  EXPECT_EQ(reply.slot, rig.slot);
  WJ_PEER_STATUS_REPLY_S st;
  ASSERT_EQ(wjPeerParseStatusReply(reinterpret_cast<const uint8_t*>(reply.data.data()), reply.data.size(), &st), 1u);
  EXPECT_EQ(st.type, 0x110u);
  EXPECT_EQ(std::memcmp(&st.addr, &camAddr, 18), 0);

  // A name nobody logged in with goes to the owner, whose answer is sent on.
  ask("_CMR_b", 0x52);
  auto q = rig.Requests(34);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(std::string(q[0].data.c_str()), "_CMR_b");
  rig.node->ObjectExtReply(rig.self, WJ_NODE_ERR_LOGOUT, nullptr, 0, q[0].handle);
  rig.Settle();
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_STATUS_REPLY, 2, &reply));
  EXPECT_EQ(reply.extra, 0x52u);
  EXPECT_EQ(reply.param, 1u);
  EXPECT_EQ(reply.data, Word(WJ_NODE_ERR_LOGOUT));

  // The server's own name is no peer: offline.
  ask("wjMonitorSvr", 0x53);
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_STATUS_REPLY, 3, &reply));
  EXPECT_EQ(reply.param, 1u);
}

TEST(PeerWireServer, ALoginUnderANameLoggedInElsewhereResetsTheOlderEntry) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up("_CLT_x"));
  ASSERT_TRUE(rig.LogIn("_CLT_x"));
  uint32_t first = rig.client;
  uint32_t second = rig.Client(Addr4(10, 0, 0, 8, 7001), "_CLT_x", 0x00030005);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(rig.LogIn("_CLT_x", 0, 7, 1, second));
  EXPECT_EQ(rig.Status(first), 1u);
  char name[128];
  ASSERT_EQ(rig.node->ObjectGetName(first, name, sizeof name), 1u);
  EXPECT_EQ(std::string(name).rfind("_PEER_:", 0), 0u) << name;
  EXPECT_EQ(rig.peer->UserCount(), 1u);
}

TEST(PeerWireServer, SilentClientsAreLoggedOutAfterTheirKeepAlive) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up());
  ASSERT_TRUE(rig.LogIn("_CLT_x", 0));  // Expire 0: kept for 90 seconds
  rig.Advance(60);
  rig.Deliver(rig.slot, WJ_PEER_ACTIVE, std::string(16, '\0'), 0, 0, rig.self);
  rig.Advance(80);
  EXPECT_EQ(rig.Status(rig.client), 3u) << "the Active message restarted the count";
  EXPECT_TRUE(rig.Requests(33).empty());
  rig.Advance(15);
  auto out = rig.Requests(33);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::string(out[0].data.c_str()), "_CLT_x");
  // Logged out it is a created peer again, which the next checks delete for its silence.
  EXPECT_LE(rig.Status(rig.client), 1u);
  EXPECT_EQ(rig.peer->UserCount(), 0u);
}

TEST(PeerWireServer, PendingSessionsFromOneAddressKeepTheNewestAndExpire) {
  ServerRig rig;
  ASSERT_TRUE(rig.Start(8, 1));
  rig.self = rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
  WJ_ADDR_S a = Addr4(10, 0, 0, 3, 3000);
  rig.socket->pendingAddr[0x10007] = a;
  rig.socket->pendingAddr[0x20007] = a;
  ASSERT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, 0x10007), 1u);
  ASSERT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, 0x20007), 1u);
  EXPECT_EQ(rig.peer->PendingUsed(), 1u);
  EXPECT_FALSE(rig.socket->Deleted(1)) << "released without deleting its session";
  rig.Advance(7);
  EXPECT_EQ(rig.peer->PendingUsed(), 0u);
  EXPECT_TRUE(rig.socket->Deleted(2)) << "an unbound session is closed";
}

}  // namespace
