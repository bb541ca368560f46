// Device command sessions against the device simulator on loopback: connection and login with
// their status reports, login retries and heartbeats on the SDK clock (driven by the test), the
// exact request texts, replies and alarms through the callbacks, faults on the wire, and logout.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/DeviceSim.h"
#include "tests/support/DeepXml.h"
#include "Funclib/Funclib.h"
#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "tests/funclib/NetSdkTestUtil.h"
#include "platform/Log.h"
#include "Funclib/DevProto/xmlutil.h"

namespace {

using netsdktest::Events;
using orvsim::DeviceSim;

// The request text as the device must receive it, written out from the envelope's bytes.
std::string Expected(const std::string& type, const std::string& code, const std::string& flag,
                     const std::string& body) {
  std::string s = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n";
  s += "<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"" + type + "\"\nMsg_code=\"" + code + "\"\nMsg_flag=\"" + flag +
       "\"\n/>\n";
  s += body.empty() ? "<MESSAGE_BODY/>\n</XML_VELMAR>" : "<MESSAGE_BODY>\n" + body + "\n</MESSAGE_BODY>\n</XML_VELMAR>";
  return s;
}

class DevCom : public ::testing::Test {
 protected:
  void SetUp() override { ev_.Reset(); }
  void Start(const char* addr) {
    addr_ = addr;
    orv::SetSdkClockForTest(1000000);  // frozen: timers move only when the test moves them
    sdk_ = CNetSDKFunc::instance();
    ASSERT_EQ(0, FC_SetStatusEventCallBack(Events::OnStatus, &ev_));
    ASSERT_EQ(0, FC_SetAuxResponseCallBack(Events::OnReply, &ev_));
    ASSERT_TRUE(sim_.Start(addr, 0));
  }
  long Login(const char* user = "admin", const char* password = "pw") {
    handle_ = FC_LoginDev(addr_.c_str(), sim_.Port(), user, password);
    return handle_;
  }
  void TearDown() override {
    if (handle_ > 0) FC_LogOutDev(handle_);
    sim_.Stop();
    orv::ClearSdkClockForTest();
    CDevComControl::SetConnectWaitStepsForTest(0);
  }
  std::vector<DeviceSim::Message> Of(const std::string& type, const std::string& code) {
    return sim_.ReceivedOf(type, code);
  }
  bool WaitFor(const std::string& type, const std::string& code, size_t n = 1) {
    return sim_.WaitForMessages(type, code, n);
  }

  std::string addr_;
  CNetSDKFunc* sdk_ = nullptr;
  Events& ev_ = Events::Shared();
  DeviceSim sim_;
  long handle_ = 0;
};

TEST_F(DevCom, CameraLoginReportsConnectionAndItsBody) {
  Start("127.0.9.10");
  sim_.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"77\" Group=\"Viewer\"/>");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  auto s = ev_.Statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(1, s[0].status);
  EXPECT_EQ("device[127.0.9.10] connect socket OK!", s[0].text);
  EXPECT_EQ(handle_, s[0].handle);
  EXPECT_EQ(4, s[1].status);
  EXPECT_NE(std::string::npos, s[1].text.find("<USER_AUTH_RESPONSE Sessionid=\"77\" Group=\"Viewer\"/>"));
  EXPECT_EQ(0, ev_.CountStatus(50));

  auto logins = sim_.ReceivedOfType("USER_AUTH_MESSAGE");
  ASSERT_EQ(1u, logins.size());
  EXPECT_EQ(Expected("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0",
                     "<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"pw\"\nAuthMethod=\"1\"/>"),
            logins[0].text);
  // After each login the session asks for the device's abilities.
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));
  EXPECT_EQ(Expected("SYSTEM_CONTROL_MESSAGE", "1020", "0", ""), Of("SYSTEM_CONTROL_MESSAGE", "1020")[0].text);
  ASSERT_TRUE(sim_.WaitForCount("AUXPTZ_HEARTBEAT_MESSAGE", 1));
  EXPECT_EQ(Expected("AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", ""),
            sim_.ReceivedOfType("AUXPTZ_HEARTBEAT_MESSAGE")[0].text);
}

TEST_F(DevCom, HostNameIsResolvedAndTheDottedAddressReported) {
  Start("127.0.0.1");  // its own port: "localhost" resolves here
  addr_ = "localhost";
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  EXPECT_EQ("device[127.0.0.1] connect socket OK!", ev_.Statuses()[0].text);
  auto dev = sdk_->FindDevComById(handle_);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ("127.0.0.1", dev->DevIP());
}

TEST_F(DevCom, RecorderLoginReportsItsChannelsAndGroup) {
  Start("127.0.9.11");
  sim_.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"5\" MAXChannels=\"16\" Group=\"Operator\"/>");
  sim_.SetReply("SYSTEM_CONTROL_MESSAGE", "1020", 0, "<ABILITY Options=\"+front_replay+\"/>");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  auto s = ev_.Statuses();
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(50, s[1].status);
  EXPECT_EQ("16", s[1].text);
  EXPECT_EQ(4, s[2].status);
  EXPECT_EQ("authentication success.", s[2].text);
  auto dev = sdk_->FindDevComById(handle_);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ("Operator", dev->UserGroup());
  // The answer to the session's abilities request sets the replay ability. A request behind it
  // is answered after it, so once that answer is in, the abilities' answer has been read.
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));
  ASSERT_TRUE(ev_.WaitReplyTo(1007));
  EXPECT_EQ(1, sdk_->SDK_GetReplayAblity(handle_));
}

