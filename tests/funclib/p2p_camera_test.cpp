// The peer-to-peer session with its two threads against the camera simulator, joined by an
// in-memory kit session: live view with the clip, recording checked by ffprobe and ffmpeg, talk
// from the disk microphone, the device functions, and the camera's faults. The SDK clock is frozen
// and moved by the tests, so no test waits out a session timer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <memory>
#include <thread>

#include "Funclib/Session/AudioRecoder.h"
#include "Funclib/Session/P2PStream.h"
#include "platform/AudioQueue.h"
#include "sim/P2PCameraSim.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/DeepXml.h"
#include "tests/support/Files.h"
#include "tests/support/Mp4TestUtil.h"
#include "tests/funclib/MuLawCheck.h"
#include "tests/funclib/P2PTestKit.h"

namespace {

using namespace p2ptest;
using namespace std::chrono_literals;

// The stand-in kit whose session ends at the camera simulator.
class PipeKit : public FakeKit {
 public:
  // Not owned. It has to be set before a session starts, as Open and Write use it without a check.
  orvsim::P2PCameraCore* camera = nullptr;
  // The camera hears of the session only after the base kit has opened it, and the events are
  // queued after that, connect before info. A failed open does neither.
  int Open(uint32_t inst, const char* peer, uint32_t* session) override {
    int r = FakeKit::Open(inst, peer, session);
    if (r == 0) {
      camera->OnSessionStart();
      PushEvent(p2pkit::kEventConnect);
      PushEvent(p2pkit::kEventInfo);
    }
    return r;
  }
  int Write(uint32_t inst, uint32_t sess, const void* data, unsigned int length, uint32_t prio) override {
    int r = FakeKit::Write(inst, sess, data, length, prio);
    // Bytes the base kit did not take never reach the camera.
    if (r > 0) camera->OnBytes(data, length);
    return r;
  }
};

class P2PCameraTest : public ::testing::Test {
 protected:
  // Joins the two sides: what the camera sends is queued in the kit for the session to read, while
  // the session's bytes reach the camera through PipeKit::Write. The callbacks use kit, which is
  // declared ahead of camera and so outlives it.
  P2PCameraTest()
      : camera({[this](orvsim::P2PCameraCore::Link, const std::string& p) {
                  kit.PushFrame(p);
                  return true;
                },
                [this](orvsim::P2PCameraCore::Link, const std::string& b) {
                  kit.PushMessage(b);
                  return true;
                },
                [this](orvsim::P2PCameraCore::Link) { kit.PushEvent(p2pkit::kEventClose); }}) {}
  void SetUp() override {
    orv::SetSdkClockForTest(1700000000);
    // Sound is made available once per process on the main thread, as the application does at
    // start; SDL keeps what it made there for the process's life.
    orv::InitAudio();
    kit.camera = &camera;
    kit.eventWaitMs = 20;
    camera.SetAccount("admin", "s3cret");
    camera.SetClip(orvsim::LoadAnnexB(std::string(ORV_TEST_DATA) + "/clip.h264"), 25);
    // Drives the camera in real time, apart from the SDK clock, so its frames keep coming while
    // that clock stands still.
    ticker = std::thread([this] {
      while (!stopTicker) {
        camera.Tick();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void TearDown() override {
    // The session goes first, because its threads still use kit, sink and camera. The ticker is
    // joined next, as destroying a std::thread that is still joinable ends the program.
    s.reset();
    stopTicker = true;
    ticker.join();
    orv::ClearSdkClockForTest();
  }
  void Start(const char* devId = "1234567", const char* password = "s3cret") {
    CP2PStream::Options o;
    o.kit = &kit;
    o.msgSink = &sink;
    o.media = &sink;
    s.reset(new CP2PStream(devId, "admin", password, "127.0.0.1", "", &sink, o));
  }
  void Watch(int channel = -1) {
    // A return of 0 means the watch was accepted; the reply comes later as a message. A failed
    // ASSERT leaves just this helper, and the test itself goes on.
    ASSERT_EQ(s->AddWatch("x", 1, 0, channel), 0);
    ASSERT_TRUE(sink.WaitMessage(KDX_MSG_RSP_ADD_WATCH, 10s));
  }
  // n counts the video frames since the test began, not new ones, so callers add what they already
  // have. The limit runs on the real clock, since the SDK clock is frozen.
  bool WaitVideo(size_t n, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      size_t v = 0;
      for (auto& m : sink.MediaFrames()) v += m.type == KDX_MEDIA_VIDEO;
      if (v >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Moves the SDK clock on a second at a time until pred holds (bounded).
  bool AdvanceUntil(const std::function<bool()>& pred, int maxSeconds) {
    // One SDK second goes by per ten rounds of 20 ms, which gives the session's threads time to
    // act in between. A maxSeconds of 40 thus sleeps for about 8 real seconds at most.
    for (int i = 0; i < maxSeconds * 10; ++i) {
      if (pred()) return true;
      if (i % 10 == 0) orv::AdvanceSdkClock(1);
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  PipeKit kit;
  RecordingSink sink;
  orvsim::P2PCameraCore camera;
  std::unique_ptr<CP2PStream> s;
  std::thread ticker;
  std::atomic<bool> stopTicker{false};
};

TEST_F(P2PCameraTest, LiveViewDeliversTheClipAndTheRecordingPassesFfmpeg) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  orvtest::TempDir dir;
  Start();
  Watch();
  auto info = RecordOf<KDX_STREAM_INFO>(sink.Of(KDX_MSG_RSP_ADD_WATCH)[0]);
  ASSERT_EQ(info.result, 0);
  EXPECT_EQ(info.streamFlags, KDX_STREAM_FLAG_BOTH);
  EXPECT_GT(info.videoInfo.configLen, 8);
  ASSERT_EQ(s->StartRecord(dir.path.c_str(), 600), 0);
  // Counts sound as well as video, so waiting for before + 60 video frames ensures at least 60 new
  // ones while the recording runs.
  size_t before = sink.MediaFrames().size();
  ASSERT_TRUE(WaitVideo(before + 60));
  std::string file = s->RecordPath();
  EXPECT_EQ(s->StopRecord(), 0);
  std::string err;
  auto sections = mp4test::Probe(file, &err);
  EXPECT_TRUE(err.empty()) << err;
  int video = 0, audio = 0;
  for (auto& sec : sections)
    if (sec.kind == "STREAM") (sec.kv["codec_type"] == "video" ? video : audio)++;
  EXPECT_EQ(video, 1);
  EXPECT_EQ(audio, 1);
  auto r = mp4test::Run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1");
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Every video frame reached the media callback with its tail.
  for (auto& m : sink.MediaFrames()) {
    if (m.type != KDX_MEDIA_VIDEO) continue;
    ASSERT_GE(m.bytes.size(), 12u);
    FRAME_TAIL t;
    // Copied out, because the tail can start at an address that does not suit the struct's
    // alignment.
    std::memcpy(&t, m.bytes.data() + m.bytes.size() - 12, 12);
    EXPECT_EQ(t.tag, KDX_FRAME_TAIL_TAG);
  }
}

TEST_F(P2PCameraTest, SegmentsStartANewFileOnceTheirLengthHasPassed) {
  orvtest::TempDir dir;
  Start();
  Watch();
  ASSERT_EQ(s->StartRecord(dir.path.c_str(), 600), 0);
  std::string first = s->RecordPath();
  ASSERT_TRUE(WaitVideo(30));
  // Goes one second past the segment's 600. AdvanceUntil then adds at most 5 more, too few for a
  // third file to begin.
  orv::AdvanceSdkClock(601);
  ASSERT_TRUE(AdvanceUntil([&] { return s->RecordPath() != first; }, 5));
  std::string second = s->RecordPath();
  size_t n = sink.MediaFrames().size();
  // Takes about half of the frames so far as video, so that some 30 more pictures go into the
  // second file.
  ASSERT_TRUE(WaitVideo(n / 2 + 30));
  s->StopRecord();
  if (!mp4test::HaveFfmpeg()) return;
  for (const auto& f : {first, second}) {
    auto r = mp4test::Run("ffmpeg -v error -xerror -i " + f + " -f null - 2>&1");
    EXPECT_EQ(r.exitCode, 0) << f << r.out;
  }
}

TEST_F(P2PCameraTest, TalkFromTheDiskMicrophoneArrivesAtTheCameraAsMuLaw) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  orvtest::DiskAudio disk;
  std::vector<int16_t> mic(16384);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(9000 * std::sin(i * 0.05) + (i % 7) * 3);
  ASSERT_TRUE(p2ptest::WriteMicrophone(disk.in, mic));
  Start();
  p2ptest::MicToSession route(s.get());
  Watch();
  ASSERT_EQ(s->StartTalk("x", true), 0);
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_RSP_START_TALK, 10s));
  // Mu-law has one byte per sample, so 16384 bytes cover the whole microphone signal.
  ASSERT_TRUE(camera.WaitTalkBytes(mic.size(), 30s));
  EXPECT_EQ(s->StopTalk("x"), 0);
  EXPECT_TRUE(camera.WaitFor("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", 1));
  auto seq = camera.TalkSequence();
  // The numbers run from 0 without a gap, so a lost, repeated or swapped packet would show.
  for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], i);
  // ffmpeg's decoder reads the camera's audio back within half a step of each sample.
  std::string err;
  // More sound may have arrived before the talk stopped, so just the bytes that belong to the
  // signal are compared.
  EXPECT_EQ(p2ptest::MuLawMismatches(camera.TalkAudio().substr(0, mic.size()), mic, disk.dir, &err), 0) << err;
}

TEST_F(P2PCameraTest, DeviceFunctionsReachTheCameraAndItsAnswersTheApplication) {
  orvtest::TempDir dir;
  std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(5000, 'p') + "\xFF\xD9";
  camera.SetAlarmPicture(picture);
  Start();
  // Channels count from 0: this 1 travels as channelid 1 and shows up in the device's name as
  // CH-2.
  Watch(1);
  s->SetSecurity("0A1B", 2, 1);
  s->GetSecurity();
  s->GetAlertorList();
  s->StartAlertorBind();
  s->SetDevConfig(1021, "<CFG A=\"2\" />");
  s->GetDevConfig(1020);
  s->DevSystemControl(3001, "<REBOOT />");
  s->PTZAction("x", "<PTZ_PARAM Cmd=\"3\" />");
  s->GetAlmPicture(4, 0, dir.File("alarm.jpg").c_str());
  // The picture is asked for last, and its answer is taken as the sign that the requests before it
  // have been answered too. The checks up to the pushed reports have no other wait.
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_RSP_ALARM_PICTURE_GET, 10s));
  auto set = camera.ReceivedOf("SMART_ALARM_MESSAGE", "CMD_SECURITY_SET");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].body,
            "\n<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"0A1B\" ENABLE=\"1\"/>\n            </ALERTOR_LIST>\n"
            "            <ALERTOR_GROUP EVENT_TYPE=\"2\"/>\n");
  auto cfg = camera.ReceivedOf("SYSTEM_CONFIG_SET_MESSAGE", "1021");
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].body, "\n<CFG A=\"2\" />\n");
  auto ptz = camera.ReceivedOf("PTZ_CONTROL_MESSAGE", "PTZ_CMD");
  ASSERT_EQ(ptz.size(), 1u);
  EXPECT_EQ(ptz[0].body, "\n<channelid>1</channelid>\n<PTZ_PARAM Cmd=\"3\" />\n");
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(sink.Of(KDX_MSG_RSP_SECURITY_SET)[0]).result, 0);
  auto list = sink.Of(KDX_MSG_RSP_GET_ALERTOR_LIST_OK);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].bytes.rfind("<DevId>1234567-CH-2</DevId>", 0), 0u);
  EXPECT_EQ(sink.Of(KDX_MSG_RSP_SECURITY_GET_OK).size(), 1u);
  EXPECT_EQ(sink.Of(KDX_MSG_RSP_START_ALERTOR_BIND).size(), 1u);
  EXPECT_EQ(sink.Of(KDX_ConfigReplyMsgCode(1020, 0)).size(), 1u);
  EXPECT_EQ(sink.Of(3001).size(), 1u);
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(sink.Of(KDX_MSG_RSP_ALARM_PICTURE_GET)[0]).result, 0);
  auto file = orvtest::ReadFile(dir.File("alarm.jpg"));
  EXPECT_EQ(std::string(file.begin(), file.end()), picture);
  // Reports the camera pushes.
  camera.SendAlarmReport(3);
  camera.SendAlertorAlarm("<ALERTOR ADDR_CODE=\"0A1B\" />");
  // This alarm was sent after the three reports, so once it is here they are expected as well,
  // with the types 21, 22 and 23.
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_NOTIFY_ALERTOR_ALM, 10s));
  auto alarms = sink.Of(KDX_MSG_NOTIFY_ALARM);
  ASSERT_EQ(alarms.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RecordOf<KDX_ALARM_INFO>(alarms[i]).type, 21 + i);
}

