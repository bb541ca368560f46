// The direct device session end to end against the device simulator on loopback: own framing
// (media on the command connection when its port is the video port) and RTSP from the device's
// RTSP server otherwise; authentication, live view, recording, talk, PTZ, and the three ways a
// device is given back to its owner (unreachable, silent authentication, stopped media).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Session/RtspClass.h"
#include "Funclib/Session/UPnPStream.h"
#include "tests/funclib/SessionTestUtil.h"
#include "platform/Settings.h"
#include "sim/DeviceSim.h"
#include "tests/support/DeepXml.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

using orvsim::DeviceSim;
using sessiontest::Recorder;
using sessiontest::UnusedPort;
using sessiontest::WaitUntil;

// The owner side of the session: records every hand-back.
struct Owner : IUPnPStreamOwner {
  struct Call {
    std::string devId;
    bool watch;
    int stream;
  };
  int OnChangeP2PStream(const char* devId, bool watch, int nStream) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(Call{devId, watch, nStream});
    cv.notify_all();
    return 0;
  }
  bool Wait(int ms = 20000) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !calls.empty(); });
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;
};

// A request's body as the device reads it: between the body tags, with the envelope's line feeds.
std::string Body(const std::string& text) { return "\n" + text + "\n"; }

class DirectSession : public ::testing::Test {
 protected:
  void SetUp() override {
    Recorder::Get().Install();
    orv::SetSdkClockForTest(2000000);
  }
  void TearDown() override {
    session_.reset();
    sim_.Stop();
    orv::ClearSdkClockForTest();
    orv::ClearSettingOverrides();
  }
  void StartDevice(const char* addr, bool live = true) {
    ASSERT_TRUE(sim_.Start(addr, 0));
    sim_.SetAccount("admin", "s3cret");
    if (live) {
      DeviceSim::LiveStream s;
      s.video = sessiontest::Clip();
      sim_.SetLiveStream(s);
    }
  }
  // Logs in with command port = video port (own framing) unless a video port is given.
  void Login(int videoPort = 0) {
    session_.reset(new CUPnPStream(&owner_, &Recorder::Get(), &Recorder::Get()));
    ASSERT_EQ(0, session_->LoginDev("DEV-1", sim_.Address().c_str(), sim_.Port(), videoPort ? videoPort : sim_.Port(),
                                    "admin", "s3cret"));
  }
  void WaitAuthenticated() {
    ASSERT_TRUE(WaitUntil([&] { return session_->AuthenticationState() == CUPnPStream::kAuthenticated; }));
  }
  std::vector<sessiontest::MediaFrame> Video() {
    std::vector<sessiontest::MediaFrame> v;
    for (auto& f : Recorder::Get().Frames())
      if (f.type == 0) v.push_back(f);
    return v;
  }

  DeviceSim sim_;
  Owner owner_;
  std::unique_ptr<CUPnPStream> session_;
};

TEST_F(DirectSession, LoginRefusesMissingAddressesAndPorts) {
  CUPnPStream s(&owner_, &Recorder::Get());
  EXPECT_EQ(-1, s.LoginDev("D", nullptr, 1, 1, "u", "p"));
  EXPECT_EQ(-1, s.LoginDev(nullptr, "127.0.0.1", 1, 1, "u", "p"));
  EXPECT_EQ(-2, s.LoginDev("D", "127.0.0.1", 0, 80, "u", "p"));
  EXPECT_EQ(-2, s.LoginDev("D", "127.0.0.1", 80, 0, "u", "p"));
  EXPECT_FALSE(s.ThreadAlive());
  EXPECT_EQ(-115, s.StopTalk());
  EXPECT_EQ(-1, s.StartRecord("/tmp", 60));  // not watching
  EXPECT_EQ(0, s.StopWatch());
}