// The reply callbacks carry the answers to the application's requests only: the abilities
// request the session makes after each login is answered to the session alone, while the same
// code asked by the application, as a configuration read or a system control, reaches it.
TEST_F(DevCom, OnlyTheApplicationsRequestsReachTheReplyCallbacks) {
  Start("127.0.9.64");
  sim_.SetReply("SYSTEM_CONTROL_MESSAGE", "1020", 0, "<ABILITY Options=\"+front_replay+\"/>");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));
  ASSERT_EQ(0, sdk_->SDK_GetDeviceAbility(handle_));
  ASSERT_EQ(0, sdk_->SDK_SystemControl(handle_, 1020, 0, nullptr));
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));  // answered last: a marker
  ASSERT_TRUE(ev_.WaitReplyTo(1007));
  std::vector<long> codes;
  for (auto& r : ev_.Replies()) codes.push_back(r.code);
  EXPECT_EQ((std::vector<long>{1020, 1020, 1007}), codes);
  EXPECT_EQ(1, sdk_->SDK_GetReplayAblity(handle_));

  // After a new connection and login, the session's new request is again its own.
  ev_.Reset();
  sim_.CloseConnections();
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020", 3));
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));
  ASSERT_TRUE(ev_.WaitReplyTo(1007));
  codes.clear();
  for (auto& r : ev_.Replies()) codes.push_back(r.code);
  EXPECT_EQ((std::vector<long>{1007}), codes);
}

TEST_F(DevCom, RefusedLoginIsReportedAndRetriedEveryFiveSeconds) {
  Start("127.0.9.12");
  sim_.SetAccount("admin", "right");
  ASSERT_GT(Login("admin", "wrong"), 0);
  ASSERT_TRUE(ev_.WaitStatus(5));
  EXPECT_EQ("authentication failed.", ev_.Statuses().back().text);
  EXPECT_EQ(1u, sim_.ReceivedOfType("USER_AUTH_MESSAGE").size());
  orv::AdvanceSdkClock(5);
  ASSERT_TRUE(sim_.WaitForCount("USER_AUTH_MESSAGE", 2));
  ASSERT_TRUE(ev_.WaitStatus(5, 2));
  EXPECT_EQ(0, ev_.CountStatus(4));
}

