// The cloud path end to end through the FC_ interface and the real kit: a cloud login at the
// cloud simulator, whose device list names the rendezvous server (a process of its own); the
// camera and the recorder are kit camera instances; live view of the camera and of a recorder
// channel, PTZ, talk and configuration reach them over the build's own peer-to-peer sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/Cloud/CSInf.h"
#include "tests/funclib/CloudTestUtil.h"
#include "Funclib/Session/P2PStream.h"
#include "tests/funclib/CloudKitFixture.h"

namespace {

using cloudkit::CloudKitE2E;
using sessiontest::Recorder;

TEST_F(CloudKitE2E, LiveViewPtzTalkAndConfigurationOfACameraAndARecorderChannel) {
  // The camera: its stream description, then whole frames with their tails.
  ASSERT_EQ(0, FC_AddWatch("300000101", 1, 0));
  ASSERT_TRUE(WaitVideoOf("300000101", 25)) << "no video from the camera over the kit";
  auto infos = StreamInfos();
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].result, 0);
  EXPECT_STREQ(infos[0].devId, "300000101");
  EXPECT_GT(infos[0].videoInfo.width, 0);
  for (auto& f : Recorder::Get().Frames())
    if (f.devId == "300000101" && f.type == 0) {
      EXPECT_TRUE(sessiontest::EndsWithTail(f.data));
    }

  // The recorder's second channel: the recorder's own kit session, with the channel number.
  ASSERT_EQ(0, FC_AddWatch("300000200-CH-2", 1, 0));
  ASSERT_TRUE(WaitVideoOf("300000200-CH-2", 25)) << "no video from the recorder channel over the kit";
  auto starts = recorder_.Core().ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START");
  ASSERT_FALSE(starts.empty());
  EXPECT_NE(starts[0].text.find("ChannelId=\"1\""), std::string::npos) << starts[0].text;
  EXPECT_TRUE(camera_.Core().ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START").at(0).text.find("ChannelId") ==
              std::string::npos);

  // PTZ reaches the recorder with the channel, the camera as it is.
  EXPECT_EQ(0, FC_PTZAction("300000101", "<PTZ_CMD>UP</PTZ_CMD>"));
  EXPECT_EQ(0, FC_PTZAction("300000200-CH-2", "<PTZ_CMD>LEFT</PTZ_CMD>"));
  ASSERT_TRUE(camera_.Core().WaitFor("PTZ_CONTROL_MESSAGE", "PTZ_CMD", 1, std::chrono::seconds(20)));
  ASSERT_TRUE(recorder_.Core().WaitFor("PTZ_CONTROL_MESSAGE", "PTZ_CMD", 1, std::chrono::seconds(20)));
  EXPECT_NE(camera_.Core().ReceivedOf("PTZ_CONTROL_MESSAGE", "PTZ_CMD")[0].text.find("UP"), std::string::npos);
  auto nvrPtz = recorder_.Core().ReceivedOf("PTZ_CONTROL_MESSAGE", "PTZ_CMD")[0].text;
  EXPECT_NE(nvrPtz.find("<channelid>1</channelid>"), std::string::npos) << nvrPtz;
  EXPECT_NE(nvrPtz.find("LEFT"), std::string::npos) << nvrPtz;

  // Configuration: the camera's answer comes back as the application's message.
  ASSERT_EQ(0, FC_GetP2PDevConfig("300000101", 1020));
  EXPECT_TRUE(Recorder::Get().WaitMsg(KDX_ConfigReplyMsgCode(1020, 0), 1, 30000));
  ASSERT_EQ(0, FC_SetP2PDevConfig("300000101", 1021, "<x a=\"1\"/>"));
  ASSERT_TRUE(camera_.Core().WaitFor("SYSTEM_CONFIG_SET_MESSAGE", "1021", 1, std::chrono::seconds(20)));

  // Talk: the packets given reach the camera in order.
  ASSERT_EQ(0, FC_StartTalk("300000101", false));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_START_TALK, 1, 30000));
  std::string sent;
  for (uint32_t i = 0; i < 20; ++i) {
    std::string packet(160, static_cast<char>(0x10 + i));
    sent += packet;
    KDX_AudioData a{};
    a.length = static_cast<uint32_t>(packet.size());
    a.timestamp = i * 20;
    a.seq16 = static_cast<uint16_t>(i);
    a.seq32 = i;
    a.data = reinterpret_cast<unsigned char*>(&packet[0]);
    EXPECT_EQ(0, FC_InputAudioData("300000101", a));
  }
  ASSERT_TRUE(camera_.Core().WaitTalkBytes(sent.size(), std::chrono::seconds(30)));
  EXPECT_EQ(camera_.Core().TalkAudio().substr(0, sent.size()), sent);
  FC_StopTalk("300000101");

  // The stops reach both devices.
  FC_StopWatch("300000101");
  FC_StopWatch("300000200-CH-2");
  EXPECT_TRUE(camera_.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(recorder_.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 1, std::chrono::seconds(20)));
}

