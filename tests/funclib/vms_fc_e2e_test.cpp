// The VMS path end to end through the FC_ interface, against the simulated VMS on port 20001 of
// a loopback address of each test's own: rights, the device list of every domain, a refused
// login, the heartbeat, configuration changes, a closed connection, logout and a second login.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FcClients.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Funclib.h"
#include "Funclib/Vms/VMSInf.h"
#include "tests/support/DeepXml.h"
#include "tests/support/LogCapture.h"
#include "tests/funclib/CloudTestUtil.h"
#include "platform/Settings.h"
#include "tests/funclib/VmsTestUtil.h"

namespace {

using orvsim::VmsDomain;

// The FC_ layer's VMS client (null before the VMS path is taken), held like an FC_ call while
// the expression that uses it runs.
struct FcVms {
  orv::FcCall call;
  CVMSInf* get() const { return call.Vms(); }
  CVMSInf* operator->() const { return call.Vms(); }
};
using orvsim::VmsTable;

VmsDomain Domain(const std::string& name, const std::string& master, std::vector<std::string> cameras) {
  VmsDomain d;
  d.name = name;
  VmsTable base{"DevBaseInfo", {{{"DevId", master}, {"DevName", master + " recorder"}}}};
  VmsTable rel{"DevRelation", {}};
  for (const auto& c : cameras) {
    base.rows.push_back({{"DevId", c}, {"DevName", "Camera " + c}});
    rel.rows.push_back({{"MasterDevId", master}, {"SlaveDevId", c}});
  }
  d.tables = {base, {"MasterBaseInfo", {{{"DevId", master}, {"Status", "1"}, {"LoginPassword", "devsecret"}}}}, rel};
  return d;
}

struct VmsFc : ::testing::Test {
  std::unique_ptr<orvsim::VmsSim> sim;
  std::string addr;
  std::vector<RecordedMsg> seen;

