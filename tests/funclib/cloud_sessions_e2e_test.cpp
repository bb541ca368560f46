// The cloud client's device sessions through the FC_ interface: a cloud login at the cloud
// simulator, then each device operation routed to the entry's direct session (the device
// simulator on loopback) or to its peer-to-peer session (a recording stand-in behind the
// session maker), the session replacement rules, the hand-over both ways and the logout.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Funclib.h"
#include "tests/funclib/CloudTestUtil.h"
#include "tests/funclib/SessionTestUtil.h"
#include "platform/Settings.h"
#include "sim/CloudSim.h"
#include "sim/DeviceSim.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

using orvsim::DeviceSim;
using sessiontest::Recorder;
using sessiontest::UnusedPort;
using sessiontest::WaitUntil;

const char kKey1[] = "orvanta_test_scramble_key";

// Every call that reached a peer-to-peer session, as "<session number> <call> <arguments>".
struct P2PLog {
  std::mutex mu;
  std::vector<std::string> calls;
  int made = 0, deleted = 0;
  void Add(const std::string& c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(c);
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  bool Has(const std::string& c) {
    for (auto& x : Calls())
      if (x == c) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
    made = deleted = 0;
  }
};
P2PLog g_p2p;

// A peer-to-peer session stand-in: it records each call and answers with 40 + the call's number,
// so that a test sees whose result came back.
class FakeP2P : public ICSP2PSession {
 public:
  explicit FakeP2P(int n) : n_(std::to_string(n) + " ") {}
  ~FakeP2P() override {
    std::lock_guard<std::mutex> lock(g_p2p.mu);
    ++g_p2p.deleted;
  }
  int Rec(const std::string& c, int r) {
    g_p2p.Add(n_ + c);
    return r;
  }
  int Start(const CSDevAddress&) override { return Rec("Init", 0); }
  int UnInit() override { return Rec("UnInit", 0); }
  int AddWatch(const char* name, int s, int f, int ch) override {
    return Rec("AddWatch " + std::string(name) + " " + std::to_string(s) + " " + std::to_string(f) + " " +
                   std::to_string(ch),
               0);
  }
  int StopWatch(const char* d) override { return Rec("StopWatch " + std::string(d), 41); }
  int StartRecord(const char* p, int s) override { return Rec("StartRecord " + std::to_string(s), 42); }
  int StopRecord() override { return Rec("StopRecord", 43); }
  int PTZAction(const char* d, const char* t) override { return Rec("PTZAction " + std::string(t), 44); }
  int StartTalk(const char* d, bool m) override { return Rec("StartTalk " + std::to_string(m), 45); }
  int InputAudioData(const char* d, KDX_AudioData p) override { return Rec("InputAudioData", 46); }
  int StopTalk(const char* d) override { return Rec("StopTalk", 47); }
  int StartAlertorBind() override { return Rec("StartAlertorBind", 48); }
  int StopAlertorBind() override { return Rec("StopAlertorBind", 49); }
  int GetAlertorList() override { return Rec("GetAlertorList", 50); }
  int DelAlertorBind(const char* a) override { return Rec("DelAlertorBind " + std::string(a), 51); }
  int SetSecurity(const char* a, int t, int e) override { return Rec("SetSecurity", 52); }
  int GetSecurity() override { return Rec("GetSecurity", 53); }
  int SetAlertorAlias(const char* a, const char* al) override { return Rec("SetAlertorAlias " + std::string(al), 54); }
  int SetAlertorPreset(const char* a, int p) override { return Rec("SetAlertorPreset", 55); }
  int GetAlmPicture(const char* a, int i, const char* p) override { return Rec("GetAlmPicture", 56); }
  int ConfirmAlertorAlm(const char* a) override { return Rec("ConfirmAlertorAlm", 57); }
  int GetDevConfig(int c, int ch) override { return Rec("GetDevConfig " + std::to_string(c) + " " + std::to_string(ch), 58); }
  int SetDevConfig(int c, const char* b, int ch) override {
    return Rec("SetDevConfig " + std::to_string(c) + " " + b + " " + std::to_string(ch), 59);
  }
  int DevSystemControl(int c, const char* b, int ch) override {
    return Rec("DevSystemControl " + std::to_string(c) + " " + std::to_string(ch), 60);
  }
  int ModifyDevAccess(const char* u, const char* p) override { return Rec("ModifyDevAccess " + std::string(u), 0); }