// Credentials are texts of the user: quotes, ampersands and angle brackets reach the device as
// the characters they are, not as broken XML.
TEST_F(DevCom, CredentialsWithXmlCharactersLogIn) {
  Start("127.0.9.62");
  sim_.SetAccount("ad\"min", "p&w<d>'x");
  ASSERT_GT(Login("ad\"min", "p&w<d>'x"), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  EXPECT_EQ(0, ev_.CountStatus(5));
}

TEST_F(DevCom, SilentDeviceGetsFiveLoginsThenANewConnection) {
  Start("127.0.9.13");
  sim_.SetLoginMode(DeviceSim::LoginMode::kSilent);
  sim_.SetAnswerHeartbeats(false);  // a heartbeat answer would reset the count
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(sim_.WaitForCount("USER_AUTH_MESSAGE", 1));
  for (size_t n = 2; n <= 4; ++n) {
    orv::AdvanceSdkClock(5);
    ASSERT_TRUE(sim_.WaitForCount("USER_AUTH_MESSAGE", n)) << n;
  }
  EXPECT_EQ(0, ev_.CountStatus(5));
  // The fifth request goes out and the connection is closed at once (without lingering, so the
  // device may never read that last request).
  orv::AdvanceSdkClock(5);
  ASSERT_TRUE(ev_.WaitStatus(5));
  // The connection is made anew and the count starts again.
  ASSERT_TRUE(ev_.WaitStatus(1, 2));
  auto s = ev_.Statuses();
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(5, s[1].status);
  EXPECT_EQ("[127.0.9.13] login failed, not get auth response 5 times.", s[1].text);
  ASSERT_TRUE(sim_.WaitFor([](const std::vector<DeviceSim::Message>& ms) {
    for (auto& m : ms)
      if (m.conn == 2 && m.type == "USER_AUTH_MESSAGE") return true;
    return false;
  }));
  EXPECT_EQ(1, ev_.CountStatus(5));
}

TEST_F(DevCom, HeartbeatsFollowTheClock) {
  Start("127.0.9.14");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(sim_.WaitForCount("AUXPTZ_HEARTBEAT_MESSAGE", 1));
  orv::AdvanceSdkClock(9);
  orv::AdvanceSdkClock(1);
  ASSERT_TRUE(sim_.WaitForCount("AUXPTZ_HEARTBEAT_MESSAGE", 2));
  orv::AdvanceSdkClock(10);
  ASSERT_TRUE(sim_.WaitForCount("AUXPTZ_HEARTBEAT_MESSAGE", 3));
}

TEST_F(DevCom, CommandsReachTheDeviceAsExactXmlAndRepliesComeBack) {
  Start("127.0.9.15");
  sim_.SetReply("SYSTEM_CONFIG_GET_MESSAGE", "1020", 3, "");
  sim_.SetReply("SYSTEM_CONFIG_SET_MESSAGE", "1100", 0, "<RESULT ok=\"1\"/>");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));  // the session's own abilities request
  sim_.ClearReceived();
  size_t repliesBefore = ev_.Replies().size();

  NET_DVR_MATRIX_DYNAMIC_DEC dec[4];
  std::memset(dec, 0, sizeof dec);
  for (int i = 0; i < 4; ++i) {
    std::snprintf(dec[i].source.sHost, sizeof dec[i].source.sHost, "10.0.0.%d", i + 1);
    dec[i].source.dwRtspPort = 554;
    dec[i].source.dwPtzPort = 5000;
    dec[i].source.bRtspOverTcp = 1;
    dec[i].source.bSubStream = i == 3;
    std::snprintf(dec[i].source.sUserName, sizeof dec[i].source.sUserName, "u");
    std::snprintf(dec[i].source.sPassword, sizeof dec[i].source.sPassword, "p");
  }
  NET_DVR_MATRIX_LOOP_DECINFO loop;
  std::memset(&loop, 0, sizeof loop);
  loop.dwPlayTime = 45;
  loop.dwPoolNum = 2;
  loop.pools[0].dwVideoNum = 1;
  loop.pools[0].sources[0] = dec[0].source;
  loop.pools[1].dwVideoNum = 2;  // not a picture count of the table: entries without a scheme line
  loop.pools[1].sources[0] = dec[1].source;
  loop.pools[1].sources[1] = dec[3].source;
  char cfg[] = "<CFG a=\"1\"/>";
  char userData[] = {0x00, static_cast<char>(0xAB), 0x10};
  char auxType[] = "NVR_REPLAY_MESSAGE";

  struct Case {
    const char* what;
    std::function<int()> call;
    std::string type, code, flag, body;
  };
  std::vector<Case> cases = {
      {"ptz", [&] { return FC_PTZControl(handle_, 21, 3, 5); }, "PTZ_CONTROL_MESSAGE", "PTZ_CMD", "0",
       "<xml>\n<cmd>left_up</cmd><panspeed>5</panspeed><tiltspeed>3</tiltspeed></xml>"},
      {"preset", [&] { return FC_PTZPreset(handle_, 8, 255); }, "PTZ_CONTROL_MESSAGE", "PTZ_CMD", "0",
       "<xml>\n<cmd>setpreset</cmd><preset>255</preset><flag>1</flag></xml>\n"},
      {"config get", [&] { return FC_GetDevConfig(handle_, 1020); },
       "SYSTEM_CONFIG_GET_MESSAGE", "1020", "0", ""},
      {"config set", [&] { return FC_SetDevConfig(handle_, 1100, cfg); }, "SYSTEM_CONFIG_SET_MESSAGE",
       "1100", "0", "<CFG a=\"1\"/>"},
      {"reboot", [&] { return FC_SystemControl(handle_, 1007, nullptr); }, "SYSTEM_CONTROL_MESSAGE", "1007", "0", ""},
      {"restore", [&] { return sdk_->SDK_RestoreConfig(handle_); }, "SYSTEM_CONTROL_MESSAGE", "1002", "0", ""},
      {"format", [&] { return sdk_->SDK_FormatDisk(handle_, 3); }, "SYSTEM_CONTROL_MESSAGE", "1017", "0", ""},
      {"key frame", [&] { return sdk_->SDK_CreateIFrame(handle_, 1); }, "SYSTEM_CONTROL_MESSAGE", "1032", "0",
       "<REQUEST_PARAM\nCamera=\"0\"\nStream=\"1\"\n/>\n"},
      {"user data get", [&] { return sdk_->SDK_GetUserData(handle_, nullptr, nullptr); }, "SYSTEM_CONTROL_MESSAGE",
       "1034", "0", ""},
      {"log files", [&] { return sdk_->SDK_FindDVRLogFile(handle_); }, "SYSTEM_CONTROL_MESSAGE", "1025", "0", ""},
      {"any type", [&] { return sdk_->SDK_WriteAUXStringEx(handle_, auxType, 7, 1364758872, nullptr); },
       "NVR_REPLAY_MESSAGE", "7", "1364758872", ""},
      {"matrix stop", [&] { return sdk_->SDK_MatrixStopDynamic(handle_, 0); }, "SYSTEM_CONTROL_MESSAGE", "5002",
       "1364758872", ""},
      {"matrix start", [&] { return sdk_->SDK_MatrixStartDynamic(handle_, 0, 4, dec); }, "SYSTEM_CONTROL_MESSAGE",
       "5001", "1364758872",
       "<PlayListConfig><SchemeEntry SchemeMode=\"1\" PlayTime=\"30\">"
       "<PlayEntry  PlayIndex=\"1\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.1:554/mpeg4\"  RtspOverTcp=\"1\" "
       "PtzPort=\"5000\" />"
       "<PlayEntry  PlayIndex=\"2\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.2:554/mpeg4\"  RtspOverTcp=\"1\" "
       "PtzPort=\"5000\" />"
       "<PlayEntry  PlayIndex=\"3\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.3:554/mpeg4\"  RtspOverTcp=\"1\" "
       "PtzPort=\"5000\" />"
       "<PlayEntry  PlayIndex=\"4\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.4:554/mpeg4cif\"  "
       "RtspOverTcp=\"1\" PtzPort=\"5000\" />"
       "</SchemeEntry></PlayListConfig>"},
      {"matrix loop", [&] { return sdk_->SDK_MatrixSetLoopDecChanInfo(handle_, 0, loop); }, "SYSTEM_CONTROL_MESSAGE",
       "5001", "1364758872",
       "<PlayListConfig><SchemeEntry SchemeMode=\"0\" PlayTime=\"45\">"
       "<PlayEntry  PlayIndex=\"0\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.1:554/mpeg4\"  RtspOverTcp=\"1\" "
       "PtzPort=\"5000\" /></SchemeEntry>"
       "<PlayEntry  PlayIndex=\"1\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.2:554/mpeg4\"  RtspOverTcp=\"1\" "
       "PtzPort=\"5000\" />"
       "<PlayEntry  PlayIndex=\"2\" Username=\"u\" Password=\"p\" Url=\"rtsp://10.0.0.4:554/mpeg4cif\"  "
       "RtspOverTcp=\"1\" PtzPort=\"5000\" /></SchemeEntry></PlayListConfig>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(0, c.call()) << c.what;
    ASSERT_TRUE(sim_.WaitFor([&](const std::vector<DeviceSim::Message>& ms) {
      size_t n = 0;
      for (auto& m : ms) n += m.type != "AUXPTZ_HEARTBEAT_MESSAGE" ? 1 : 0;
      return n >= i + 1;
    })) << c.what;
    std::vector<DeviceSim::Message> got;
    for (auto& m : sim_.Received())
      if (m.type != "AUXPTZ_HEARTBEAT_MESSAGE") got.push_back(m);
    EXPECT_EQ(Expected(c.type, c.code, c.flag, c.body), got[i].text) << c.what;
  }
  // User data go as lower-case hexadecimal in the UserDevData attribute.
  ASSERT_EQ(0, sdk_->SDK_SetUserData(handle_, userData, 3));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1033"));
  EXPECT_NE(std::string::npos, Of("SYSTEM_CONTROL_MESSAGE", "1033")[0].body.find("UserDevData=\"00ab10\""));

  // Configuration and system-control answers reach the reply callbacks (PTZ answers do not).
  // Every case but the two PTZ requests (the recorder replay answer included), and the user data.
  const size_t expectedReplies = 13;
  ASSERT_TRUE(ev_.WaitReplies(repliesBefore + expectedReplies));
  std::vector<long> codes;
  for (size_t i = repliesBefore; i < ev_.Replies().size(); ++i) codes.push_back(ev_.Replies()[i].code);
  EXPECT_EQ(0x030003FC, codes[0]);  // config get 1020 answered with result 3
  EXPECT_EQ(1100, codes[1]);
  EXPECT_EQ("\n<RESULT ok=\"1\"/>\n", ev_.Replies()[repliesBefore + 1].body);
  EXPECT_EQ(1007, codes[2]);
  EXPECT_EQ(1033, codes.back());
}

