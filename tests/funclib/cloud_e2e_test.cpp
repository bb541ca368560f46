// Sign-in, device list, account and device management and reports through the FC_ interface,
// against the cloud-service simulator on port 80 of a loopback address of each test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "sim/CloudSim.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Funclib.h"
#include "tests/funclib/CloudTestUtil.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "tests/support/LogCapture.h"

namespace {

const char kKey1[] = "orvanta_test_scramble_key";

std::string Addr(int n) { return "127.0.3." + std::to_string(n); }

struct CloudE2E : ::testing::Test {
  std::unique_ptr<orvsim::CloudSim> sim;
  std::string addr;

  // Each test has its own address; when another run holds it, the next of its row
  // (n, n + 20, ... up to .239; .240 and above stay unbound for the unreachable cases).
  void StartSim(int n, const std::string& simKey = kKey1) {
    bool started = false;
    for (int a = n; a < 240 && !started; a += 20) {
      addr = Addr(a);
      sim.reset(new orvsim::CloudSim(addr, 80, simKey));
      started = sim->Start();
    }
    ASSERT_TRUE(started) << "no free address for the simulator";
    orv::OverrideSetting("CLOUD_HOST", addr);
    orv::OverrideSetting("REPORT_HOST", addr);
    orv::OverrideSetting("CLOUD_SITE", "http://" + addr + "/");
    // 50 empty waits: ten seconds, which no answer here comes near even on a loaded machine; a
    // case that waits out a silence shortens the waits once the silent request has arrived.
    orv::OverrideSetting("CLOUD_WAIT_MS", "200");
    orv::OverrideSetting("SCRAMBLER_KEY", kKey1);
    FC_init();
    FC_SetMsgRspCallBack(RecordMsg);
    TakeMsgs();
  }

  void SetUp() override {}
  void TearDown() override {
    FC_Logout();
    FC_Free();
    if (sim) sim->Stop();
    orv::ClearSettingOverrides();
    TakeMsgs();
  }

  void AddWorld() {
    orvsim::CloudDevice cam;
    cam.id = "CAM0001";
    cam.name = "Front door";
    cam.user = "admin";
    cam.password = "campass";
    cam.wanIp = "198.51.100.7";
    sim->AddDevice(cam);
    orvsim::CloudDevice nvr;
    nvr.id = "NVR0001";
    nvr.name = "Shop";
    nvr.type = 200;
    nvr.channelCount = 3;
    nvr.channelState = "101";
    nvr.password = "nvrpass";
    sim->AddDevice(nvr);
    orvsim::CloudAccount alice;
    alice.user = "alice";
    alice.password = "secret";
    alice.devices = {"CAM0001", "NVR0001"};
    sim->AddAccount(alice);
  }
};

std::vector<std::string> Paths(const std::vector<orvsim::CloudRequest>& reqs) {
  std::vector<std::string> p;
  for (const auto& r : reqs) p.push_back(r.path);
  return p;
}

std::string Head(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 4); }

}  // namespace

TEST_F(CloudE2E, AccountLoginDeliversRightsThenListOnCallersThread) {
  StartSim(10);
  AddWorld();
  ASSERT_EQ(FC_Login("alice", "secret", addr.c_str(), 80), 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].code, 0x2001u);
  ASSERT_EQ(msgs[0].len, 48u);
  KDX_LOGIN_RIGHTS rights;
  std::memcpy(&rights, msgs[0].data.data(), sizeof rights);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(rights.right[i], (i >= 2 && i <= 5) || i >= 9 ? 1 : 0) << i;
  EXPECT_EQ(rights.value, 0);
  EXPECT_EQ(msgs[1].code, 0x2003u);
  EXPECT_EQ(msgs[1].len, msgs[1].data.size());
  EXPECT_EQ(DeviceIds(msgs[1].data),
            (std::vector<std::string>{"CAM0001", "NVR0001-CH-1", "NVR0001-CH-2", "NVR0001-CH-3"}));
  for (const auto& m : msgs) EXPECT_EQ(m.thread, std::this_thread::get_id());

  auto reqs = sim->Requests();
  ASSERT_EQ(Paths(reqs), (std::vector<std::string>{"/report/postphonepv.php", "/comm/getrand.php", "/client/login.php"}));
  EXPECT_EQ(reqs[0].raw,
            "POST /report/postphonepv.php HTTP/1.1\r\nx-requested-with:XMLHttpRequest\r\nAccept-Language: zh-cn\r\n"
            "Referer: http://" + addr + "/\r\nAccept: */*\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8            \r\n"
            "User-Agent: Mozilla/4.0\r\nHost: " + addr + "\r\nContent-Length:6\r\n\r\ntype=2");
  EXPECT_EQ(reqs[1].raw,
            "POST /comm/getrand.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8            \r\n"
            "User-Agent: varlo/dev\nHost: " + addr + ":80\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n\r\n");
  const std::string& login = reqs[2].raw;
  std::string body = reqs[2].body;
  ASSERT_EQ(body.compare(0, 9, "authcode="), 0);
  EXPECT_EQ(body.find('+'), std::string::npos);
  // The cookie line carries the challenge reply's cookie, its leading blank included.
  size_t c = login.find("\r\nCookie:");
  ASSERT_NE(c, std::string::npos);
  size_t ce = login.find("\r\n", c + 2);
  std::string cookieLine = login.substr(c + 2, ce - c - 2);
  EXPECT_EQ(cookieLine.compare(0, 16, "Cookie: PHPSESS="), 0) << cookieLine;
  EXPECT_EQ(cookieLine.substr(cookieLine.size() - 8), "; path=/");
  EXPECT_EQ(Head(login).erase(c + 2, ce - c),
            "POST /client/login.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8            \r\n"
            "User-Agent: varlo/dev\nHost: " + addr + "\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: Keep-Alive\r\n\r\n");
  EXPECT_EQ(sim->BadAuthCodes(), 0);
  ASSERT_NE(FcCloud().get(), nullptr);
  EXPECT_EQ(FcCloud()->LoginServer(), addr);
}

