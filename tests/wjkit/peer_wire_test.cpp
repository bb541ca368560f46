// The peer class's wire behaviour over a scripted session layer: what each
// role takes from whom, login and status at the server, the client's checks on
// what answers it, sync reports and the work that waits for room.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "tests/wjkit/PeerWire.h"
#include "p2p/node/wjData/wjClassData.h"
#include "p2p/node/wjData/wjDataMsg.h"
#include "tests/support/HostilePeerClass.h"
#include "p2p/node/wjPeer/wjPeerRecord.h"
#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjOML.h"
#include "p2p/transport/wjString.h"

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
  // The owner was told once that `user` logged out, and nobody counts as logged in.
  void ExpectOneLogout(const char* user) {
    auto out = Requests(33);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].data.c_str()), user);
    EXPECT_EQ(peer->UserCount(), 0u);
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

// The session layer numbers its sessions from 0: a client on the first of them is bound, logs
// in, is answered and is logged out when its session drops, as on any other.
TEST(PeerWireServer, AClientOnTheLayersFirstSessionIsServedLikeAnyOther) {
  ServerRig rig;
  rig.socket->nextSlot = 0;
  ASSERT_TRUE(rig.Start(8, 1));
  rig.self = rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
  ASSERT_NE(rig.self, 0u);
  rig.slot = rig.Client(rig.from, "_CLT_x", 0x00010005);
  ASSERT_EQ(rig.slot, 0u);
  char want[128];
  wjPeerAddrName(&rig.from, want, sizeof want);
  rig.client = rig.node->ObjectGetID(want);
  ASSERT_NE(rig.client, 0u);
  EXPECT_EQ(rig.peer->GetSession(rig.Instance(rig.client)), 0u);
  EXPECT_EQ(rig.socket->Param(0), rig.Instance(rig.client) << 16);
  EXPECT_EQ(rig.peer->PendingUsed(), 0u) << "the record handed its session to the entry";

  ASSERT_TRUE(rig.LogIn("_CLT_x", 40, 7));
  Msg reply;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_LOGIN_REPLY, 1, &reply));
  EXPECT_EQ(reply.slot, 0u);
  EXPECT_EQ(rig.Status(rig.client), 3u);
  EXPECT_EQ(rig.peer->UserCount(), 1u);

  rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(0));
  rig.Settle();
  rig.ExpectOneLogout("_CLT_x");
  EXPECT_EQ(rig.Status(rig.client), 1u);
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
  rig.ExpectOneLogout("_CLT_x");
  // Logged out it is a created peer again, which the next checks delete for its silence.
  EXPECT_LE(rig.Status(rig.client), 1u);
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

// Cameras behind one NAT come from one host under many ports, and after a power cut
// they all open at once: while the table has room, none of them gives way to another.
TEST(PeerWireServer, PeersBehindOneNatOpenTogether) {
  WireRig rig;
  ASSERT_TRUE(rig.Start(64, 1));
  rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
  const uint32_t peers = 12;
  ASSERT_LT(peers, rig.peer->PendingCapacity());
  std::vector<uint32_t> slots;
  for (uint32_t k = 0; k < peers; ++k) {
    const uint32_t h = 0x300 + k;
    rig.socket->pendingAddr[h] = Addr4(198, 51, 100, 7, uint16_t(4000 + k));
    slots.push_back(rig.socket->nextSlot);
    ASSERT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, h), 1u) << "peer " << k;
  }
  // Every query is in before the first answer comes back.
  for (uint32_t k = 0; k < peers; ++k) {
    rig.socket->Name(slots[k], "_CLT_nat" + std::to_string(k));
    rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, rig.socket->Param(slots[k]));
  }
  rig.Settle();
  for (uint32_t k = 0; k < peers; ++k)
    EXPECT_TRUE(!rig.socket->Deleted(slots[k]) && (rig.socket->Param(slots[k]) & 0xFFFF) == 0) << "peer " << k;
}

// Init queries from forged sources never finish the handshake; each still takes a
// pending record. A peer that follows the handshake opens at its first try all the same,
// on a server and on a camera, whether the flood comes from many sources or from one
// host's many ports: records that never answered give way, the oldest first, and one
// host's take only its own.
TEST(PeerWireServer, AFloodOfForgedInitQueriesKeepsNoRealPeerOut) {
  struct Case {
    const char* what;
    uint32_t server, entries, perSecond;
    bool oneHost;
  } cases[] = {
      {"server, many sources", 1, 64, 100, false},
      {"large server, many sources", 1, 4096, 1000, false},
      {"camera, many sources", 0, 64, 100, false},
      {"server, one host's ports", 1, 64, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireRig rig;
    ASSERT_TRUE(rig.Start(c.entries, c.server));
    if (c.server) rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
    uint32_t handle = 0x100, forged = 0, opened = 0;
    auto flood = [&](uint32_t n) {
      for (uint32_t i = 0; i < n; ++i, ++forged, ++handle) {
        rig.socket->pendingAddr[handle] =
            c.oneHost ? Addr4(203, 0, 113, 5, uint16_t(1000 + forged % 60000))
                      : Addr4(203, uint8_t(forged >> 16), uint8_t(forged >> 8), uint8_t(forged), 1000);
        rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, handle);
      }
    };
    const uint32_t seconds = 10;
    for (uint32_t second = 0; second < seconds; ++second) {
      flood(c.perSecond / 2);
      // The real peer's query, a tenth of a second of the flood while our answer travels, its answer.
      const uint32_t h = handle++;
      rig.socket->pendingAddr[h] = Addr4(10, 9, uint8_t(second), 1, 7000);
      const uint32_t slot = rig.socket->nextSlot;
      const bool accepted = rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, h) == 1;
      flood(c.perSecond / 10);
      rig.socket->Name(slot, "_CLT_real" + std::to_string(second));
      rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, rig.socket->Param(slot));
      rig.Settle();
      const bool bound = accepted && !rig.socket->Deleted(slot) && (rig.socket->Param(slot) & 0xFFFF) == 0;
      EXPECT_TRUE(bound) << "second " << second;
      opened += bound;
      flood(c.perSecond - c.perSecond / 2 - c.perSecond / 10);
      rig.Advance(1);
    }
    std::printf("[ figure ] %s: %u of %u real peers opened at their first try under %u forged queries a second\n",
                c.what, opened, seconds, c.perSecond);
    EXPECT_LE(rig.peer->PendingUsed(), rig.peer->PendingCapacity());
  }
}

}  // namespace