// A refused request's result is a negative flag: its reply code keeps the sign the records
// header's helper gives it, on every width of long.
TEST_F(DevCom, RefusedConfigurationReplyKeepsItsSign) {
  Start("127.0.9.63");
  sim_.SetReply("SYSTEM_CONFIG_SET_MESSAGE", "1100", -1, "<RESULT ok=\"0\"/>");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  char cfg[] = "<CFG a=\"1\"/>";
  ASSERT_EQ(0, FC_SetDevConfig(handle_, 1100, cfg));
  ASSERT_TRUE(ev_.WaitReplyTo(1100));
  for (auto& r : ev_.Replies()) {
    if ((r.code & 0xFFFFFF) != 1100) continue;
    EXPECT_EQ(KDX_AuxReplyCode(1100, -1), r.code);
    EXPECT_EQ(-16776116, r.code);
    EXPECT_EQ("\n<RESULT ok=\"0\"/>\n", r.body);
  }
}

TEST_F(DevCom, AlarmsReachTheStatusAndSerialCallbacksInOrder) {
  Start("127.0.9.16");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  int serialUser = 0;
  ASSERT_EQ(-90, sdk_->SDK_SerialSend(handle_, 0, const_cast<char*>("data")));
  ASSERT_EQ(0, sdk_->SDK_SerialStart(handle_, Events::OnSerial, &ev_));
  (void)serialUser;
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1035"));
  ASSERT_TRUE(ev_.WaitReplyTo(1035));  // the serial channel's answer
  ASSERT_EQ(0, sdk_->SDK_SerialSend(handle_, 0, const_cast<char*>("<serial>01</serial>")));
  ASSERT_TRUE(sim_.WaitForCount("PTZ_CONTROL_MESSAGE", 1));
  EXPECT_EQ("<serial>01</serial>", sim_.ReceivedOfType("PTZ_CONTROL_MESSAGE")[0].body.substr(1, 19));

  std::string report =
      "<ALARM_REPORT_PARAM>"
      "<ALARM_ITEM><ALARM_TIME Year=\"2026\" Month=\"12\" Day=\"18\" Hour=\"9\" Minute=\"5\" Second=\"7\"/>"
      "<ALARM_INFO Alarm_code=\"3\" Alarm_flag=\"1\" Alarm_level=\"2\" Alarm_data=\"motion\"/></ALARM_ITEM>"
      "<ALARM_ITEM><ALARM_INFO Alarm_code=\"24\" Alarm_data=\"A5\"/></ALARM_ITEM>"
      "<ALARM_ITEM><ALARM_INFO Alarm_code=\"7\" Alarm_data=\"io\"/></ALARM_ITEM>"
      "</ALARM_REPORT_PARAM>";
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, report));
  ASSERT_TRUE(ev_.WaitStatus(23, 2));
  ASSERT_TRUE(ev_.WaitSerials(1));
  std::vector<netsdktest::StatusEvent> alarms;
  for (auto& e : ev_.Statuses())
    if (e.status == 23) alarms.push_back(e);
  ASSERT_EQ(2u, alarms.size());
  EXPECT_EQ(3, alarms[0].alarm.Alarm_code);
  EXPECT_EQ(2026, alarms[0].alarm.Year);
  EXPECT_STREQ("motion", alarms[0].alarm.Alarm_data);
  EXPECT_EQ(7, alarms[1].alarm.Alarm_code);
  auto serials = ev_.Serials();
  ASSERT_EQ(1u, serials.size());
  EXPECT_EQ(168u, serials[0].len);
  EXPECT_EQ(24, serials[0].item.Alarm_code);
  EXPECT_EQ(handle_, serials[0].handle);
}