TEST_F(CloudE2E, DeviceIdentifierLoginBothForms) {
  StartSim(11);
  AddWorld();
  orvsim::CloudDevice octal;  // asked at "000177.0.3.N", which names 127.0.3.N
  octal.id = "000177";
  octal.password = "pw7";
  octal.sendCredentials = false;
  sim->AddDevice(octal);

  ASSERT_EQ(FC_Login("admin", "campass", "CAM0001", 80), 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].code, 0x2001u);
  EXPECT_EQ(msgs[1].code, 0x2003u);
  EXPECT_EQ(DeviceIds(msgs[1].data), std::vector<std::string>{"CAM0001"});
  auto reqs = sim->RequestsTo("/client/getdevinfo.php");
  ASSERT_EQ(reqs.size(), 1u);
  std::string body = "devid=CAM0001&devuser=admin&devpass=" + orvsim::CloudSim::Md5Upper("campass");
  EXPECT_EQ(reqs[0].raw,
            "POST /client/getdevinfo.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8            \r\n"
            "User-Agent: varlo/dev\nHost: " + addr + ":80\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: Keep-Alive\r\nCookie: \r\n\r\n" + body);

  // Digits before the first dot: that identifier, asked at the whole text. The entry carries no
  // credentials and takes those of this login.
  std::string server = "000177" + addr.substr(3);
  ASSERT_EQ(FC_Login("admin", "pw7", server.c_str(), 8080), 0);
  msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(DeviceIds(msgs[1].data), (std::vector<std::string>{"CAM0001", "000177"}));  // the list grows
  {
    FcCloud cloud;  // released before the logout, which waits for every hold
    const CSDevInfo_t* d = cloud->FindDev("000177");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->szLoginUser, "admin");
    EXPECT_STREQ(d->szLoginPass, "pw7");
    EXPECT_EQ(cloud->LoginServer(), server);
  }
  // The session cookie of the first reply went out with "Cookie: " (two blanks before it).
  reqs = sim->RequestsTo("/client/getdevinfo.php");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].raw.find("\r\nCookie:  PHPSESS="), std::string::npos);

  EXPECT_EQ(FC_Logout(), 0);
  EXPECT_EQ(FcCloud()->FindDev("CAM0001"), nullptr);
}

TEST_F(CloudE2E, RefusalsSendLoginFailedWithTheServiceCode) {
  StartSim(12);
  AddWorld();
  struct Row {
    const char* user;
    const char* pass;
    const char* server;  // null: the simulator's address (account login)
    int serviceCode;
    int returned;
  } rows[] = {
      {"alice", "wrong", nullptr, orvsim::kCloudWrongPassword, -117},
      {"nobody", "x", nullptr, orvsim::kCloudUnknownUser, -116},
      {"admin", "wrong", "CAM0001", orvsim::kDevInfoWrongCredentials, -105},
      {"admin", "campass", "NOSUCHDEV", orvsim::kDevInfoUnknownDevice, -103},
  };
  for (const auto& r : rows) {
    int ret = FC_Login(r.user, r.pass, r.server ? r.server : addr.c_str(), 80);
    EXPECT_EQ(ret, r.returned) << r.user << "/" << r.pass;
    auto msgs = TakeMsgs();
    ASSERT_EQ(msgs.size(), 1u) << r.user;
    EXPECT_EQ(msgs[0].code, 0x2002u);
    EXPECT_EQ(msgs[0].len, 0u);
    EXPECT_EQ(msgs[0].err, r.serviceCode);
  }
  // Missing credentials on the account path: 13, nothing sent, no message.
  size_t before = sim->Requests().size();
  EXPECT_EQ(FC_Login("alice", "", addr.c_str(), 80), 13);
  EXPECT_TRUE(TakeMsgs().empty());
  EXPECT_EQ(sim->Requests().size(), before + 1);  // only the visit report
  // The service refuses a code scrambled with another first key.
  orv::OverrideSetting("SCRAMBLER_KEY", "other_key_of_twenty_fivee");
  EXPECT_EQ(FC_Login("alice", "secret", addr.c_str(), 80), -105);
  EXPECT_EQ(sim->BadAuthCodes(), 1);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].err, orvsim::kCloudBadSession);
}