namespace {

std::string LoginReplyOk(uint16_t expire) {
  WJ_PEER_LOGIN_REPLY_S r{};
  r.expire = expire;
  r.type = 3;
  std::snprintf(r.session, sizeof r.session, "S");
  uint8_t out[512];
  return Bytes(out, wjPeerBuildLoginReply(out, sizeof out, &r));
}

std::string StatusReplyOk(const WJ_ADDR_S& at, uint32_t type) {
  WJ_PEER_STATUS_REPLY_S r{};
  r.type = type;
  r.addr = at;
  std::snprintf(r.proxy, sizeof r.proxy, "0:0:0:a000001:7000:0");
  uint8_t out[256];
  return Bytes(out, wjPeerBuildStatusReply(out, sizeof out, &r));
}

// A client logged in to its server on slot 1, and in step with camera "_CMR_a" on slot 2.
struct ClientRig : WireRig {
  uint32_t server = 0, cam = 0, self = 0;
  const uint32_t srvSlot = 1, camSlot = 2;
  WJ_ADDR_S srvAddr = Addr4(10, 0, 0, 1, 6000), camAddr = Addr4(10, 0, 0, 9, 9000);

  bool ToServer(uint32_t entries = 8) {
    if (!Start(entries, 0)) return false;
    server = node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10002);
    uint8_t rec[148] = {};
    std::memcpy(rec, &srvAddr, sizeof srvAddr);
    if (!server || node->ObjectRequest(server, 37, rec, sizeof rec, 0) != 0) return false;
    socket->Name(srvSlot, "wjMonitorSvr");
    node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, socket->Param(srvSlot));
    return true;
  }
  // Sends the login and returns the login request as sent (its extra names the waiter).
  bool LoginSent(Msg* login, size_t nth = 1) {
    char rec[512] = {};
    std::strcpy(rec, "_CLT_me");
    std::strcpy(rec + 128, "pw");
    if (node->ObjectRequest(server, 32, rec, sizeof rec, 0x44) != kPending) return false;
    // The server answers the offer of its peer object with its own handle.
    Deliver(srvSlot, WJ_PEER_SYNC_UPDATE, SyncMsg(0x00020003, "wjMonitorSvr"));
    self = peer->GetSelf();
    return socket->WaitSent(WJ_PEER_LOGIN_REQ, nth, login);
  }
  bool LoggedIn() {
    Msg login;
    if (!ToServer() || !LoginSent(&login)) return false;
    Deliver(srvSlot, WJ_PEER_LOGIN_REPLY, LoginReplyOk(0), 0, login.extra, server);
    return peer->LoggedIn() == 1;
  }
  // A fixed peer the application points at an address; 0 when refused.
  uint32_t FixedAt(const WJ_ADDR_S& at) {
    uint32_t fixed = node->ObjectAdd("_CMR_fixed", 0, 0, CWJClassPeer::FLAG_FIXED);
    uint8_t rec[148] = {};
    std::memcpy(rec, &at, sizeof at);
    return fixed && node->ObjectRequest(fixed, 37, rec, sizeof rec, 0) == 0 ? fixed : 0;
  }
  // Finds the camera through the server and comes in step with it.
  bool WithCamera() {
    if (!LoggedIn()) return false;
    size_t asked = socket->Sent(WJ_PEER_STATUS_REQ).size();
    cam = node->ObjectAdd("_CMR_a", 0, 0, 0x10000);
    Msg req;
    if (!cam || !socket->WaitSent(WJ_PEER_STATUS_REQ, asked + 1, &req)) return false;
    Deliver(srvSlot, WJ_PEER_STATUS_REPLY, StatusReplyOk(camAddr, 0x110), 0, req.extra, server);
    if (socket->Param(camSlot) != Instance(cam) << 16) return false;
    socket->Name(camSlot, "_CMR_a");
    node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, socket->Param(camSlot));
    Deliver(camSlot, WJ_PEER_SYNC_UPDATE, SyncMsg(0x00070001, "_CMR_a"));
    return Status(cam) == 3;
  }
};

TEST(PeerWireClient, OnlyTheAnswerToThePendingLoginFromTheServerLogsIn) {
  ClientRig rig;
  Msg login;
  ASSERT_TRUE(rig.ToServer());
  ASSERT_TRUE(rig.LoginSent(&login));
  EXPECT_EQ(rig.socket->localName, "_CLT_me") << "the session layer announces the user";
  WJ_PEER_LOGIN_REQ_S req;
  ASSERT_EQ(wjPeerParseLoginReq(reinterpret_cast<const uint8_t*>(login.data.data()), login.data.size(), &req), 1u);
  EXPECT_STREQ(req.user, "_CLT_me");
  EXPECT_STREQ(req.password, "pw");
  EXPECT_EQ(req.selfHandle, rig.self);
  EXPECT_EQ(req.serverHandle, rig.server);
  EXPECT_EQ(login.object, 0x00020003u) << "sent to the id the server gave";
  // A reply that names another waiter is no answer to this login.
  rig.Deliver(rig.srvSlot, WJ_PEER_LOGIN_REPLY, LoginReplyOk(0), 0, login.extra + 1, rig.server);
  EXPECT_EQ(rig.peer->LoggedIn(), 0u);
  rig.Deliver(rig.srvSlot, WJ_PEER_LOGIN_REPLY, LoginReplyOk(0).substr(0, 20), 0, login.extra, rig.server);
  EXPECT_EQ(rig.peer->LoggedIn(), 0u) << "a malformed reply";
  rig.Deliver(rig.srvSlot, WJ_PEER_LOGIN_REPLY, LoginReplyOk(45), 0, login.extra, rig.server);
  EXPECT_EQ(rig.peer->LoggedIn(), 1u);
  auto reps = rig.Replies();
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].object, rig.server);
  EXPECT_EQ(reps[0].param, 0x44u);
  ASSERT_EQ(reps[0].data.size(), 392u);
  uint32_t expire = 0;
  std::memcpy(&expire, reps[0].data.data(), 4);
  EXPECT_EQ(expire, 45u);
  // Logged in, the Active message goes out every Expire seconds.
  size_t actives = rig.socket->Sent(WJ_PEER_ACTIVE).size();
  rig.Advance(46);
  EXPECT_GE(rig.socket->Sent(WJ_PEER_ACTIVE).size(), actives + 1);
}

TEST(PeerWireClient, AnswersMeantForTheServerAreTakenFromTheServerOnly) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  // A refusal "from" the camera would delete the client's own object.
  rig.Deliver(rig.camSlot, WJ_PEER_LOGIN_REPLY, Word(WJ_NODE_ERR_LOGIN), 1, 0, rig.server);
  EXPECT_EQ(rig.peer->GetSelf(), rig.self);
  // A status reply from the camera could point sessions anywhere.
  size_t before = rig.socket->addr.size();
  rig.Deliver(rig.camSlot, WJ_PEER_STATUS_REPLY, StatusReplyOk(Addr4(6, 6, 6, 6, 6), 0), 0, 0, rig.server);
  EXPECT_EQ(rig.socket->addr.size(), before);
  // "Not logged in" counts only from the server and only with 4 bytes.
  rig.Deliver(rig.camSlot, WJ_PEER_NOT_LOGGED, std::string(4, '\0'));
  rig.Deliver(rig.srvSlot, WJ_PEER_NOT_LOGGED, std::string(8, '\0'), 0, 0, rig.server);
  EXPECT_EQ(rig.peer->LoggedIn(), 1u);
  EXPECT_TRUE(rig.Requests(1).empty());
  rig.Deliver(rig.srvSlot, WJ_PEER_NOT_LOGGED, std::string(4, '\0'), 0, 0, rig.server);
  EXPECT_EQ(rig.peer->LoggedIn(), 0u);
  auto err = rig.Requests(1);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].object, rig.server);
  uint32_t meth = 0, code = 0;
  ASSERT_EQ(err[0].data.size(), 8u);
  std::memcpy(&meth, err[0].data.data(), 4);
  std::memcpy(&code, err[0].data.data() + 4, 4);
  EXPECT_EQ(meth, 32u);
  EXPECT_EQ(code, WJ_NODE_ERR_LOGOUT);
}