TEST_F(CloudKitE2E, AnUnreachableDirectDeviceIsHandedToTheKitAndWatchedThere) {
  {
    FcCloud cloud;
    std::lock_guard<std::recursive_mutex> lock(cloud->ListMutex());
    CSDevInfo_t* d = cloud->FindDev("300000101");
    ASSERT_NE(nullptr, d);
    d->nConnectMode = 2;  // over its public address and ports
  }
  // The direct session connects on its own thread: the call answers before it knows.
  int r = FC_AddWatch("300000101", 1, 0);
  EXPECT_TRUE(r == 0 || r == -112) << r;
  ASSERT_TRUE(WaitVideoOf("300000101", 25)) << "no video over the kit after the direct session failed";
  {
    FcCloud cloud;
    std::lock_guard<std::recursive_mutex> lock(cloud->ListMutex());
    CSDevInfo_t* d = cloud->FindDev("300000101");
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, d->nTransport);
  }
  EXPECT_FALSE(camera_.Core().ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START").empty());
  // The service hears of the ports that failed.
  EXPECT_TRUE(sessiontest::WaitUntil([&] { return !cloud_->RequestsTo("/ajax/postupnperror.php").empty(); }));
  // Requests go to the kit session now.
  EXPECT_EQ(0, FC_PTZAction("300000101", "<PTZ_CMD>DOWN</PTZ_CMD>"));
  EXPECT_TRUE(camera_.Core().WaitFor("PTZ_CONTROL_MESSAGE", "PTZ_CMD", 1, std::chrono::seconds(20)));
}

// A watch asked at once after a stop, while the stopped session's threads are still ending, is
// not lost: the stream comes again.
TEST_F(CloudKitE2E, AWatchAskedRightAfterAStopGivesAStream) {
  ASSERT_EQ(0, FC_AddWatch("300000101", 1, 0));
  ASSERT_TRUE(WaitVideoOf("300000101", 25)) << "no video from the camera over the kit";
  ASSERT_EQ(0, FC_StopWatch("300000101"));
  ASSERT_EQ(0, FC_AddWatch("300000101", 1, 0));
  EXPECT_TRUE(camera_.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2, std::chrono::seconds(60)))
      << "the second watch never reached the camera";
  EXPECT_TRUE(sessiontest::WaitUntil(
      [&] {
        size_t ok = 0;
        for (auto& i : StreamInfos()) ok += i.result == 0;
        return ok >= 2;
      },
      60000))
      << "no stream description for the second watch";
  size_t now = VideoOf("300000101");
  EXPECT_TRUE(WaitVideoOf("300000101", now + 25)) << "no video after the second watch";
}

// A device that refused the login and then takes it: the next watch is queued and streams,
// whatever state the refused session was left in. The refusal is a warning a user sees, naming
// the device.
TEST_F(CloudKitE2E, AWatchAfterARefusedLoginGivesAStream) {
  orvtest::LogCapture capture;
  camera_.Core().SetAuthMode(orvsim::P2PCameraCore::AuthMode::kRefuse);
  // The call starts the session's first run: on a busy machine the refusal can come before the
  // call has queued its watch, which it then answers with the refused session's -111.
  const int first = FC_AddWatch("300000101", 1, 0);
  ASSERT_TRUE(first == 0 || first == -111) << first;
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_NOTIFY_LOGIN_FAILED, 1, 60000)) << "the refusal was not reported";
  // The session says so once it has reported the refusal.
  EXPECT_TRUE(sessiontest::WaitUntil([&] { return capture.Warned("wj: DevId=300000101 ERR "); }, 20000))
      << "no warning of the refusal";
  EXPECT_TRUE(capture.Warned("authentication response failed."));
  camera_.Core().SetAuthMode(orvsim::P2PCameraCore::AuthMode::kAccept);
  EXPECT_EQ(0, FC_AddWatch("300000101", 1, 0));
  EXPECT_TRUE(WaitVideoOf("300000101", 25)) << "no video after the device took the login";
}