TEST_F(CloudE2E, FaultsEndInTheExchangeResults) {
  StartSim(13);
  AddWorld();
  struct Row {
    const char* name;
    const char* path;
    orvsim::CloudFault fault;
    bool account;   // else a device-identifier login
    int returned;
    int msgCode;    // 0: no message
    int msgErr;
  };
  auto F = [](auto set) {
    orvsim::CloudFault f;
    set(f);
    return f;
  };
  // The silence itself is waited out on short waits; every exchange before it has the long ones.
  auto silent = [](orvsim::CloudFault& f) {
    f.silence = true;
    f.onRequest = [] { orv::OverrideSetting("CLOUD_WAIT_MS", "20"); };
  };
  std::vector<Row> rows = {
      {"split", "/client/login.php", F([](auto& f) { f.splitBytes = 7; }), true, 0, 0x2003, 0},
      {"no length", "/client/login.php", F([](auto& f) { f.noContentLength = true; }), true, 0, 0x2003, 0},
      {"early close", "/client/login.php", F([](auto& f) { f.earlyClose = true; }), true, -119, 0x2002, -1},
      {"silence", "/client/login.php", F(silent), true, -119, 0x2002, -1},
      {"closed at once", "/client/login.php", F([](auto& f) { f.closeAtOnce = true; }), true, -119, 0x2002, -1},
      {"beyond receive buffer", "/client/login.php", F([](auto& f) { f.padBody = 160000; }), true, -119, 0x2002, -1},
      {"challenge silent", "/comm/getrand.php", F(silent), true, -1, 0, 0},
      {"challenge without cookie", "/comm/getrand.php", F([](auto& f) { f.noCookie = true; }), true, -119, 0x2002, -1},
      {"device info too long", "/client/getdevinfo.php", F([](auto& f) { f.padBody = 2000; }), false, 10, 0x2002, 10},
      {"device info in json", "/client/getdevinfo.php", F([](auto& f) { f.jsonWrap = true; }), false, -108, 0x2002, -108},
      {"device info split", "/client/getdevinfo.php", F([](auto& f) { f.splitBytes = 1; }), false, 0, 0x2003, 0},
  };
  for (const auto& r : rows) {
    orv::OverrideSetting("CLOUD_WAIT_MS", "200");
    sim->SetFault(r.path, r.fault);
    size_t before = sim->RequestsTo("/client/login.php").size();
    int ret = r.account ? FC_Login("alice", "secret", addr.c_str(), 80) : FC_Login("admin", "campass", "CAM0001", 80);
    EXPECT_EQ(ret, r.returned) << r.name;
    auto msgs = TakeMsgs();
    if (r.msgCode == 0) {
      EXPECT_TRUE(msgs.empty()) << r.name;
    } else {
      ASSERT_FALSE(msgs.empty()) << r.name;
      EXPECT_EQ(static_cast<int>(msgs.back().code), r.msgCode) << r.name;
      if (r.msgCode == 0x2002) {
        EXPECT_EQ(msgs.back().err, r.msgErr) << r.name;
      }
    }
    if (std::string(r.name) == "challenge without cookie") {
      EXPECT_EQ(sim->RequestsTo("/client/login.php").size(), before) << "no login without a session";
    }
    FC_Logout();
  }
}

TEST_F(CloudE2E, SocketPostEndsAtTheCompleteReply) {
  StartSim(14);
  CCSInf cs;
  const std::string req = "POST /report/postreport.php HTTP/1.1\r\nHost: x\r\nContent-Length:0\r\n\r\n";
  // The complete reply ends the exchange without waiting for the server to close. With waits of a
  // second, a client that read on would get the simulator's late bytes (sent after 3 s) first.
  orv::OverrideSetting("CLOUD_WAIT_MS", "1000");
  orvsim::CloudFault hold;
  hold.holdOpen = true;
  hold.splitBytes = 5;
  sim->SetFault("/report/postreport.php", hold);
  std::vector<char> buf(1024, 0);
  int len = 1024;
  char cookie[1024] = "untouched";
  EXPECT_EQ(cs.SocketPost(addr.c_str(), 80, req.data(), static_cast<int>(req.size()), buf.data(), &len, cookie), 0);
  EXPECT_EQ(std::string(buf.data()), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xml><ret>0</ret></xml>");
  EXPECT_EQ(len, static_cast<int>(std::strlen(buf.data())));
  EXPECT_STREQ(cookie, "untouched");  // no Set-Cookie in that reply
  ASSERT_TRUE(sim->WaitServed(1, 10000));
  auto reqs = sim->RequestsTo("/report/postreport.php");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].clientClosedFirst);
  orv::OverrideSetting("CLOUD_WAIT_MS", "200");

  // A challenge reply's cookie is the rest of its header line, leading blank included.
  const std::string rnd = "POST /comm/getrand.php HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
  len = 1024;
  EXPECT_EQ(cs.SocketPost(addr.c_str(), 80, rnd.data(), static_cast<int>(rnd.size()), buf.data(), &len, cookie), 0);
  EXPECT_EQ(std::string(cookie).compare(0, 9, " PHPSESS="), 0) << cookie;
  EXPECT_EQ(std::string(cookie).substr(std::strlen(cookie) - 8), "; path=/");
  EXPECT_EQ(cs.SessionCookie(), cookie);

  // An XML document inside a JSON value: accepted when the server closes, its cookie not kept.
  orvsim::CloudFault json;
  json.jsonWrap = true;
  sim->SetFault("/comm/getrand.php", json);
  std::string before = cs.SessionCookie();
  char fresh[1024] = "untouched";
  len = 1024;
  EXPECT_EQ(cs.SocketPost(addr.c_str(), 80, rnd.data(), static_cast<int>(rnd.size()), buf.data(), &len, fresh), 0);
  EXPECT_EQ(std::string(buf.data(), len).substr(0, 11), "{\"data\":\"<?");
  EXPECT_EQ(std::string(buf.data(), len).substr(len - 8), "</xml>\"}");
  EXPECT_STREQ(fresh, "untouched");
  EXPECT_EQ(cs.SessionCookie(), before);

  // Exchange results without a usable reply.
  len = 1024;
  EXPECT_EQ(cs.SocketPost(addr.c_str(), 80, req.data(), static_cast<int>(req.size()), nullptr, &len, cookie), -100);
  EXPECT_EQ(cs.SocketPost("no-such-host.invalid", 80, req.data(), static_cast<int>(req.size()), buf.data(), &len, cookie),
            -101);
  len = 1024;
  EXPECT_EQ(cs.SocketPost(Addr(249).c_str(), 80, req.data(), static_cast<int>(req.size()), buf.data(), &len, cookie),
            -102);  // nobody listens there
  EXPECT_EQ(len, 0);
}

