// The demo's callbacks and buttons against recording stand-ins of the two libraries.
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>

#include "app/ViewController.h"
#include "tests/app/fake_libs.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace {

using Lines = std::vector<std::string>;


// Flags and filled parts are chosen separately, so a test can announce video in the flags while
// the video part is all 0.
KDX_STREAM_INFO Stream(int flags, bool video, bool audio) {
  KDX_STREAM_INFO s{};
  std::strcpy(s.devId, "200000101");
  s.streamFlags = flags;
  if (video) {
    std::strcpy(s.videoInfo.codec, "H264");
    s.videoInfo.width = 640;
    s.videoInfo.height = 360;
    s.videoInfo.framerate = 25;
  }
  if (audio) {
    std::strcpy(s.audioInfo.codec, "G711");
    s.audioInfo.samplerate = 8000;
    s.audioInfo.bitspersample = 16;
    s.audioInfo.channels = 1;
    s.audioInfo.framerate = 8;
  }
  return s;
}

// Hands the description to the message callback as raw bytes. They are a copy that lasts only for
// this call, so the controller must take what it needs before it returns.
void Send(KDX_STREAM_INFO s) { FC_MsgRspCallBack(0x2004, reinterpret_cast<char*>(&s), sizeof s); }

class DemoTest : public ::testing::Test {
 protected:
  // Static because the shared controller keeps the pointer from one test to the next, longer than
  // a fixture object lives.
  static orv::View view;
  void SetUp() override {
    fake::Install();
    vc().viewDidLoad(&view);
    // Set for every test, since some of them change it on the shared controller.
    vc().deviceIdText = "200000101";
    Reset();
  }
  void TearDown() override { Reset(); }
  static ViewController& vc() { return ViewController::Shared(); }
  // Gives back any port in use and forgets the calls.
  void Reset() {
    // stopVideo leaves its work to the global queue. The queue must be drained before the calls
    // are taken, or a late PC_FreeProt would turn up among the next test's calls.
    vc().stopVideo();
    orv::DrainGlobalQueue();
    fake::Take();
    std::lock_guard<std::mutex> lock(fake::S().m);
    fake::S().ports.clear();
    // Port numbers start again at 5, which is why the expected calls can name 5 and then 6.
    fake::S().nextPort = 5;
  }
};
orv::View DemoTest::view;

TEST_F(DemoTest, StartUpInitialisesBothLibrariesInOrder) {
  vc().initWithLib();
  // The whole list is compared, so an extra call or a changed order fails as well.
  EXPECT_EQ(fake::TakeTexts(), (Lines{"FC_init", "FC_SetMsgRspCallBack", "PC_Init", "FC_SetMediaRecvCallBack"}));
  EXPECT_EQ(vc().VideoView(), &view);
}

