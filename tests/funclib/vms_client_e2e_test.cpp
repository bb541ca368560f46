// The VMS client against the simulated VMS on loopback: login with its proof and retries, the
// user record, configuration requests and replies through every fault of the stream, time-outs,
// closed connections and reconnects, the heartbeat on the SDK clock, and logout.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Vms/VMSInf.h"
#include "Funclib/Vms/auth_client.h"
#include "tests/support/LogCapture.h"
#include "platform/Settings.h"
#include "tests/funclib/VmsTestUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct VmsClient : ::testing::Test {
  std::unique_ptr<orvsim::VmsSim> sim;
  std::string addr;

  void Start(int n) {
    sim = vmstest::StartVms(n, &addr);
    ASSERT_TRUE(sim) << "no free address for the simulator";
    orvsim::VmsUser u = vmstest::Alice("secret");
    u.entries = 2;
    sim->AddUser(u);
    sim->SetConfigText("<Domain DomainName=\"d1\"/>");
  }
  void TearDown() override {
    if (sim) sim->Stop();
    orv::ClearSettingOverrides();
    orv::ClearSdkClockForTest();
  }
};

TEST_F(VmsClient, LoginSendsTheProofAndReturnsTheRecord) {
  Start(1);
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  Bytes record;
  ASSERT_EQ(c.logIn("alice", "secret", &record), 0);
  EXPECT_EQ(record.size(), 612u + 440u);
  EXPECT_EQ(c.UserId(), "uid-alice");
  EXPECT_TRUE(c.HeartbeatRunning());
  auto got = sim->Received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, 0x1401u);
  EXPECT_EQ(got[0].zipType, 5);
  EXPECT_EQ(got[0].version, 3);
  EXPECT_EQ(got[0].lengthNoZip, 1520u);
  EXPECT_EQ(got[0].plain.size(), 1520u);
  EXPECT_EQ(got[0].subType, 201);
  EXPECT_EQ(got[0].text, "alice");
  EXPECT_EQ(got[0].clientType, 1);
  EXPECT_EQ(got[0].reqId, 0u);  // a new client starts the numbers again
  c.logOut();
  EXPECT_FALSE(c.HeartbeatRunning());
}

TEST_F(VmsClient, RefusedAndUncheckedLogins) {
  Start(2);
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  Bytes record;
  orvtest::LogCapture log;
  // Every attempt is refused: the VMS's code after five requests, each with a new number.
  EXPECT_EQ(c.logIn("alice", "wrong", &record), orvsim::kVmsWrongPassword);
  EXPECT_EQ(sim->Count(0x1401), 5u);
  EXPECT_EQ(sim->Refused(), 5);
  auto got = sim->Received();
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].reqId, got[i - 1].reqId + 1);
  EXPECT_FALSE(c.HeartbeatRunning());
  EXPECT_TRUE(log.Contains("Message return error, error code is 1011."));
  EXPECT_FALSE(log.Contains("wrong"));  // the password is never logged
  EXPECT_EQ(c.logIn("nobody", "x", &record), orvsim::kVmsUnknownUser);
  // A name longer than its field is refused before anything is sent.
  size_t before = sim->Received().size();
  EXPECT_EQ(c.logIn(std::string(33, 'a').c_str(), "x", &record), 4874);
  EXPECT_EQ(sim->Received().size(), before);
}