TEST_F(CloudE2E, DeviceInformationAtAHostIsLocalised) {
  StartSim(19);
  orvsim::CloudDevice cam;
  cam.id = "CAM0005";
  cam.wanIp = "203.0.113.9";
  cam.wanPtzPort = 9000;
  cam.wanVideoPort = 9001;
  cam.lanIp = "192.168.7.20";
  cam.lanPtzPort = 34567;
  cam.lanVideoPort = 554;
  sim->AddDevice(cam);
  sim->SetPublicIp("203.0.113.9");  // the phone sits behind the device's public address
  CCSInf cs;
  std::vector<char> buf(1024, 0);
  int len = 1024;
  ASSERT_EQ(cs.HttpGetDevInfo(addr.c_str(), 80, "CAM0005", buf.data(), &len), 0);
  std::string text(buf.data(), len);
  EXPECT_NE(text.find("<devip>192.168.7.20</devip>"), std::string::npos) << text;
  EXPECT_NE(text.find("<devptzport>34567</devptzport>"), std::string::npos);
  EXPECT_NE(text.find("<devvideoport>554</devvideoport>"), std::string::npos);
  auto reqs = sim->RequestsTo("/client/getdevinfo.php");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw,
            "POST /client/getdevinfo.php HTTP/1.0\r\nAccept-Language: zh-cn\nAccept: */*;\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8            \r\n"
            "User-Agent: varlo/dev\nHost: " + addr + ":80\r\nContent-Length: 13\r\nConnection: Keep-Alive\r\n"
            "\r\ndevid=CAM0005");
  // Seen from another public address the reply stays as the service gave it.
  sim->SetPublicIp("198.51.100.1");
  len = 1024;
  ASSERT_EQ(cs.HttpGetDevInfo(addr.c_str(), 80, "CAM0005", buf.data(), &len), 0);
  EXPECT_NE(std::string(buf.data(), len).find("<devip>203.0.113.9</devip>"), std::string::npos);
}

TEST_F(CloudE2E, ReportsReachTheReportService) {
  StartSim(15);
  AddWorld();
  orv::FcCall call;
  CCSInf* cs = call.MakeCloud();
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->ReportConnectStatus("CAM 1&x", 1, 3), 0);
  auto reqs = sim->RequestsTo("/report/postreport.php");
  ASSERT_EQ(reqs.size(), 1u);
  std::string body = "devid=CAM%201%26x&constat=1&p2ptype=3";
  EXPECT_EQ(reqs[0].raw,
            "POST /report/postreport.php HTTP/1.1\r\nx-requested-with:XMLHttpRequest\r\nAccept-Language: zh-cn\r\n"
            "Referer: http://" + addr + "/\r\nAccept: */*\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8            \r\n"
            "User-Agent: Mozilla/4.0\r\nHost: " + addr + "\r\nContent-Length:" + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  EXPECT_EQ(reqs[0].form.at("devid"), "CAM 1&x");

  // An unreachable report service fails the report; the sign-in behind it still runs.
  orv::OverrideSetting("REPORT_HOST", Addr(248));
  orv::OverrideSetting("REPORT_WAIT_MS", "60000");  // the result is awaited here, not cut short
  EXPECT_EQ(cs->ReportVisitNum(), -102);
  EXPECT_EQ(FC_Login("alice", "secret", addr.c_str(), 80), 0);
  EXPECT_EQ(TakeMsgs().size(), 2u);
}

// A report service that takes the visit report and never answers (as one that drops packets
// holds the exchange through all its waits): the sign-in waits for the report only the short
// report wait, and the report still reaches the service.
TEST_F(CloudE2E, ASilentReportServiceDoesNotHoldTheSignIn) {
  StartSim(20);
  AddWorld();
  orvsim::CloudSim report(Addr(21), 80, kKey1);
  ASSERT_TRUE(report.Start());
  orvsim::CloudFault silent;
  silent.silence = true;
  silent.count = -1;
  report.SetFault("/report/postphonepv.php", silent);
  orv::OverrideSetting("REPORT_HOST", report.Address());
  orv::OverrideSetting("REPORT_WAIT_MS", "20");
  // Waits of the real length: a silent exchange then takes 50 s.
  orv::OverrideSetting("CLOUD_WAIT_MS", "1000");
  std::atomic<bool> returned{false};
  int rc = -1;
  std::thread login([&] {
    rc = FC_Login("alice", "secret", addr.c_str(), 80);
    returned = true;
  });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!returned && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool inTime = returned.load();
  // The report is made on a thread of its own: it may reach the service after the sign-in.
  while (report.RequestsTo("/report/postphonepv.php").empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  report.Stop();  // ends the silent exchange (and a sign-in still behind it)
  login.join();
  EXPECT_TRUE(inTime) << "the sign-in waited for the report service";
  EXPECT_EQ(rc, 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].code, 0x2001u);
  EXPECT_EQ(msgs[1].code, 0x2003u);
  auto visits = report.RequestsTo("/report/postphonepv.php");
  ASSERT_EQ(visits.size(), 1u) << "the report went out all the same";
  EXPECT_EQ(visits[0].body, "type=2");
}

