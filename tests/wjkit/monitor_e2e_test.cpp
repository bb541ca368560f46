// The kit end to end through its function interface: a camera and a client
// instance logged in to the rendezvous server, sessions, data both ways.
#include <functional>

#include "MonitorE2E.h"
#include "NodeFakes.h"
#include "p2p/node/wjNode/wjNodeSock.h"
#include "p2p/node/wjPeer/wjClassPeer.h"
#include "p2p/transport/wjAddr.h"
#include "support/HostilePeerClass.h"

namespace montest {
namespace {

TEST_F(MonitorE2E, EchoAtAllFourPriorities) {
  Connect();
  const size_t sizes[] = {1, 8, 100, 1280, 1281, 4000, 16000};
  const int per = 20;
  for (uint32_t prio = 0; prio < 4; ++prio)
    for (int i = 0; i < per; ++i)
      ASSERT_GT(client->Write(sess, Message(i, prio, sizes[i % 7]), prio), 0) << prio << " " << i;
  for (uint32_t prio = 0; prio < 4; ++prio) {
    ASSERT_TRUE(client->WaitReceived(sess, prio, per)) << prio;
    auto got = client->Received(sess, prio);
    for (int i = 0; i < per; ++i) EXPECT_EQ(got[i], Message(i, prio, sizes[i % 7])) << prio << " " << i;
    EXPECT_EQ(camera->Received(camSess, prio).size(), static_cast<size_t>(per));
  }
  // A direct path on loopback, no hole punched: the code of the way to the private server.
  tagWJ_INFO_S info;
  ASSERT_TRUE(PathKnown(*client, sess, &info));
  EXPECT_STREQ(info.szName, "_CMR_cam1");
  EXPECT_EQ(std::string(info.szAddr).rfind("127.", 0), 0u) << info.szAddr;
  EXPECT_EQ(info.uThrough, 12u);
  ASSERT_EQ(wjInfo(client->h, 0, &info), 0);
  EXPECT_EQ(info.szName, client->Self());
}

TEST_F(MonitorE2E, CloseReachesTheCamera) {
  Connect();
  ASSERT_GT(client->Write(sess, "one", 1), 0);
  ASSERT_TRUE(client->WaitReceived(sess, 1, 1));
  wjClose(client->h, sess);
  ASSERT_TRUE(camera->Wait(WJ_EVENT_CLOSE, camSess));
  EXPECT_EQ(wjWrite(client->h, sess, "x", 1, 0), WJ_ERROR_BADSESS);
  // The closed session was reported to the server on its way out.
  EXPECT_TRUE(server.WaitEvent("report " + client->Self() + " 16:(_CMR_cam1)"));
  // Handles die with their instance.
  uint32_t h = client->h, open = 0;
  client.reset();
  EXPECT_EQ(wjOpen(h, "cam1", &open), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjWrite(h, sess, "x", 1, 0), WJ_ERROR_BADPARAM);
  char self[64];
  EXPECT_EQ(wjSelf(h, self, sizeof self), WJ_ERROR_BADPARAM);
}

// A session that either end closed is opened again to the same camera, the
// other end having kept its own session to the peer: data flows again.
TEST_F(MonitorE2E, ReopenAfterClose) {
  for (bool cameraCloses : {false, true}) {
    SCOPED_TRACE(cameraCloses ? "the camera closes" : "the client closes");
    Connect();
    if (cameraCloses) {
      wjClose(camera->h, camSess);
      ASSERT_TRUE(client->Wait(WJ_EVENT_CLOSE, sess));
      wjClose(client->h, sess);
    } else {
      wjClose(client->h, sess);
      ASSERT_TRUE(camera->Wait(WJ_EVENT_CLOSE, camSess));
    }
    uint32_t again = 0;
    ASSERT_EQ(wjOpen(client->h, "cam1", &again), 0);
    EXPECT_NE(again, sess);
    ASSERT_TRUE(client->Wait(WJ_EVENT_CONNECT, again));
    ASSERT_GT(client->Write(again, "two", 2), 0);
    ASSERT_TRUE(client->WaitReceived(again, 2, 1));
    EXPECT_EQ(client->Received(again, 2)[0], "two");
    client.reset();
    camera.reset();
  }
}

// A camera and a client in processes of their own, the server slow to answer: each of twenty
// opens in a row connects at its first try, stays up on its direct path and has a direct path
// code; the camera takes none of them offline.
TEST_F(MonitorE2E, EveryFirstOpenConnectsToACameraElsewhereWithTheServerSlow) {
  ASSERT_TRUE(server.SetReplyDelay(400));
  CameraProcess cam;
  ASSERT_TRUE(cam.Start(server.address, "cam1", "cam-pass"));
  client.reset(new Host(WJ_MODE_CLIENT, "alice", "alice-pass", server.address));
  ASSERT_EQ(client->result, 0);
  ASSERT_TRUE(server.AddUser(client->Self(), "alice-pass"));
  ASSERT_TRUE(client->Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 60));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("open " + std::to_string(i));
    uint32_t s = 0;
    ASSERT_EQ(wjOpen(client->h, "cam1", &s), 0);
    ASSERT_TRUE(client->Wait(WJ_EVENT_CONNECT, s));
    EXPECT_FALSE(client->Wait(WJ_EVENT_CLOSE, s, nullptr, 0)) << "the first open timed out";
    std::string line = cam.ReadLine();
    ASSERT_EQ(line.rfind("connect ", 0), 0u) << line;
    const std::string ping = "ping " + std::to_string(i);
    ASSERT_GT(client->Write(s, ping, 1), 0);
    ASSERT_TRUE(client->WaitReceived(s, 1, 1));
    EXPECT_EQ(client->Received(s, 1)[0], ping);
    tagWJ_INFO_S info;
    ASSERT_TRUE(PathKnown(*client, s, &info));
    EXPECT_EQ(info.uThrough, 12u) << info.szAddr;
    EXPECT_FALSE(client->Wait(WJ_EVENT_OFFLINE, s, nullptr, 0));
    wjClose(client->h, s);
    // The camera's lines up to its close of this session: no offline among them.
    for (line = cam.ReadLine(); line.rfind("close ", 0) != 0; line = cam.ReadLine()) {
      ASSERT_FALSE(line.empty()) << "the camera never saw the close";
      EXPECT_NE(line.rfind("offline ", 0), 0u) << line;
    }
    client->Clear();
  }
}