 private:
  std::string n_;
};

ICSP2PSession* MakeFake(const char* name, const char* user, const char* password, const char* server,
                        const char* relays, CCSInf*) {
  int n;
  {
    std::lock_guard<std::mutex> lock(g_p2p.mu);
    n = ++g_p2p.made;
  }
  g_p2p.Add(std::to_string(n) + " made " + name + " " + user + " " + server + " " + relays);
  return new FakeP2P(n);
}

class CloudSessions : public ::testing::Test {
 protected:
  // The cloud simulator on port 80 of 127.0.23.n (or the next of its row when that is taken),
  // the device simulator beside it; the account holds one camera (public address and ports at
  // the device simulator) and a recorder of two channels.
  void StartWorld(int n, bool deviceUp = true) {
    bool started = false;
    for (int a = n; a < 250 && !started; a += 20) {
      addr_ = "127.0.23." + std::to_string(a);
      cloud_.reset(new orvsim::CloudSim(addr_, 80, kKey1));
      started = cloud_->Start();
    }
    ASSERT_TRUE(started);
    orv::OverrideSetting("CLOUD_HOST", addr_);
    orv::OverrideSetting("REPORT_HOST", addr_);
    orv::OverrideSetting("CLOUD_SITE", "http://" + addr_ + "/");
    orv::OverrideSetting("CLOUD_WAIT_MS", "200");
    orv::OverrideSetting("SCRAMBLER_KEY", kKey1);
    uint16_t port = UnusedPort(addr_.c_str());
    if (deviceUp) {
      ASSERT_TRUE(dev_.Start(addr_, 0));
      dev_.SetAccount("admin", "campass");
      DeviceSim::LiveStream s;
      s.video = sessiontest::Clip();
      dev_.SetLiveStream(s);
      port = dev_.Port();
    }
    cloud_->AddAccount(AliceWithCameraAndRecorder(*cloud_, addr_, port, "p2p.example"));
    FC_init();
    Recorder::Get().Install();
    g_p2p.Clear();
    CCSInf::SetP2PSessionMaker(&MakeFake);
    ASSERT_EQ(0, FC_Login("alice", "secret", addr_.c_str(), 80));
  }
  void TearDown() override {
    FC_Logout();
    FC_Free();
    CCSInf::SetP2PSessionMaker(nullptr);
    dev_.Stop();
    if (cloud_) cloud_->Stop();
    orv::ClearSettingOverrides();
    orv::ClearSdkClockForTest();
  }
  // Runs f on the entry under the list's lock.
  void WithEntry(const char* id, const std::function<void(CSDevInfo_t*)>& f) {
    FcCloud cloud;
    std::lock_guard<std::recursive_mutex> lock(cloud->ListMutex());
    CSDevInfo_t* d = cloud->FindDev(id);
    ASSERT_NE(nullptr, d) << id;
    f(d);
  }
  int Transport(const char* id) {
    int t = -1;
    WithEntry(id, [&](CSDevInfo_t* d) { t = d->nTransport; });
    return t;
  }
  void SelectDirect(const char* id) {
    WithEntry(id, [](CSDevInfo_t* d) { d->nConnectMode = 2; });
  }