TEST_F(CloudE2E, RegistrationWithThePicturesCode) {
  StartSim(16);
  char dir[] = "/tmp/orv_cloud_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/reg.gif";

  // A folder that does not exist: the file is not made, the cookie is kept all the same.
  EXPECT_EQ(FC_GetRegImg((std::string(dir) + "/missing/reg.gif").c_str()), -1);
  ASSERT_NE(FcCloud().get(), nullptr);
  EXPECT_EQ(FcCloud()->RegCookie().compare(0, 9, " REGSESS="), 0);

  ASSERT_EQ(FC_GetRegImg(file.c_str()), 0);
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, sim->RegImage());
  ASSERT_GT(got.size(), 6u);
  EXPECT_EQ(std::string(got.begin(), got.begin() + 6), "GIF89a");
  EXPECT_EQ(got.back(), 0x3B);
  // A decoder no one here wrote reads it as a 64 x 24 picture.
  std::string cmd = "ffmpeg -v error -xerror -i " + file + " -f rawvideo -pix_fmt gray - 2>/dev/null";
  FILE* dec = popen(cmd.c_str(), "r");
  ASSERT_NE(dec, nullptr);
  std::vector<uint8_t> pixels;
  int ch;
  while ((ch = std::fgetc(dec)) != EOF) pixels.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(pclose(dec), 0);
  EXPECT_EQ(pixels.size(), 64u * 24u);
  auto img = sim->RequestsTo("/user/regimg.php");
  ASSERT_EQ(img.size(), 2u);
  EXPECT_EQ(img[1].raw.substr(0, 39), "GET /user/regimg.php HTTP/1.1\r\nAccept: ");
  EXPECT_NE(img[1].raw.find("\r\nHost: " + addr + "\r\nConnection: Keep-Alive\r\n\r\n"), std::string::npos);

  EXPECT_EQ(FC_RegCSUser("bob", "bobpass", nullptr, "+1 555", "0000x"), 4);  // wrong check code
  std::string code = sim->RegCode();
  EXPECT_EQ(FC_RegCSUser("bob&admin=1", "bobpass", "bob@example.org", "+1 555", code.c_str()), 0);
  EXPECT_TRUE(sim->HasAccount("bob&admin=1"));  // one field, however it reads
  auto reg = sim->RequestsTo("/ajax/ajaxreg.php");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[1].form.at("p"), orvsim::CloudSim::Md5Upper("bobpass"));
  EXPECT_EQ(reg[1].form.at("phone"), "+1 555");
  EXPECT_EQ(reg[1].form.at("mail"), "bob@example.org");
  EXPECT_EQ(reg[1].form.at("langtype"), "zh-cn");
  EXPECT_NE(reg[1].raw.find("\r\nReferer:http://" + addr + "/reg.html\r\n"), std::string::npos);
  EXPECT_NE(reg[1].raw.find("\r\nCookie: REGSESS="), std::string::npos);

  // The new account signs in.
  EXPECT_EQ(FC_Login("bob&admin=1", "bobpass", addr.c_str(), 80), 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].code, 0x2003u);
  EXPECT_FALSE(msgs[1].hadData);  // an empty list: 0x2003 with nothing

  // An existing name is refused.
  ASSERT_EQ(FC_GetRegImg(file.c_str()), 0);
  EXPECT_EQ(FC_RegCSUser("bob&admin=1", "x", nullptr, nullptr, sim->RegCode().c_str()), 3);
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(CloudE2E, AddRenameAndChangeDevicePassword) {
  StartSim(17);
  AddWorld();
  orvsim::CloudDevice spare;
  spare.id = "CAM0002";
  spare.name = "Garage";
  spare.user = "admin";
  spare.password = "p&w=2";
  sim->AddDevice(spare);
  ASSERT_EQ(FC_Login("alice", "secret", addr.c_str(), 80), 0);
  TakeMsgs();

  EXPECT_EQ(FC_AddDevice("CAM0002", "admin", "wrong"), 2);
  EXPECT_EQ(FC_AddDevice("CAM9999", "admin", "x"), 3);
  EXPECT_TRUE(TakeMsgs().empty());
  ASSERT_EQ(FC_AddDevice("CAM0002", "admin", "p&w=2"), 0);
  auto msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].code, 0x2001u);
  EXPECT_EQ(DeviceIds(msgs[1].data).back(), "CAM0002");
  EXPECT_EQ(sim->AccountDevices("alice").back(), "CAM0002");
  auto add = sim->RequestsTo("/client/ajaxadddevice.php");
  ASSERT_EQ(add.size(), 3u);
  EXPECT_EQ(add[2].body, "id=CAM0002&u=admin&p=p%26w%3D2");
  const std::string addHead =
      "POST /client/ajaxadddevice.php HTTP/1.0\r\nx-requested-with:XMLHttpRequest\r\nAccept-Language: zh-cn\r\n"
      "Accept: application/xml, text/xml, */*\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8"
      "            \r\n";
  EXPECT_EQ(add[2].raw.substr(0, addHead.size()), addHead);
  EXPECT_NE(add[2].raw.find("\r\nUser-Agent: nolv/brivona\r\nHost: " + addr + "\r\nContent-Length:" +
                            std::to_string(add[2].body.size()) + "\r\nCookie: PHPSESS="),
            std::string::npos);
  EXPECT_EQ(FC_AddDevice("CAM0002", "admin", "p&w=2"), 4);  // already on the account

  // Added, but fetching it fails: the fetch's code, told by 0x2002 with the service's own code.
  orvsim::CloudDevice third;
  third.id = "CAM0003";
  third.password = "pw3";
  sim->AddDevice(third);
  sim->ForceResult("/client/getdevinfo.php", orvsim::kDevInfoWrongCredentials, 1);
  EXPECT_EQ(FC_AddDevice("CAM0003", "admin", "pw3"), -105);
  msgs = TakeMsgs();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code, 0x2002u);
  EXPECT_EQ(msgs[0].err, orvsim::kDevInfoWrongCredentials);

  // Rename a recorder channel: the recorder's identifier goes out; the text is one form value.
  EXPECT_EQ(FC_ModifyDevName("NVR0001-CH-2", "Back & side=1", 1), 0);
  EXPECT_EQ(sim->Device("NVR0001").name, "Back & side=1");
  auto ren = sim->RequestsTo("/client/setdevname.php");
  ASSERT_EQ(ren.size(), 1u);
  EXPECT_EQ(ren[0].form.at("devid"), "NVR0001");
  const std::string cookie = FcCloud()->SessionCookie();
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(ren[0].raw,
            "POST /client/setdevname.php HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nUser-Agent: brivona/v1.1\r\n"
            "Host: " + addr + "\r\nConnection:Keep-Alive\r\nCookie:" + cookie + "\r\nContent-Length:" +
                std::to_string(ren[0].body.size()) + "\r\n\r\n" + ren[0].body);
  EXPECT_EQ(FC_ModifyDevName("CAM0001", "Door", 0), 0);
  EXPECT_EQ(sim->RequestsTo("/ajax/setdevname.php").size(), 1u);
  EXPECT_EQ(FC_ModifyDevName("NOPE", "x", 0), 3);

  // Password change.
  size_t sent = sim->RequestsTo("/client/ajaxchangedevpass.php").size();
  EXPECT_EQ(FC_ModifyDevPassword("CAM0001", "admin", "campass"), 0);  // unchanged: nothing sent
  EXPECT_EQ(sim->RequestsTo("/client/ajaxchangedevpass.php").size(), sent);
  ASSERT_EQ(FC_ModifyDevPassword("CAM0001", "admin2", "newpass"), 0);
  auto chg = sim->RequestsTo("/client/ajaxchangedevpass.php");
  ASSERT_EQ(chg.size(), 1u);
  EXPECT_EQ(chg[0].raw,
            "POST /client/ajaxchangedevpass.php HTTP/1.1\r\nx-requested-with: XMLHttpRequest\r\nAccept: */*\r\n"
            "Accept-Language: zh-cn\r\nReferer: http://" + addr + "/ \r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nUser-Agent: brivona/v1.1\r\n"
            "Host: " + addr + "\r\nConnection:Keep-Alive\r\nCookie:" + cookie + "\r\nContent-Length:" +
                std::to_string(chg[0].body.size()) + "\r\n\r\n" + chg[0].body);
  EXPECT_EQ(chg[0].form.at("oldpass"), orvsim::CloudSim::Md5Upper("campass"));
  EXPECT_EQ(chg[0].form.at("newuser"), "admin2");
  EXPECT_STREQ(FcCloud()->FindDev("CAM0001")->szLoginPass, "newpass");
  // A recorder's channels are one device to the service: once changed through one channel, the
  // other channel's old credentials are refused; the entry keeps the new ones all the same.
  EXPECT_EQ(FC_ModifyDevPassword("NVR0001-CH-1", "admin", "zzz"), 0);
  EXPECT_EQ(FC_ModifyDevPassword("NVR0001-CH-2", "admin", "yyy"), 4);
  EXPECT_STREQ(FcCloud()->FindDev("NVR0001-CH-2")->szLoginPass, "yyy");
  sim->ForceResult("/client/ajaxchangedevpass.php", -99998888777LL, 1);
  EXPECT_EQ(FC_ModifyDevPassword("CAM0002", "a", "b"), 5);
  EXPECT_EQ(FC_ModifyDevPassword("NOPE", "a", "b"), 3);

  // The new credentials sign in by device identifier.
  FC_Logout();
  TakeMsgs();
  EXPECT_EQ(FC_Login("admin2", "newpass", "CAM0001", 80), 0);
}