// Device-like frames, each sent as three writes (head, body, tail) at priority 0,
// come back whole and in order.
TEST_F(MonitorE2E, FramesAsThreeWritesKeepOrder) {
  Connect();
  const int frames = 150;
  std::string sent;
  for (int i = 0; i < frames; ++i) {
    std::string body = Message(i, 0, 200 + (i * 997) % 12000);
    uint32_t head[2] = {0x51589158u, static_cast<uint32_t>(body.size())};
    std::string h(reinterpret_cast<const char*>(head), 8), tail("\x8f\x7e\x6d\x6c\0\0\0\0\0\0\0\0", 12);
    for (const std::string* part : {&h, &body, &tail}) {
      ASSERT_GT(client->Write(sess, *part, 0), 0) << i;
      sent += *part;
    }
  }
  ASSERT_TRUE(client->WaitReceived(sess, 0, frames * 3, 120));
  std::string back;
  for (auto& m : client->Received(sess, 0)) back += m;
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
}

// A third host on loopback with a kit node of its own: a user of the server
// like any other, it opens a session to a victim it asked the server about,
// then writes forged peer messages straight onto that session.
struct HostileHost : IWJNodeProc {
  nodetest::Board board;
  CWJNodeSocket* sock = new CWJNodeSocket;
  CWJClassPeer* peer = new CWJClassPeer;
  nodetest::FakeClass driverCls{board};
  CWJNode* node = new CWJNode(sock, peer, new nodetest::FakeGroup(board));
  uint32_t victim = 0, driver = 0;
  ~HostileHost() { node->Delete(); }
  // Runs f under the node lock (method 999 of the fake class), as the class's state wants.
  template <typename T>
  T Under(const std::function<T()>& f) {
    T r{};
    std::function<void()> g = [&] { r = f(); };
    node->ObjectRequest(driver, 999, &g, 0, 0);
    return r;
  }
  bool LoggedIn() { return Under<uint32_t>([&] { return peer->LoggedIn(); }) != 0; }
  // The entry is looked up first: the node lock is not taken twice.
  bool Connected() {
    uint32_t e = Entry();
    return Under<uint32_t>([&] { return peer->Connected(e); }) != 0;
  }
  uint32_t Session() {
    uint32_t e = Entry();
    return Under<uint32_t>([&] { return peer->GetSession(e); });
  }
  // Logs in to the server as a user of its own, then asks it for the victim
  // like any peer would, and waits for the session.
  bool Reach(const char* ownAddr, const std::string& serverAddr, const std::string& name) {
    WJ_CFG_S cfg{};
    std::snprintf(cfg.info, sizeof cfg.info, "%s", "wjClient");
    cfg.word[0] = 8;
    if (!node->SetAddr(ownAddr) || !node->AttachClass(&driverCls, 5, 4) || !node->Initialize(this, this, &cfg))
      return false;
    driver = node->ObjectAdd("driver", 5, 0, 0);
    if (!driver) return false;
    WJ_ADDR_S at{};
    if (!wjStrToAddr(serverAddr.c_str(), &at)) return false;
    uint32_t server = node->ObjectAdd("wjMonitorSvr", 0, 0, 0x10002);
    uint8_t rec[148] = {};
    std::memcpy(rec, &at, sizeof at);
    if (!server || node->ObjectRequest(server, 37, rec, sizeof rec, 0) != 0) return false;
    char login[512] = {};
    std::snprintf(login, 128, "%s", "_CLT_eve");
    std::snprintf(login + 128, 128, "%s", "eve-pass");
    node->ObjectRequest(server, 32, login, sizeof login, 1);
    for (int i = 0; i < 2000 && !LoggedIn(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!LoggedIn()) return false;
    victim = node->ObjectAdd(name.c_str(), 0, 0, 0x10000);
    for (int i = 0; i < 2000 && !Connected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Connected();
  }
  uint32_t Entry() {
    uint32_t inst = 0xFFFF;
    node->ObjectGetInstID(victim, &inst);
    return inst;
  }
  bool Send(uint32_t code, const std::string& bytes) {
    tagWJ_SK_BUF_S b{};
    b.uCode = static_cast<uint16_t>(code);
    b.uLength = static_cast<uint32_t>(bytes.size());
    b.pData = const_cast<char*>(bytes.data());
    return sock->Send(Session(), b, 0) > 0;
  }
  // A report of a name nobody has, with a time of its own: its answer (sent
  // in order after everything before it) echoes the time back.
  bool Barrier(uint32_t mark) {
    if (!Send(hostile::kSyncReport, hostile::Sync(0x1234, "_probe_", "", 7, mark))) return false;
    for (int i = 0; i < 2000; ++i) {
      const uint32_t e = Entry();
      uint32_t local = Under<uint32_t>([&] {
        uint32_t l = 0, r = 0;
        peer->GetStamps(e, &l, &r);
        return l;
      });
      if (local == mark) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void OnReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override {}
  int32_t OnExtRequest(uint32_t, uint32_t, const void*, uint32_t, uint32_t, uint32_t) override { return 0; }
};

// A host that merely opened a session to the client and knows the camera's id
// and the session's data object name can neither put the camera out of step
// with the client nor take the data object: the stream goes on, in order, and
// the third host hears nothing of it.
TEST_F(MonitorE2E, AThirdHostNamingTheCameraAndTheDataObjectChangesNothing) {
  Connect();
  ASSERT_GT(client->Write(sess, "before", 0), 0);
  ASSERT_TRUE(client->WaitReceived(sess, 0, 1));
  ASSERT_TRUE(server.AddUser("_CLT_eve", "eve-pass"));
  HostileHost eve;
  ASSERT_TRUE(eve.Reach("127.0.21.9:0", server.address, client->Self()));
  const std::string dat = "DAT:" + std::to_string(sess) + "/" + std::to_string(camSess);
  const std::string self = client->Self();
  const std::pair<uint32_t, std::string> forged[] = {
      {hostile::kSyncUpdate, hostile::Update(0, "_CMR_cam1")},
      {hostile::kSyncReport, hostile::Report(0, "_CMR_cam1")},
      {hostile::kSyncReport, hostile::Report(0x00030007, dat, self)},
      {hostile::kSyncUpdate, hostile::Update(0x00030007, dat, "_CMR_cam1")},
      {hostile::kSyncReport, hostile::Report(0, dat, self)},
      {hostile::kSyncUpdate, hostile::Update(0x00040009, "_CLT_eve")},
  };
  for (const auto& f : forged) ASSERT_TRUE(eve.Send(f.first, f.second));
  ASSERT_TRUE(eve.Barrier(0xC0FFEE));
  for (int i = 0; i < 20; ++i) ASSERT_GT(client->Write(sess, Message(i, 1, 700), 1), 0) << i;
  ASSERT_TRUE(client->WaitReceived(sess, 1, 20));
  auto got = client->Received(sess, 1);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[i], Message(i, 1, 700)) << i;
  Ev e;
  EXPECT_FALSE(camera->Wait(WJ_EVENT_CLOSE, camSess, &e, 0));
  EXPECT_FALSE(client->Wait(WJ_EVENT_CLOSE, sess, &e, 0));
  // Nothing of the stream reached the third host's session.
  tagWJ_SK_BUF_S b{};
  char buf[256];
  b.uCode = 1;
  b.uPriority = 4;
  b.uLength = sizeof buf;
  b.pData = buf;
  int32_t n = 0;
  const uint32_t eveSession = eve.Session();
  while ((n = eve.sock->Receive(eveSession, b, 0)) > 0) EXPECT_EQ(b.uObjectId, 0u) << "data for an object";
}

}  // namespace
}  // namespace montest