TEST_F(VmsClient, LoginThroughSplitGarbledAndMalformedReplies) {
  Start(3);
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  Bytes record;
  orvsim::VmsFault split;
  split.wire.splitBytes = 7;
  split.wire.garbage = "SVPxS";  // false starts of a magic
  sim->SetFault("login", split);
  EXPECT_EQ(c.logIn("alice", "secret", &record), 0);
  EXPECT_EQ(sim->Count(0x1401), 1u);

  // A reply whose lengths disagree fails its attempt; the next attempt succeeds.
  VmsClientIf d(1);
  ASSERT_EQ(d.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  orvsim::VmsFault bad;
  bad.wire.lengthDelta = 8;  // EncryptLen one block longer than what follows
  bad.count = 2;
  sim->SetFault("login", bad);
  EXPECT_EQ(d.logIn("alice", "secret", &record), 0);
  EXPECT_EQ(sim->Count(0x1401), 4u);
  bad.count = 5;
  sim->SetFault("login", bad);
  VmsClientIf e(1);
  ASSERT_EQ(e.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  EXPECT_EQ(e.logIn("alice", "secret", &record), 4866);
}

TEST_F(VmsClient, ConfigurationRepliesThroughFaults) {
  Start(4);
  // Ample for a 10 MiB body on a loaded machine; the silence at the end has a short wait of its own.
  orv::OverrideSetting("VMS_WAIT_MS", "20000");
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  Bytes record, req, msg;
  ASSERT_EQ(c.logIn("alice", "secret", &record), 0);

  struct Case {
    const char* name;
    orvsim::VmsFault fault;
    int result;
  };
  orvsim::VmsFault none, split, garbage, plain, badBody, tooLarge;
  none.count = 0;
  split.wire.splitBytes = 3;
  split.wire.splitPauseMs = 0;
  garbage.wire.garbage = "SVSVPSVPxyz";
  plain.plain = true;
  badBody.badBody = true;
  tooLarge.padConfig = 10485760;
  const Case cases[] = {{"clean", none, 0},          {"split", split, 0},         {"garbage", garbage, 0},
                        {"plain", plain, 0},         {"not zlib", badBody, 4115}, {"over the limit", tooLarge, 4115}};
  for (const Case& k : cases) {
    if (k.fault.count) sim->SetFault("config", k.fault);
    ASSERT_EQ(c.sendGetDeviceCfgMsg("alice", nullptr, &req), 0) << k.name;
    int rc = c.recvVmsMsg(&msg);
    EXPECT_EQ(rc, k.result) << k.name;
    if (rc == 0) {
      MSMsgHead_t h = orv::GetMsgHead(msg.data());
      EXPECT_EQ(h.MsgType, 0x141Bu) << k.name;
      EXPECT_EQ(h.LengthNoZip, msg.size()) << k.name;
      EXPECT_EQ(orv::RspMsgCheck(msg.data(), msg.size(), req.data()), 0) << k.name;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(&msg[1460])), "<Domain DomainName=\"d1\"/>") << k.name;
    }
  }
  // getResult reads the reply to its own request: 0 here; another number is a mismatch.
  ASSERT_EQ(c.sendGetDeviceCfgMsg("alice", nullptr, &req), 0);
  EXPECT_EQ(c.getResult(req), 0);
  Bytes stale = req;
  ASSERT_EQ(c.sendGetDeviceCfgMsg("alice", nullptr, &req), 0);
  EXPECT_EQ(c.getResult(stale), 4867);
  // A head of the media-server kind is refused, and the stream goes on.
  sim->Push(0x1901, {}, true);
  std::vector<uint8_t> body;
  ASSERT_EQ(c.recvVmsMsg(&msg), 0);
  EXPECT_EQ(orv::GetMsgHead(msg.data()).MsgType, 0x1901u);
  EXPECT_EQ(msg.size(), 24u);
  // Silence ends a receive after the wait.
  orv::OverrideSetting("VMS_WAIT_MS", "300");
  EXPECT_EQ(c.recvVmsMsg(&msg), 4883);
  EXPECT_FALSE(c.ConnectionBroken());
  c.logOut();
}

TEST_F(VmsClient, ClosedConnectionAndReconnects) {
  Start(5);
  Bytes record, req, msg;
  // A login whose connection the VMS closed goes out again on a new connection.
  {
    VmsClientIf c(1);
    ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
    ASSERT_TRUE(sim->WaitConnections(1, 10000));
    sim->CloseClients();
    EXPECT_EQ(c.recvVmsMsg(&msg), 4883);
    EXPECT_TRUE(c.ConnectionBroken());
    EXPECT_EQ(c.logIn("alice", "secret", &record), 0);
    EXPECT_TRUE(sim->WaitConnections(2, 10000));
    c.logOut();
  }
  // A logged-in client whose connection closed reports its sends as failed: the new connection
  // carries no login, and nothing is sent on it.
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  ASSERT_EQ(c.logIn("alice", "secret", &record), 0);
  int conns = sim->Connections();
  size_t seen = sim->Received().size();
  sim->CloseClients();
  EXPECT_EQ(c.recvVmsMsg(&msg), 4883);
  EXPECT_NE(c.sendGetDeviceCfgMsg("alice", nullptr, &req), 0);
  EXPECT_EQ(c.sendGetDeviceCfgMsg("alice", nullptr, &req), 4875);
  EXPECT_TRUE(sim->WaitConnections(conns + 1, 10000));
  EXPECT_EQ(sim->Received().size(), seen);
  // Logout still ends the client.
  EXPECT_EQ(c.logOut(), 0);
  EXPECT_EQ(c.recvVmsMsg(&msg), -1);
  // Nothing listens: connect fails with the socket's error.
  sim->Stop();
  VmsClientIf d(1);
  EXPECT_EQ(d.OpenConnection(vmstest::Ip(addr), vmstest::Port()), ECONNREFUSED);
  EXPECT_EQ(d.sendGetDeviceCfgMsg("alice", nullptr, &req), 4875);
}

