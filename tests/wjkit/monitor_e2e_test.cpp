// The kit end to end through its function interface: a camera and a client
// instance logged in to the rendezvous server, sessions, data both ways.
#include "tests/wjkit/HostileHost.h"
#include "tests/wjkit/MonitorE2E.h"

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
  ASSERT_TRUE(eve.Reach("127.0.21.9:0", server.address, "_CLT_eve", "eve-pass", client->Self()));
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