  std::string addr_;
  std::unique_ptr<orvsim::CloudSim> cloud_;
  DeviceSim dev_;
};

TEST_F(CloudSessions, AnUnknownDeviceGetsTheValueOfEachOperation) {
  StartWorld(100);
  KDX_AudioData a{};
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"AddWatch", FC_AddWatch("NOPE", 0, 0), -103},
      {"StopWatch", FC_StopWatch("NOPE"), 0},
      {"StartRecord", FC_StartRecord("NOPE", "/tmp", 60), 0},
      {"StopRecord", FC_StopRecord("NOPE"), 0},
      {"PTZAction", FC_PTZAction("NOPE", "x"), 0},
      {"StartTalk", FC_StartTalk("NOPE", false), 0},
      {"InputAudioData", FC_InputAudioData("NOPE", a), -1},
      {"StopTalk", FC_StopTalk("NOPE"), -1},
      {"StopDevCom", FC_StopDevCom("NOPE"), 0},
      {"StartAlertorBind", FC_StartAlertorBind("NOPE"), -1},
      {"SetAlertorAlias", FC_SetAlertorAlias("NOPE", "a", "b"), -1},
      {"GetAlmPicture", FC_GetAlmPicture("NOPE", "1", 0, "/tmp/x"), -1},
      // Configuration of a device that is not there is an error, not a request handed over.
      {"GetP2PDevConfig", FC_GetP2PDevConfig("NOPE", 1020), -103},
      {"SetP2PDevConfig", FC_SetP2PDevConfig("NOPE", 1020, "<x/>"), -103},
      {"P2PDevSystemControl", FC_P2PDevSystemControl("NOPE", 3, ""), -103},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
  EXPECT_TRUE(g_p2p.Calls().empty());
  EXPECT_EQ(0, dev_.Connections());
}