TEST_F(CloudE2E, SecretsNeverReachTheLog) {
  StartSim(18);
  AddWorld();
  orvtest::LogCapture capture;
  ASSERT_EQ(FC_Login("alice", "secret", addr.c_str(), 80), 0);
  ASSERT_EQ(FC_Login("admin", "campass", "CAM0001", 80), 0);
  FC_ModifyDevPassword("CAM0001", "admin", "n3wpass");
  FC_AddDevice("NVR0001", "admin", "nvrpass");
  capture.Stop();
  const std::vector<std::string> lines = capture.Lines();
  auto reqs = sim->RequestsTo("/client/login.php");
  ASSERT_EQ(reqs.size(), 1u);
  std::string authcode = reqs[0].form.at("authcode");
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    for (const std::string& secret : {std::string("secret"), std::string("campass"), std::string("n3wpass"),
                                      std::string("nvrpass"), orvsim::CloudSim::Md5Upper("secret"),
                                      orvsim::CloudSim::Md5Upper("campass"), authcode.substr(0, 24)})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
}

namespace {

// A reply of the test's own, written in pieces, for the exchanges of a bare client.
orvsim::CloudFault Pieces(std::vector<std::string> pieces, int pauseMs = 0, bool holdOpen = false) {
  orvsim::CloudFault f;
  f.pieces = std::move(pieces);
  f.splitPauseMs = pauseMs;
  f.holdOpen = holdOpen;
  return f;
}

const char kOk[] = "HTTP/1.1 200 OK\r\nServer: peer\r\n";
const char kTest[] = "POST /x/test.php HTTP/1.0\r\nContent-Length: 0\r\n\r\n";

int Post(CCSInf& cs, const std::string& host, std::string* body, char* cookie = nullptr) {
  std::vector<char> buf(1024, 0);
  int len = 1024;
  int r = cs.SocketPost(host.c_str(), 80, kTest, static_cast<int>(sizeof kTest - 1), buf.data(), &len, cookie);
  body->assign(buf.data(), static_cast<size_t>(len));
  return r;
}

}  // namespace

