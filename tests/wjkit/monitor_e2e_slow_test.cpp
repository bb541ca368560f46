// The kit end to end where peers or the server go away: these wait out the
// kit's own keep-alive and login timers.
#include "tests/wjkit/MonitorE2E.h"

namespace montest {
namespace {

TEST_F(MonitorE2E, CameraGoingAwayEndsTheSession) {
  Connect();
  client->Clear();
  camera.reset();  // wjCleanup of the camera instance
  Ev e;
  auto until = Clock::now() + std::chrono::seconds(90);
  bool ended = false;
  while (!ended && Clock::now() < until)
    ended = client->Wait(WJ_EVENT_CLOSE, sess, &e, 1) || client->Wait(WJ_EVENT_OFFLINE, sess, &e, 1);
  EXPECT_TRUE(ended);
  EXPECT_EQ(wjWrite(client->h, sess, "x", 1, 0), WJ_ERROR_NOTCONN);
  // Handles die with their instance.
  uint32_t h = client->h;
  client.reset();
  EXPECT_EQ(wjOpen(h, "cam1", &sess), WJ_ERROR_BADPARAM);
  EXPECT_EQ(wjWrite(h, sess, "x", 1, 0), WJ_ERROR_BADPARAM);
}

// The server goes away and comes back on the same address: both instances
// notice, restart their nodes and log in again, and a new session connects.
TEST_F(MonitorE2E, ServerComesBack) {
  Connect();
  std::string addr = server.address;
  // The port is the fifth field of the canonical text.
  size_t at = 0;
  for (int i = 0; i < 4; ++i) at = addr.find(':', at) + 1;
  std::string port = addr.substr(at, addr.find(':', at) - at);
  std::string self = client->Self();
  server.Stop();
  ASSERT_TRUE(camera->Wait(WJ_EVENT_LOGOUT, ~0u, nullptr, 300));
  ASSERT_TRUE(client->Wait(WJ_EVENT_LOGOUT, ~0u, nullptr, 300));
  ASSERT_TRUE(server.Start("127.0.21.1", port));
  ASSERT_EQ(server.address, addr);
  ASSERT_TRUE(server.AddUser("_CMR_cam1", "cam-pass"));
  ASSERT_TRUE(server.AddUser(self, "alice-pass"));
  ASSERT_TRUE(camera->Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 300));
  ASSERT_TRUE(client->Wait(WJ_EVENT_LOGIN, ~0u, nullptr, 300));
  // The session lived on in its slot; it connects again.
  ASSERT_TRUE(client->Wait(WJ_EVENT_CONNECT, sess, nullptr, 120));
  ASSERT_GT(client->Write(sess, "back", 3), 0);
  ASSERT_TRUE(client->WaitReceived(sess, 3, 1, 60));
}

}  // namespace
}  // namespace montest