TEST(PeerWireClient, AReplyFinishesOnlyACallToTheSamePeer) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  ASSERT_EQ(rig.node->ObjectRequest(rig.cam, 35, "ask", 0, 0x61), kPending);
  Msg call;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_CALL, 1, &call));
  EXPECT_EQ(call.param, 2u) << "a text";
  EXPECT_EQ(call.data, std::string("ask", 4));
  EXPECT_EQ(call.object, 0x00070001u);
  // The server names the camera call's waiter: not its exchange.
  rig.Deliver(rig.srvSlot, WJ_PEER_REPLY, "forged", 0, call.extra, rig.server);
  // The camera's error form must be exactly four bytes.
  rig.Deliver(rig.camSlot, WJ_PEER_REPLY, Word(12) + "x", 1, call.extra, rig.self);
  EXPECT_TRUE(rig.Replies().size() == 1u) << "only the login's reply so far";
  rig.Deliver(rig.camSlot, WJ_PEER_REPLY, Word(12), 1, call.extra, rig.self);
  auto reps = rig.Replies();
  ASSERT_EQ(reps.size(), 2u);
  EXPECT_EQ(reps[1].object, rig.cam);
  EXPECT_EQ(reps[1].error, 12u);
  EXPECT_EQ(reps[1].param, 0x61u);

  // A reply naming a status request's waiter is no call's answer: the status waiter lives on.
  uint32_t statusWaiter = 0;
  rig.Under([&] { statusWaiter = rig.driverCls.proc->WaiterAlloc(rig.cam, 5, CWJClassPeer::WAIT_STATUS, 0); });
  rig.Deliver(rig.camSlot, WJ_PEER_REPLY, "late", 0, statusWaiter, rig.self);
  EXPECT_EQ(rig.Replies().size(), 2u);
  uint32_t live = 0;
  rig.Under([&] { live = rig.NodeProcOf()->WaiterGet(statusWaiter, nullptr, nullptr, nullptr); });
  EXPECT_EQ(live, 1u);
}

TEST(PeerWireClient, SyncReportsThatMayNotBeRecordedGetNoUpdate) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  uint32_t chan = rig.node->ObjectAdd("chan", 5, rig.cam, 0);
  ASSERT_NE(chan, 0u);
  uint32_t loose = rig.node->ObjectAdd("loose", 5, 0, 0);
  ASSERT_NE(loose, 0u);
  ASSERT_NE(rig.node->ObjectAdd("other", 5, rig.server, 0), 0u);
  struct Case {
    const char* what;
    std::string report;
    int updates;  // -1: none; else the handle the update carries is checked against `handle`
    uint32_t handle;
  } cases[] = {
      {"36 bytes", SyncMsg(5, "chan").substr(0, 36), -1, 0},
      {"an address-named object", SyncMsg(5, "_PEER_:0:0:0:a000009:9000:0"), -1, 0},
      {"the peer object out of step", SyncMsg(0, "_CLT_me"), -1, 0},
      {"an unknown name", SyncMsg(5, "nothing"), 1, 0},
      {"an object of the node", SyncMsg(5, "chan", "_CLT_me"), 1, chan},
      {"an object in no peer", SyncMsg(5, "loose", "_CLT_me"), 1, loose},
      {"an object in another peer", SyncMsg(5, "other", "_CLT_me"), 1, 0},
  };
  for (const Case& c : cases) {
    size_t before = rig.socket->Sent(WJ_PEER_SYNC_UPDATE).size();
    rig.Deliver(rig.camSlot, WJ_PEER_SYNC_REPORT, c.report);
    auto ups = rig.socket->Sent(WJ_PEER_SYNC_UPDATE);
    if (c.updates < 0) {
      EXPECT_EQ(ups.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(ups.size(), before + 1) << c.what;
    WJ_PEER_SYNC_S s;
    ASSERT_EQ(wjPeerParseSync(reinterpret_cast<const uint8_t*>(ups.back().data.data()), ups.back().data.size(), &s), 1u);
    EXPECT_EQ(s.handle, c.handle) << c.what;
    EXPECT_EQ(ups.back().slot, rig.camSlot);
  }
  // An error for an id the camera gave makes the object offered again.
  size_t offers = rig.socket->Sent(WJ_PEER_SYNC_REPORT).size();
  for (uint32_t len : {15u, 17u}) rig.Deliver(rig.camSlot, WJ_PEER_ERROR, std::string(len, '\0'));
  EXPECT_EQ(rig.socket->Sent(WJ_PEER_SYNC_REPORT).size(), offers);
  rig.Deliver(rig.camSlot, WJ_PEER_ERROR, Word(0) + Word(5) + std::string(8, '\0'));
  EXPECT_EQ(rig.socket->Sent(WJ_PEER_SYNC_REPORT).size(), offers + 1);
}

TEST(PeerWireClient, OffersThatFindNoRoomWaitAsOnePairPerObject) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  const uint32_t entry = rig.Instance(rig.cam);
  rig.socket->full[rig.camSlot] = 1;
  std::vector<uint32_t> objs;
  for (int i = 0; i < 17; ++i) objs.push_back(rig.node->ObjectAdd(("o" + std::to_string(i)).c_str(), 5, rig.cam, 0));
  EXPECT_EQ(rig.peer->QueueCapacity(entry), 32u) << "the 17th grew the queue by 16";
  EXPECT_EQ(rig.peer->QueueWaiting(entry, 1), 17u);
  // Offered again while still full (the camera is in step once more): still one pair each.
  rig.Deliver(rig.camSlot, WJ_PEER_SYNC_UPDATE, SyncMsg(0x00070001, "_CMR_a"));
  EXPECT_EQ(rig.peer->QueueWaiting(entry, 1), 17u);
  // Withdrawn while its offer waits: both reports wait on the one pair.
  ASSERT_EQ(rig.node->ObjectSetGroup(objs[0], 0), 1u);
  EXPECT_EQ(rig.peer->QueueWaiting(entry, 0), 1u);
  EXPECT_NE(rig.peer->Work(entry) & (CWJClassPeer::WORK_OBJ_SYNC | CWJClassPeer::WORK_OBJ_DELETE), 0u);

  size_t before = rig.socket->Sent(WJ_PEER_SYNC_REPORT).size();
  {
    std::lock_guard<std::mutex> l(rig.socket->mutex);
    rig.socket->full.clear();
  }
  rig.Advance(2);
  auto reports = rig.socket->Sent(WJ_PEER_SYNC_REPORT);
  ASSERT_GE(reports.size(), before + 18);
  EXPECT_EQ(rig.peer->QueueCapacity(entry), 0u) << "freed once empty";
  EXPECT_EQ(rig.peer->Work(entry) & 0xFFFFu, 0u);
  // o0: offered, then withdrawn (handle 0), in that order.
  std::vector<uint32_t> o0;
  for (size_t i = before; i < reports.size(); ++i) {
    WJ_PEER_SYNC_S s;
    wjPeerParseSync(reinterpret_cast<const uint8_t*>(reports[i].data.data()), reports[i].data.size(), &s);
    if (std::string(s.name) == "o0") o0.push_back(s.handle);
  }
  ASSERT_EQ(o0.size(), 2u);
  EXPECT_EQ(o0[0], objs[0]);
  EXPECT_EQ(o0[1], 0u);
}