// The serial channel is open only from a success answer to its start request until its stop
// or a failure answer; serial data go out only while it is open.
TEST_F(DevCom, SerialChannelFollowsItsAnswersAndItsStop) {
  Start("127.0.9.65");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  char data[] = "<serial>02</serial>";
  auto start = [&](int flag) {
    sim_.SetReply("SYSTEM_CONTROL_MESSAGE", "1035", flag, "");
    ev_.Reset();
    ASSERT_EQ(0, sdk_->SDK_SerialStart(handle_, Events::OnSerial, &ev_));
    ASSERT_TRUE(ev_.WaitReplyTo(1035));
    EXPECT_EQ(KDX_AuxReplyCode(1035, flag), ev_.Replies().back().code);
  };
  start(0);
  EXPECT_EQ(0, sdk_->SDK_SerialSend(handle_, 0, data));

  // Stopped: the device is told, and no data go out any more.
  ASSERT_EQ(0, sdk_->SDK_SerialStop(handle_));
  EXPECT_EQ(-90, sdk_->SDK_SerialSend(handle_, 0, data));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1036"));
  EXPECT_EQ(Expected("SYSTEM_CONTROL_MESSAGE", "1036", "0", ""), Of("SYSTEM_CONTROL_MESSAGE", "1036")[0].text);

  // Open again, then a failure answer to a later start closes it.
  start(0);
  EXPECT_EQ(0, sdk_->SDK_SerialSend(handle_, 0, data));
  start(-2);
  EXPECT_EQ(-90, sdk_->SDK_SerialSend(handle_, 0, data));
  // Only the two sends while it was open reached the device, before a request queued last.
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1007"));
  EXPECT_EQ(2u, sim_.ReceivedOfType("PTZ_CONTROL_MESSAGE").size());
  EXPECT_EQ(-103, sdk_->SDK_SerialStop(12345));
}

TEST_F(DevCom, NoiseAndBadLengthsAreSkippedWithoutDroppingTheLink) {
  Start("127.0.9.17");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  std::string alarm = "<ALARM_REPORT_PARAM><ALARM_ITEM><ALARM_INFO Alarm_code=\"9\"/></ALARM_ITEM></ALARM_REPORT_PARAM>";
  ASSERT_TRUE(sim_.SendRaw(std::string("\x01\x02garbage\x58\x91", 11)));
  ASSERT_TRUE(sim_.SendFrame(0, ""));
  ASSERT_TRUE(sim_.SendFrame(-7, ""));
  ASSERT_TRUE(sim_.SendFrame(15728641, "xyz"));
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, "not xml at all <"));
  ASSERT_TRUE(sim_.SendRaw(DeviceSim::Frame("no envelope here")));
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, alarm));
  ASSERT_TRUE(ev_.WaitStatus(23));
  EXPECT_EQ(9, ev_.Statuses().back().alarm.Alarm_code);
  EXPECT_EQ(1, sim_.Connections());
  EXPECT_EQ(1, ev_.CountStatus(23));
}