TEST_F(P2PCameraTest, ARefusingCameraEndsTheSessionAndTheReportSaysNoStream) {
  Start("1234567", "wrong");
  // On a busy machine the camera's refusal may come first: the watch is then refused as well.
  int watched = s->AddWatch("x", 1, 0, -1);
  EXPECT_TRUE(watched == 0 || watched == -111) << watched;
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_NOTIFY_LOGIN_FAILED, 10s));
  ASSERT_TRUE(sink.WaitReports(1, 10s));
  auto r = sink.Reports();
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].devId, "1234567");
  EXPECT_TRUE(s->Stopping());
  // A refused login must not be followed by a request for the stream.
  EXPECT_EQ(camera.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START").size(), 0u);
}

TEST_F(P2PCameraTest, ASilentCameraIsAskedFourTimesThenReopened) {
  camera.SetAuthMode(orvsim::P2PCameraCore::AuthMode::kSilent);
  Start();
  ASSERT_TRUE(camera.WaitFor("USER_AUTH_MESSAGE", "CMD_USER_AUTH", 1));
  ASSERT_TRUE(AdvanceUntil([&] { return camera.SessionsSeen() >= 2; }, 40));
  // A lower bound, since the second session's own first request may already be counted.
  EXPECT_GE(camera.ReceivedOf("USER_AUTH_MESSAGE", "CMD_USER_AUTH").size(), 4u);
  EXPECT_GE(kit.closes, 1);
  // Answering again, the camera lets the session in.
  camera.SetAuthMode(orvsim::P2PCameraCore::AuthMode::kAccept);
  ASSERT_TRUE(AdvanceUntil([&] { return s->State() == CP2PStream::kStateReady; }, 20));
}