TEST(PeerWireClient, ASessionNobodyAskedForNeverPushesOutAConnectedPeer) {
  ClientRig rig;
  ASSERT_TRUE(rig.ToServer(2));
  Msg login;
  ASSERT_TRUE(rig.LoginSent(&login));
  rig.Deliver(rig.srvSlot, WJ_PEER_LOGIN_REPLY, LoginReplyOk(0), 0, login.extra, rig.server);
  rig.cam = rig.node->ObjectAdd("_CMR_a", 0, 0, 0x10000);
  Msg req;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_STATUS_REQ, 1, &req));
  rig.Deliver(rig.srvSlot, WJ_PEER_STATUS_REPLY, StatusReplyOk(rig.camAddr, 0), 0, req.extra, rig.server);
  rig.socket->Name(rig.camSlot, "_CMR_a");
  rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, rig.socket->Param(rig.camSlot));
  ASSERT_EQ(rig.peer->Connected(rig.Instance(rig.cam)), 1u);
  // The table is full: an unknown caller is turned away, the camera stays.
  uint32_t slot = rig.Incoming(Addr4(10, 0, 0, 66, 666), "_CLT_eve", 0x00040009);
  ASSERT_NE(slot, 0u);
  EXPECT_EQ(rig.node->ObjectGetID("_CLT_eve"), 0u);
  EXPECT_TRUE(rig.socket->Deleted(slot));
  char name[128];
  EXPECT_EQ(rig.node->ObjectGetName(rig.cam, name, sizeof name), 1u);
  // The application's own new peer may still take the least active one's place.
  EXPECT_NE(rig.node->ObjectAdd("_CMR_b", 0, 0, 0x10000), 0u);
  EXPECT_EQ(rig.node->ObjectGetName(rig.cam, name, sizeof name), 0u);
}

}  // namespace

namespace {

// In markup mode the owner reads texts, and what a peer sent can add no field to them.
TEST(PeerWireServer, MarkupTextsToTheOwnerEscapeWhatPeersSent) {
  ServerRig rig;
  ASSERT_TRUE(rig.Start(8, 1, 1));
  rig.self = rig.node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10001);
  rig.slot = rig.Client(rig.from, "_CLT_x", 0x00010005);
  ASSERT_NE(rig.slot, 0u);
  rig.Deliver(rig.slot, WJ_PEER_LOGIN_REQ, LoginReq("_CLT_x", "p}(User){boss"), 0, 7, rig.self);
  auto reqs = rig.Requests(32);
  ASSERT_EQ(reqs.size(), 1u);
  std::string text = reqs[0].data.c_str();
  IWJOMLParser* parser = wjNewOMLParser();
  IWJString* doc = wjNewString(text.c_str());
  ASSERT_TRUE(parser && doc);
  auto content = [&](const char* name) {
    const char* v = parser->GetContent(doc, name);
    return std::string(v ? v : "(none)");
  };
  EXPECT_EQ(content("User"), "_CLT_x") << text;
  EXPECT_EQ(content("Pass"), "p}(User){boss") << text;
  doc->Delete();
  parser->Delete();
  // The owner answers in markup too.
  const char* answer = "(Expire){0}(Type){4}(Sess){s}(Param){}";
  rig.node->ObjectExtReply(rig.self, 0, answer, 0, reqs[0].handle);
  rig.Settle();
  Msg reply;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_LOGIN_REPLY, 1, &reply));
  EXPECT_EQ(reply.param, 2u) << "a markup answer";
  EXPECT_EQ(rig.Status(rig.node->ObjectGetID("_CLT_x")), 3u);
}

}  // namespace

namespace {

TEST(PeerWireClient, SetAddrTakesOnlyServerAndFixedPeersAndUnusedAddresses) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  auto setAddr = [&](uint32_t object, const WJ_ADDR_S& a, const char* proxy = "") {
    uint8_t rec[148] = {};
    std::memcpy(rec, &a, sizeof a);
    std::snprintf(reinterpret_cast<char*>(rec) + 20, 128, "%s", proxy);
    return rig.node->ObjectRequest(object, 37, rec, sizeof rec, 0);
  };
  uint32_t fixed = rig.node->ObjectAdd("_CMR_fixed", 0, 0, CWJClassPeer::FLAG_FIXED);
  ASSERT_NE(fixed, 0u);
  EXPECT_EQ(setAddr(rig.cam, Addr4(10, 0, 0, 50, 1)), WJ_NODE_ERR_DENIED) << "an ordinary peer";
  EXPECT_EQ(setAddr(fixed, rig.camAddr), WJ_NODE_ERR_ADDRUSED) << "the camera's address, checked first";
  EXPECT_EQ(setAddr(fixed, WJ_ADDR_S{}), WJ_NODE_ERR_PARAM) << "no address";
  EXPECT_EQ(setAddr(fixed, Addr4(10, 0, 0, 51, 1), "not an address!"), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(setAddr(fixed, Addr4(10, 0, 0, 51, 1), "10.0.0.52:7000"), 0u);
  EXPECT_EQ(rig.Status(fixed), 2u);
  // A new server address drops every ordinary peer and restarts the session layer.
  uint32_t resets = rig.socket->resets;
  EXPECT_EQ(setAddr(rig.server, Addr4(10, 0, 0, 60, 6000)), 0u);
  char name[128];
  EXPECT_EQ(rig.node->ObjectGetName(rig.cam, name, sizeof name), 0u);
  EXPECT_EQ(rig.node->ObjectGetName(fixed, name, sizeof name), 1u);
  EXPECT_EQ(rig.socket->resets, resets + 1);
}

}  // namespace