// The command session's thread (5 MiB of stack) drops a text nested deeper than any device
// writes, as it drops a malformed one, and reads on.
TEST_F(DevCom, ADeeplyNestedMessageIsDroppedAndTheLinkGoesOn) {
  Start("127.0.9.28");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  std::string deep = "<ALARM_REPORT_PARAM><ALARM_ITEM>" + orvtest::NestedElements(200000) +
                     "<ALARM_INFO Alarm_code=\"5\"/></ALARM_ITEM></ALARM_REPORT_PARAM>";
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, deep));
  ASSERT_TRUE(sim_.SendMessage("SYSTEM_CONFIG_GET_MESSAGE", "1302", 0, "<CFG>" + orvtest::NestedElements(200000) + "</CFG>"));
  std::string alarm = "<ALARM_REPORT_PARAM><ALARM_ITEM><ALARM_INFO Alarm_code=\"9\"/></ALARM_ITEM></ALARM_REPORT_PARAM>";
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, alarm));
  ASSERT_TRUE(ev_.WaitStatus(23));
  EXPECT_EQ(9, ev_.Statuses().back().alarm.Alarm_code);
  EXPECT_EQ(1, ev_.CountStatus(23));
  // The reply keeps its header, its body dropped as a body that does not parse.
  ASSERT_TRUE(ev_.WaitReplies(1));
  EXPECT_EQ(1302, ev_.Replies().back().code);
  EXPECT_EQ("", ev_.Replies().back().body);
  EXPECT_EQ(1, sim_.Connections());
}

TEST_F(DevCom, MessageOfExactlyTheLongestLengthIsReadWhole) {
  Start("127.0.9.26");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));
  std::string empty = DeviceSim::Envelope("SYSTEM_CONFIG_GET_MESSAGE", "1300", "0", "<CFG v=\"\"/>");
  std::string body = "<CFG v=\"" + std::string(15728640 - empty.size(), 'x') + "\"/>";
  std::string text = DeviceSim::Envelope("SYSTEM_CONFIG_GET_MESSAGE", "1300", "0", body);
  ASSERT_EQ(15728640u, text.size());
  ASSERT_TRUE(sim_.SendRaw(DeviceSim::Frame(text)));
  ASSERT_TRUE(ev_.WaitReplies(1, std::chrono::milliseconds(60000)));
  auto r = ev_.Replies().back();
  EXPECT_EQ(1300, r.code);
  EXPECT_EQ("\n" + body + "\n", r.body);
  EXPECT_EQ(1, sim_.Connections());
}

TEST_F(DevCom, LongMalformedMessagesAreRefusedOrCutWithoutHarm) {
  Start("127.0.9.27");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));
  std::string letters(1000000, 'q');
  ASSERT_TRUE(sim_.SendRaw(DeviceSim::Frame(letters)));  // no envelope at all
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0, "<ALARM_REPORT_PARAM v=\"0\"\"" + letters));
  // A reply whose body is not XML keeps its header: the reply comes with an empty body.
  ASSERT_TRUE(sim_.SendMessage("SYSTEM_CONFIG_GET_MESSAGE", "1301", 0, "<CFG v=\"" + letters + "\" <<"));
  ASSERT_TRUE(ev_.WaitReplies(1, std::chrono::milliseconds(30000)));
  EXPECT_EQ(1301, ev_.Replies().back().code);
  EXPECT_EQ("", ev_.Replies().back().body);
  EXPECT_EQ(0, ev_.CountStatus(23));
  EXPECT_EQ(1, sim_.Connections());
}

TEST_F(DevCom, DroppedConnectionIsMadeAnewAndLoggedInAgain) {
  Start("127.0.9.18");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  sim_.CloseConnections();
  ASSERT_TRUE(ev_.WaitStatus(1, 2));
  ASSERT_TRUE(ev_.WaitStatus(4, 2));
  EXPECT_EQ(2, sim_.Connections());
  // A request queued now reaches the device on the new connection.
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1007"));
  EXPECT_EQ(2, Of("SYSTEM_CONTROL_MESSAGE", "1007")[0].conn);
  // Logging out and in again gives a new session that works.
  ASSERT_EQ(0, sdk_->SDK_LogoutDev(handle_));
  ASSERT_TRUE(sim_.WaitForOpenConnections(0));
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4, 3));
  EXPECT_EQ(3, sim_.Connections());
}

TEST_F(DevCom, LogoutFromTheSessionsOwnCallbackNeitherDeadlocksNorFreesTheThread) {
  Start("127.0.9.19");
  std::atomic<int> result{1};
  ev_.SetOnStatus([&](const netsdktest::StatusEvent& e) {
    if (e.status == 4) result = FC_LogOutDev(e.handle);
  });
  long h = Login();
  ASSERT_GT(h, 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(sim_.WaitForOpenConnections(0));
  EXPECT_EQ(0, result.load());
  EXPECT_EQ(nullptr, sdk_->FindDevComById(h));
  handle_ = 0;
  // The registry stays usable: a new session logs in.
  ev_.SetOnStatus(nullptr);
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4, 2));
}