  void Start(int n) {
    sim = vmstest::StartVms(n, &addr);
    ASSERT_TRUE(sim) << "no free address for the simulator";
    orvsim::VmsUser u = vmstest::Alice("s3cret-pass");
    u.value = 0x0102;
    sim->AddUser(u);
    sim->SetDomains({Domain("North", "M1", {"C1", "C2"}), Domain("South", "M2", {"C3"})});
    FC_init();
    FC_SetMsgRspCallBack(RecordMsg);
    TakeMsgs();
  }
  void TearDown() override {
    FC_Logout();
    FC_Free();
    if (sim) sim->Stop();
    orv::ClearSettingOverrides();
    orv::ClearSdkClockForTest();
    TakeMsgs();
  }
  // The first message of this code that arrives within the wait (others are kept in `seen`).
  bool WaitMsg(unsigned code, RecordedMsg* out, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (auto& m : TakeMsgs()) seen.push_back(m);
      for (auto it = seen.begin(); it != seen.end(); ++it)
        if (it->code == code) {
          *out = *it;
          seen.erase(it);
          return true;
        }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

TEST_F(VmsFc, LoginGivesRightsThenEveryDomainsCameras) {
  Start(11);
  orvtest::LogCapture log;
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  ASSERT_NE(FcVms().get(), nullptr);
  RecordedMsg ok, list;
  ASSERT_TRUE(WaitMsg(0x2001, &ok));
  EXPECT_NE(ok.thread, std::this_thread::get_id());
  ASSERT_EQ(ok.len, 48u);
  KDX_LOGIN_RIGHTS r;
  std::memcpy(&r, ok.data.data(), sizeof r);
  // Right characters "10110010011" at record bytes 391..401 go to flags 3,1,6,2,0,5,9,10,8,4,7.
  const int want[11] = {0, 0, 1, 1, 1, 0, 1, 1, 0, 1, 0};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(r.right[i], want[i]) << i;
  EXPECT_EQ(r.value, 0x0102);

  ASSERT_TRUE(WaitMsg(0x2003, &list));
  EXPECT_EQ(list.len, list.data.size());
  EXPECT_EQ(DeviceIds(list.data), (std::vector<std::string>{"C1", "C2", "C3"}));
  auto cam = FcVms()->GetCameraDevice("C3");
  ASSERT_TRUE(cam);
  EXPECT_STREQ(cam->m_pMaster->m_szDomainName, "South");
  EXPECT_FALSE(FcVms()->GetCameraDevice("C9"));

  auto got = sim->Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].type, 0x141Au);
  EXPECT_EQ(got[1].text, "alice");
  EXPECT_EQ(got[0].plain.size(), 1520u);
  // Neither the user's password nor the devices' passwords are logged.
  EXPECT_FALSE(log.Contains("s3cret-pass"));
  EXPECT_FALSE(log.Contains("devsecret"));
  EXPECT_EQ(FC_Logout(), 0);
  EXPECT_TRUE(sim->WaitFor(0x1415, 1, 10000));
}

TEST_F(VmsFc, WrongPasswordGivesLoginFailedWithTheVmsCode) {
  Start(12);
  ASSERT_EQ(FC_Login("alice", "guess", addr.c_str(), 20001), 0);
  RecordedMsg failed;
  ASSERT_TRUE(WaitMsg(0x2002, &failed));
  EXPECT_EQ(failed.err, orvsim::kVmsWrongPassword);
  EXPECT_EQ(failed.len, 0u);
  EXPECT_EQ(sim->Count(0x1401), 5u);
  for (auto& m : TakeMsgs()) seen.push_back(m);
  for (const auto& m : seen) EXPECT_NE(m.code, 0x2001u);
  EXPECT_EQ(FC_Logout(), 0);
}

TEST_F(VmsFc, HeartbeatKeepsGoingUntilLogout) {
  Start(13);
  orv::SetSdkClockForTest(100000);
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  RecordedMsg m;
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  for (size_t n = 1; n <= 3; ++n) {
    orv::AdvanceSdkClock(10);
    ASSERT_TRUE(sim->WaitFor(0x1417, n, 10000)) << n;
  }
  EXPECT_EQ(FC_Logout(), 0);
  ASSERT_TRUE(sim->WaitFor(0x1415, 1, 10000));
  auto last = sim->Received().back();
  EXPECT_EQ(last.type, 0x1415u);
  EXPECT_EQ(last.text, "uid-alice");
  size_t beats = sim->Count(0x1417);
  orv::AdvanceSdkClock(60);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(sim->Count(0x1417), beats);
}

TEST_F(VmsFc, ConfigurationChangesAndHeldCameras) {
  Start(14);
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  RecordedMsg m;
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  std::shared_ptr<CCameraDevice> held = FcVms()->GetCameraDevice("C1");
  ASSERT_TRUE(held);

  sim->Push(0x1901, {});
  ASSERT_TRUE(WaitMsg(0x2009, &m));
  EXPECT_FALSE(m.hadData);
  EXPECT_EQ(m.len, 0u);

  // A new configuration replaces the tree; the camera held from the old one stays whole.
  sim->SetDomains({Domain("West", "M7", {"C7"})});
  ASSERT_EQ(FcVms()->ReqDevList("alice"), 0);
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  EXPECT_EQ(DeviceIds(m.data), std::vector<std::string>{"C7"});
  EXPECT_FALSE(FcVms()->GetCameraDevice("C1"));
  EXPECT_STREQ(held->m_szDevId, "C1");
  EXPECT_STREQ(held->m_pMaster->m_szDevId, "M1");

  // One that does not parse leaves the tree as it was and tells the application nothing.
  sim->SetConfigText("<Domain DomainName=\"x\"><Table name=");
  ASSERT_EQ(FcVms()->ReqDevList("alice"), 0);
  ASSERT_TRUE(sim->WaitFor(0x141A, 3, 10000));
  // Nor does one nested deeper than the VMS thread's 5 MiB of stack would hold.
  {
    orvtest::LogCapture log;
    sim->SetConfigText("<Domain DomainName=\"x\">" + orvtest::NestedElements(200000, "Table") + "</Domain>");
    ASSERT_EQ(FcVms()->ReqDevList("alice"), 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.Contains("nested deeper than") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(log.Contains("nested deeper than"));
  }
  // A configuration without masters: 0x2003 with no data.
  sim->SetDomains({VmsDomain{"Empty", {}}});
  ASSERT_EQ(FcVms()->ReqDevList("alice"), 0);
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  EXPECT_FALSE(m.hadData);
  EXPECT_EQ(m.len, 0u);
  for (auto& x : TakeMsgs()) seen.push_back(x);
  for (const auto& x : seen) EXPECT_NE(x.code, 0x2003u) << "the unreadable configuration gave a list";
  EXPECT_FALSE(FcVms()->GetCameraDevice("C7"));
}

TEST_F(VmsFc, ClosedConnectionIsWaitedOutNotSpunOn) {
  Start(15);
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  RecordedMsg m;
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  orvtest::LogCapture log;
  auto failures = [&] {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l.find("VMSTreadProc(): recvVmsMsg failed") != std::string::npos;
    return n;
  };
  sim->CloseClients();
  for (int i = 0; i < 2000 && failures() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(failures(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_LT(failures(), 20u);  // with pauses of 100 ms and more: a handful in a second
  // Logout ends the session at once, even while it pauses.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(FC_Logout(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A connection the VMS closes is made again and logged in again, the devices are asked for
// again, and the session goes on: a change notice reaches the application afterwards.
TEST_F(VmsFc, ALostConnectionIsLoggedInAgainAndTheSessionGoesOn) {
  Start(19);
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  RecordedMsg m;
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  ASSERT_EQ(sim->Count(0x1401), 1u);
  sim->CloseClients();
  EXPECT_TRUE(sim->WaitFor(0x1401, 2, 30000)) << "no new login after the connection was lost";
  EXPECT_TRUE(sim->WaitFor(0x141A, 2, 30000)) << "the devices were not asked for again";
  ASSERT_TRUE(WaitMsg(0x2003, &m, 30000));
  EXPECT_EQ(DeviceIds(m.data).size(), 3u);
  EXPECT_FALSE(WaitMsg(0x2002, &m, 0)) << "the new login was taken";
  sim->Push(0x1901, {});
  EXPECT_TRUE(WaitMsg(0x2009, &m, 30000)) << "the session did not go on after the new login";
  EXPECT_EQ(FC_Logout(), 0);
}

TEST_F(VmsFc, LogoutThenLoginAgainListsTheDevicesAgain) {
  Start(16);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0) << round;
    RecordedMsg m;
    ASSERT_TRUE(WaitMsg(0x2003, &m)) << round;
    EXPECT_EQ(DeviceIds(m.data).size(), 3u);
    EXPECT_EQ(FC_Logout(), 0);
  }
  EXPECT_EQ(sim->Count(0x1401), 2u);
  EXPECT_TRUE(sim->WaitFor(0x1415, 2, 10000));  // the logout is not answered: it may still be on its way
  // A login while a session runs logs that session out first.
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  RecordedMsg m;
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  EXPECT_TRUE(sim->WaitFor(0x1415, 3, 10000));
  EXPECT_EQ(sim->Count(0x1401), 4u);
}

TEST_F(VmsFc, NoVmsListeningEndsTheSessionQuietly) {
  Start(17);
  sim->Stop();
  ASSERT_EQ(FC_Login("alice", "s3cret-pass", addr.c_str(), 20001), 0);
  EXPECT_EQ(FC_Logout(), 0);
  for (auto& m : TakeMsgs()) EXPECT_NE(m.code, 0x2001u);
  // A name too long for its field is refused by the client: the failure message says so.
  sim = vmstest::StartVms(17, &addr);
  ASSERT_TRUE(sim);
  ASSERT_EQ(FC_Login(std::string(33, 'a').c_str(), "x", addr.c_str(), 20001), 0);
  RecordedMsg m;
  ASSERT_TRUE(WaitMsg(0x2002, &m));
  EXPECT_EQ(m.err, 4874);
  EXPECT_EQ(sim->Count(0x1401), 0u);
}

TEST_F(VmsFc, TheDemoWorldServesAVmsWithItsAccount) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::string address = "127.0.26.230";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(ORV_BINARY_DIR "/sim/orvanta-sim", "orvanta-sim", "--address", address.c_str(), "--user", "vmsdemo",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  FILE* f = ::fdopen(out[0], "r");
  std::string password;
  bool vmsLine = false;
  char line[512];
  while (password.empty() && std::fgets(line, sizeof line, f)) {
    std::string l(line);
    vmsLine = vmsLine || l.find("[sim] orvanta-sim: VMS at " + address + ":20001") != std::string::npos;
    size_t p = l.find(" password=");
    if (l.rfind("ORVANTA_SIM ", 0) == 0 && p != std::string::npos) password = l.substr(p + 10, l.find_first_of("\r\n", p) - p - 10);
  }
  EXPECT_TRUE(vmsLine);
  ASSERT_FALSE(password.empty()) << "the simulator did not start (port 80 needs its privilege)";
  FC_init();
  FC_SetMsgRspCallBack(RecordMsg);
  TakeMsgs();
  ASSERT_EQ(FC_Login("vmsdemo", password.c_str(), address.c_str(), 20001), 0);
  RecordedMsg m;
  EXPECT_TRUE(WaitMsg(0x2001, &m));
  ASSERT_TRUE(WaitMsg(0x2003, &m));
  EXPECT_EQ(DeviceIds(m.data), (std::vector<std::string>{"V-101", "V-102", "V-201"}));
  EXPECT_EQ(FC_Logout(), 0);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(f);
}

}  // namespace