namespace {

TEST(PeerWireServer, ADroppedSessionLogsItsClientOutOrDeletesAPeerThatNeverLoggedIn) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up("_CLT_x"));
  uint32_t other = rig.Client(Addr4(10, 0, 0, 8, 7001), "_CLT_y", 0x00030005);
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(rig.LogIn("_CLT_x"));
  uint32_t y = rig.node->ObjectGetID(("_PEER_:" + std::string("0:0:0:a000008:7001:0")).c_str());
  ASSERT_NE(y, 0u);
  rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(other));
  rig.Settle();
  char name[128];
  EXPECT_EQ(rig.node->ObjectGetName(y, name, sizeof name), 0u) << "never logged in: deleted";
  rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(rig.slot));
  rig.Settle();
  rig.ExpectOneLogout("_CLT_x");
  EXPECT_EQ(rig.Status(rig.client), 1u);
}

TEST(PeerWireClient, DropsOfTheServerAndOfPeersAreToldOrAskedAgain) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  uint32_t fixed = rig.FixedAt(Addr4(10, 0, 0, 70, 70));
  ASSERT_NE(fixed, 0u);
  uint32_t fixedSlot = rig.socket->nextSlot - 1;
  // A fixed peer's drop is nobody's concern.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(fixedSlot)), 0u);
  // The camera's drop: the server is asked about it again.
  size_t asked = rig.socket->Sent(WJ_PEER_STATUS_REQ).size();
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(rig.camSlot)), 1u);
  rig.Settle();
  EXPECT_EQ(rig.socket->Sent(WJ_PEER_STATUS_REQ).size(), asked + 1);
  // The server's drop while logged in: the owner hears that the login is lost.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(rig.srvSlot)), 1u);
  rig.Settle();
  auto err = rig.Requests(1);
  ASSERT_EQ(err.size(), 1u);
  uint32_t meth = 0, code = 0;
  std::memcpy(&meth, err[0].data.data(), 4);
  std::memcpy(&code, err[0].data.data() + 4, 4);
  EXPECT_EQ(meth, 32u);
  EXPECT_EQ(code, WJ_NODE_ERR_LOGIN);
  // So does an address change of the node.
  EXPECT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 2, 0), 1u);
  rig.Settle();
  EXPECT_EQ(rig.Requests(1).size(), 2u);
}

// The server's answer about a peer may come after the peer itself came in step (a second
// question, after a drop, answered late on a loaded machine). It moves the session, but leaves
// the peer in step: what sits in its peer object is still answered with its id, not with 0,
// which the peer takes for the object withdrawn and closes the session on it.
TEST(PeerWireClient, ALateAnswerOfTheServerLeavesAPeerInStep) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  uint32_t chan = rig.node->ObjectAdd("chan", 5, rig.cam, 0);
  ASSERT_NE(chan, 0u);
  size_t asked = rig.socket->Sent(WJ_PEER_STATUS_REQ).size();
  ASSERT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_REPORT, 0, 0, 0, 1, rig.socket->Param(rig.camSlot)), 1u);
  rig.Settle();
  Msg req;
  ASSERT_TRUE(rig.socket->WaitSent(WJ_PEER_STATUS_REQ, asked + 1, &req));
  rig.Deliver(rig.srvSlot, WJ_PEER_STATUS_REPLY, StatusReplyOk(rig.camAddr, 0x110), 0, req.extra, rig.server);
  EXPECT_EQ(rig.Status(rig.cam), 3u);
  size_t before = rig.socket->Sent(WJ_PEER_SYNC_UPDATE).size();
  rig.Deliver(rig.camSlot, WJ_PEER_SYNC_REPORT, SyncMsg(5, "chan", "_CLT_me"));
  auto ups = rig.socket->Sent(WJ_PEER_SYNC_UPDATE);
  ASSERT_EQ(ups.size(), before + 1);
  WJ_PEER_SYNC_S s;
  ASSERT_EQ(wjPeerParseSync(reinterpret_cast<const uint8_t*>(ups.back().data.data()), ups.back().data.size(), &s), 1u);
  EXPECT_EQ(s.handle, chan) << "the object is told withdrawn";
}

TEST(PeerWireClient, CreatedPeersIdleMoreThanSeventeenSecondsGo) {
  ClientRig rig;
  ASSERT_TRUE(rig.LoggedIn());
  uint32_t ghost = rig.node->ObjectAdd("_CMR_ghost", 0, 0, 0x10000);
  ASSERT_NE(ghost, 0u);
  char name[128];
  // The status request is never answered; its waiter repeats it.
  rig.Advance(16);
  EXPECT_EQ(rig.node->ObjectGetName(ghost, name, sizeof name), 1u);
  EXPECT_GE(rig.socket->Sent(WJ_PEER_STATUS_REQ).size(), 3u) << "asked again every five seconds";
  rig.Advance(6);
  EXPECT_EQ(rig.node->ObjectGetName(ghost, name, sizeof name), 0u);
  EXPECT_EQ(rig.node->ObjectGetName(rig.server, name, sizeof name), 1u) << "the server peer stays";
}

TEST(PeerResolve, NumericTextsAtOnceNamesOffTheCallersThread) {
  CWJPeerResolve r;
  struct Case {
    const char* text;
    int32_t result;
    uint16_t port;
  } cases[] = {
      {"10.0.0.1:7000", 1, 7000}, {"[::1]:80", 1, 80}, {"0:0:0:a000001:6000:0", 1, 6000},
      {"10.0.0.1:70000", 0, 0},   {"bad name!", 0, 0}, {"", 0, 0},
  };
  for (const Case& c : cases) {
    WJ_ADDR_S a{};
    EXPECT_EQ(r.Lookup(c.text, &a), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(a.port, c.port) << c.text;
    }
  }
  WJ_ADDR_S a{};
  EXPECT_EQ(r.Lookup("localhost:5000", &a), -1) << "a name is looked up in the background";
  int32_t got = -1;
  for (int i = 0; i < 2000 && got < 0; ++i) {
    got = r.Lookup("localhost:5000", &a);
    if (got < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got, 1);
  EXPECT_EQ(a.port, 5000);
  EXPECT_NE(wjAddrIPVer(&a), static_cast<uint32_t>(WJ_IPVER_NONE));
}

}  // namespace

