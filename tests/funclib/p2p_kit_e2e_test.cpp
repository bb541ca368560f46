// The peer-to-peer device session end to end through the real kit on loopback: the rendezvous
// server in a process of its own, the camera simulator as a kit camera instance, and the session's
// own client instance.
#include <gtest/gtest.h>


#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Funclib/Session/P2PStream.h"
#include "platform/AudioQueue.h"
#include "PlayCtrl/PlayCtrl.h"
#include "tests/playctrl/PlayTestUtil.h"
#include "platform/Settings.h"
#include "sim/RendezvousProcess.h"
#include "sim/RtspSim.h"
#include "sim/p2pcamera/P2PCameraKit.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/Files.h"
#include "tests/support/Mp4TestUtil.h"
#include "tests/funclib/MuLawCheck.h"
#include "tests/funclib/P2PTestKit.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordOf;
using p2ptest::RecordingSink;

class P2PKitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    orvsim::UseRealKitNodes();
    // Sound is made available once per process on the main thread, as the application does at
    // start; SDL keeps what it made there for the process's life.
    orv::InitAudio();
    std::string users = "_CMR_1234567 cam-pass 272\nCLIENTS " + orv::GetSetting("P2P_USER") + " " +
                        orv::GetSetting("P2P_PASSWORD");
    ASSERT_TRUE(server.Start(std::string(ORV_BINARY_DIR) + "/sim/orvanta-rendezvous-sim", "127.0.22.1", users)) << "the rendezvous server did not start";
    camera.Core().SetAccount("admin", "s3cret");
    camera.Core().SetClip(orvsim::LoadAnnexB(std::string(ORV_TEST_DATA) + "/clip.h264"), 25);
    camera.SetFramePeriodMs(20);
    ASSERT_TRUE(camera.Start("1234567", "cam-pass", server.Address()));
    ASSERT_TRUE(camera.WaitLogin()) << "the camera did not sign in";
  }
  void TearDown() override {
    s.reset();
    camera.Stop();
  }
  void Start(const char* password = "s3cret") {
    CP2PStream::Options o;
    // The kit: the kit's own.
    o.msgSink = &sink;
    o.media = &sink;
    s.reset(new CP2PStream("1234567", "admin", password, server.Address().c_str(), "", &sink, o));
  }
  size_t VideoFrames() {
    size_t n = 0;
    for (auto& m : sink.MediaFrames()) n += m.type == KDX_MEDIA_VIDEO;
    return n;
  }
  bool WaitVideo(size_t n, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (VideoFrames() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return VideoFrames() >= n;
  }

  orvsim::RendezvousProcess server;
  orvsim::P2PCameraKit camera;
  RecordingSink sink;
  std::unique_ptr<CP2PStream> s;
};