TEST_F(VmsClient, HeartbeatFollowsTheClockAndLogoutEndsIt) {
  Start(6);
  orv::SetSdkClockForTest(5000);  // frozen: the heartbeat moves only when the test moves it
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  Bytes record;
  ASSERT_EQ(c.logIn("alice", "secret", &record), 0);
  orv::AdvanceSdkClock(9);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // one check of the thread passes
  EXPECT_EQ(sim->Count(0x1417), 0u);
  orv::AdvanceSdkClock(1);
  ASSERT_TRUE(sim->WaitFor(0x1417, 1, 10000));
  orv::AdvanceSdkClock(10);
  ASSERT_TRUE(sim->WaitFor(0x1417, 2, 10000));
  std::vector<orvsim::VmsReceived> hbs;
  for (const auto& r : sim->Received())
    if (r.type == 0x1417) hbs.push_back(r);
  ASSERT_GE(hbs.size(), 2u);
  EXPECT_EQ(hbs[0].plain.size(), 64u);
  EXPECT_EQ(hbs[0].text, "uid-alice");
  EXPECT_EQ(hbs[0].clientType, 1);
  EXPECT_EQ(hbs[0].subType, 0);
  EXPECT_EQ(hbs[1].reqId, hbs[0].reqId + 1);

  ASSERT_EQ(c.logOut(), 0);
  EXPECT_FALSE(c.HeartbeatRunning());
  ASSERT_TRUE(sim->WaitFor(0x1415, 1, 10000));
  auto all = sim->Received();
  const orvsim::VmsReceived& out = all.back();
  EXPECT_EQ(out.type, 0x1415u);
  EXPECT_EQ(out.plain.size(), 1488u);
  EXPECT_EQ(out.text, "uid-alice");
  EXPECT_EQ(out.clientType, 1);
  size_t beats = sim->Count(0x1417);
  orv::AdvanceSdkClock(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(sim->Count(0x1417), beats);
}

TEST_F(VmsClient, ConfigurationWriteCarriesItsPayload) {
  Start(7);
  VmsClientIf c(1);
  ASSERT_EQ(c.OpenConnection(vmstest::Ip(addr), vmstest::Port()), 0);
  Bytes record, req;
  ASSERT_EQ(c.logIn("alice", "secret", &record), 0);
  const uint8_t payload[] = "<Set/>";
  ASSERT_EQ(c.sendSetDeviceCfgMsg("alice", &req, payload, sizeof payload), 0);
  ASSERT_TRUE(sim->WaitFor(0x141C, 1, 10000));
  auto got = sim->Received().back();
  EXPECT_EQ(got.lengthNoZip, 1488u + sizeof payload);
  EXPECT_EQ(got.text, "alice");
  EXPECT_EQ(got.clientType, sizeof payload);  // offset 64 holds the payload length here
  EXPECT_EQ(Bytes(got.plain.begin() + 1488, got.plain.end()), Bytes(payload, payload + sizeof payload));
  c.logOut();
}

// A VMS whose accept queue is full never answers the connect: a logout on another thread ends
// the wait at once instead of after the system's connect time-out.
TEST_F(VmsClient, ConnectThatNeverAnswersEndsAtLogout) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = vmstest::Ip("127.0.26.39");
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  VmsClientIf c(1);
  int rc = -100;
  std::thread t([&] { rc = c.OpenConnection(sa.sin_addr.s_addr, sa.sin_port); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(c.logOut(), 0);
  t.join();
  EXPECT_EQ(rc, ECANCELED);
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

// Sign-ins and logouts of one VMS interface from several threads at once (a UI thread and a
// worker): they run one after the other, so none joins the session thread another is joining or
// deletes the connection another still sends on, and every call returns.
TEST_F(VmsClient, SignInsAndLogoutsFromSeveralThreadsRunOneAtATime) {
  Start(9);
  struct Sink : IVmsMsgSink {
    std::atomic<int> loggedIn{0};
    void OnVmsMsg(unsigned int code, char*, unsigned int) override {
      if (code == KDX_MSG_NOTIFY_LOGIN_OK) ++loggedIn;
    }
  } sink;
  CVMSInf vms(&sink);
  std::atomic<int> logins{0}, started{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if ((t + i) % 3 == 2) {
          vms.LogOutVms();
          continue;
        }
        ++logins;
        if (vms.LoginVms("alice", "secret", vmstest::Ip(addr), vmstest::Port()) == 0) ++started;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(started.load(), logins.load());
  // The interface is whole afterwards: once no session runs, one more sign-in logs in.
  vms.LogOutVms();
  sink.loggedIn = 0;
  ASSERT_EQ(vms.LoginVms("alice", "secret", vmstest::Ip(addr), vmstest::Port()), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.loggedIn == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sink.loggedIn.load(), 1);
  EXPECT_EQ(vms.LogOutVms(), 0);
}

// The golden login request (name "alice", password "secret", request number 7), written out
// here field by field, is what the simulator accepts: the same bytes the client's builder is
// checked against in the unit suite.
TEST_F(VmsClient, SimulatorAcceptsTheGoldenLoginRequest) {
  Start(8);
  Bytes body(1520 - 24, 0);
  auto put = [&](size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), body.begin() + (at - 24)); };
  put(24, {7, 0, 0, 0});
  put(28, {201, 0});
  put(32, {'a', 'l', 'i', 'c', 'e'});
  put(64, {1, 0, 32, 0});
  put(1484, {32, 0, 0, 0});
  put(1488, {0x4e, 0x7a, 0x18, 0xd2, 0xb9, 0xc4, 0xb8, 0x65, 0x28, 0x8c, 0x3e, 0x18, 0x85, 0x68, 0x4b, 0x76,
             0x28, 0x8c, 0x3e, 0x18, 0x85, 0x68, 0x4b, 0x76, 0x28, 0x8c, 0x3e, 0x18, 0x85, 0x68, 0x4b, 0x76});
  uLongf n = compressBound(body.size());
  Bytes z(n);
  ASSERT_EQ(compress(z.data(), &n, body.data(), body.size()), Z_OK);
  Bytes msg = {'S', 'V', 'P', 'I', 5, 3, static_cast<uint8_t>(24 + n), static_cast<uint8_t>((24 + n) >> 8),
               0xF0, 0x05, 0, 0, 0x01, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  msg.insert(msg.end(), z.begin(), z.begin() + static_cast<long>(n));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = vmstest::Port();
  sa.sin_addr.s_addr = vmstest::Ip(addr);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  // The reply through the client's reader: RetCode 0 and a record the golden key opens.
  CVmsMsgReader reader;
  Bytes raw, reply, scratch;
  uint8_t buf[4096];
  while (reader.Next(&raw) != CVmsMsgReader::kMessage) {
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(got, 0);
    reader.Push(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  ASSERT_EQ(orv::InflateVmsMessage(raw.data(), raw.size(), &scratch, &reply), 0);
  Bytes request(24 + body.size());
  std::copy(body.begin(), body.end(), request.begin() + 24);
  Bytes record;
  orv::LoginReplyStep step;
  ASSERT_EQ(orv::ReadLoginReply(reply.data(), reply.size(), request.data(), "secret", &record, &step), 0);
  EXPECT_EQ(orv::UserRecordText(record.data(), record.size(), orv::kRecUserIdAt, 32), "uid-alice");
  EXPECT_EQ(sim->Refused(), 0);
}

}  // namespace