namespace {

// The layer gives a peer it knows its old session again: the pending record's
// expiry must not close the session the logged-in entry still uses.
TEST(PeerWireServer, AReconnectOnTheSameSessionKeepsItWithTheEntry) {
  ServerRig rig;
  ASSERT_TRUE(rig.Up("_CLT_x"));
  ASSERT_TRUE(rig.LogIn("_CLT_x"));
  const uint32_t entryParam = rig.Instance(rig.client) << 16;
  rig.socket->reuse = true;
  ASSERT_EQ(rig.Incoming(rig.from, "_CLT_x", 0x00090005), rig.slot);
  EXPECT_EQ(rig.socket->Param(rig.slot), entryParam) << "its messages still reach the entry";
  EXPECT_EQ(rig.peer->PendingUsed(), 0u);
  EXPECT_EQ(rig.Status(rig.client), 3u);
  rig.Advance(7);
  EXPECT_FALSE(rig.socket->Deleted(rig.slot));
  EXPECT_EQ(rig.socket->Param(rig.slot), entryParam);
}

TEST(PeerWireClient, FixedPeersOutliveTheIdleSweep) {
  ClientRig rig;
  ASSERT_TRUE(rig.LoggedIn());
  uint32_t fixed = rig.FixedAt(Addr4(10, 0, 0, 70, 70));
  ASSERT_NE(fixed, 0u);
  // A new login sets every other peer back to created.
  Msg login;
  rig.node->ObjectRequest(rig.server, 33, nullptr, 0, 0);
  ASSERT_TRUE(rig.LoginSent(&login, 2));
  rig.Deliver(rig.srvSlot, WJ_PEER_LOGIN_REPLY, LoginReplyOk(0), 0, login.extra, rig.server);
  ASSERT_EQ(rig.peer->LoggedIn(), 1u);
  rig.Settle();
  EXPECT_EQ(rig.Status(fixed), 1u);
  rig.Advance(25);
  char name[128];
  EXPECT_EQ(rig.node->ObjectGetName(fixed, name, sizeof name), 1u);
}

}  // namespace