// A server that trickles its reply (a byte every few ms, so no wait ever runs out) holds no
// exchange past its deadline: the call fails with a code of its own, and a sign-in says so.
TEST_F(CloudE2E, ATricklingServerEndsTheExchangeAtItsDeadline) {
  StartSim(41);
  AddWorld();
  orv::OverrideSetting("CLOUD_DEADLINE_MS", "1000");
  orv::OverrideSetting("REPORT_WAIT_MS", "50");
  char dir[] = "/tmp/orv_cloud_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/reg.gif";
  struct Row {
    const char* name;
    const char* path;
    std::function<int()> call;
    bool loginFailed;  // a sign-in: 0x2002 with the code
  } rows[] = {
      {"account sign-in", "/client/login.php", [&] { return FC_Login("alice", "secret", addr.c_str(), 80); }, true},
      {"device identifier", "/client/getdevinfo.php", [] { return FC_Login("admin", "campass", "CAM0001", 80); }, true},
      {"registration picture", "/user/regimg.php", [&] { return FC_GetRegImg(file.c_str()); }, false},
  };
  for (const auto& r : rows) {
    orvsim::CloudFault trickle;
    trickle.splitBytes = 1;
    trickle.splitPauseMs = 20;
    trickle.padBody = 1000;
    sim->SetFault(r.path, trickle);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.call(), CS_E_DEADLINE) << r.name;
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(15)) << r.name;  // one deadline, not the trickle's 20 s
    auto msgs = TakeMsgs();
    if (r.loginFailed) {
      ASSERT_FALSE(msgs.empty()) << r.name;
      EXPECT_EQ(msgs.back().code, 0x2002u) << r.name;
      EXPECT_EQ(msgs.back().err, CS_E_DEADLINE) << r.name;
    }
    EXPECT_NE(access(file.c_str(), F_OK), 0) << r.name;
    FC_Logout();
  }
  rmdir(dir);
}

// Replies framed by their Content-Length or their chunks are complete by that framing: not before
// (an "</xml>" inside the body at a piece's end), not after (a complete reply on a connection the
// server keeps open), and a reply cut short of its length is no reply.
TEST_F(CloudE2E, RepliesAreCompleteByTheirLengthOrTheirChunks) {
  StartSim(42);
  CCSInf cs;
  const std::string inner = "<xml><reg><![CDATA[<xml><ip>1</ip></xml>";
  const std::string rest = "]]></reg><ret>0</ret></xml>";
  const std::string chunked = std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    orvsim::CloudFault reply;
    int result;
    std::string body;
  } rows[] = {
      {"length past an inner end",
       Pieces({std::string(kOk) + "Content-Length: " + std::to_string(inner.size() + rest.size()) + "\r\n\r\n" + inner,
               rest},
              300),
       0, inner + rest},
      {"chunks on a connection kept open",
       Pieces({chunked + "a\r\n<xml><ret>\r\n", "d;x=y\r\n0</ret></xml>\r\n0\r\n\r\n"}, 100, true), 0,
       "<xml><ret>0</ret></xml>"},
      {"cut short of its length", Pieces({std::string(kOk) + "Content-Length: 100\r\n\r\n<xml><ret>0</ret></xml>"}),
       CS_E_INCOMPLETE, ""},
      {"longer than the receive buffer", Pieces({std::string(kOk) + "Content-Length: 999999\r\n\r\n<xml>"}, 0, true),
       CS_E_INCOMPLETE, ""},
      {"chunk that cannot be read", Pieces({chunked + "q\r\n<xml></xml>\r\n0\r\n\r\n"}, 0, true), CS_E_INCOMPLETE, ""},
  };
  size_t served = 0;
  for (const auto& r : rows) {
    sim->SetFault("/x/test.php", r.reply);
    std::string body;
    EXPECT_EQ(Post(cs, addr, &body), r.result) << r.name;
    EXPECT_EQ(body, r.body) << r.name;
    // A reply on a connection the server keeps open ended the exchange: the client closed first.
    ASSERT_TRUE(sim->WaitServed(++served, 10000));
    if (r.reply.holdOpen) {
      EXPECT_TRUE(sim->RequestsTo("/x/test.php").back().clientClosedFirst) << r.name;
    }
  }
}