// A device that stops reading holds the session's thread in a send for as long as it likes:
// the application's calls on the session meanwhile are served all the same (they only queue),
// and a logout ends the session.
TEST_F(DevCom, CallsAreAnsweredWhileADeviceThatStopsReadingHoldsASend) {
  Start("127.0.9.81");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  std::shared_ptr<CDevComControl> dev = sdk_->FindDevComById(handle_);
  ASSERT_NE(nullptr, dev);
  sim_.SetStopReading(true);
  // More than the socket buffers of both ends hold: the session's send must stall.
  std::string body(40000, 'x');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(0, dev->SetDVRConfig(1100, 0, &body[0], static_cast<unsigned>(body.size())));
  auto answered = [&](const std::function<void()>& call) {
    std::thread t(call);
    auto f = std::async(std::launch::async, [&] { t.join(); });
    bool ok = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ok) sim_.SetStopReading(false);  // lets the stuck call end, so the test can
    return ok;
  };
  // The queue stops shrinking once the send is stuck; each look at it is itself a call.
  size_t queued = 0;
  for (int same = 0; same < 10;) {
    size_t now = 0;
    ASSERT_TRUE(answered([&] { now = dev->QueuedRequests(); }));
    same = now == queued ? same + 1 : 0;
    queued = now;
    ::usleep(100000);
  }
  EXPECT_GT(queued, 0u);
  std::string ip;
  int state = -1;
  EXPECT_TRUE(answered([&] { ip = dev->DevIP(); }));
  EXPECT_TRUE(answered([&] { state = dev->LinkState(); }));
  EXPECT_TRUE(answered([&] { dev->PtzControl(const_cast<char*>("<PTZ_PARAM\nCmd=\"up\"\n/>")); }));
  EXPECT_EQ("127.0.9.81", ip);
  EXPECT_EQ(2, state);
  dev.reset();
  EXPECT_TRUE(answered([&] { EXPECT_EQ(0, FC_LogOutDev(handle_)); }));
  handle_ = 0;
}

// Commands on a handle from other threads while the session's own callback logs it out: the
// session the thread deletes as it leaves must outlive every call that found it (ASan sees it).
TEST_F(DevCom, CommandsRacingALogoutNeverUseAFreedSession) {
  Start("127.0.9.26");
  std::atomic<long> current{0};
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  // User data of this size takes a while to encode between the lookup and the queueing: a
  // session freed under the call is then used.
  std::string data(16000, 'u');
  std::vector<std::thread> callers;
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } joiner{stop, callers};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      while (!stop) {
        long h = current.load();
        if (h != 0) {
          sdk_->SDK_SetUserData(h, &data[0], static_cast<int>(data.size()));
          sdk_->SDK_CreateIFrame(h, 0);
          ++calls;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  ev_.SetOnStatus([&](const netsdktest::StatusEvent& e) {
    if (e.status == 4) FC_LogOutDev(e.handle);
  });
  for (int round = 1; round <= 10; ++round) {
    long h = Login();
    ASSERT_GT(h, 0);
    current = h;
    ASSERT_TRUE(ev_.WaitStatus(4, round));
    ASSERT_TRUE(sim_.WaitForOpenConnections(0));
    for (int i = 0; i < 500 && sdk_->FindDevComById(h); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(nullptr, sdk_->FindDevComById(h));
    EXPECT_EQ(NETSDK_ERR_NO_DEVICE, sdk_->SDK_RebootDVR(h));
  }
  EXPECT_GT(calls.load(), 0);
  handle_ = 0;
  ev_.SetOnStatus(nullptr);
}

// A registry that goes away takes its sessions with it: their threads end and close their
// connections rather than calling into the freed registry.
TEST_F(DevCom, DestroyingTheRegistryEndsItsSessions) {
  Start("127.0.9.27");
  netsdktest::Events local;
  {
    CNetSDKFunc registry;
    ASSERT_EQ(0, registry.SDK_SetStatusEventCallBack(Events::OnStatus, &local));
    std::string ip = addr_, u = "admin", p = "pw";
    ASSERT_GT(registry.SDK_LoginDev(&ip[0], sim_.Port(), &u[0], &p[0], nullptr), 0);
    ASSERT_TRUE(local.WaitStatus(4));
  }
  // Closed by the session as the registry ended, and never made anew.
  ASSERT_TRUE(sim_.WaitForOpenConnections(0));
  EXPECT_EQ(1, sim_.Connections());
}

TEST_F(DevCom, CallbackOfOneDeviceLogsOutAnotherWhileThatOneReports) {
  Start("127.0.9.24");
  DeviceSim other;
  ASSERT_TRUE(other.Start("127.0.9.25"));
  long a = FC_LoginDev("127.0.9.25", other.Port(), "admin", "pw");
  ASSERT_GT(a, 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  std::atomic<int> result{1};
  ev_.SetOnStatus([&](const netsdktest::StatusEvent& e) {
    if (e.status != 4 || e.handle == a) return;
    // Device a reports an alarm while this callback of the other device runs, then is logged out.
    other.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0,
                      "<ALARM_REPORT_PARAM><ALARM_ITEM><ALARM_INFO Alarm_code=\"5\"/></ALARM_ITEM></ALARM_REPORT_PARAM>");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets a's thread reach its report
    result = FC_LogOutDev(a);
  });
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4, 2));
  for (int i = 0; i < 1000 && result.load() == 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, result.load());
  ASSERT_TRUE(other.WaitForOpenConnections(0));
  EXPECT_EQ(nullptr, sdk_->FindDevComById(a));
  ev_.SetOnStatus(nullptr);
  other.Stop();
}