namespace {

TEST(PeerWireClient, LoginRecordsThatDoNotFitAreRefused) {
  ClientRig rig;
  ASSERT_TRUE(rig.ToServer());
  std::vector<char> rec(513, 0);
  std::strcpy(rec.data(), "_CLT_me");
  EXPECT_EQ(rig.node->ObjectRequest(rig.server, 32, rec.data(), 511, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(rig.node->ObjectRequest(rig.server, 32, rec.data(), 513, 0), WJ_NODE_ERR_PARAM);
  std::vector<char> noNul(512, 'u');
  EXPECT_EQ(rig.node->ObjectRequest(rig.server, 32, noNul.data(), 512, 0), WJ_NODE_ERR_PARAM);
  std::vector<char> empty(512, 0);
  EXPECT_EQ(rig.node->ObjectRequest(rig.server, 32, empty.data(), 512, 0), WJ_NODE_ERR_PARAM) << "no user";
  EXPECT_EQ(rig.node->ObjectRequest(rig.server, 32, nullptr, 512, 0), WJ_NODE_ERR_PARAM);
  EXPECT_EQ(rig.peer->GetSelf(), 0u) << "nothing was started";
}

TEST(PeerWireClient, OutOfStepTheServerKeepsItsAddressAndAPeerIsCreatedAgain) {
  ClientRig rig;
  ASSERT_TRUE(rig.WithCamera());
  rig.Deliver(rig.camSlot, WJ_PEER_SYNC_UPDATE, SyncMsg(0, "_CMR_a"));
  EXPECT_EQ(rig.Status(rig.cam), 1u);
  rig.Deliver(rig.srvSlot, WJ_PEER_SYNC_UPDATE, SyncMsg(0, "wjMonitorSvr"));
  EXPECT_EQ(rig.Status(rig.server), 2u);
}

}  // namespace

namespace {

// --- hostile peers: a session nobody asked for, and what it may name

// A client in step with camera "_CMR_a", whose data object "DAT:1/2" sits in
// the camera's peer object and is in step with the camera (id 0x00070002).
struct HostileRig : ClientRig {
  CWJClassData* data = nullptr;
  uint32_t dat = 0, eveSlot = 0;
  const uint32_t camDat = 0x00070002;
  bool Up(bool withDataClass) {
    if (withDataClass) {
      data = new CWJClassData;
      if (!node->AttachClass(data, 4, 8)) return false;
    }
    if (!WithCamera()) return false;
    dat = withDataClass ? node->ObjectAdd("DAT:1/2", 4, cam, 0x10002) : node->ObjectAdd("DAT:1/2", 5, cam, 0x10000);
    if (!dat) return false;
    Deliver(camSlot, WJ_PEER_SYNC_UPDATE, hostile::Update(camDat, "DAT:1/2", "_CMR_a"));
    // Eve opens a session of her own: an unvetted peer in status 1.
    eveSlot = Incoming(Addr4(10, 0, 0, 66, 666), "_CLT_eve", 0x00040009);
    return eveSlot != 0 && Status(node->ObjectGetID("_CLT_eve")) == 1;
  }
  ~HostileRig() {
    node->Delete();
    node = nullptr;
    delete data;
  }
  // The owner's in-step notices (extension request 0, binary) for an object.
  std::vector<uint32_t> Notices(uint32_t object) {
    std::vector<uint32_t> v;
    for (const Req& r : Requests(0))
      if (r.object == object && r.data.size() == 4) {
        uint32_t a = 0;
        std::memcpy(&a, r.data.data(), 4);
        v.push_back(a);
      }
    return v;
  }
  // Sync messages sent on a slot, parsed.
  std::vector<WJ_PEER_SYNC_S> SentSync(uint32_t code, uint32_t slot) {
    std::vector<WJ_PEER_SYNC_S> v;
    for (const Msg& m : socket->Sent(code)) {
      WJ_PEER_SYNC_S x;
      if (m.slot == slot && wjPeerParseSync(reinterpret_cast<const uint8_t*>(m.data.data()), m.data.size(), &x))
        v.push_back(x);
    }
    return v;
  }
};


TEST(PeerWireHostile, AnUnvettedPeerPutsNoOtherPeerOrObjectOutOfStep) {
  HostileRig rig;
  ASSERT_TRUE(rig.Up(false));
  ASSERT_NE(rig.node->ObjectAdd("loose", 5, 0, 0), 0u);
  const size_t notices = rig.Notices(rig.dat).size();
  ASSERT_EQ(notices, 1u) << "in step with the camera";
  const size_t camReports = rig.SentSync(WJ_PEER_SYNC_REPORT, rig.camSlot).size();
  const uint32_t eve = rig.node->ObjectGetID("_CLT_eve");
  struct {
    const char* what;
    uint32_t code;
    std::string bytes;
  } forged[] = {
      {"the camera is not in step", hostile::kSyncUpdate, hostile::Update(0, "_CMR_a")},
      {"a report of the camera's object", hostile::kSyncReport, hostile::Report(0, "_CMR_a")},
      {"a report of the camera's object with an id", hostile::kSyncReport, hostile::Report(0x666, "_CMR_a")},
      {"the data object, grouped in our own object", hostile::kSyncReport, hostile::Report(0x667, "DAT:1/2", "_CLT_me")},
      {"the data object, grouped in the camera", hostile::kSyncReport, hostile::Report(0x668, "DAT:1/2", "_CMR_a")},
      {"the data object withdrawn", hostile::kSyncReport, hostile::Report(0, "DAT:1/2", "_CLT_me")},
      {"an update of the data object", hostile::kSyncUpdate, hostile::Update(0, "DAT:1/2", "_CMR_a")},
      {"Eve brings herself in step", hostile::kSyncUpdate, hostile::Update(0x669, "_CLT_eve")},
      {"Eve's own object reported", hostile::kSyncReport, hostile::Report(0x66A, "_CLT_eve")},
      {"an object in no peer", hostile::kSyncReport, hostile::Report(0x66B, "loose", "_CLT_me")},
  };
  for (const auto& f : forged) {
    rig.Deliver(rig.eveSlot, f.code, f.bytes);
    EXPECT_EQ(rig.Status(rig.cam), 3u) << f.what;
    EXPECT_EQ(rig.Status(eve), 1u) << f.what;
    EXPECT_EQ(rig.Notices(rig.dat).size(), notices) << f.what;
    EXPECT_EQ(rig.SentSync(WJ_PEER_SYNC_REPORT, rig.camSlot).size(), camReports) << f.what << ": nothing withdrawn";
    // Eve learns no id of ours but the answers of "not in step".
    for (const WJ_PEER_SYNC_S& u : rig.SentSync(WJ_PEER_SYNC_UPDATE, rig.eveSlot))
      EXPECT_EQ(u.handle, 0u) << f.what << ": " << u.name;
  }
  uint32_t synced = 0;
  rig.Under([&] { rig.driverCls.proc->ObjGetSync(rig.dat, rig.cam, &synced); });
  EXPECT_EQ(synced, 1u);
  rig.Under([&] { rig.driverCls.proc->ObjGetSync(rig.dat, eve, &synced); });
  EXPECT_EQ(synced, 0u) << "Eve holds no id for the data object";
}

// With a data object's name a peer that opened a session took over the
// object's buffered writes: they went out on its session.
TEST(PeerWireHostile, BufferedWritesStayWithTheObjectsOwnPeer) {
  HostileRig rig;
  ASSERT_TRUE(rig.Up(true));
  char a[] = "first";
  WJ_DATA_IO_S io{a, 5, 0, 0};
  ASSERT_EQ(rig.node->ObjectRequest(rig.dat, WJ_DATA_METHOD_WRITE, &io, sizeof io, 0), 0u);
  rig.Deliver(rig.eveSlot, hostile::kSyncReport, hostile::Report(0x667, "DAT:1/2", "_CLT_me"));
  rig.Deliver(rig.eveSlot, hostile::kSyncUpdate, hostile::Update(0x668, "DAT:1/2", "_CMR_a"));
  char b[] = "second";
  WJ_DATA_IO_S io2{b, 6, 0, 0};
  rig.node->ObjectRequest(rig.dat, WJ_DATA_METHOD_WRITE, &io2, sizeof io2, 0);
  rig.Settle();
  std::vector<std::string> toCam, toEve;
  // Data messages carry the peer's id of the object; sync reports (also code 1) carry none.
  for (const Msg& m : rig.socket->Sent(WJ_DATA_CODE_BUFFER)) {
    if (!m.object) continue;
    if (m.slot == rig.camSlot) toCam.push_back(m.data);
    if (m.slot == rig.eveSlot) toEve.push_back(m.data);
  }
  EXPECT_TRUE(toEve.empty()) << toEve.size() << " writes to Eve";
  ASSERT_EQ(toCam.size(), 2u);
  EXPECT_EQ(toCam[1], "second");
}

// When the camera itself says it is out of step, the objects in its peer
// object lose their ids and their owners are told (a session on them is over).
TEST(PeerWireHostile, APeerOutOfStepTellsTheOwnersOfItsObjects) {
  HostileRig rig;
  ASSERT_TRUE(rig.Up(false));
  ASSERT_EQ(rig.Notices(rig.dat), (std::vector<uint32_t>{1}));
  rig.Deliver(rig.camSlot, hostile::kSyncUpdate, hostile::Update(0, "_CMR_a"));
  EXPECT_EQ(rig.Status(rig.cam), 1u);
  EXPECT_EQ(rig.Notices(rig.dat), (std::vector<uint32_t>{1, 0}));
}

// An owner that forces an offer again hears the answer, even when the peer
// gives the id it had: the answer is its only word that the object is in step.
TEST(PeerWireHostile, AForcedOfferIsAnsweredToTheOwner) {
  HostileRig rig;
  ASSERT_TRUE(rig.Up(false));
  ASSERT_EQ(rig.Notices(rig.dat), (std::vector<uint32_t>{1}));
  size_t reports = rig.SentSync(WJ_PEER_SYNC_REPORT, rig.camSlot).size();
  rig.node->ObjectSync(rig.dat, rig.cam, 1);
  rig.Settle();
  ASSERT_EQ(rig.SentSync(WJ_PEER_SYNC_REPORT, rig.camSlot).size(), reports + 1);
  rig.Deliver(rig.camSlot, hostile::kSyncUpdate, hostile::Update(rig.camDat, "DAT:1/2", "_CMR_a"));
  EXPECT_EQ(rig.Notices(rig.dat), (std::vector<uint32_t>{1, 1}));
}

// Updates that find no room wait one per name, and only so many per peer.
TEST(PeerWireHostile, WaitingUpdatesAreBoundedPerPeer) {
  HostileRig rig;
  ASSERT_TRUE(rig.Up(false));
  {
    std::lock_guard<std::mutex> l(rig.socket->mutex);
    rig.socket->full[rig.camSlot] = 1;
  }
  const uint32_t many = CWJClassPeer::SYNC_UPDATES_MAX + 100;
  for (uint32_t i = 0; i < many; ++i)
    rig.Deliver(rig.camSlot, hostile::kSyncReport, hostile::Report(0x100 + i, "n" + std::to_string(i), "_CLT_me"));
  // The same name again keeps its one record.
  rig.Deliver(rig.camSlot, hostile::kSyncReport, hostile::Report(0x100, "n0", "_CLT_me"));
  size_t before = rig.SentSync(WJ_PEER_SYNC_UPDATE, rig.camSlot).size();
  {
    std::lock_guard<std::mutex> l(rig.socket->mutex);
    rig.socket->full.clear();
  }
  rig.Advance(2);
  auto ups = rig.SentSync(WJ_PEER_SYNC_UPDATE, rig.camSlot);
  EXPECT_EQ(ups.size() - before, static_cast<size_t>(CWJClassPeer::SYNC_UPDATES_MAX));
  EXPECT_STREQ(ups[before].name, "n0") << "in the order they came";
  EXPECT_EQ(rig.peer->Work(rig.Instance(rig.cam)) & CWJClassPeer::WORK_UPDATES, 0u);
}

// While the owner's thread is held up, what peers keep sending for it waits
// in a bounded number of handle units; the first drop of the stretch is logged.
TEST(PeerWireHostile, TheOwnersQueueStaysBoundedWhileTheOwnerIsHeldUp) {
  nodetest::KitLog log;
  HostileRig rig;
  ASSERT_TRUE(rig.Up(false));
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  rig.onRequest = [&](const WireRig::Req& r) -> int32_t {
    if (r.method != 36) return 0;
    std::unique_lock<std::mutex> l(m);
    held = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    return 0;
  };
  auto send = [&] {
    Msg msg;
    msg.code = hostile::kMessage, msg.data = "hello", msg.object = rig.self;
    rig.socket->Queue(rig.camSlot, msg);
    rig.node->SocketProc(WJ_SOCK_EVENT_RECEIVE, 0, hostile::kMessage, rig.self, 0, rig.socket->Param(rig.camSlot));
  };
  send();
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return held; }));
  }
  for (uint32_t i = 0; i < CWJNode::HANDLE_UNITS_MAX + 1000; ++i) send();
  EXPECT_LE(rig.node->HandleUnits(), static_cast<uint32_t>(CWJNode::HANDLE_UNITS_MAX));
  EXPECT_TRUE(log.Contains("Node: Handle queue full"));
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  rig.Settle();
  send();
  rig.Settle();
  EXPECT_TRUE(log.Contains("Node: Handle queue has room again"));
}

}  // namespace