TEST_F(P2PCameraTest, StoppedVideoAndAClosedSessionBothLeadToANewSessionAndTheSameStream) {
  Start();
  Watch();
  ASSERT_TRUE(WaitVideo(5));
  ASSERT_TRUE(sink.WaitReports(1, 10s));
  EXPECT_EQ(sink.Reports()[0].status, 1);
  EXPECT_EQ(sink.Reports()[0].nat, 3) << "the path code of the kit session";
  // The camera goes on sending sound but no pictures.
  camera.SetVideoStopped(true);
  // Sound alone does not keep the session: after some SDK seconds without a picture it is replaced
  // by a new one.
  ASSERT_TRUE(AdvanceUntil([&] { return camera.SessionsSeen() >= 2; }, 30));
  camera.SetVideoStopped(false);
  // The counts cover the whole test, so the second start is the first one sent again.
  ASSERT_TRUE(camera.WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2));
  size_t n = sink.MediaFrames().size();
  ASSERT_TRUE(WaitVideo(n / 2 + 5));
  // The camera closes the kit session.
  camera.CloseSession();
  // The clock is not moved here, so a closed session has to be replaced without waiting for an SDK
  // timer.
  ASSERT_TRUE(camera.WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 3));
  EXPECT_EQ(camera.SessionsSeen(), 3);
  auto starts = camera.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START");
  // The watch outlives both breaks, and its request goes out with the same text as at first.
  EXPECT_EQ(starts[2].body, starts[0].body);
  // The stop reaches the camera before the session ends.
  s->StopWatch("x");
  EXPECT_TRUE(camera.WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 1));
}