// A Set-Cookie value goes back in later request heads as it came: one with a control character
// (a bare line feed would start a header line of the server's choosing) is not kept, and a
// sign-in whose challenge sets only such a cookie sends no login.
TEST_F(CloudE2E, ACookieWithAControlCharacterIsRefused) {
  StartSim(43);
  AddWorld();
  CCSInf cs;
  for (const char* bad : {"\n", "\r", "\t", "\x01", "\x7f"}) {
    const std::string value = std::string(" PHPSESS=abc") + bad + "X-Evil: 1";
    sim->SetFault("/x/test.php", Pieces({std::string(kOk) + "Set-Cookie:" + value + "\r\nContent-Length: 23\r\n\r\n" +
                                         "<xml><ret>0</ret></xml>"}));
    char cookie[CCSInf::kCookieSize] = "untouched";
    std::string body;
    EXPECT_EQ(Post(cs, addr, &body, cookie), 0);
    EXPECT_EQ(body, "<xml><ret>0</ret></xml>");
    EXPECT_STREQ(cookie, "untouched");
    EXPECT_EQ(cs.SessionCookie(), "");
  }
  sim->SetFault("/comm/getrand.php",
                Pieces({std::string(kOk) + "Set-Cookie: PHPSESS=abc\nX-Evil: 1\r\nContent-Length: 30\r\n\r\n" +
                        "<xml><rnd>Rnd42xyz</rnd></xml>"}));
  EXPECT_EQ(FC_Login("alice", "secret", addr.c_str(), 80), CS_E_NO_REPLY);
  auto msgs = TakeMsgs();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().code, 0x2002u);
  EXPECT_TRUE(sim->RequestsTo("/client/login.php").empty());
  for (const auto& q : sim->Requests()) EXPECT_EQ(q.raw.find("X-Evil"), std::string::npos) << q.raw;
}

// The registration picture is taken only from a reply whose status is 200 and only when all its
// bytes came: an error page or a picture cut off writes no file and is no success.
TEST_F(CloudE2E, TheRegistrationPictureNeedsAnOkStatusAndAllItsBytes) {
  StartSim(44);
  char dir[] = "/tmp/orv_cloud_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/reg.gif";
  const std::string gif = "GIF89a" + std::string(200, '\x11') + ";";
  struct Row {
    const char* name;
    orvsim::CloudFault reply;
    int result;
    bool cookieKept;
  } rows[] = {
      {"error page", Pieces({"HTTP/1.1 404 Not Found\r\nSet-Cookie: REGSESS=404\r\nContent-Length: 20\r\n\r\n"
                             "<html>missing</html>"}),
       CS_E_REGIMG_STATUS, false},
      {"server error to the close", Pieces({"HTTP/1.1 500 Oops\r\n\r\nGIF89a"}), CS_E_REGIMG_STATUS, false},
      {"no head at all", Pieces({"GIF89a" + std::string(40, '\x11')}), CS_E_REGIMG_STATUS, false},
      {"cut off", Pieces({std::string(kOk) + "Content-Length: 500\r\n\r\n" + gif}), CS_E_REGIMG_CUT, false},
      {"chunks cut off", Pieces({std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\n100\r\n" + gif}),
       CS_E_REGIMG_CUT, false},
      {"whole by its length",
       Pieces({std::string(kOk) + "Set-Cookie: REGSESS=ok\r\nContent-Length: " + std::to_string(gif.size()) +
               "\r\n\r\n" + gif},
              0, true),
       0, true},
      {"whole in chunks", Pieces({std::string(kOk) + "Transfer-Encoding: chunked\r\n\r\nc8\r\n" + gif.substr(0, 200),
                                  "\r\n7\r\n" + gif.substr(200) + "\r\n0\r\n\r\n"},
                                 50),
       0, false},
      {"whole to the close", Pieces({std::string(kOk) + "\r\n" + gif}), 0, false},
  };
  for (const auto& r : rows) {
    sim->SetFault("/user/regimg.php", r.reply);
    std::remove(file.c_str());
    EXPECT_EQ(FC_GetRegImg(file.c_str()), r.result) << r.name;
    if (r.result == 0) {
      std::ifstream in(file, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), gif) << r.name;
    } else {
      EXPECT_NE(access(file.c_str(), F_OK), 0) << r.name << ": a file was written";
    }
    EXPECT_EQ(FcCloud()->RegCookie() == " REGSESS=ok", r.cookieKept) << r.name;
    FC_Logout();  // forgets the registration cookie
  }
  std::remove(file.c_str());
  rmdir(dir);
}