TEST_F(P2PKitE2E, LiveViewRecordingArmingAndConfigurationThroughTheKit) {
  orvtest::TempDir dir;
  Start();
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_NOTIFY_P2P_INIT_OK, 5s));
  ASSERT_EQ(s->AddWatch("1234567", 1, 0, -1), 0);
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_NOTIFY_P2P_CONNECTED, 30s)) << "no kit session to the camera";
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_RSP_ADD_WATCH, 30s));
  auto info = RecordOf<KDX_STREAM_INFO>(sink.Of(KDX_MSG_RSP_ADD_WATCH)[0]);
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.streamFlags, KDX_STREAM_FLAG_BOTH);
  ASSERT_EQ(s->StartRecord(dir.path.c_str(), 600), 0);
  ASSERT_TRUE(WaitVideo(40));
  std::string file = s->RecordPath();
  s->StopRecord();
  if (mp4test::HaveFfmpeg()) {
    auto r = mp4test::Run("ffmpeg -v error -xerror -i " + file + " -f null - 2>&1");
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
  // Every video frame reached the callback whole, and the playback library decodes them all.
  auto frames = sink.MediaFrames();
  PC_Init();
  int port = PC_GetProt();
  ASSERT_EQ(PC_OpenStream(port, reinterpret_cast<char*>(&info.videoInfo), sizeof info.videoInfo, 0, 0), 0);
  pctest::Collector pictures;
  PC_SetDecCallBack(port, pctest::Collector::Callback, &pictures);
  PC_Play(port, nullptr);
  size_t fed = 0;
  unsigned ts = 0;
  for (auto& m : frames) {
    if (m.type != KDX_MEDIA_VIDEO) continue;
    FRAME_TAIL t;
    std::memcpy(&t, m.bytes.data() + m.bytes.size() - 12, 12);
    EXPECT_EQ(t.tag, KDX_FRAME_TAIL_TAG);
    if (fed >= 40) continue;
    while (PC_InputVideoData(port, const_cast<char*>(m.bytes.data()), static_cast<int>(m.bytes.size()), m.flag,
                             ts) == PC_E_FULL)
      std::this_thread::sleep_for(5ms);
    ++ts;
    ++fed;
  }
  // The decoder gives a picture out when the next frame comes: the first frame again pushes out the last.
  for (auto& m : frames)
    if (m.type == KDX_MEDIA_VIDEO) {
      PC_InputVideoData(port, const_cast<char*>(m.bytes.data()), static_cast<int>(m.bytes.size()), 1, ts);
      break;
    }
  pictures.WaitFor(fed, 30);
  PC_Stop(port);
  PC_FreeProt(port);
  PC_Free();
  size_t decoded = 0;
  {
    std::lock_guard<std::mutex> l(pictures.m);
    for (const auto& it : pictures.items) decoded += it.info.nStreamType == 1;
  }
  EXPECT_GE(decoded, fed);
  // Alertors, arming, configuration, system control and an alarm picture reach the camera; their
  // answers the application.
  std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(20000, 'q') + "\xFF\xD9";
  camera.Core().SetAlarmPicture(picture);
  s->StartAlertorBind();
  s->SetSecurity("0A1B", 1, 1);
  s->SetDevConfig(1021, "<CFG A=\"3\" />");
  s->DevSystemControl(3002, "<RESTART />");
  s->GetAlmPicture(9, 1, dir.File("alarm.jpg").c_str());
  s->GetDevConfig(1020);
  ASSERT_TRUE(sink.WaitMessage(KDX_ConfigReplyMsgCode(1020, 0), 20s));
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(sink.Of(KDX_MSG_RSP_START_ALERTOR_BIND).at(0)).result, 0);
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(sink.Of(KDX_MSG_RSP_SECURITY_SET).at(0)).result, 0);
  EXPECT_EQ(sink.Of(KDX_ConfigReplyMsgCode(1021, 0)).size(), 1u);
  EXPECT_EQ(sink.Of(3002).size(), 1u);
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(sink.Of(KDX_MSG_RSP_ALARM_PICTURE_GET).at(0)).result, 0);
  auto jpg = orvtest::ReadFile(dir.File("alarm.jpg"));
  EXPECT_EQ(std::string(jpg.begin(), jpg.end()), picture);
  auto set = camera.Core().ReceivedOf("SYSTEM_CONFIG_SET_MESSAGE", "1021");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].body, "\n<CFG A=\"3\" />\n");
  // The stop reaches the camera before the session goes.
  s->StopWatch("1234567");
  EXPECT_TRUE(camera.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 1, 20s));
}

// The camera ends the kit session: the session opens a new one to it and the live view goes on.
TEST_F(P2PKitE2E, ACameraThatEndsItsSessionIsReachedAgain) {
  Start();
  ASSERT_EQ(s->AddWatch("1234567", 1, 0, -1), 0);
  ASSERT_TRUE(camera.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 1, 30s));
  ASSERT_TRUE(WaitVideo(10));
  camera.Core().CloseSession();
  ASSERT_TRUE(camera.Core().WaitFor("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2, 120s)) << "no new session";
  const size_t n = VideoFrames();
  ASSERT_TRUE(WaitVideo(n + 10));
  EXPECT_GE(camera.Sessions(), 2);
}

TEST_F(P2PKitE2E, ARefusedAuthenticationEndsTheSession) {
  Start("wrong");
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_NOTIFY_LOGIN_FAILED, 40s));
  auto f = sink.Of(KDX_MSG_NOTIFY_LOGIN_FAILED);
  EXPECT_EQ(f[0].bytes, "1234567");
  ASSERT_TRUE(sink.WaitReports(1, 20s));
  EXPECT_EQ(sink.Reports()[0].status, 0);
}

