// The kit end to end under a hostile third host: a camera and a client instance,
// logged in to the rendezvous server (a process of its own), exchange a stream in a
// private network namespace while a third host on the same network sends both of
// them connect messages in the other's name, hole-punching requests, relay wrappers
// claiming the other's address and session packets from a hundred forged sources;
// logged in as users of their own, its nodes hold sessions to both and write on
// them sync reports and updates naming the camera, the client and their data object.
#include "tests/wjkit/HostileHost.h"
#include "tests/wjkit/MonitorE2E.h"
#include "tests/funclib/NetNamespace.h"
#include "tests/support/HostilePeer.h"

namespace montest {
namespace {

// "a.b.c.d:port" as wjInfo gives it.
bool ParseAddr(const char* text, WJ_ADDR_S* out) {
  std::string t(text);
  size_t colon = t.rfind(':');
  if (colon == std::string::npos) return false;
  *out = hostile::Ip4(t.substr(0, colon).c_str(), static_cast<uint16_t>(std::atoi(t.c_str() + colon + 1)));
  return out->address[3] != 0 && out->port != 0;
}

// The session's remote address, once the instance has the peer's information.
bool RemoteAddr(uint32_t h, uint32_t sess, WJ_ADDR_S* out) {
  tagWJ_INFO_S info;
  auto until = Clock::now() + std::chrono::seconds(20);
  do {
    if (wjInfo(h, sess, &info) == 0 && ParseAddr(info.szAddr, out)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < until);
  return false;
}

class HostileE2E : public MonitorE2E {
 protected:
  // One burst of everything the third host has, aimed at to and naming other.
  void Burst(hostile::HostilePeer& h, const WJ_ADDR_S& to, const WJ_ADDR_S& other, uint32_t round) {
    const WJ_ADDR_S stranger = hostile::Ip4("127.0.66.6", 40066), none{};
    h.Send(stranger, to, hostile::Connect(hostile::kRequest, 0x15, 0, other, none, to, none));
    h.Send(stranger, to, hostile::Connect(hostile::kRequest, 0x02, 0, other, stranger, to, none));
    h.Send(stranger, to, hostile::Connect(hostile::kReply, 0x3F, 0, to, stranger, other, stranger));
    h.Send(stranger, to, hostile::Connect(hostile::kTrying, 0x25, 0, to, none, other, none));
    h.Send(stranger, to, hostile::Wrap(other, hostile::SessionData(0, round, 2, 1, hostile::Bytes{'!'})));
    h.Send(stranger, to, hostile::CnntRequest(other, stranger, to, to));
    h.Send(stranger, to, hostile::ExtCnntRequest(to, stranger, to, stranger));
    h.Send(stranger, to, hostile::ExtHoleRequest(other, to));
    h.Flood(
        100, [&](size_t i) { return hostile::Loop4(0, 66, 10 + uint32_t(i), uint16_t(41000 + round)); }, to,
        [&](size_t i) {
          return i % 4 == 0 ? hostile::SessionInit(1, 0, 1000 + uint32_t(i), "_CLT_forged")
                            : hostile::SessionData(0, uint32_t(i), 2, 1, hostile::Bytes{'!'});
        });
  }

  // Sync reports and updates that name the victim's peer (other) and the
  // session's data object, as if the third host spoke for them.
  static std::vector<std::pair<uint32_t, std::string>> Forged(const std::string& victim, const std::string& other,
                                                              const std::string& dat, const std::string& own,
                                                              uint32_t round) {
    const uint32_t handle = 0x00030007 + (round << 16);
    return {
        {hostile::kSyncUpdate, hostile::Update(0, other)},
        {hostile::kSyncReport, hostile::Report(0, other)},
        {hostile::kSyncReport, hostile::Report(handle, dat, victim)},
        {hostile::kSyncUpdate, hostile::Update(handle, dat, other)},
        {hostile::kSyncReport, hostile::Report(handle + 1, dat, other)},
        {hostile::kSyncReport, hostile::Report(0, dat, victim)},
        {hostile::kSyncUpdate, hostile::Update(0, dat, other)},
        {hostile::kSyncUpdate, hostile::Update(handle + 2, own)},
    };
  }

  // Whatever reached a hostile node's session: nothing for an object.
  static void NothingForAnObject(HostileHost& host) {
    tagWJ_SK_BUF_S b{};
    char buf[256];
    b.uCode = 1;
    b.uPriority = 4;
    b.uLength = sizeof buf;
    b.pData = buf;
    const uint32_t session = host.Session();
    while (host.sock->Receive(session, b, 0) > 0) EXPECT_EQ(b.uObjectId, 0u) << "data for an object";
  }

  void Body() {
    ASSERT_NO_FATAL_FAILURE(Connect());
    tagWJ_INFO_S info;
    WJ_ADDR_S camAddr{}, cliAddr{};
    ASSERT_TRUE(RemoteAddr(client->h, sess, &camAddr));
    ASSERT_TRUE(RemoteAddr(camera->h, camSess, &cliAddr));

    hostile::HostilePeer h;  // on the namespace's loopback, from addresses of its own
    // Its nodes: one with a session to the client, one with a session to the camera.
    const std::string cam = "_CMR_cam1", cli = client->Self();
    const std::string dat = "DAT:" + std::to_string(sess) + "/" + std::to_string(camSess);
    ASSERT_TRUE(server.AddUser("_CLT_eve", "eve-pass"));
    ASSERT_TRUE(server.AddUser("_CLT_mal", "mal-pass"));
    HostileHost toClient, toCamera;
    ASSERT_TRUE(toClient.Reach("127.0.66.7:0", server.address, "_CLT_eve", "eve-pass", cli));
    ASSERT_TRUE(toCamera.Reach("127.0.66.7:0", server.address, "_CLT_mal", "mal-pass", cam));
    const uint32_t rounds = 10, per = 20;
    uint32_t seq = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
      for (uint32_t i = 0; i < per; ++i, ++seq)
        ASSERT_GT(client->Write(sess, Message(seq, 1, 100 + (seq * 389) % 3000), 1), 0) << seq;
      Burst(h, camAddr, cliAddr, r);
      Burst(h, cliAddr, camAddr, r);
      for (const auto& f : Forged(cli, cam, dat, "_CLT_eve", r)) ASSERT_TRUE(toClient.Send(f.first, f.second));
      for (const auto& f : Forged(cam, cli, dat, "_CLT_mal", r)) ASSERT_TRUE(toCamera.Send(f.first, f.second));
    }
    // Everything forged was taken in by both before the stream is checked.
    ASSERT_TRUE(toClient.Barrier(0xC0FFEE));
    ASSERT_TRUE(toCamera.Barrier(0xC0FFEF));
    // The camera echoes every message: all of them come back intact and in order.
    ASSERT_TRUE(client->WaitReceived(sess, 1, seq));
    auto got = client->Received(sess, 1);
    ASSERT_EQ(got.size(), size_t(seq));
    for (uint32_t i = 0; i < seq; ++i) EXPECT_EQ(got[i], Message(i, 1, 100 + (i * 389) % 3000)) << i;
    EXPECT_EQ(camera->Received(camSess, 1).size(), size_t(seq));
    // Both sessions are still up: one more round trip, and no close came before it.
    ASSERT_GT(client->Write(sess, "last", 2), 0);
    ASSERT_TRUE(client->WaitReceived(sess, 2, 1));
    EXPECT_FALSE(camera->Wait(WJ_EVENT_CLOSE, camSess, nullptr, 0));
    EXPECT_FALSE(client->Wait(WJ_EVENT_CLOSE, sess, nullptr, 0));
    ASSERT_EQ(wjInfo(client->h, sess, &info), 0);
    WJ_ADDR_S still{};
    ASSERT_TRUE(ParseAddr(info.szAddr, &still));
    EXPECT_TRUE(hostile::SameAddr(still, camAddr)) << "the client's path to the camera stays: " << info.szAddr;

    // What came back to the third host: answers to its own requests, nothing of the stream.
    NothingForAnObject(toClient);
    NothingForAnObject(toCamera);
    for (const auto& m : h.Collect(200)) {
      ASSERT_GE(m.bytes.size(), 2u);
      EXPECT_NE(m.bytes[1], 5) << "a data fragment reached " << hostile::Text(m.at);
      EXPECT_NE(m.bytes[1], 6) << "an acknowledgement reached " << hostile::Text(m.at);
      hostile::ConnectMsg c;
      if (hostile::ReadConnect(m.bytes, &c) && c.code == hostile::kRequest) {
        EXPECT_FALSE(hostile::SameAddr(c.slot[2], camAddr) || hostile::SameAddr(c.slot[2], cliAddr))
            << "nobody asks the third host in the name of the camera or the client";
      }
    }
  }
};

TEST_F(HostileE2E, AThirdHostNamingCameraAndClientChangesNothing) {
  int rc = netsdktest::RunInNamespace({}, [&] { Body(); });
  ORV_EXPECT_NAMESPACE_PASSED(rc);
}

}  // namespace
}  // namespace montest