TEST_F(CloudSessions, PeerToPeerEntriesReachTheirSessionWithTheRecorderAndItsChannel) {
  StartWorld(101);
  EXPECT_EQ(0, FC_AddWatch("CAM0001", 1, 1));
  EXPECT_TRUE(g_p2p.Has("1 made CAM0001 admin p2p.example relay1.sim.invalid"));
  EXPECT_TRUE(g_p2p.Has("1 AddWatch CAM0001 1 1 -1"));
  EXPECT_EQ(0, FC_AddWatch("CAM0001", 0, 0));  // the session exists: started again, then asked
  EXPECT_TRUE(g_p2p.Has("1 Init"));
  EXPECT_TRUE(g_p2p.Has("1 AddWatch CAM0001 0 0 -1"));
  // An entry without a session yet: the no-session values of the table.
  EXPECT_EQ(-1, FC_GetSecurity("NVR0001-CH-2"));
  EXPECT_EQ(-1, FC_StopTalk("NVR0001-CH-2"));
  EXPECT_EQ(0, FC_StopWatch("NVR0001-CH-2"));
  EXPECT_EQ(0, FC_AddWatch("NVR0001-CH-2", 0, 0));
  EXPECT_TRUE(g_p2p.Has("2 made NVR0001 admin p2p.sim.invalid relay1.sim.invalid"));
  EXPECT_TRUE(g_p2p.Has("2 AddWatch NVR0001 0 0 1"));
  // Configuration of a recorder channel goes to the recorder with the channel, and the callee's
  // result comes back (also from the writes, which answered 0 whatever happened).
  EXPECT_EQ(58, FC_GetP2PDevConfig("NVR0001-CH-1", 1020));
  EXPECT_TRUE(g_p2p.Has("3 made NVR0001 admin p2p.sim.invalid relay1.sim.invalid"));
  EXPECT_TRUE(g_p2p.Has("3 GetDevConfig 1020 0"));
  EXPECT_EQ(59, FC_SetP2PDevConfig("CAM0001", 1021, "<a/>"));
  EXPECT_TRUE(g_p2p.Has("1 SetDevConfig 1021 <a/> -1"));
  EXPECT_EQ(60, FC_P2PDevSystemControl("CAM0001", 7, ""));
  struct Case {
    const char* what;
    int got, want;
  } cases[] = {
      {"StopWatch", FC_StopWatch("CAM0001"), 41},
      {"StartRecord", FC_StartRecord("CAM0001", "/tmp", 30), 42},
      {"StopRecord", FC_StopRecord("CAM0001"), 43},
      {"PTZAction", FC_PTZActionEx("CAM0001", 20, 3, 4), 44},
      {"StartTalk", FC_StartTalk("CAM0001", true), 45},
      {"InputAudioData", FC_InputAudioData("CAM0001", KDX_AudioData{}), 46},
      {"StopTalk", FC_StopTalk("CAM0001"), 47},
      {"StartAlertorBind", FC_StartAlertorBind("CAM0001"), 48},
      {"StopAlertorBind", FC_StopAlertorBind("CAM0001"), 49},
      {"GetAlertorList", FC_GetAlertorList("CAM0001"), 50},
      {"DelAlertorBind", FC_DelAlertorBind("CAM0001", "A1"), 51},
      {"SetSecurity", FC_SetSecurity("CAM0001", "A1", 1, 1), 52},
      {"GetSecurity", FC_GetSecurity("CAM0001"), 53},
      {"SetAlertorAlias", FC_SetAlertorAlias("CAM0001", "A1", "hall"), 54},
      {"SetAlertorPreset", FC_SetAlertorPreset("CAM0001", "A1", 2), 55},
      {"GetAlmPicture", FC_GetAlmPicture("CAM0001", "9", 0, "/tmp/p.jpg"), 56},
      {"ConfirmAlertorAlm", FC_ConfirmAlertorAlm("CAM0001", "A1"), 57},
      {"StopDevCom", FC_StopDevCom("CAM0001"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, c.got) << c.what;
  EXPECT_TRUE(g_p2p.Has("1 PTZAction <xml>\n<cmd>right</cmd><panspeed>3</panspeed><tiltspeed>4</tiltspeed></xml>"));
  EXPECT_TRUE(g_p2p.Has("1 UnInit"));
  // Logout ends every session and forgets every entry.
  EXPECT_EQ(0, FC_Logout());
  EXPECT_EQ(g_p2p.made, g_p2p.deleted);
  EXPECT_EQ(-103, FC_AddWatch("CAM0001", 0, 0));
}

TEST_F(CloudSessions, ADirectEntryWatchesOverItsPublicAddressWhileConfigurationStaysPeerToPeer) {
  StartWorld(102);
  SelectDirect("CAM0001");
  int r = FC_AddWatch("CAM0001", 0, 0);
  EXPECT_TRUE(r == 0 || r == -112) << r;
  EXPECT_EQ(1, Transport("CAM0001"));
  ASSERT_TRUE(Recorder::Get().WaitVideo(10));
  for (auto& f : Recorder::Get().Frames()) EXPECT_EQ("CAM0001", f.devId);
  EXPECT_EQ(0, FC_PTZAction("CAM0001", "<cmd>up</cmd>"));
  EXPECT_EQ(0, FC_StartTalk("CAM0001", false));
  ASSERT_TRUE(dev_.WaitForMessages("PTZ_CONTROL_MESSAGE", "PTZ_CMD"));
  ASSERT_TRUE(dev_.WaitForMessages("REVERSE_AUDIO_MESSAGE", "CMD_RA_START"));
  mp4test::TempDir dir;
  EXPECT_EQ(0, FC_StartRecord("CAM0001", dir.path.c_str(), 60));
  EXPECT_EQ(0, FC_StopRecord("CAM0001"));
  EXPECT_EQ(58, FC_GetP2PDevConfig("CAM0001", 1020));  // always through a peer-to-peer session
  EXPECT_TRUE(g_p2p.Has("1 made CAM0001 admin p2p.example relay1.sim.invalid"));
  EXPECT_EQ(0, FC_StopWatch("CAM0001"));
  ASSERT_TRUE(dev_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP"));
  // A second watch after the stop uses the same session and connection budget: one thread.
  r = FC_AddWatch("CAM0001", 0, 0);
  EXPECT_TRUE(r == 0 || r == -112) << r;
  ASSERT_TRUE(dev_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2));
}

TEST_F(CloudSessions, ConnectionModeOneUsesTheLocalAddressAndPortsAndOthersAreRefused) {
  StartWorld(110);
  std::string ip = addr_;
  int port = dev_.Port();
  WithEntry("CAM0001", [&](CSDevInfo_t* d) {
    d->nConnectMode = 1;
    std::snprintf(d->szLanIp, sizeof d->szLanIp, "%s", ip.c_str());
    d->nLanCmdPort = d->nLanVideoPort = port;
    std::snprintf(d->szWanIp, sizeof d->szWanIp, "0.0.0.0");
    d->nWanCmdPort = d->nWanVideoPort = 0;
  });
  int r = FC_AddWatch("CAM0001", 0, 0);
  EXPECT_TRUE(r == 0 || r == -112) << r;
  EXPECT_EQ(1, Transport("CAM0001"));
  ASSERT_TRUE(Recorder::Get().WaitVideo(5));
  WithEntry("NVR0001-CH-1", [](CSDevInfo_t* d) { d->nConnectMode = 7; });
  EXPECT_EQ(-103, FC_AddWatch("NVR0001-CH-1", 0, 0));
  EXPECT_TRUE(g_p2p.Calls().empty());
}

TEST_F(CloudSessions, AFailedDirectLoginFallsBackToPeerToPeerInTheSameCall) {
  StartWorld(103);
  WithEntry("CAM0001", [](CSDevInfo_t* d) {
    d->nConnectMode = 2;
    d->nWanVideoPort = 0;  // no usable port: the direct login refuses at once
  });
  EXPECT_EQ(0, FC_AddWatch("CAM0001", 1, 0));
  EXPECT_EQ(0, Transport("CAM0001"));
  EXPECT_TRUE(g_p2p.Has("1 AddWatch CAM0001 1 0 -1"));
  WithEntry("CAM0001", [](CSDevInfo_t* d) { EXPECT_EQ(nullptr, d->pUPnPStream); });
  // Again, with the session there: it is started with Init before the watch.
  EXPECT_EQ(0, FC_AddWatch("CAM0001", 1, 0));
  auto calls = g_p2p.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ("1 Init", calls[calls.size() - 2]);
  EXPECT_EQ(0, dev_.Connections());
}

// The direct session gives the device back: the port report reaches the service, the entry is
// marked for refreshing, later requests go to the peer-to-peer session (which existed before, so
// it is started again) and the same stream is asked for there; the next watch replaces the entry.
TEST_F(CloudSessions, AGivenBackDeviceMovesToPeerToPeerAndIsFetchedAgain) {
  StartWorld(104);
  dev_.SetLoginMode(DeviceSim::LoginMode::kSilent);
  orv::SetSdkClockForTest(3000000);
  EXPECT_EQ(59, FC_SetP2PDevConfig("CAM0001", 1, "<x/>"));  // a peer-to-peer session exists
  SelectDirect("CAM0001");
  int r = FC_AddWatch("CAM0001", 1, 1);
  EXPECT_TRUE(r == 0 || r == -112) << r;
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(dev_.WaitForMessages("USER_AUTH_MESSAGE", "CMD_USER_AUTH", n));
    orv::AdvanceSdkClock(5);
  }
  ASSERT_TRUE(WaitUntil([] { return g_p2p.Has("1 AddWatch CAM0001 1 1 -1"); }));
  EXPECT_TRUE(g_p2p.Has("1 Init"));
  EXPECT_EQ(0, Transport("CAM0001"));
  auto reports = cloud_->RequestsTo("/ajax/postupnperror.php");
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("devid=CAM0001&postdata=ptzport:" + std::to_string(dev_.Port()) + ",videoport:" +
                std::to_string(dev_.Port()),
            reports[0].body);
  EXPECT_EQ(0u, reports[0].raw.find("POST /ajax/postupnperror.php HTTP/1.1\r\n"));
  EXPECT_NE(std::string::npos, reports[0].raw.find("\r\nAccept: */*;\r\n"));
  EXPECT_NE(std::string::npos, reports[0].raw.find("\r\nContent-Length: " + std::to_string(reports[0].body.size())));
  WithEntry("CAM0001", [](CSDevInfo_t* d) { EXPECT_EQ(1, d->nRefresh); });
  EXPECT_EQ(44, FC_PTZAction("CAM0001", "x"));  // now served over peer-to-peer

  // The next watch fetches the entry again and replaces it (its sessions end with it).
  size_t before = cloud_->RequestsTo("/client/getdevinfo.php").size();
  EXPECT_EQ(0, FC_AddWatch("CAM0001", 0, 0));
  auto fetch = cloud_->RequestsTo("/client/getdevinfo.php");
  ASSERT_EQ(before + 1, fetch.size());
  EXPECT_EQ("CAM0001", fetch.back().form["devid"]);
  EXPECT_EQ("admin", fetch.back().form["devuser"]);
  EXPECT_EQ(orvsim::CloudSim::Md5Upper("campass"), fetch.back().form["devpass"]);
  EXPECT_EQ(1, g_p2p.deleted);
  EXPECT_TRUE(g_p2p.Has("2 AddWatch CAM0001 0 0 -1"));
  size_t cams = 0;
  {
    FcCloud cloud;
    std::lock_guard<std::recursive_mutex> lock(cloud->ListMutex());
    for (auto& d : cloud->DevList()) cams += std::strcmp(d.szDevId, "CAM0001") == 0 ? 1 : 0;
  }
  EXPECT_EQ(1u, cams);
  WithEntry("CAM0001", [](CSDevInfo_t* d) { EXPECT_EQ(0, d->nRefresh); });
}

TEST_F(CloudSessions, AnUnreachableDeviceWhosePortReportFailsIsNotFetchedAgain) {
  orv::OverrideSetting("UPNP_RETRY_MS", "10");
  StartWorld(111, false);
  orvsim::CloudFault cut;
  cut.closeAtOnce = true;
  cloud_->SetFault("/ajax/postupnperror.php", cut);
  SelectDirect("CAM0001");
  FC_AddWatch("CAM0001", 1, 0);  // nothing listens: five attempts, then the hand-over
  ASSERT_TRUE(WaitUntil([] { return g_p2p.Has("1 made CAM0001 admin p2p.example relay1.sim.invalid"); }));
  // The watch asked for goes on there; it is asked just after the session is made.
  EXPECT_TRUE(WaitUntil([] { return g_p2p.Has("1 AddWatch CAM0001 1 0 -1"); }));
  EXPECT_EQ(0, Transport("CAM0001"));
  WithEntry("CAM0001", [](CSDevInfo_t* d) { EXPECT_EQ(0, d->nRefresh); });
  EXPECT_EQ(1u, cloud_->RequestsTo("/ajax/postupnperror.php").size());
}

TEST_F(CloudSessions, ChangingToTheDirectSessionNeedsAPublicAddressAndPorts) {
  StartWorld(105);
  EXPECT_EQ(0, FC_AddWatch("NVR0001-CH-1", 0, 0));
  // The recorder's entries carry no public address: refused, its session kept.
  EXPECT_EQ(-1, FcCloud()->OnChangeUPnPStream("NVR0001-CH-1", true, 0));
  EXPECT_FALSE(g_p2p.Has("1 UnInit"));
  EXPECT_EQ(0, FcCloud()->OnChangeUPnPStream("NOPE", true, 0));
  EXPECT_EQ(0, FC_AddWatch("CAM0001", 0, 1));
  EXPECT_EQ(0, FcCloud()->OnChangeUPnPStream("CAM0001", true, 0));
  EXPECT_TRUE(g_p2p.Has("2 UnInit"));
  EXPECT_TRUE(g_p2p.Has("2 StopWatch CAM0001"));
  EXPECT_EQ(1, g_p2p.deleted);
  EXPECT_EQ(1, Transport("CAM0001"));
  ASSERT_TRUE(dev_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_START"));
  auto start = dev_.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START");
  EXPECT_NE(std::string::npos, start[0].body.find("FrameType=\"1\""));  // the kept frame-type flag
  ASSERT_TRUE(Recorder::Get().WaitVideo(5));
}

TEST_F(CloudSessions, ADirectSessionWithItsOwnVideoPortPlaysTheDevicesRtspStream) {
  StartWorld(109);
  orvsim::RtspSim::Script script;
  script.user = "admin";
  script.password = "campass";
  script.loops = 0;
  ASSERT_TRUE(dev_.StartStream(script, sessiontest::Clip()));
  int videoPort = dev_.StreamPort();
  WithEntry("CAM0001", [&](CSDevInfo_t* d) { d->nWanVideoPort = videoPort; });
  EXPECT_EQ(0, FcCloud()->OnChangeUPnPStream("CAM0001", true, 0));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_TRUE(Recorder::Get().WaitVideo(10));
  for (auto& f : Recorder::Get().Frames()) EXPECT_EQ("CAM0001", f.devId);
  EXPECT_TRUE(dev_.ReceivedOfType("LIVE_STREAM_MESSAGE").empty());  // the video is not on the command port
  EXPECT_EQ(0, FC_PTZAction("CAM0001", "<cmd>up</cmd>"));  // commands are
  ASSERT_TRUE(dev_.WaitForMessages("PTZ_CONTROL_MESSAGE", "PTZ_CMD"));
  EXPECT_EQ(1, FC_StopWatch("CAM0001"));  // the RTSP client's stop result
}

TEST_F(CloudSessions, AChangedDevicePasswordReachesBothSessions) {
  StartWorld(106);
  EXPECT_EQ(58, FC_GetP2PDevConfig("CAM0001", 1));
  SelectDirect("CAM0001");
  FC_AddWatch("CAM0001", 0, 0);
  ASSERT_TRUE(dev_.WaitForMessages("USER_AUTH_MESSAGE", "CMD_USER_AUTH"));
  FC_ModifyDevPassword("CAM0001", "admin", "newpass");
  EXPECT_TRUE(g_p2p.Has("1 UnInit"));
  EXPECT_TRUE(g_p2p.Has("1 ModifyDevAccess admin"));
  // The direct session authenticates with the new account once it reconnects.
  dev_.SetAccount("admin", "newpass");
  dev_.CloseConnections();
  ASSERT_TRUE(dev_.WaitFor([](const std::vector<DeviceSim::Message>& ms) {
    for (auto& m : ms)
      if (m.type == "USER_AUTH_MESSAGE" && m.body.find("Password=\"newpass\"") != std::string::npos) return true;
    return false;
  }));
}

// Logout while a direct session's thread is inside the hand-over (its port report still under
// way at a server that holds it): the report is cut short, the list is taken under its lock, the
// thread ends before its session is deleted, and the hand-over then finds no entry.
TEST_F(CloudSessions, LogoutDuringAHandOverWaitsForTheSessionThread) {
  orv::OverrideSetting("UPNP_RETRY_MS", "10");
  StartWorld(107, false);
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  orvsim::CloudFault hold;
  hold.onRequest = [&] {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
  };
  cloud_->SetFault("/ajax/postupnperror.php", hold);
  SelectDirect("CAM0001");
  FC_AddWatch("CAM0001", 0, 0);  // nothing listens: five attempts, then the hand-over
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered; }));
  }
  std::atomic<bool> done{false};
  std::thread logout([&] {
    EXPECT_EQ(0, FC_Logout());
    done = true;
  });
  // The logout does not wait for the server: it ends while the server still holds the report.
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  logout.join();
  EXPECT_EQ(0, g_p2p.made);  // the hand-over found no entry any more
  EXPECT_EQ(-103, FC_AddWatch("CAM0001", 0, 0));
}

// Without a stand-in the entry's session is the peer-to-peer stream itself: it reports the start
// of its kit instance (0x200D, or 0x200C when the kit refuses), named for the recorder.
TEST_F(CloudSessions, TheBuildsOwnPeerToPeerSessionServesTheEntries) {
  StartWorld(108);
  CCSInf::SetP2PSessionMaker(nullptr);
  FC_AddWatch("NVR0001-CH-2", 0, 0);
  auto m = Recorder::Get().MsgsOf(KDX_MSG_NOTIFY_P2P_INIT_OK);
  auto failed = Recorder::Get().MsgsOf(KDX_MSG_NOTIFY_P2P_INIT_FAILED);
  m.insert(m.end(), failed.begin(), failed.end());
  ASSERT_EQ(1u, m.size());
  KDX_MSG_RESULT res;
  ASSERT_EQ(sizeof res, m[0].data.size());
  std::memcpy(&res, m[0].data.data(), sizeof res);
  EXPECT_STREQ("NVR0001", res.devId);
  EXPECT_TRUE(g_p2p.Calls().empty());
  EXPECT_EQ(0, FC_Logout());
}

}  // namespace