TEST_F(P2PKitE2E, TalkFromTheDiskMicrophoneReachesTheCamera) {
  orvtest::DiskAudio disk;
  std::vector<int16_t> mic(8192);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = static_cast<int16_t>(7000 * std::sin(i * 0.07));
  ASSERT_TRUE(p2ptest::WriteMicrophone(disk.in, mic));
  Start();
  p2ptest::MicToSession route(s.get());
  ASSERT_EQ(s->AddWatch("1234567", 1, 0, -1), 0);
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_RSP_ADD_WATCH, 40s));
  ASSERT_EQ(s->StartTalk("1234567", true), 0);
  ASSERT_TRUE(sink.WaitMessage(KDX_MSG_RSP_START_TALK, 20s));
  EXPECT_TRUE(camera.Core().WaitTalkBytes(mic.size(), 30s));
  s->StopTalk("1234567");
  // The camera's audio is the mu-law of the samples, in order: every packet's sequence follows.
  auto seq = camera.Core().TalkSequence();
  ASSERT_FALSE(seq.empty());
  for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], i);
  if (!mp4test::HaveFfmpeg()) return;
  std::string err;
  EXPECT_EQ(p2ptest::MuLawMismatches(camera.Core().TalkAudio().substr(0, mic.size()), mic, disk.dir, &err), 0) << err;
}

// The kit's own function interface, counting what wjRead answers.
class CountingKit : public IP2PKit {
 public:
  std::atomic<int> reads{0}, empty{0};
  int Initialize(uint32_t* instance, uint32_t mode, const char* user, const char* password, const char* server,
                 const char* relayList, const p2pkit::Config& cfg, p2pkit::LogProc log) override {
    return kit_->Initialize(instance, mode, user, password, server, relayList, cfg, log);
  }
  void Cleanup(uint32_t instance) override { kit_->Cleanup(instance); }
  int Self(uint32_t instance, char* buf, unsigned int size) override { return kit_->Self(instance, buf, size); }
  int Open(uint32_t instance, const char* peer, uint32_t* session) override {
    return kit_->Open(instance, peer, session);
  }
  int Event(uint32_t instance, uint32_t* session, uint32_t* event, uint32_t* priority, uint32_t timeoutMs) override {
    return kit_->Event(instance, session, event, priority, timeoutMs);
  }
  int Read(uint32_t instance, uint32_t session, void* buf, unsigned int size, uint32_t* priority) override {
    int r = kit_->Read(instance, session, buf, size, priority);
    ++reads;
    if (r == p2pkit::kErrNoData) ++empty;
    return r;
  }
  int Write(uint32_t instance, uint32_t session, const void* data, unsigned int length, uint32_t priority) override {
    return kit_->Write(instance, session, data, length, priority);
  }
  int Pend(uint32_t instance, uint32_t session, uint32_t priority) override {
    return kit_->Pend(instance, session, priority);
  }
  int Info(uint32_t instance, uint32_t session, uint32_t* pathCode) override {
    return kit_->Info(instance, session, pathCode);
  }
  void Close(uint32_t instance, uint32_t session) override { kit_->Close(instance, session); }

 private:
  IP2PKit* kit_ = P2PKitWj();
};

// Every message the camera sends is announced by a read event of its own: the session reads what
// the event announced (and the rest of its frame), and reads until nothing is left only once a
// second, for a message whose event the kit could not keep. Before, every frame took a read that
// found nothing; now only the second's read does, and a frame whose last part had not come yet.
TEST_F(P2PKitE2E, FramesAreReadWithoutAReadThatFindsNothingForEach) {
  CountingKit kit;
  CP2PStream::Options o;
  o.msgSink = &sink;
  o.media = &sink;
  o.kit = &kit;
  s.reset(new CP2PStream("1234567", "admin", "s3cret", server.Address().c_str(), "", &sink, o));
  ASSERT_EQ(s->AddWatch("1234567", 1, 0, -1), 0);
  ASSERT_TRUE(WaitVideo(20));
  // The fault is in how the session reads, so it shows in every stretch of frames; a busy machine
  // splits frames and adds reads for a frame's late part now and then, so one quiet stretch of
  // three is enough to show the session reads well.
  bool quiet = false;
  for (int stretch = 0; stretch < 3 && !quiet; ++stretch) {
    const auto t0 = std::chrono::steady_clock::now();
    const int reads0 = kit.reads, empty0 = kit.empty;
    const size_t frames0 = VideoFrames();
    ASSERT_TRUE(WaitVideo(frames0 + 150));
    const int reads = kit.reads - reads0, empty = kit.empty - empty0;
    const size_t frames = VideoFrames() - frames0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%zu video frames in %.1f s: %d reads, %d of them found nothing\n", frames, seconds, reads, empty);
    quiet = static_cast<size_t>(empty) * 4 <= frames;
  }
  EXPECT_TRUE(quiet) << "in each stretch more than one read in four frames found nothing";
  s.reset();  // before the kit it reads through
}

}  // namespace