TEST_F(P2PCameraTest, AStoppedSessionStartsAgainWithInit) {
  Start();
  Watch();
  ASSERT_TRUE(WaitVideo(3));
  s->StopWatch("x");
  ASSERT_TRUE(camera.WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 1));
  // Polls for about 5 real seconds, as the session may still be running when StopWatch returns.
  for (int i = 0; i < 500 && s->Running(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(s->Running());
  EXPECT_EQ(kit.cleanups, 1);
  ASSERT_EQ(s->Init(), 0);
  EXPECT_TRUE(s->Running());
  EXPECT_EQ(s->Init(), 0) << "already running: nothing more";
  EXPECT_EQ(kit.inits, 2);
  // Init brings the session back without the watch that StopWatch ended, so it has to be added
  // anew.
  ASSERT_EQ(s->AddWatch("x", 1, 0, -1), 0);
  ASSERT_TRUE(camera.WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2));
  EXPECT_EQ(camera.SessionsSeen(), 2);
}

TEST_F(P2PCameraTest, GarbageAndAnOversizedMessageDoNotStopTheStream) {
  Start();
  Watch();
  ASSERT_TRUE(WaitVideo(5));
  camera.SetGarbageBetweenFrames("\x01\x02garbage\x91\x58");
  camera.SendOversizedMessage(700000);
  // The 20 frames waited for come on top of these, so they are delivered after the disturbances
  // were set up.
  size_t n = 0;
  for (auto& m : sink.MediaFrames()) n += m.type == KDX_MEDIA_VIDEO;
  ASSERT_TRUE(WaitVideo(n + 20));
  camera.SetGarbageBetweenFrames("");
  EXPECT_EQ(kit.closes, 0) << "nothing of it closed the session";
  EXPECT_EQ(camera.SessionsSeen(), 1);
}

// The session's thread (204800 bytes of stack) drops a text nested deeper than any device
// writes, as it drops a malformed one, and the stream goes on.
TEST_F(P2PCameraTest, ADeeplyNestedMessageIsDroppedAndTheStreamGoesOn) {
  Start();
  Watch();
  ASSERT_TRUE(WaitVideo(5));
  // Pushed into the kit directly, past the camera, in two kinds: an alarm report and a
  // configuration reply, each built from 20000 nested elements.
  kit.PushFrame(DevMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0",
                           "<ALARM_REPORT_PARAM>" + orvtest::NestedElements(20000) + "</ALARM_REPORT_PARAM>"));
  kit.PushFrame(DevMessage("SYSTEM_CONFIG_GET_MESSAGE", "1300", "0", orvtest::NestedElements(20000)));
  size_t n = 0;
  for (auto& m : sink.MediaFrames()) n += m.type == KDX_MEDIA_VIDEO;
  ASSERT_TRUE(WaitVideo(n + 20));
  // A reconnect would bring the video back as well, so these two checks tell a dropped message
  // from a dropped session.
  EXPECT_EQ(kit.closes, 0);
  EXPECT_EQ(camera.SessionsSeen(), 1);
}

}  // namespace