// The report of a session's connection is an exchange with the service that may take long. A
// session-making call meanwhile does not wait for it, so the cloud list is never held that long.
TEST_F(CloudKitE2E, ASessionMakingCallDoesNotWaitForAReportInProgress) {
  struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int held = 0;
    void Release() {
      std::lock_guard<std::mutex> lock(m);
      open = true;
      cv.notify_all();
    }
  };
  auto latch = std::make_shared<Latch>();
  struct Releaser {
    std::shared_ptr<Latch> l;
    ~Releaser() { l->Release(); }
  } releaser{latch};
  orvsim::CloudFault hold;
  hold.count = -1;
  hold.onRequest = [latch] {
    std::unique_lock<std::mutex> lock(latch->m);
    ++latch->held;
    latch->cv.notify_all();
    latch->cv.wait_for(lock, std::chrono::seconds(120), [&] { return latch->open; });
  };
  cloud_->SetFault("/report/postreport.php", hold);
  ASSERT_EQ(0, FC_AddWatch("300000101", 1, 0));
  ASSERT_TRUE(WaitVideoOf("300000101", 5));
  {
    std::unique_lock<std::mutex> lock(latch->m);
    ASSERT_TRUE(latch->cv.wait_for(lock, std::chrono::seconds(60), [&] { return latch->held > 0; }))
        << "the session never reported its connection";
  }
  ASSERT_EQ(0, FC_StopWatch("300000101"));
  ASSERT_TRUE(camera_.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 1, std::chrono::seconds(30)));
  std::atomic<bool> returned{false};
  std::atomic<int> result{1};
  std::thread again([&] {
    result = FC_AddWatch("300000101", 1, 0);
    returned = true;
  });
  // The report stays held all this time: only a call that does not wait for it returns.
  bool quick = sessiontest::WaitUntil([&] { return returned.load(); }, 20000);
  latch->Release();
  again.join();
  EXPECT_TRUE(quick) << "the watch waited for the report exchange";
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(WaitVideoOf("300000101", VideoOf("300000101") + 10));
}

// Talk with the microphone and no sink of the test's: the capture's packets go to the camera
// through FC_InputAudioData, the sink the FC_ layer gives every capture by default.
TEST_F(CloudKitE2E, TalkWithTheMicrophoneReachesTheCamera) {
  ASSERT_EQ(0, FC_AddWatch("300000101", 1, 0));
  ASSERT_TRUE(WaitVideoOf("300000101", 5));
  ASSERT_EQ(0, FC_StartTalk("300000101", true));
  EXPECT_TRUE(camera_.Core().WaitTalkBytes(1, std::chrono::seconds(60))) << "no microphone audio reached the camera";
  FC_StopTalk("300000101");
}

// FC_Free while talking with the microphone: the capture's last buffer is handed on before
// FC_Free returns, and nothing of the capture runs after it.
std::atomic<int> g_micInSink{0}, g_micCalls{0};
int SlowMicSink(const char* devId, KDX_AudioData packet) {
  ++g_micInSink;
  // A hand-on slower than the capture: a buffer is always on its way.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  int r = FC_InputAudioData(devId, packet);
  ++g_micCalls;
  --g_micInSink;
  return r;
}

TEST_F(CloudKitE2E, FreeWhileTalkingLeavesNoCaptureRunning) {
  CP2PStream::SetMicrophoneSinkForTest(&SlowMicSink);
  ASSERT_EQ(0, FC_AddWatch("300000101", 1, 0));
  ASSERT_TRUE(WaitVideoOf("300000101", 5));
  ASSERT_EQ(0, FC_StartTalk("300000101", true));
  ASSERT_TRUE(sessiontest::WaitUntil([] { return g_micCalls.load() >= 2; }, 60000)) << "the microphone sent nothing";
  FC_Free();
  int inSink = g_micInSink.load();
  int calls = g_micCalls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(inSink, 0) << "a capture buffer was still being handed on when FC_Free returned";
  EXPECT_EQ(g_micCalls.load(), calls) << "the capture ran on after FC_Free";
  EXPECT_FALSE(CP2PStream::MicrophoneRunning());
  CP2PStream::SetMicrophoneSinkForTest(nullptr);
}

// A user of a four-channel recorder watches all four: each channel streams at the clip's rate on a
// kit session of its own, side by side, and no channel waits for the media watchdog to get its
// turn. Twenty seconds here; the slow suite follows them for a minute.
TEST_F(CloudKitE2E, EveryChannelOfTheRecorderStreamsAtOnce) { ExpectAllChannelsStreamTogether(4, std::chrono::seconds(5)); }

}  // namespace