TEST_F(DevCom, RequestTooLongForItsBufferIsRefusedNotCut) {
  Start("127.0.9.20");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  std::string big(60000, 'a');
  std::string body = "<CFG v=\"" + big + "\"/>";
  EXPECT_EQ(-96, sdk_->SDK_SetDVRConfig(handle_, 1101, 0, &body[0], 0));
  char small[] = "<CFG v=\"1\"/>";
  ASSERT_EQ(0, sdk_->SDK_SetDVRConfig(handle_, 1102, 0, small, 0));
  ASSERT_TRUE(WaitFor("SYSTEM_CONFIG_SET_MESSAGE", "1102"));
  EXPECT_TRUE(Of("SYSTEM_CONFIG_SET_MESSAGE", "1101").empty());
}

TEST_F(DevCom, OperationsThisBuildLacksAnswerAsUnsupportedAndSendNothing) {
  Start("127.0.9.23");
  ASSERT_GT(Login(), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1020"));
  size_t before = sim_.Received().size();
  char path[] = "/tmp";
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"shutdown", [&] { return sdk_->SDK_ShutDownDVR(handle_); }},
      {"config file get", [&] { return sdk_->SDK_GetConfigFile(handle_, path); }},
      {"config file set", [&] { return sdk_->SDK_SetConfigFile(handle_, path); }},
  };
  for (const auto& c : cases) EXPECT_EQ(-89, c.call()) << c.what;
  // Nothing went to the device but heartbeats.
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1007"));
  auto after = sim_.Received();
  for (size_t i = before; i + 1 < after.size(); ++i) EXPECT_EQ("AUXPTZ_HEARTBEAT_MESSAGE", after[i].type);
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}


TEST_F(DevCom, DevicePasswordNeverReachesALogLine) {
  orvtest::LogCapture cap;
  Start("127.0.9.21");
  const char* secret = "Secr3tPw9";
  sim_.SetReply("SYSTEM_CONFIG_GET_MESSAGE", "1200", 0,
                std::string("<USER_CONFIG User=\"admin\" Password=\"") + secret + "\"/>");
  sim_.SetLoginReplyBody(std::string("<USER_AUTH_RESPONSE Sessionid=\"1\" Password=\"") + secret + "\"/>");
  ASSERT_GT(Login("admin", secret), 0);
  ASSERT_TRUE(ev_.WaitStatus(4));
  ASSERT_EQ(0, sdk_->SDK_GetDVRConfig(handle_, 1200, 0, nullptr, 0, nullptr));
  ASSERT_TRUE(ev_.WaitReplyTo(1200));
  ASSERT_TRUE(sim_.SendRaw(DeviceSim::Frame(std::string("<bad Password=\"") + secret + "\">")));
  ASSERT_EQ(0, sdk_->SDK_RebootDVR(handle_));  // a marker behind the bad frame
  ASSERT_TRUE(WaitFor("SYSTEM_CONTROL_MESSAGE", "1007"));
  ASSERT_TRUE(ev_.WaitReplyTo(1007));
  sdk_->SDK_LogoutDev(handle_);
  handle_ = 0;
  cap.Stop();
  bool sawLogin = false;
  for (auto& l : cap.Lines()) {
    EXPECT_EQ(std::string::npos, l.find(secret)) << l;
    sawLogin = sawLogin || l.find("send auth message") != std::string::npos;
  }
  EXPECT_TRUE(sawLogin);
}

TEST_F(DevCom, ConnectionThatNeverCompletesReportsStatus2AndLogoutEndsTheWait) {
  // A listener whose backlog is full drops further connection attempts: they never complete.
  const char* addr = "127.0.9.22";
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &sa.sin_addr);
  ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  ASSERT_EQ(0, ::listen(lfd, 0));
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(f);
  }
  ::usleep(100000);

  orv::SetSdkClockForTest(1000000);
  CDevComControl::SetConnectWaitStepsForTest(5);
  const int fdsBefore = OpenDescriptors();
  sdk_ = CNetSDKFunc::instance();
  ASSERT_EQ(0, sdk_->SDK_SetStatusEventCallBack(Events::OnStatus, &ev_));
  std::string ip = addr, u = "admin", p = "pw";
  handle_ = sdk_->SDK_LoginDev(&ip[0], ntohs(sa.sin_port), &u[0], &p[0], nullptr);
  ASSERT_GT(handle_, 0);
  ASSERT_TRUE(ev_.WaitStatus(2));
  EXPECT_EQ("device[127.0.9.22] connect socket failed!", ev_.Statuses()[0].text);
  EXPECT_EQ(0, ev_.CountStatus(1));
  // The next attempts wait the full 30 seconds; a logout ends the wait and leaves no socket open.
  CDevComControl::SetConnectWaitStepsForTest(0);
  ::usleep(1200000);  // past the pause after the failed attempt, into the next wait
  EXPECT_EQ(0, sdk_->SDK_LogoutDev(handle_));
  handle_ = 0;
  EXPECT_EQ(fdsBefore, OpenDescriptors());
  EXPECT_EQ(1, ev_.CountStatus(2));
  for (int f : fillers) ::close(f);
  ::close(lfd);
}

}  // namespace