TEST_F(DemoTest, AStreamDescriptionOpensTheStreamsItsFlagsAllow) {
  // Flag 1 stands for video and 256 for audio, so 257 asks for both. A flag alone is not enough:
  // with 257 and an empty video part only the audio stream is opened. With flags 0 a port is still
  // taken and played, with no stream opened on it.
  struct Case {
    const char* name;
    KDX_STREAM_INFO info;
    Lines calls;
  } cases[] = {
      {"video only", Stream(1, true, true),
       {"PC_GetProt->5", "PC_OpenStream(5,type0,316,30)", "PC_SetDecCallBack(5)", "PC_Play(5,view)"}},
      {"audio only", Stream(256, true, true), {"PC_GetProt->5", "PC_OpenStream(5,type1,56,30)", "PC_Play(5,view)"}},
      {"both", Stream(257, true, true),
       {"PC_GetProt->5", "PC_OpenStream(5,type0,316,30)", "PC_SetDecCallBack(5)", "PC_OpenStream(5,type1,56,30)",
        "PC_Play(5,view)"}},
      {"both flags, video fields 0", Stream(257, false, true),
       {"PC_GetProt->5", "PC_OpenStream(5,type1,56,30)", "PC_Play(5,view)"}},
      {"failed start: all 0", Stream(0, false, false), {"PC_GetProt->5", "PC_Play(5,view)"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(c.info);
    auto calls = fake::Take();
    Lines texts;
    for (auto& call : calls) {
      texts.push_back(call.text);
      // The headers handed over are the record's own parts.
      if (call.text.find("type0") != std::string::npos) {
        EXPECT_EQ(0, std::memcmp(call.header.data(), &c.info.videoInfo, 316));
      }
      if (call.text.find("type1") != std::string::npos) {
        EXPECT_EQ(0, std::memcmp(call.header.data(), &c.info.audioInfo, 56));
      }
    }
    EXPECT_EQ(texts, c.calls);
    // The port is kept in every case, even when no stream was opened.
    EXPECT_EQ(vc().DecodePort(), 5);
    // Gives the port back and rewinds the numbering, so the next case gets 5 again.
    Reset();
  }
}

TEST_F(DemoTest, ASecondDescriptionGivesBackThePortInUseFirst) {
  Send(Stream(1, true, false));
  fake::Take();
  Send(Stream(257, true, true));
  auto calls = fake::TakeTexts();
  // Must stop the test on failure, as the next line takes an iterator three calls in.
  ASSERT_GE(calls.size(), 3u);
  // Only the start of the list matters here: the old port is stopped and freed before the new one
  // is asked for. The opening calls are checked case by case in the test above.
  EXPECT_EQ(Lines(calls.begin(), calls.begin() + 3), (Lines{"PC_Stop(5)", "PC_FreeProt(5)", "PC_GetProt->6"}));
  EXPECT_EQ(vc().DecodePort(), 6);
}

TEST_F(DemoTest, WithoutAPortNothingIsOpenedAndFramesGoNowhere) {
  orvtest::LogCapture log;
  {
    std::lock_guard<std::mutex> lock(fake::S().m);
    // The next port request gets this -1 instead of a number, which plays a library with no port
    // left.
    fake::S().ports.push_back(-1);
  }
  Send(Stream(257, true, true));
  // After the failed request nothing else is called: no stream is opened and nothing is played.
  EXPECT_EQ(fake::TakeTexts(), (Lines{"PC_GetProt->-1"}));
  EXPECT_TRUE(log.HasLine("PC_GetProt fail! decode port = -1"));
  EXPECT_EQ(vc().DecodePort(), -1);
  unsigned char frame[20] = {1};
  KDX_EXT_DATA ext{1, 1000.0};
  // A frame that arrives without a port is dropped but still reported as 0; -1 is kept for bad
  // parameters.
  EXPECT_EQ(FC_MediaRspCallBack(const_cast<char*>("200000101"), 0, frame, sizeof frame, &ext), 0);
  EXPECT_TRUE(fake::TakeTexts().empty());
}

TEST_F(DemoTest, StopButtonsDoNothingWithoutAPort) {
  vc().stopVideo();
  vc().stopAudio();
  // Without the drain, work wrongly put on the queue could run after the check and go unseen.
  orv::DrainGlobalQueue();
  EXPECT_TRUE(fake::TakeTexts().empty());
}

TEST_F(DemoTest, StopVideoGivesThePortBackOnTheGlobalQueue) {
  Send(Stream(1, true, false));
  fake::Take();
  vc().stopVideo();
  orv::DrainGlobalQueue();
  auto calls = fake::Take();
  Lines texts;
  for (auto& c : calls) {
    texts.push_back(c.text);
    // The button only queues the work, so none of the calls may come from the test's own thread.
    EXPECT_NE(c.thread, std::this_thread::get_id());
  }
  // The watch is ended first, then the port is stopped and freed.
  EXPECT_EQ(texts, (Lines{"FC_StopWatch(200000101)", "PC_Stop(5)", "PC_FreeProt(5)"}));
  EXPECT_EQ(vc().DecodePort(), -1);
  // The port is gone by now, so the sound button has nothing to stop.
  vc().stopAudio();
  EXPECT_TRUE(fake::TakeTexts().empty());
}

TEST_F(DemoTest, LogoutStopsSoundAndVideoBeforeSigningOut) {
  Send(Stream(257, true, true));
  fake::Take();
  vc().logout();
  auto calls = fake::Take();
  Lines texts;
  for (auto& c : calls) {
    texts.push_back(c.text);
    // Unlike the stop button, logout makes its calls on the caller's thread, so they are all done
    // when it returns and need no drain.
    EXPECT_EQ(c.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(texts, (Lines{"PC_StopSound", "FC_StopWatch(200000101)", "PC_Stop(5)", "PC_FreeProt(5)", "FC_Logout"}));
  // A stop pressed just before is harmless afterwards: the port is already given back.
  orv::DrainGlobalQueue();
  EXPECT_TRUE(fake::TakeTexts().empty());
}

TEST_F(DemoTest, MediaFramesReachThePortWithFlagAndTimestamp) {
  orvtest::LogCapture log;
  Send(Stream(257, true, true));
  fake::Take();
  unsigned char data[64] = {1, 2, 3};
  char dev[] = "200000101";
  // The timestamp loses its fraction and keeps its low 32 bits: 12345.9 becomes 12345, and
  // 4294967297.75 becomes 4294967297, which is 2^32 + 1 and arrives as 1. Video passes the frame
  // flag on, audio does not. An unknown type is ignored with 0, while a missing device, missing
  // data or length 0 gives -1.
  struct Case {
    const char* name;
    char* device;
    unsigned type;
    unsigned char* data;
    unsigned len;
    KDX_EXT_DATA ext;
    int result;
    Lines calls;
  } cases[] = {
      {"video", dev, 0, data, 64, {1, 12345.9}, 0, {"PC_InputVideoData(5,64,1,12345)"}},
      {"video, timestamp past 32 bits", dev, 0, data, 40, {0, 4294967297.75}, 0, {"PC_InputVideoData(5,40,0,1)"}},
      {"audio", dev, 1, data, 32, {1, 640.5}, 0, {"PC_InputAudioData(5,32,640)"}},
      {"type 2 is ignored", dev, 2, data, 32, {1, 1.0}, 0, {}},
      {"zero length", dev, 0, data, 0, {1, 1.0}, -1, {}},
      {"no data", dev, 1, nullptr, 10, {1, 1.0}, -1, {}},
      {"no device", nullptr, 0, data, 10, {1, 1.0}, -1, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FC_MediaRspCallBack(c.device, c.type, c.data, c.len, &c.ext), c.result);
    EXPECT_EQ(fake::TakeTexts(), c.calls);
  }
  EXPECT_TRUE(log.HasLine("FC_MediaRspCallBack param error!"));
}

TEST_F(DemoTest, MessagesAreReportedAsTheirLines) {
  orvtest::LogCapture log;
  KDX_MSG_RESULT r{};
  std::strcpy(r.devId, "200000101");
  // A negative value shows that the result is read and printed as a signed number.
  r.result = -3;
  char* rec = reinterpret_cast<char*>(&r);
  char xml[] = "<DevId>200000101</DevId><List/>";
  // Some codes carry a result record and others an XML text. The lines are compared exactly, with
  // their leading or trailing blanks.
  struct Case {
    unsigned code;
    char* data;
    unsigned len;
    const char* line;
  } cases[] = {
      {0x2001, nullptr, 0, "KDX_MSG_NOTIFY_LOGIN_OK"},
      {0x2010, rec, sizeof r, "recv KDX_MSG_RSP_START_ALERTOR_BIND message, result=-3 \n"},
      {0x2011, rec, sizeof r, "recv KDX_MSG_RSP_STOP_ALERTOR_BIND message, result=-3 \n"},
      {0x2012, rec, sizeof r, "recv KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED message, result=-3 \n"},
      {0x2013, xml, sizeof xml, "recv KDX_MSG_RSP_GET_ALERTOR_LIST_OK message xml=<DevId>200000101</DevId><List/> \n"},
      {0x2014, rec, sizeof r, "recv KDX_MSG_RSP_DEL_ALERTOR_BIND message result=-3 \n"},
      {0x2015, rec, sizeof r, "recv KDX_MSG_RSP_SECURITY_SET message result=-3 \n"},
      {0x2016, rec, sizeof r, "recv KDX_MSG_RSP_ALERTOR_ALIAS_SET message result=-3 \n"},
      {0x2017, rec, sizeof r, " recv KDX_MSG_RSP_ALERTOR_PTZ_SET message result=-3 \n"},
      {0x2018, xml, sizeof xml, "recv KDX_MSG_NOTIFY_ALERTOR_ALM message xml=<DevId>200000101</DevId><List/> \n"},
      {0x201A, rec, sizeof r, "recv KDX_MSG_RSP_SECURITY_GET_FAILED message result=-3 \n"},
      {0x201B, xml, sizeof xml, "recv KDX_MSG_RSP_SECURITY_GET_OK message xml=<DevId>200000101</DevId><List/> \n"},
      {0x201C, rec, sizeof r, " recv KDX_MSG_RSP_ALARM_CONFIRM message result=-3 \n"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(FC_MsgRspCallBack(c.code, c.data, c.len), 0);
    EXPECT_TRUE(log.HasLine(c.line)) << c.line;
  }
  // A short record is read as far as it goes, never beyond.
  EXPECT_EQ(FC_MsgRspCallBack(0x2010, rec, 10), 0);
  EXPECT_TRUE(log.HasLine("recv KDX_MSG_RSP_START_ALERTOR_BIND message, result=0 \n"));
  size_t before = log.Lines().size();
  // This code has no line of its own: it is accepted with 0 and the log doesn't grow.
  EXPECT_EQ(FC_MsgRspCallBack(0x2005, rec, sizeof r), 0);
  EXPECT_EQ(log.Lines().size(), before);
  // None of these messages may lead to a call into either library.
  EXPECT_TRUE(fake::TakeTexts().empty());
}

TEST_F(DemoTest, ButtonsMakeTheirCallsWithTheFixedDemoValues) {
  vc().SetAlarmPicturePath("/var/tmp/alarm.jpg");
  // Each button is held as a pointer to its method and must make exactly one call. The sound
  // button passes -1 because no port is in use here.
  struct Case {
    void (ViewController::*action)();
    const char* call;
  } cases[] = {
      {&ViewController::playAudio, "PC_PlaySound(-1)"},
      {&ViewController::playTalk, "FC_StartTalk(200000101,true)"},
      {&ViewController::stopTalk, "FC_StopTalk(200000101)"},
      {&ViewController::StartAlertorBind, "FC_StartAlertorBind(200000101)"},
      {&ViewController::StopAlertorBind, "FC_StopAlertorBind(200000101)"},
      {&ViewController::GetAlertorList, "FC_GetAlertorList(200000101)"},
      {&ViewController::DelAlertorBind, "FC_DelAlertorBind(200000101,8)"},
      {&ViewController::SetSecurity, "FC_SetSecurity(200000101,7,1,1)"},
      {&ViewController::GetSecurity, "FC_GetSecurity(200000101)"},
      {&ViewController::SetAlertorAlais, "FC_SetAlertorAlias(200000101,7,D1CCB8D0)"},
      {&ViewController::SetAlertorPreset, "FC_SetAlertorPreset(200000101,7,1)"},
      {&ViewController::GetAlmPicture, "FC_GetAlmPicture(200000101,10005,1,/var/tmp/alarm.jpg)"},
      {&ViewController::ComfirmAlertorAlarm, "FC_ConfirmAlertorAlm(200000101,7)"},
  };
  for (auto& c : cases) {
    (vc().*c.action)();
    EXPECT_EQ(fake::TakeTexts(), (Lines{c.call}));
  }
  // Text that has no ASCII form is given as none, which the SDK refuses.
  vc().deviceIdText = "摄像机";
  vc().GetSecurity();
  // The call is still made, with a null identifier in place of the text.
  EXPECT_EQ(fake::TakeTexts(), (Lines{"FC_GetSecurity((null))"}));
}

TEST_F(DemoTest, LoginAndPlayVideoRunOnTheGlobalQueue) {
  orvtest::LogCapture log;
  vc().userText = "demo";
  vc().passwordText = "pw";
  vc().deviceIdText = "127.0.0.9";
  vc().login();
  vc().playVideo();
  orv::DrainGlobalQueue();
  auto calls = fake::Take();
  // Stops the test if a call is missing, since both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  // The two jobs may finish in either order, so the calls are sorted by text, which puts
  // FC_AddWatch before FC_Login.
  std::sort(calls.begin(), calls.end(), [](const fake::Call& a, const fake::Call& b) { return a.text < b.text; });
  EXPECT_EQ(calls[0].text, "FC_AddWatch(127.0.0.9,1,0)");
  EXPECT_EQ(calls[1].text, "FC_Login(demo,pw,127.0.0.9,81)");
  for (auto& c : calls) EXPECT_NE(c.thread, std::this_thread::get_id());
  EXPECT_TRUE(log.HasLine("FC_Login resutl:7"));
  EXPECT_TRUE(log.HasLine("FC_AddWatch result:0"));
}

// A refused sign-in: the SDK sends 0x2002 with the service's code (length 0) before FC_Login
// returns its mapped one; a device that refuses a session's authentication sends 0x2002 with its
// identifier. The demo shows neither, and keeps both for its result line.
TEST_F(DemoTest, ARefusalIsKeptForTheResultLineAndShowsNothing) {
  Libs().FC_Login = [](const char*, const char*, const char*, unsigned short) {
    // The code lives on this function's stack, so the controller has to copy it during the
    // callback; the check on got.code below depends on that.
    int32_t code = -9199982;
    FC_MsgRspCallBack(0x2002, reinterpret_cast<char*>(&code), 0);
    return -117;
  };
  orvtest::LogCapture log;
  vc().login();
  orv::DrainGlobalQueue();
  ViewController::SignInOutcome got = vc().SignIn();
  EXPECT_TRUE(got.finished);
  EXPECT_EQ(got.result, -117);
  EXPECT_TRUE(got.coded);
  EXPECT_EQ(got.code, -9199982);
  // The whole log is compared: the refusal message adds no line to that of the sign-in result.
  EXPECT_EQ(log.Lines(), (Lines{"FC_Login resutl:-117"}));
  EXPECT_EQ(vc().RefusedDevice(), "");

  char dev[] = "200000101";
  // Here the length is 9, the digits without their NUL, and the data is read as an identifier;
  // with length 0 above it was read as a number.
  EXPECT_EQ(FC_MsgRspCallBack(0x2002, dev, 9), 0);
  EXPECT_EQ(vc().RefusedDevice(), "200000101");
  EXPECT_EQ(FC_MsgRspCallBack(0x2002, nullptr, 0), 0);  // nothing to read: nothing kept
  // A device's refusal leaves the code kept from the sign-in as it was.
  EXPECT_EQ(vc().SignIn().code, -9199982);
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(fake::TakeTexts().empty());

  // A new sign-in starts afresh; until it returns, it has not finished.
  fake::Install();
  vc().login();
  orv::DrainGlobalQueue();
  got = vc().SignIn();
  EXPECT_TRUE(got.finished);
  EXPECT_EQ(got.result, 7);
  EXPECT_FALSE(got.coded);
  EXPECT_EQ(vc().RefusedDevice(), "");
}

TEST_F(DemoTest, FramesNeverReachAPortThatWasGivenBack) {
  {
    std::lock_guard<std::mutex> lock(fake::S().m);
    // With recording off, the test goes by the two counters alone.
    fake::S().record = false;
    fake::S().frames = 0;
    fake::S().framesToDeadPorts = 0;
  }
  std::atomic<bool> stop{false};
  // The SDK's session threads deliver frames while descriptions arrive and the view is stopped.
  std::vector<std::thread> senders;
  // t % 2 gives the types 0, 1 and 0, so two threads send video and one sends audio.
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&stop, t] {
      unsigned char data[32] = {1};
      KDX_EXT_DATA ext{1, 5.0};
      char dev[] = "200000101";
      while (!stop) FC_MediaRspCallBack(dev, t % 2, data, sizeof data, &ext);
    });
  // Each description gives back the port in use and takes a new one while frames keep coming.
  // Every third turn, 67 in all, also queues a stop, which runs on another thread and can meet the
  // next description.
  for (int i = 0; i < 200; ++i) {
    Send(Stream(257, true, true));
    if (i % 3 == 0) vc().stopVideo();
  }
  // On a loaded machine the senders may not have run yet: once the stops queued above have run,
  // leave a port open until frames flowed (bounded), so the check below is about where frames
  // went, not about the scheduler.
  orv::DrainGlobalQueue();
  Send(Stream(257, true, true));
  // Waits at most 2000 times 5 ms, about 10 seconds.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(fake::S().m);
      if (fake::S().frames > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  orv::DrainGlobalQueue();
  stop = true;
  for (auto& t : senders) t.join();
  // Taken after the senders have ended, so the counters no longer change.
  std::lock_guard<std::mutex> lock(fake::S().m);
  // Without this the next check would pass even if no frame had been delivered at all.
  EXPECT_GT(fake::S().frames, 0);
  EXPECT_EQ(fake::S().framesToDeadPorts, 0);
  fake::S().record = true;
}

}  // namespace