TEST_F(DirectSession, OwnFramingLiveViewDeliversFramesAndTheStreamDescription) {
  orvtest::LogCapture log;
  StartDevice("127.0.23.1");
  sim_.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"%SESSION%\" Password=\"echoed-secret\"/>");
  Login();
  EXPECT_TRUE(session_->OwnFraming());
  WaitAuthenticated();
  EXPECT_EQ(0, session_->AddWatch(0, 1, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_TRUE(Recorder::Get().WaitVideo(20));

  auto auth = sim_.ReceivedOf("USER_AUTH_MESSAGE", "CMD_USER_AUTH");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(Body("<USER_AUTH_PARAM\nUsername=\"admin\"\nPassword=\"s3cret\"\nAuthMethod=\"1\"/>"), auth[0].body);
  auto start = sim_.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START");
  ASSERT_EQ(1u, start.size());
  EXPECT_EQ(Body("<STREAM_START_PARAM\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\nFrameType=\"1\"\n/>"), start[0].body);

  KDX_STREAM_INFO info;
  auto m = Recorder::Get().MsgsOf(KDX_MSG_RSP_ADD_WATCH);
  ASSERT_EQ(sizeof info, m[0].data.size());
  std::memcpy(&info, m[0].data.data(), sizeof info);
  EXPECT_STREQ("DEV-1", info.devId);
  EXPECT_EQ(0, info.result);
  EXPECT_EQ(257, info.streamFlags);
  EXPECT_STREQ("H264", info.videoInfo.codec);
  EXPECT_EQ(100, info.videoInfo.framerate4);
  auto cfg = sessiontest::ClipConfig();
  ASSERT_EQ(static_cast<int>(cfg.size()), info.videoInfo.configLen);
  EXPECT_EQ(0, std::memcmp(cfg.data(), info.videoInfo.config, cfg.size()));
  EXPECT_STREQ("PCMU", info.audioInfo.codec);
  EXPECT_EQ(8, info.audioInfo.framerate);

  // Frames: the clip's pictures in order, each with its frame-index block and the trailer; the
  // device's frame type is the flag.
  auto clip = sessiontest::Clip();
  auto v = Video();
  for (size_t i = 0; i < 20; ++i) {
    auto au = orvsim::AnnexB4(clip[i]);
    ASSERT_EQ(au.size() + 16 + 12, v[i].data.size()) << i;
    EXPECT_TRUE(std::equal(au.begin(), au.end(), v[i].data.begin())) << i;
    EXPECT_TRUE(sessiontest::EndsWithTail(v[i].data));
    EXPECT_EQ(clip[i].key ? 1 : 0, v[i].flag) << i;
    EXPECT_EQ("DEV-1", v[i].devId);
    EXPECT_EQ(3600.0 * static_cast<double>(i), v[i].stamp);
  }
  bool audio = false;
  for (auto& f : Recorder::Get().Frames())
    if (f.type == 1) {
      audio = true;
      EXPECT_EQ(160u, f.data.size());
      EXPECT_EQ(1, f.flag);
    }
  EXPECT_TRUE(audio);
  // The device's texts are logged with their secrets masked, and the session never logs its own.
  EXPECT_TRUE(log.Contains("authentication success, msgbody="));
  EXPECT_FALSE(log.Contains("echoed-secret"));
  EXPECT_FALSE(log.Contains("s3cret"));

  EXPECT_EQ(0, session_->StopWatch());
  ASSERT_TRUE(sim_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP"));
  auto stop = sim_.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP");
  EXPECT_EQ(Body("<STREAM_STOP_PARAM\nStreamID=\"77\"\nUseTcp=\"1\"\n/>"), stop[0].body);
  EXPECT_TRUE(WaitUntil([&] { return !session_->ThreadAlive(); }));
  EXPECT_TRUE(owner_.Calls().empty());
}

// The session's thread (204800 bytes of stack) drops a text nested deeper than any device
// writes, as it drops a malformed one, and goes on to the live view on the same connection.
TEST_F(DirectSession, ADeeplyNestedMessageIsDroppedAndTheSessionGoesOn) {
  StartDevice("127.0.23.40");
  Login();
  WaitAuthenticated();
  ASSERT_TRUE(sim_.SendMessage("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", 0,
                               "<ALARM_REPORT_PARAM>" + orvtest::NestedElements(20000) + "</ALARM_REPORT_PARAM>"));
  ASSERT_TRUE(sim_.SendMessage("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 0, orvtest::NestedElements(20000)));
  EXPECT_EQ(0, session_->AddWatch(0, 1, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_TRUE(Recorder::Get().WaitVideo(5));
  EXPECT_EQ(1, sim_.Connections());
  EXPECT_TRUE(session_->ThreadAlive());
  EXPECT_TRUE(owner_.Calls().empty());
}

TEST_F(DirectSession, AWatchBeforeTheConnectionIsQueuedAndSentOnceConnected) {
  const char* addr = "127.0.23.2";
  uint16_t port = UnusedPort(addr);
  session_.reset(new CUPnPStream(&owner_, &Recorder::Get(), &Recorder::Get()));
  ASSERT_EQ(0, session_->LoginDev("DEV-Q", addr, port, port, "admin", "s3cret"));
  EXPECT_EQ(-112, session_->AddWatch(0, 0, 2));  // nothing listens yet: no connection
  ASSERT_TRUE(sim_.Start(addr, port));
  sim_.SetAccount("admin", "s3cret");
  ASSERT_TRUE(sim_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_START"));
  auto start = sim_.ReceivedOf("LIVE_STREAM_MESSAGE", "CMD_STREAM_START");
  EXPECT_EQ(Body("<STREAM_START_PARAM\nChannelId=\"2\"\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"), start[0].body);
  EXPECT_TRUE(owner_.Calls().empty());
}

// A second watch on a running session restarts the stream on the same connection and thread:
// the stop and the new start both reach the device and the media go on.
TEST_F(DirectSession, ASecondWatchRestartsTheStreamInPlace) {
  StartDevice("127.0.23.3");
  Login();
  WaitAuthenticated();
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  ASSERT_TRUE(Recorder::Get().WaitVideo(5));
  ASSERT_EQ(0, session_->AddWatch(1, 0, -1));
  ASSERT_TRUE(sim_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2));
  auto all = sim_.ReceivedOfType("LIVE_STREAM_MESSAGE");
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ("CMD_STREAM_STOP", all[1].code);
  EXPECT_EQ(Body("<STREAM_START_PARAM\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"), all[2].body);
  size_t before = Recorder::Get().VideoCount();
  EXPECT_TRUE(Recorder::Get().WaitVideo(before + 10));
  EXPECT_TRUE(session_->Running());
  EXPECT_EQ(1, sim_.Connections());
  // A login while the thread runs starts no second one.
  EXPECT_EQ(0, session_->LoginDev("DEV-1", sim_.Address().c_str(), sim_.Port(), sim_.Port(), "admin", "s3cret"));
  EXPECT_EQ(1, sim_.Connections());
}

// The owner stops a watch and begins the next one on the kept connection before the device has
// answered the stop: the late answer belongs to the run that sent it and ends nothing now.
TEST_F(DirectSession, AStopAnsweredAfterTheNextLoginLeavesTheNextWatchRunning) {
  StartDevice("127.0.23.60", false);
  sim_.SetReply("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 0, "", true);
  Login();
  WaitAuthenticated();
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_EQ(0, session_->StopWatch());
  ASSERT_TRUE(WaitUntil([&] { return !session_->ThreadAlive(); }));
  ASSERT_EQ(0, session_->LoginDev("DEV-1", sim_.Address().c_str(), sim_.Port(), sim_.Port(), "admin", "s3cret"));
  ASSERT_TRUE(sim_.SendMessage("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", 0, ""));
  // An answer after it shows that the new run read past the late one.
  ASSERT_TRUE(sim_.SendMessage("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 7, ""));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH, 2));
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  EXPECT_TRUE(sim_.WaitForMessages("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", 2));
  EXPECT_TRUE(session_->Running());
  EXPECT_EQ(1, sim_.Connections());
}

TEST_F(DirectSession, ARefusedAuthenticationIsReportedByTheWatchOnly) {
  StartDevice("127.0.23.4");
  sim_.SetLoginMode(DeviceSim::LoginMode::kRefuse, 7);
  Login();
  ASSERT_TRUE(WaitUntil([&] { return session_->AuthenticationState() == CUPnPStream::kAuthRefused; }));
  EXPECT_EQ(-113, session_->AddWatch(0, 0, -1));
  orv::AdvanceSdkClock(20);  // nothing retries a refusal
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(1u, sim_.ReceivedOf("USER_AUTH_MESSAGE", "CMD_USER_AUTH").size());
  EXPECT_TRUE(owner_.Calls().empty());
}

TEST_F(DirectSession, ASilentDeviceGetsFourAuthenticationRequestsThenIsGivenBack) {
  StartDevice("127.0.23.5");
  sim_.SetLoginMode(DeviceSim::LoginMode::kSilent);
  Login();
  ASSERT_TRUE(WaitUntil([&] { return session_->AuthenticationState() == CUPnPStream::kAuthPending; }));
  ASSERT_EQ(0, session_->AddWatch(1, 0, -1));  // pending counts as started
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(sim_.WaitForMessages("USER_AUTH_MESSAGE", "CMD_USER_AUTH", n)) << n;
    EXPECT_EQ(n, sim_.ReceivedOf("USER_AUTH_MESSAGE", "CMD_USER_AUTH").size());
    EXPECT_TRUE(owner_.Calls().empty());
    orv::AdvanceSdkClock(5);
  }
  ASSERT_TRUE(owner_.Wait());
  auto c = owner_.Calls();
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ("DEV-1", c[0].devId);
  EXPECT_TRUE(c[0].watch);
  EXPECT_EQ(1, c[0].stream);
  EXPECT_EQ(4u, sim_.ReceivedOf("USER_AUTH_MESSAGE", "CMD_USER_AUTH").size());
  EXPECT_TRUE(WaitUntil([&] { return !session_->ThreadAlive(); }));
}

TEST_F(DirectSession, AnUnreachableDeviceIsGivenBackAfterFiveAttempts) {
  orv::OverrideSetting("UPNP_RETRY_MS", "20");
  const char* addr = "127.0.23.6";
  uint16_t port = UnusedPort(addr);
  session_.reset(new CUPnPStream(&owner_, &Recorder::Get(), &Recorder::Get()));
  ASSERT_EQ(0, session_->LoginDev("DEV-U", addr, port, port + 1, "admin", "s3cret"));
  ASSERT_TRUE(owner_.Wait());
  auto c = owner_.Calls();
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ("DEV-U", c[0].devId);
  EXPECT_FALSE(c[0].watch);
  EXPECT_TRUE(WaitUntil([&] { return !session_->ThreadAlive(); }));
}

TEST_F(DirectSession, StoppedMediaEndTheRecordingAndGiveTheDeviceBack) {
  mp4test::TempDir dir;
  StartDevice("127.0.23.7");
  Login();
  WaitAuthenticated();
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_EQ(0, session_->StartRecord(dir.path.c_str(), 600));
  ASSERT_TRUE(Recorder::Get().WaitVideo(10));
  sim_.StopMedia();
  // Once the last frame sent has arrived, nothing more comes: then 30 seconds pass.
  ASSERT_TRUE(WaitUntil([&] { return Recorder::Get().VideoCount() == static_cast<size_t>(sim_.MediaFramesSent()); }));
  orv::AdvanceSdkClock(29);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(owner_.Calls().empty());
  orv::AdvanceSdkClock(1);
  ASSERT_TRUE(owner_.Wait());
  auto c = owner_.Calls();
  EXPECT_TRUE(c[0].watch);
  EXPECT_EQ(0, c[0].stream);
  auto stopped = Recorder::Get().MsgsOf(KDX_MSG_NOTIFY_RECORD_STOPPED);
  ASSERT_EQ(1u, stopped.size());
  KDX_MSG_RESULT r;
  ASSERT_EQ(sizeof r, stopped[0].data.size());
  std::memcpy(&r, stopped[0].data.data(), sizeof r);
  EXPECT_STREQ("DEV-1", r.devId);
  EXPECT_TRUE(session_->CurrentRecordPath().empty());
}

TEST_F(DirectSession, OwnFramingRecordingStartsAtAKeyFrameAndRenewsItsFile) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  mp4test::TempDir dir;
  StartDevice("127.0.23.8");
  Login();
  WaitAuthenticated();
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_TRUE(Recorder::Get().WaitVideo(3));  // the recording begins somewhere inside the clip
  ASSERT_EQ(0, session_->StartRecord(dir.path.c_str(), 60));
  std::string first = session_->CurrentRecordPath();
  EXPECT_EQ(0u, first.find(dir.path + "/DEV-1-"));
  // 64 seconds in steps the media watchdog never sees as silence.
  for (int i = 0; i < 4; ++i) {
    size_t n = Recorder::Get().VideoCount();
    ASSERT_TRUE(Recorder::Get().WaitVideo(n + 15));
    orv::AdvanceSdkClock(16);
  }
  size_t n = Recorder::Get().VideoCount();
  ASSERT_TRUE(Recorder::Get().WaitVideo(n + 15));
  std::string second = session_->CurrentRecordPath();
  EXPECT_NE(first, second);
  session_->StopRecord();
  EXPECT_TRUE(owner_.Calls().empty());
  for (auto& f : {first, second}) {
    auto r = mp4test::Run("ffmpeg -v error -xerror -i '" + f + "' -f null - 2>&1");
    EXPECT_EQ(0, r.exitCode) << f << ": " << r.out;
    std::string err;
    bool firstVideo = true, firstKey = false;
    int video = 0;
    for (auto& s : mp4test::Probe(f, &err)) {
      if (s.kind != "PACKET" || s.kv["codec_type"] != "video") continue;
      if (firstVideo) firstKey = s.kv["flags"].find('K') != std::string::npos;
      firstVideo = false;
      ++video;
    }
    EXPECT_TRUE(firstKey) << f;
    EXPECT_GT(video, 5) << f;
  }
}

// Whatever name a device gives its G.711 audio, the recording opens with both tracks and the
// file plays.
TEST_F(DirectSession, OwnFramingRecordingTakesTheDevicesNameForItsG711Audio) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  const struct {
    const char* address;
    const char* codec;
  } cases[] = {{"127.0.23.21", "G711"}, {"127.0.23.22", "g711"}, {"127.0.23.23", "PCMU"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    Recorder::Get().Clear();
    mp4test::TempDir dir;
    DeviceSim dev;
    ASSERT_TRUE(dev.Start(c.address, 0));
    dev.SetAccount("admin", "s3cret");
    DeviceSim::LiveStream live;
    live.video = sessiontest::Clip();
    live.audioCodec = c.codec;
    dev.SetLiveStream(live);
    session_.reset(new CUPnPStream(&owner_, &Recorder::Get(), &Recorder::Get()));
    ASSERT_EQ(0, session_->LoginDev("DEV-1", dev.Address().c_str(), dev.Port(), dev.Port(), "admin", "s3cret"));
    WaitAuthenticated();
    ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
    ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
    ASSERT_EQ(0, session_->StartRecord(dir.path.c_str(), 600));
    std::string file = session_->CurrentRecordPath();
    ASSERT_FALSE(file.empty());
    // The whole clip once more, so that a key frame and audio behind it are in the file.
    size_t n = Recorder::Get().VideoCount();
    ASSERT_TRUE(Recorder::Get().WaitVideo(n + live.video.size() + 5));
    EXPECT_EQ(0, session_->StopRecord());
    auto r = mp4test::Run("ffmpeg -v error -xerror -i '" + file + "' -f null - 2>&1");
    EXPECT_EQ(0, r.exitCode) << file << ": " << r.out;
    std::string err;
    int video = 0, audio = 0;
    std::string audioCodec;
    for (auto& sec : mp4test::Probe(file, &err)) {
      if (sec.kind == "STREAM" && sec.kv["codec_type"] == "audio") audioCodec = sec.kv["codec_name"];
      if (sec.kind != "PACKET") continue;
      video += sec.kv["codec_type"] == "video" ? 1 : 0;
      audio += sec.kv["codec_type"] == "audio" ? 1 : 0;
    }
    EXPECT_EQ("pcm_mulaw", audioCodec) << err;
    EXPECT_GT(video, 5);
    EXPECT_GT(audio, 5);
    session_.reset();
    dev.Stop();
  }
}

TEST_F(DirectSession, TalkSendsQueuedAudioFortyAPassAndKeepsTheNewestFive) {
  StartDevice("127.0.23.9");
  std::mutex m;
  bool release = false;
  int conn = 0;
  std::condition_variable cv;
  sim_.SetHandler([&](const DeviceSim::Message& msg) {
    if (msg.type != "REVERSE_AUDIO_MESSAGE" || msg.code != "CMD_RA_START") return false;
    std::unique_lock<std::mutex> lock(m);
    conn = msg.conn;
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    sim_.SendTo(msg.conn, DeviceSim::Frame(DeviceSim::Envelope(
                              msg.type, msg.code, "0",
                              "<RA_START_RESPONSE AudioCodec=\"G711\" Samplerate=\"8000\" BitsPerSample=\"16\" "
                              "Channels=\"1\" RTPRecvPort=\"0\" ConnectionType=\"1\" />")));
    return true;
  });
  Login();
  WaitAuthenticated();
  EXPECT_EQ(0, session_->StartTalk());
  EXPECT_EQ(-2, session_->StartTalk());
  ASSERT_TRUE(sim_.WaitForMessages("REVERSE_AUDIO_MESSAGE", "CMD_RA_START"));
  auto start = sim_.ReceivedOf("REVERSE_AUDIO_MESSAGE", "CMD_RA_START");
  EXPECT_EQ(1u, start[0].body.find("<RA_START_PARAM\nSessionid=\"100"));
  EXPECT_NE(std::string::npos, start[0].body.find("\nRTPSendPort=\"0\"\nConnectType=\"1\"\n/>"));
  std::vector<unsigned char> bytes(160);
  for (uint32_t i = 0; i < 70; ++i) {
    std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(i));
    KDX_AudioData a{160, 1000 + i, static_cast<uint16_t>(i), 0, i, bytes.data()};
    ASSERT_EQ(0, session_->InputAudioData(a));
  }
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_START_TALK));
  ASSERT_TRUE(sim_.WaitForMessages("MEDIA_DATA_MESSAGE", "3", 45));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto audio = sim_.ReceivedOf("MEDIA_DATA_MESSAGE", "3");
  ASSERT_EQ(45u, audio.size());
  for (size_t k = 0; k < audio.size(); ++k) {
    uint32_t expected = k < 40 ? static_cast<uint32_t>(k) : static_cast<uint32_t>(65 + (k - 40));
    ASSERT_EQ(180u, audio[k].data.size()) << k;
    uint32_t seq;
    std::memcpy(&seq, audio[k].data.data() + 16, 4);
    EXPECT_EQ(expected, seq) << k;
    EXPECT_EQ(static_cast<char>(expected), audio[k].data[20]) << k;
  }
  KDX_TALK_INFO info;
  auto t = Recorder::Get().MsgsOf(KDX_MSG_RSP_START_TALK);
  std::memcpy(&info, t[0].data.data(), sizeof info);
  EXPECT_EQ(0, info.result);
  EXPECT_STREQ("G711", info.audioInfo.codec);
  EXPECT_EQ(8000, info.audioInfo.samplerate);
  EXPECT_EQ(0, session_->StopTalk());
  EXPECT_EQ(-115, session_->StopTalk());
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_STOP_TALK));
  (void)conn;
}

// A device that keeps the connection and stops reading: a send that gets nothing out for the
// send wait fails and the connection is made anew, so a stop from the caller returns instead of
// waiting for ever behind the session thread's write.
TEST_F(DirectSession, AStopReturnsWhenTheDeviceStopsReading) {
  orv::OverrideSetting("UPNP_SEND_WAIT_MS", "300");
  // No media: a device that reads nothing then writes nothing either.
  StartDevice("127.0.23.41", false);
  sim_.SetHandler([&](const DeviceSim::Message& msg) {
    if (msg.type != "REVERSE_AUDIO_MESSAGE" || msg.code != "CMD_RA_START") return false;
    sim_.SendTo(msg.conn, DeviceSim::Frame(DeviceSim::Envelope(
                              msg.type, msg.code, "0",
                              "<RA_START_RESPONSE AudioCodec=\"G711\" Samplerate=\"8000\" BitsPerSample=\"16\" "
                              "Channels=\"1\" RTPRecvPort=\"0\" ConnectionType=\"1\" />")));
    return true;
  });
  Login();
  WaitAuthenticated();
  EXPECT_EQ(0, session_->AddWatch(0, 1, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  EXPECT_EQ(0, session_->StartTalk());
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_START_TALK));

  orvtest::LogCapture log;
  sim_.SetStopReading(true);
  // Talk audio in big packets until the socket buffers are full and a send has waited out.
  std::vector<unsigned char> bytes(60000, 0x55);
  for (uint32_t i = 0; i < 600 && !log.Contains("takes nothing"); ++i) {
    KDX_AudioData a{static_cast<uint32_t>(bytes.size()), i, static_cast<uint16_t>(i), 0, i, bytes.data()};
    ASSERT_EQ(0, session_->InputAudioData(a));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stop runs on a thread of its own, so that one that never returns fails the test
  // instead of hanging it; reading again afterwards lets such a stop end.
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    session_->StopWatch();
    returned = true;
  });
  bool inTime = WaitUntil([&] { return returned.load(); }, 30000);
  sim_.SetStopReading(false);
  stopper.join();
  EXPECT_TRUE(inTime) << "the stop waited for a device that reads nothing";
  EXPECT_TRUE(log.Contains("takes nothing"));
}

TEST_F(DirectSession, PtzCarriesTheChannelWhenOneIsSet) {
  StartDevice("127.0.23.10");
  Login();
  WaitAuthenticated();
  EXPECT_EQ(0, session_->PTZAction("DEV-1", "<cmd>up</cmd>"));
  ASSERT_TRUE(sim_.WaitForMessages("PTZ_CONTROL_MESSAGE", "PTZ_CMD"));
  session_->AddWatch(0, 0, 3);
  EXPECT_EQ(0, session_->PTZAction("DEV-1", "<cmd>left</cmd>"));
  ASSERT_TRUE(sim_.WaitForMessages("PTZ_CONTROL_MESSAGE", "PTZ_CMD", 2));
  auto p = sim_.ReceivedOf("PTZ_CONTROL_MESSAGE", "PTZ_CMD");
  EXPECT_EQ(Body("<cmd>up</cmd>"), p[0].body);
  EXPECT_EQ(Body("<channelid>3</channelid>\n<cmd>left</cmd>"), p[1].body);
}

// An idle connected session waits for the device instead of spinning on a socket that is
// always writable.
TEST_F(DirectSession, AnIdleSessionDoesNotSpin) {
  StartDevice("127.0.23.11", false);
  Login();
  WaitAuthenticated();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  getrusage(RUSAGE_SELF, &after);
  auto us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(us(after) - us(before), 500000L) << "CPU time of 1.5 s idle";
  // ... and it still sends its heartbeat when one is due.
  orv::AdvanceSdkClock(10);
  EXPECT_TRUE(sim_.WaitForMessages("AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT"));
}

TEST_F(DirectSession, ReceivedFramesWithBadLengthsCloseTheConnectionAndItReconnects) {
  StartDevice("127.0.23.12", false);
  Login();
  WaitAuthenticated();
  struct Case {
    const char* what;
    int32_t length;
  } cases[] = {{"zero", 0}, {"negative", -5}, {"above 2 MiB", 2097153}};
  int conns = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(sim_.SendFrame(c.length, "xx")) << c.what;
    ++conns;
    ASSERT_TRUE(WaitUntil([&] { return sim_.Connections() >= conns; })) << c.what;
    WaitAuthenticated();
  }
  // Noise before a sync word is skipped and the frame behind it read whole.
  sim_.SendRaw(std::string("noise\x58\x91", 7) +
               DeviceSim::Frame(DeviceSim::Envelope("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "9", "")));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  KDX_STREAM_INFO info;
  std::memcpy(&info, Recorder::Get().MsgsOf(KDX_MSG_RSP_ADD_WATCH)[0].data.data(), sizeof info);
  EXPECT_EQ(9, info.result);
  EXPECT_EQ(conns, sim_.Connections());
}

/* ---- RTSP video mode -------------------------------------------------------------------- */

class DirectSessionRtsp : public DirectSession {
 protected:
  void SetUp() override {
    DirectSession::SetUp();
    ASSERT_GE(rtspclientinit(16), 0);
  }
  void TearDown() override {
    DirectSession::TearDown();
    rtspclientdeinit();
  }
  void StartRtspDevice(const char* addr, const orvsim::RtspSim::Script& script) {
    StartDevice(addr, false);
    ASSERT_TRUE(sim_.StartStream(script, sessiontest::Clip()));
    Login(sim_.StreamPort());
    ASSERT_FALSE(session_->OwnFraming());
    WaitAuthenticated();
  }
};

TEST_F(DirectSessionRtsp, VideoComesFromTheDevicesRtspServer) {
  orvsim::RtspSim::Script script;
  script.user = "admin";
  script.password = "s3cret";
  script.loops = 0;
  StartRtspDevice("127.0.23.20", script);
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));
  ASSERT_TRUE(Recorder::Get().WaitVideo(10));
  for (auto& f : Video()) EXPECT_TRUE(sessiontest::EndsWithTail(f.data));
  auto reqs = sim_.Stream()->Requests();
  auto d = std::find_if(reqs.begin(), reqs.end(), [](const orvsim::RtspSimRequest& r) { return r.method == "DESCRIBE"; });
  ASSERT_NE(reqs.end(), d);
  EXPECT_EQ("rtsp://127.0.23.20:" + std::to_string(sim_.StreamPort()) + "/mpeg4", d->uri);
  EXPECT_TRUE(sim_.ReceivedOfType("LIVE_STREAM_MESSAGE").empty());
  // Stream 1 is the sub-stream, restarted in place.
  ASSERT_EQ(0, session_->AddWatch(1, 0, -1));
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& r : sim_.Stream()->Requests())
      if (r.method == "DESCRIBE" && r.uri.find("/mpeg4cif") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(session_->Running());
  EXPECT_EQ(0, session_->StopWatch() >= 0 ? 0 : -1);
  EXPECT_TRUE(WaitUntil([&] { return !session_->ThreadAlive(); }));
}

TEST_F(DirectSessionRtsp, ASilentStreamIsGivenBackAfter31Seconds) {
  orvsim::RtspSim::Script script;
  script.fault = orvsim::RtspSim::Fault::kSilentAfterPlay;
  StartRtspDevice("127.0.23.21", script);
  ASSERT_EQ(0, session_->AddWatch(0, 0, -1));
  ASSERT_TRUE(Recorder::Get().WaitMsg(KDX_MSG_RSP_ADD_WATCH));  // the description came
  orv::AdvanceSdkClock(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(owner_.Calls().empty());
  orv::AdvanceSdkClock(1);
  ASSERT_TRUE(owner_.Wait());
  EXPECT_TRUE(owner_.Calls()[0].watch);
  EXPECT_FALSE(session_->RtspWrapper()->Watching());
}

}  // namespace