namespace {

// --- a new node at an old peer's address

// A camera (client role, logged in) that client "_CLT_old" reached directly from
// `at`; when confirmed, the server vouched for it there and it came in step.
struct SameAddrRig : ClientRig {
  const WJ_ADDR_S at = Addr4(10, 0, 0, 44, 4444);
  uint32_t slot = 0, old = 0;

  // The newest status request about `name`.
  bool AskedAbout(const char* name, Msg* out) {
    bool found = false;
    for (const Msg& m : socket->Sent(WJ_PEER_STATUS_REQ)) {
      char n[128];
      if (wjPeerParseStatusReq(reinterpret_cast<const uint8_t*>(m.data.data()), static_cast<uint32_t>(m.data.size()),
                               n, sizeof n) &&
          std::strcmp(n, name) == 0) {
        *out = m;
        found = true;
      }
    }
    return found;
  }
  // The server's answer: the peer at `addr`, or offline (null).
  void Answer(const Msg& req, const WJ_ADDR_S* addr) {
    if (addr)
      Deliver(srvSlot, WJ_PEER_STATUS_REPLY, StatusReplyOk(*addr, 0x110), 0, req.extra, server);
    else
      Deliver(srvSlot, WJ_PEER_STATUS_REPLY, Word(WJ_NODE_ERR_LOGOUT), 1, req.extra, server);
  }
  bool Up(bool confirmed) {
    if (!LoggedIn()) return false;
    slot = Incoming(at, "_CLT_old", 0x00030007);
    old = node->ObjectGetID("_CLT_old");
    if (!slot || !old || Status(old) != 1) return false;
    if (!confirmed) return true;
    Msg req;
    if (!AskedAbout("_CLT_old", &req)) return false;
    Answer(req, &at);
    Deliver(slot, WJ_PEER_SYNC_UPDATE, SyncMsg(0x00080001, "_CLT_old"));
    return Status(old) == 3;
  }
};

// The old client is gone; a new one bound to the same port opens a session of
// its own. The session layer hands it the session there once it answered a
// query, and reports it connected under the new name: the new client gets a
// peer of its own and is served, the old peer lets go of the session.
TEST(PeerWireClient, ANewNodeAtAPeersAddressGetsAPeerOfItsOwn) {
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "the old peer in step" : "the old peer not yet vouched for");
    SameAddrRig rig;
    ASSERT_TRUE(rig.Up(confirmed));
    rig.socket->Name(rig.slot, "_CLT_new");
    rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, rig.socket->Param(rig.slot));
    rig.Settle();
    const uint32_t fresh = rig.node->ObjectGetID("_CLT_new");
    ASSERT_NE(fresh, 0u) << "the new client got no peer of its own";
    EXPECT_FALSE(rig.socket->Deleted(rig.slot));
    EXPECT_EQ(rig.socket->Param(rig.slot), rig.Instance(fresh) << 16) << "its messages reach its own entry";
    EXPECT_EQ(rig.peer->PeerSearch(rig.at), rig.Instance(fresh));
    EXPECT_EQ(rig.Status(rig.old), 1u) << "the old peer is out of step";
    EXPECT_EQ(rig.peer->Connected(rig.Instance(rig.old)), 0u);
    // The server vouches for the new client there and says the old one is offline.
    Msg req;
    ASSERT_TRUE(rig.AskedAbout("_CLT_new", &req));
    rig.Answer(req, &rig.at);
    ASSERT_TRUE(rig.AskedAbout("_CLT_old", &req));
    rig.Answer(req, nullptr);
    EXPECT_EQ(rig.Status(fresh), 2u);
    rig.Deliver(rig.slot, WJ_PEER_SYNC_UPDATE, SyncMsg(0x00090001, "_CLT_new"));
    EXPECT_EQ(rig.Status(fresh), 3u) << "in step with the new client";
    EXPECT_EQ(rig.Status(rig.old), 1u);
    EXPECT_EQ(rig.socket->Param(rig.slot), rig.Instance(fresh) << 16);
    // The old peer, with neither session nor address, goes in the idle sweep.
    rig.Advance(21);
    char name[128];
    EXPECT_EQ(rig.node->ObjectGetName(rig.old, name, sizeof name), 0u);
    EXPECT_EQ(rig.Status(fresh), 3u);
    EXPECT_FALSE(rig.socket->Deleted(rig.slot));
  }
}

// A stranger at the peer's address that cannot complete a handshake there
// changes nothing: its query only makes the session layer ask the address again,
// which the peer there answers under its own name, and a session it leaves
// pending expires.
TEST(PeerWireHostile, AStrangerAtAPeersAddressTakesNothingWithoutTheHandshake) {
  for (bool confirmed : {false, true}) {
    SCOPED_TRACE(confirmed ? "the peer in step" : "the peer not yet vouched for");
    SameAddrRig rig;
    ASSERT_TRUE(rig.Up(confirmed));
    const uint32_t status = rig.Status(rig.old), param = rig.socket->Param(rig.slot);
    const uint32_t pending = 0x00050003, pendingSlot = rig.socket->nextSlot;
    rig.socket->pendingAddr[pending] = rig.at;
    ASSERT_EQ(rig.node->SocketProc(WJ_SOCK_EVENT_NEW, 0, 0, 0, 0, pending), 1u);
    rig.socket->Name(pendingSlot, "_CLT_eve");
    rig.node->SocketProc(WJ_SOCK_EVENT_CONNECT, 0, 0, 0, 0, param);
    rig.Settle();
    rig.Advance(7);
    EXPECT_EQ(rig.node->ObjectGetID("_CLT_eve"), 0u);
    EXPECT_TRUE(rig.socket->Deleted(pendingSlot));
    EXPECT_FALSE(rig.socket->Deleted(rig.slot));
    EXPECT_EQ(rig.socket->Param(rig.slot), param);
    EXPECT_EQ(rig.Status(rig.old), status);
    EXPECT_EQ(rig.peer->Connected(rig.Instance(rig.old)), 1u);
    EXPECT_EQ(rig.peer->PeerSearch(rig.at), rig.Instance(rig.old));
  }
}

}  // namespace
