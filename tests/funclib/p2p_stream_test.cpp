// The peer-to-peer device session driven one pass at a time over a stand-in kit, with the SDK
// clock frozen: the state machine and its time-outs, the requests' exact bytes, the replies'
// messages, reassembly, the frame-write rule, talk and recording.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Funclib/MP4/mp4.h"
#include "Funclib/Media/RecordFile.h"
#include "Funclib/Session/P2PStream.h"
#include "platform/Settings.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/funclib/P2PTestKit.h"

namespace {

using namespace p2ptest;
using namespace std::chrono_literals;

constexpr int32_t kT0 = 1700000000;
// The parameter sets of the bundled clip, as a device writes them in its stream description.
constexpr const char* kClipConfigHex = "000000016742c00bd902c4ec0440000003004000000c83c50a920000000168cb83cb20";

class P2PStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { orv::SetSdkClockForTest(kT0); }
  void TearDown() override {
    s.reset();
    orv::ClearSdkClockForTest();
  }
  void Make(const char* devId = "1234567", const char* pass = "pa\"ss<&>") {
    CP2PStream::Options o;
    o.kit = &kit;
    o.msgSink = &sink;
    o.media = &sink;
    o.startThreads = false;
    s.reset(new CP2PStream(devId, "admin", pass, "10.1.2.3", "relay1:443;relay2:443", &sink, o));
  }
  // Open, connect and send the first authentication request.
  void Connect() {
    ASSERT_TRUE(s->OpenOnce());
    kit.PushEvent(p2pkit::kEventConnect);
    s->PassOnce();
    ASSERT_EQ(s->State(), CP2PStream::kStateAuthSent);
  }
  void Reply(const std::string& type, const std::string& code, const std::string& flag, const std::string& body) {
    kit.PushFrame(DevMessage(type, code, flag, body));
  }
  void Authenticate() {
    Connect();
    Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0", "<USER_AUTH_RESPONSE Sessionid=\"S-77\" />");
    s->PassOnce();
    ASSERT_EQ(s->State(), CP2PStream::kStateReady);
  }
  // A session watching stream 1 of channel 2, authenticated and answered: the start of every
  // leaving case.
  void StartStreaming() {
    Make();
    s->AddWatch("x", 1, 0, 2);
    Authenticate();
    Drain();
    Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", StreamReplyBody());
    s->PassOnce();
  }
  // Runs passes until the session has read everything the kit holds: a pass reads the message one
  // read event announces, and the rest of its frame.
  void PassUntilRead() {
    for (int i = 0; i < 64 && kit.InboundLeft() > 0; ++i) s->PassOnce();
    ASSERT_EQ(kit.InboundLeft(), 0u);
  }
  // Runs passes until the wire holds no new frame for a pass, returning the new payloads.
  std::vector<std::string> Drain(int passes = 8) {
    for (int i = 0; i < passes; ++i) s->PassOnce();
    auto all = ParseFrames(kit.Wire());
    std::vector<std::string> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }
  std::vector<std::string> SentOf(const std::vector<std::string>& frames, const std::string& code) {
    std::vector<std::string> out;
    for (auto& f : frames)
      if (f.find("Msg_code=\"" + code + "\"") != std::string::npos) out.push_back(f);
    return out;
  }
  std::string StreamReplyBody(int audio = 1) {
    return "<TRANS_PARAM StreamID=\"5\" VideoStream=\"1\" AudioEnable=\"" + std::to_string(audio) +
           "\" UseTcp=\"1\" />\n<VIDEO_PARAM Encoder=\"H264\" Width=\"176\" Height=\"144\" Framerate=\"25\" "
           "Bitrate=\"512\" Config=\"" + std::string(kClipConfigHex) + "\" />\n<AUDIO_PARAM Encoder=\"G711\" SampleRate=\"8000\" "
           "SampleWidth=\"16\" Channels=\"1\" Bitrate=\"64\" />";
  }

  FakeKit kit;
  RecordingSink sink;
  std::unique_ptr<CP2PStream> s;
  size_t seen = 0;
};

TEST_F(P2PStreamTest, InitSignsInWithTheClientAccountAndRoomyQueues) {
  orv::OverrideSetting("P2P_USER", "kituser");
  Make();
  orv::ClearSettingOverrides();
  EXPECT_EQ(kit.mode, p2pkit::kModeClient);
  EXPECT_EQ(kit.user, "kituser");
  EXPECT_EQ(kit.password, orv::GetSetting("P2P_PASSWORD"));
  EXPECT_EQ(kit.server, "10.1.2.3");
  EXPECT_EQ(kit.relay, "relay1:443;relay2:443");
  EXPECT_EQ(kit.cfg.queue[0], 500u) << "the queue every frame uses";
  EXPECT_EQ(kit.cfg.queue[1], 500u);
  EXPECT_EQ(kit.cfg.queue[2] + kit.cfg.queue[3] + kit.cfg.openTimeout + kit.cfg.socket + kit.cfg.spare, 0u);
  auto ok = sink.Of(KDX_MSG_NOTIFY_P2P_INIT_OK);
  ASSERT_EQ(ok.size(), 1u);
  auto r = RecordOf<KDX_MSG_RESULT>(ok[0]);
  EXPECT_EQ(ok[0].len, sizeof(KDX_MSG_RESULT));
  EXPECT_STREQ(r.devId, "1234567");
  EXPECT_EQ(r.result, 0);
  EXPECT_STREQ(r.text, "1A2B_test");

  kit.initResult = p2pkit::kErrNoInst;
  RecordingSink failed;
  CP2PStream::Options o;
  o.kit = &kit;
  o.msgSink = &failed;
  o.media = &failed;
  o.startThreads = false;
  CP2PStream other("7654321", "u", "p", "s", "r", &failed, o);
  auto f = failed.Of(KDX_MSG_NOTIFY_P2P_INIT_FAILED);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(f[0]).result, p2pkit::kErrNoInst);
  EXPECT_EQ(other.Init(), -1) << "Init may be tried again, and fails again";
}

TEST_F(P2PStreamTest, OpenFailuresAndAFailedServerSignInAreReportedAndLeftBehind) {
  orvtest::LogCapture log;
  Make();
  kit.openResult = p2pkit::kErrNoSess;
  EXPECT_FALSE(s->OpenOnce());
  EXPECT_TRUE(log.HasLine("p2p: DevId=1234567 wjOpen failed, iErr=-10.\n"));
  kit.openResult = 0;
  ASSERT_TRUE(s->OpenOnce());
  kit.PushEvent(p2pkit::kEventLogout);
  s->PassOnce();
  EXPECT_EQ(s->State(), CP2PStream::kStateLoginFailed);
  EXPECT_EQ(s->AddWatch("x", 1, 0, -1), -109);
  kit.PushEvent(p2pkit::kEventConnect);
  s->PassOnce();
  EXPECT_EQ(s->State(), CP2PStream::kStateAuthSent) << "a connect leaves the failed sign-in behind";
}

TEST_F(P2PStreamTest, AuthenticatesAndNeverLogsThePassword) {
  orvtest::LogCapture log;
  Make();
  Connect();
  EXPECT_EQ(kit.openedPeer, "1234567");
  auto c = sink.Of(KDX_MSG_NOTIFY_P2P_CONNECTED);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_STREQ(RecordOf<KDX_MSG_RESULT>(c[0]).devId, "1234567");
  auto frames = ParseFrames(kit.Wire());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0],
            "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"USER_AUTH_MESSAGE\"\n"
            "Msg_code=\"CMD_USER_AUTH\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<USER_AUTH_PARAM\nUsername=\"admin\"\n"
            "Password=\"pa&quot;ss&lt;&amp;&gt;\"\nAuthMethod=\"1\"/>\n</MESSAGE_BODY>\n</XML_VELMAR>");
  // The device echoes the account back in its reply: the log shows neither.
  Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0",
        "<USER_AUTH_RESPONSE Sessionid=\"S-77\" Password=\"pa-ss-echo\" />");
  s->PassOnce();
  EXPECT_EQ(s->State(), CP2PStream::kStateReady);
  for (const auto& l : log.Lines()) {
    EXPECT_EQ(l.find("pa&quot;ss"), std::string::npos) << l;
    EXPECT_EQ(l.find("pa-ss-echo"), std::string::npos) << l;
  }
  EXPECT_TRUE(log.Contains("wjRead got message"));
}

TEST_F(P2PStreamTest, UnansweredAuthenticationIsRepeatedEverySixSecondsThenTheSessionReopens) {
  Make();
  Connect();
  for (int sent = 2; sent <= 4; ++sent) {
    orv::AdvanceSdkClock(5);
    s->PassOnce();
    EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_USER_AUTH").size(), static_cast<size_t>(sent - 1))
        << "not before six seconds";
    orv::AdvanceSdkClock(1);
    s->PassOnce();  // back to state 1: the pass ends
    EXPECT_EQ(s->State(), CP2PStream::kStateConnected);
    s->PassOnce();
    EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_USER_AUTH").size(), static_cast<size_t>(sent));
  }
  EXPECT_EQ(kit.closes, 0);
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassReopen) << "four requests unanswered";
  EXPECT_EQ(kit.closes, 1);
  EXPECT_EQ(s->State(), CP2PStream::kStateIdle);
  // After the next open the count starts again.
  Connect();
  EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_USER_AUTH").size(), 5u);
}

TEST_F(P2PStreamTest, RefusedAuthenticationEndsTheSessionWithTheDeviceIdAsText) {
  Make();
  s->AddWatch("1234567", 1, 0, 1);
  Connect();
  Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "7", "");
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
  EXPECT_EQ(s->State(), CP2PStream::kStateRefused);
  EXPECT_TRUE(s->Stopping());
  EXPECT_FALSE(s->Playing());
  auto f = sink.Of(KDX_MSG_NOTIFY_LOGIN_FAILED);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].bytes, "1234567-CH-2");
  EXPECT_EQ(f[0].len, 12u) << "the text's length without its NUL";
  EXPECT_EQ(s->AddWatch("1234567", 1, 0, 1), -111);
  s->LeaveSession();
  EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size(), 0u) << "nothing to stop";
  EXPECT_EQ(kit.cleanups, 1);
}

// A watch asked on the refusal's message (here, in its callback) starts the next run: the run
// has ended before the message goes out, so the watch is queued for that run and not lost.
TEST_F(P2PStreamTest, AWatchAskedOnTheRefusalIsKeptForTheNextRun) {
  struct AskingSink : RecordingSink {
    CP2PStream* s = nullptr;
    int result = 1;
    bool stopping = false;
    void OnDevMessage(unsigned int code, char* data, unsigned int len) override {
      RecordingSink::OnDevMessage(code, data, len);
      if (code != KDX_MSG_NOTIFY_LOGIN_FAILED || !s) return;
      stopping = s->Stopping();
      s->Init();
      result = s->AddWatch("x", 1, 0, -1);
    }
  } asking;
  CP2PStream::Options o;
  o.kit = &kit;
  o.msgSink = &asking;
  o.media = &asking;
  o.startThreads = false;
  s.reset(new CP2PStream("1234567", "admin", "pw", "10.1.2.3", "r", &asking, o));
  asking.s = s.get();
  Connect();
  Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "7", "");
  s->PassOnce();
  EXPECT_TRUE(asking.stopping) << "the message came before the run ended";
  EXPECT_EQ(asking.result, 0);
  EXPECT_EQ(s->QueuedRequests(), 1u);
  EXPECT_EQ(s->State(), CP2PStream::kStateIdle) << "the next run starts from the idle state";
}

TEST_F(P2PStreamTest, WatchQueuedBeforeConnectingIsAcceptedAndGoesOutAfterAuthentication) {
  struct Case {
    int stream, frameType, channel;
    const char* body;
  } cases[] = {
      {1, 0, -1, "<STREAM_START_PARAM\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"},
      {2, 1, -1, "<STREAM_START_PARAM\nVideoStream=\"2\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\nFrameType=\"1\"\n/>"},
      {1, 0, 0, "<STREAM_START_PARAM\nChannelId=\"0\"\nVideoStream=\"1\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\n/>"},
      {0, 3, 4,
       "<STREAM_START_PARAM\nChannelId=\"4\"\nVideoStream=\"0\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\nFrameType=\"1\"\n/>"},
  };
  for (const auto& c : cases) {
    kit.ClearWire();
    seen = 0;
    Make();
    EXPECT_EQ(s->AddWatch("ignored", c.stream, c.frameType, c.channel), 0) << "queued, and it will go out";
    EXPECT_TRUE(s->Playing());
    Authenticate();
    auto starts = SentOf(Drain(), "CMD_STREAM_START");
    ASSERT_EQ(starts.size(), 1u) << c.body;
    EXPECT_EQ(BodyOf(starts[0]), c.body);
    EXPECT_NE(starts[0].find("Msg_type=\"LIVE_STREAM_MESSAGE\""), std::string::npos);
  }
}

// A device's frame rate whose fourfold does not fit the description's field gives 0 there.
TEST_F(P2PStreamTest, AFrameRateTooLargeToMultiplyGivesNoFourfoldRate) {
  Make();
  s->AddWatch("x", 1, 0, 1);
  Authenticate();
  Drain();
  std::string body = StreamReplyBody();
  body.replace(body.find("Framerate=\"25\""), 14, "Framerate=\"2147483647\"");
  Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", body);
  s->PassOnce();
  auto d = sink.Of(KDX_MSG_RSP_ADD_WATCH);
  ASSERT_EQ(d.size(), 1u);
  auto info = RecordOf<KDX_STREAM_INFO>(d[0]);
  EXPECT_EQ(info.videoInfo.framerate, 2147483647);
  EXPECT_EQ(info.videoInfo.framerate4, 0);
}

TEST_F(P2PStreamTest, StreamRepliesBecomeTheStreamDescription) {
  Make();
  s->AddWatch("x", 1, 0, 1);
  Authenticate();
  Drain();
  Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", StreamReplyBody());
  s->PassOnce();
  auto d = sink.Of(KDX_MSG_RSP_ADD_WATCH);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].len, sizeof(KDX_STREAM_INFO));
  auto info = RecordOf<KDX_STREAM_INFO>(d[0]);
  EXPECT_STREQ(info.devId, "1234567-CH-2");
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.streamFlags, KDX_STREAM_FLAG_BOTH);
  EXPECT_EQ(info.videoInfo.stream, 1);
  EXPECT_STREQ(info.videoInfo.codec, "H264");
  EXPECT_EQ(info.videoInfo.width, 176);
  EXPECT_EQ(info.videoInfo.height, 144);
  EXPECT_EQ(info.videoInfo.framerate, 25);
  EXPECT_EQ(info.videoInfo.framerate4, 100);
  EXPECT_EQ(info.videoInfo.bitrate, 512);
  EXPECT_EQ(info.videoInfo.configLen, 35);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.videoInfo.config), 8), std::string("\0\0\0\1\x67\x42\xc0\x0b", 8));
  EXPECT_STREQ(info.audioInfo.codec, "G711");
  EXPECT_EQ(info.audioInfo.samplerate, 8000);
  EXPECT_EQ(info.audioInfo.bitspersample, 16);
  EXPECT_EQ(info.audioInfo.channels, 1);
  EXPECT_EQ(info.audioInfo.bitrate, 64);
  EXPECT_EQ(info.audioInfo.framerate, 8);
  EXPECT_TRUE(s->StreamOk());

  sink.Clear();
  Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "3", "");
  Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", "<NOTHING_USEFUL />");
  PassUntilRead();
  d = sink.Of(KDX_MSG_RSP_ADD_WATCH);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(RecordOf<KDX_STREAM_INFO>(d[0]).result, -1);
  EXPECT_EQ(RecordOf<KDX_STREAM_INFO>(d[1]).result, -1);
}

// A read event announces one message: the pass reads it and the rest of its frame, and asks the
// kit for nothing more. A message whose event the kit did not keep is read within a second, by
// the read until nothing is left that a pass makes once a second.
TEST_F(P2PStreamTest, AReadEventTakesItsFrameAndAMessageWithoutOneIsReadWithinASecond) {
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  Drain();
  kit.readWhileWaiting = false;
  const int empty0 = kit.emptyReads;
  Reply("SYSTEM_CONFIG_GET_MESSAGE", "1020", "0", "<CFG A=\"1\" />");
  Reply("SYSTEM_CONFIG_GET_MESSAGE", "1021", "0", "<CFG A=\"2\" />");
  kit.PushEvent(p2pkit::kEventRead);  // the second reply's event is lost
  s->PassOnce();
  EXPECT_EQ(sink.Of(KDX_ConfigReplyMsgCode(1020, 0)).size(), 1u);
  EXPECT_EQ(kit.InboundLeft(), 3u) << "the other frame waits";
  for (int i = 0; i < 3; ++i) s->PassOnce();
  EXPECT_EQ(sink.Of(KDX_ConfigReplyMsgCode(1021, 0)).size(), 0u);
  EXPECT_EQ(kit.emptyReads, empty0) << "no read that finds nothing within the second";
  orv::AdvanceSdkClock(1);
  s->PassOnce();
  EXPECT_EQ(sink.Of(KDX_ConfigReplyMsgCode(1021, 0)).size(), 1u);
  EXPECT_EQ(kit.InboundLeft(), 0u);
  EXPECT_EQ(kit.emptyReads, empty0 + 1) << "the read until nothing is left";
  for (int i = 0; i < 3; ++i) s->PassOnce();
  EXPECT_EQ(kit.emptyReads, empty0 + 1);
}

TEST_F(P2PStreamTest, FramesReachTheMediaCallbackWithTheirTailAndAudioWaitsForVideo) {
  Make();
  s->AddWatch("x", 1, 0, 1);
  Authenticate();
  kit.PushFrame(MediaPayload(2, 10, "early-audio"));
  kit.PushFrame(MediaPayload(1, 40, "key-frame-bytes"));
  kit.PushFrame(MediaPayload(2, 80, "audio"));
  kit.PushFrame(MediaPayload(0, 120, "p-frame"));
  PassUntilRead();
  auto m = sink.MediaFrames();
  ASSERT_EQ(m.size(), 3u) << "the audio before the first video frame is not handed on";
  FRAME_TAIL tail{KDX_FRAME_TAIL_TAG, {0, 0}};
  std::string t(reinterpret_cast<char*>(&tail), sizeof tail);
  EXPECT_EQ(m[0].devId, "1234567-CH-2");
  EXPECT_EQ(m[0].type, KDX_MEDIA_VIDEO);
  EXPECT_EQ(m[0].bytes, "key-frame-bytes" + t);
  EXPECT_EQ(m[0].flag, 1);
  EXPECT_EQ(m[0].stamp, 40.0);
  EXPECT_EQ(m[1].type, KDX_MEDIA_AUDIO);
  EXPECT_EQ(m[1].bytes, "audio");
  EXPECT_EQ(m[1].flag, 1);
  EXPECT_EQ(m[2].bytes, "p-frame" + t);
  EXPECT_EQ(m[2].flag, 0);
  EXPECT_EQ(m[2].where, m[0].where) << "one buffer serves every video frame";
  // A media payload that claims more data than it holds is not handed on.
  std::string bad = MediaPayload(0, 1, "abc");
  bad[8] = 100;
  kit.PushFrame(bad);
  s->PassOnce();
  EXPECT_EQ(sink.MediaFrames().size(), 3u);
}

// Received bytes in any split, with noise, bad lengths and oversized messages: the good frames
// come through in order and reading goes on.
TEST_F(P2PStreamTest, ReassemblyFindsEveryGoodFrameWhateverArrivesAroundIt) {
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  std::string stream;
  std::vector<std::string> want;
  std::mt19937 rng(22);
  for (int i = 0; i < 60; ++i) {
    std::string data(1 + rng() % 3000, static_cast<char>('a' + i % 26));
    data += "#" + std::to_string(i);
    want.push_back(data);
    std::string payload = MediaPayload(i % 5 == 0 ? 1 : 0, static_cast<uint32_t>(i), data);
    stream += FakeKit::Head(static_cast<int32_t>(payload.size())) + payload;
    switch (i % 6) {
      case 1:  // noise between frames
        stream += "garbage!";
        break;
      case 2:  // a negative length
        stream += FakeKit::Head(-5);
        break;
      case 3:  // a length no frame can have
        stream += FakeKit::Head(0x7FFFFFF0);
        break;
      default:
        break;
    }
  }
  // Random splits into kit messages.
  size_t at = 0;
  while (at < stream.size()) {
    size_t n = std::min<size_t>(stream.size() - at, 1 + rng() % 5000);
    kit.PushMessage(stream.substr(at, n));
    at += n;
  }
  // A message the receive buffer cannot hold, then more frames behind it.
  kit.PushMessage(std::string(600000, 'Z'));
  std::string last = MediaPayload(0, 999, "after-the-big-one");
  kit.PushFrame(last);
  want.push_back("after-the-big-one");
  for (int i = 0; i < 20 && kit.InboundLeft(); ++i) s->PassOnce();
  EXPECT_EQ(kit.InboundLeft(), 0u) << "reading went on past the oversized message";
  auto m = sink.MediaFrames();
  ASSERT_EQ(m.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(m[i].bytes.substr(0, want[i].size()), want[i]) << i;
  EXPECT_EQ(kit.closes, 0) << "none of it closed the session";
}

TEST_F(P2PStreamTest, AFrameAnnouncingMoreThanTheBufferIsDroppedAndTheNextOneRead) {
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  orvtest::LogCapture log;
  // The device sends one frame of 600000 bytes as its three messages, then a good one.
  std::string big = MediaPayload(1, 1, std::string(600000 - 16, 'B'));
  kit.PushFrame(big);
  kit.PushFrame(MediaPayload(1, 2, "good"));
  for (int i = 0; i < 5; ++i) s->PassOnce();
  auto m = sink.MediaFrames();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].bytes.substr(0, 4), "good");
  EXPECT_TRUE(log.Contains("longer than the receive buffer"));
}

TEST_F(P2PStreamTest, HeartbeatsGoOutEveryElevenSecondsWhenNothingElseWaits) {
  Make();
  Authenticate();
  auto f = Drain(1);
  ASSERT_EQ(SentOf(f, "CMD_HEARTBEAT").size(), 1u);
  EXPECT_EQ(SentOf(f, "CMD_HEARTBEAT")[0],
            "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
            "Msg_type=\"KDX_HEARTBEAT_MESSAGE\"\nMsg_code=\"CMD_HEARTBEAT\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY/>\n"
            "</XML_VELMAR>");
  orv::AdvanceSdkClock(10);
  EXPECT_TRUE(SentOf(Drain(), "CMD_HEARTBEAT").empty());
  orv::AdvanceSdkClock(1);
  EXPECT_EQ(SentOf(Drain(), "CMD_HEARTBEAT").size(), 1u);
  // A queued request goes first; the heartbeat waits for an empty queue.
  orv::AdvanceSdkClock(11);
  s->GetSecurity();
  auto one = Drain(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NE(one[0].find("CMD_SECURITY_GET"), std::string::npos);
  EXPECT_EQ(SentOf(Drain(1), "CMD_HEARTBEAT").size(), 1u);
}

TEST_F(P2PStreamTest, NoVideoForTwentyOneSecondsReopensAndAsksForTheSameStream) {
  Make();
  s->AddWatch("x", 2, 1, 3);
  Authenticate();
  Drain();
  orv::AdvanceSdkClock(15);
  kit.PushFrame(MediaPayload(1, 1, "v"));
  s->PassOnce();
  orv::AdvanceSdkClock(20);
  // Audio alone does not keep the session alive.
  kit.PushFrame(MediaPayload(2, 2, "a"));
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassGoOn);
  orv::AdvanceSdkClock(1);
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassReopen);
  EXPECT_EQ(kit.closes, 1);
  EXPECT_FALSE(s->Playing());
  Authenticate();
  auto starts = SentOf(Drain(), "CMD_STREAM_START");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(BodyOf(starts[0]),
            "<STREAM_START_PARAM\nChannelId=\"3\"\nVideoStream=\"2\"\nAudioEnable=\"1\"\nUseTcp=\"1\"\nFrameType=\"1\"\n/>");
  EXPECT_TRUE(s->Playing());
}

TEST_F(P2PStreamTest, ACloseEventDuringLiveViewReopensAndWatchesAgain) {
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  Drain();
  kit.PushEvent(p2pkit::kEventClose);
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassReopen);
  EXPECT_EQ(s->State(), CP2PStream::kStateIdle);
  Authenticate();
  EXPECT_EQ(kit.opens, 2);
  EXPECT_EQ(SentOf(Drain(), "CMD_STREAM_START").size(), 1u);
  // Without a live view a close only reopens.
  s->StopWatch("x");
  kit.PushEvent(p2pkit::kEventClose);
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
}

// The kit session connects again without a close (a node at either end started anew after the
// rendezvous server was lost): the device holds a new session, so the session signs in again from
// the first try and asks for the same stream at once, not after the media watchdog's 21 seconds;
// the rest of a frame half sent to the old session is not sent to the new one. Four times over:
// the tries of one sign-in are not counted across them.
TEST_F(P2PStreamTest, AKitSessionThatConnectsAgainSignsInAndAsksForTheStreamAgainAtOnce) {
  orvtest::LogCapture log;
  StartStreaming();
  const std::string first = BodyOf(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_START").at(0));
  Drain();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    kit.autoAck = false;
    while (kit.Inflight(0) < 499) kit.Write(0, 0, "x", 1, 0);  // room for one message of a frame
    s->PTZAction("x", "<PTZ_CMD>UP</PTZ_CMD>");
    s->PassOnce();
    ASSERT_TRUE(s->FrameHalfSent());
    kit.PushEvent(p2pkit::kEventConnect);
    kit.autoAck = true;
    kit.Ack();  // the queue is free again, told after the connect
    kit.ClearWire();
    seen = 0;
    s->PassOnce();
    EXPECT_FALSE(s->FrameHalfSent());
    EXPECT_EQ(s->State(), CP2PStream::kStateAuthSent);
    auto sent = Drain();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(ParseFrames(kit.Wire())[0].find("CMD_USER_AUTH"), std::string::npos)
        << "the first thing the new session gets is the sign-in";
    Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0", "<USER_AUTH_RESPONSE Sessionid=\"S-78\" />");
    s->PassOnce();
    ASSERT_EQ(s->State(), CP2PStream::kStateReady);
    auto starts = SentOf(Drain(), "CMD_STREAM_START");
    ASSERT_EQ(starts.size(), 1u) << "the stream is asked for again at once";
    EXPECT_EQ(BodyOf(starts[0]), first);
    EXPECT_TRUE(s->Playing());
  }
  EXPECT_FALSE(log.Contains("try 4 times"));
  EXPECT_FALSE(log.Contains("send_auth_count=2"));
  EXPECT_EQ(kit.opens, 1) << "the same kit session throughout";
}

TEST_F(P2PStreamTest, StopWatchReachesTheDeviceBeforeTheSessionCloses) {
  StartStreaming();
  EXPECT_EQ(s->StopWatch("x"), 0);
  EXPECT_FALSE(s->Playing());
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
  kit.autoAck = false;
  s->LeaveSession();
  auto stops = SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(BodyOf(stops[0]), "<STREAM_STOP_PARAM\nChannelId=\"2\"\nStreamID=\"5\"\nUseTcp=\"1\"\n/>");
  EXPECT_EQ(kit.closes, 1);
  EXPECT_EQ(kit.cleanups, 1);
  EXPECT_EQ(s->QueuedRequests(), 0u);
}

// With its own threads: each run of the session (to a stop, then started again) reports its own
// outcome and sends the stream stop only for a watch of its own.
TEST_F(P2PStreamTest, EachRunReportsItsOwnOutcomeAndStopsOnlyItsOwnWatch) {
  kit.eventWaitMs = 20;
  CP2PStream::Options o;
  o.kit = &kit;
  o.msgSink = &sink;
  o.media = &sink;
  s.reset(new CP2PStream("1234567", "admin", "pw", "10.1.2.3", "r", &sink, o));
  auto sentCount = [&](const std::string& code) { return SentOf(ParseFrames(kit.Wire()), code).size(); };
  auto waitFor = [&](const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  auto authenticate = [&](size_t authsBefore) {
    kit.PushEvent(p2pkit::kEventConnect);
    ASSERT_TRUE(waitFor([&] { return sentCount("CMD_USER_AUTH") > authsBefore; }));
    Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0", "<USER_AUTH_RESPONSE Sessionid=\"S-1\" />");
    ASSERT_TRUE(waitFor([&] { return s->State() == CP2PStream::kStateReady; }));
  };
  // Run 1: a watch whose stream is described, then stopped.
  ASSERT_TRUE(waitFor([&] { return s->Running(); }));
  s->AddWatch("x", 1, 0, -1);
  authenticate(0);
  ASSERT_TRUE(waitFor([&] { return sentCount("CMD_STREAM_START") == 1; }));
  Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", StreamReplyBody());
  ASSERT_TRUE(sink.WaitReports(1, 10s));
  EXPECT_EQ(sink.Reports()[0].status, 1);
  s->StopWatch("x");
  ASSERT_TRUE(waitFor([&] { return !s->Running(); }));
  size_t stops = sentCount("CMD_STREAM_STOP");
  EXPECT_GE(stops, 1u);
  // Run 2: authenticated, no watch, never a stream: its end sends no stop and reports status 0.
  ASSERT_EQ(s->Init(), 0);
  ASSERT_TRUE(waitFor([&] { return s->Running(); }));
  EXPECT_EQ(s->State(), CP2PStream::kStateIdle);
  authenticate(sentCount("CMD_USER_AUTH"));
  s->UnInit();
  ASSERT_TRUE(waitFor([&] { return !s->Running(); }));
  EXPECT_EQ(sentCount("CMD_STREAM_STOP"), stops) << "a stop was sent for a watch the run never had";
  ASSERT_TRUE(sink.WaitReports(2, 10s)) << "the second run did not report that it never streamed";
  EXPECT_EQ(sink.Reports()[1].status, 0);
}

// A session on its own thread, signed in: what the threaded cases below start from.
class P2PStreamThreadTest : public P2PStreamTest {
 protected:
  static bool WaitFor(const std::function<bool()>& pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  }
  void StartSignedIn(RecordingSink* to) {
    kit.eventWaitMs = 20;
    CP2PStream::Options o;
    o.kit = &kit;
    o.msgSink = to;
    o.media = to;
    s.reset(new CP2PStream("1234567", "admin", "pw", "10.1.2.3", "r", to, o));
    ASSERT_TRUE(WaitFor([&] { return s->Running(); }));
    kit.PushEvent(p2pkit::kEventConnect);
    ASSERT_TRUE(WaitFor([&] { return !SentOf(ParseFrames(kit.Wire()), "CMD_USER_AUTH").empty(); }));
    Reply("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0", "<USER_AUTH_RESPONSE Sessionid=\"S-1\" />");
    ASSERT_TRUE(WaitFor([&] { return s->State() == CP2PStream::kStateReady; }));
  }
};

// The session's thread opens again after each failed open, for as long as the run goes on: each
// failure is logged, and the open that succeeds goes on to sign in.
TEST_F(P2PStreamThreadTest, AFailedOpenIsTriedAgainUntilOneSucceeds) {
  orvtest::LogCapture log;
  kit.eventWaitMs = 20;
  kit.SetOpenResult(p2pkit::kErrNoSess);
  CP2PStream::Options o;
  o.kit = &kit;
  o.msgSink = &sink;
  o.media = &sink;
  s.reset(new CP2PStream("1234567", "admin", "pw", "10.1.2.3", "r", &sink, o));
  ASSERT_TRUE(WaitFor([&] { return kit.Opens() >= 2; })) << "a failed open was not tried again";
  EXPECT_TRUE(s->Running()) << "a failed open ended the run";
  EXPECT_EQ(s->State(), CP2PStream::kStateIdle);
  EXPECT_TRUE(log.HasLine("p2p: DevId=1234567 wjOpen failed, iErr=-10.\n"));
  kit.SetOpenResult(0);
  kit.PushEvent(p2pkit::kEventConnect);
  EXPECT_TRUE(WaitFor([&] { return !SentOf(ParseFrames(kit.Wire()), "CMD_USER_AUTH").empty(); }))
      << "the open that succeeded did not go on to sign in";
  s.reset();  // before the sink it reports to
}

// The application's callback waits for a lock its caller holds while that caller asks the
// session something: the caller is answered meanwhile, and the message then goes out.
TEST_F(P2PStreamThreadTest, ACallerHoldingWhatAMessageWaitsForIsAnswered) {
  struct BlockingSink : RecordingSink {
    std::mutex gate;
    std::atomic<bool> entered{false};
    void OnDevMessage(unsigned int code, char* data, unsigned int len) override {
      if (code == KDX_ConfigReplyMsgCode(1020, 0)) {
        entered = true;
        std::lock_guard<std::mutex> wait(gate);
      }
      RecordingSink::OnDevMessage(code, data, len);
    }
  } blocking;
  StartSignedIn(&blocking);
  std::unique_lock<std::mutex> hold(blocking.gate);
  Reply("SYSTEM_CONFIG_GET_MESSAGE", "1020", "0", "<CFG A=\"1\" />");
  ASSERT_TRUE(WaitFor([&] { return blocking.entered.load(); }));
  EXPECT_EQ(s->State(), CP2PStream::kStateReady);
  EXPECT_EQ(s->GetSecurity(), 0);
  EXPECT_EQ(s->QueuedRequests(), 1u) << "the request waits for the session's next send step";
  hold.unlock();
  EXPECT_TRUE(blocking.WaitMessage(KDX_ConfigReplyMsgCode(1020, 0), 10s));
  EXPECT_TRUE(WaitFor([&] { return !SentOf(ParseFrames(kit.Wire()), "CMD_SECURITY_GET").empty(); }));
  s.reset();  // before the sink it reports to
}

// While a leaving run waits for the camera to take its stop, the session still answers: a
// caller does not wait out the hand-over.
TEST_F(P2PStreamThreadTest, CallsAreAnsweredWhileALeavingRunWaitsForItsStop) {
  kit.autoAck = false;  // nothing is confirmed until the test says so
  StartSignedIn(&sink);
  s->AddWatch("x", 1, 0, -1);
  ASSERT_TRUE(WaitFor([&] { return !SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_START").empty(); }));
  s->StopWatch("x");
  ASSERT_TRUE(WaitFor([&] { return !SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").empty(); }));
  EXPECT_FALSE(s->Playing());
  EXPECT_EQ(s->AddWatch("x", 1, 0, -1), 0);
  EXPECT_TRUE(s->Running()) << "answered only once the run had left";
  EXPECT_GT(kit.Inflight(0), 0u) << "the stop was not yet taken";
  kit.Ack();
  EXPECT_TRUE(WaitFor([&] { return !s->Running(); }));
  EXPECT_EQ(s->QueuedRequests(), 0u) << "a watch asked of a leaving run ends with it";
}

// StopWatch while the session thread waits for an event: the thread goes on to its send step and
// the queued stop goes out; leaving then sends no second one.
TEST_F(P2PStreamTest, AStopThatWentOutFromTheQueueIsNotSentAgainOnLeaving) {
  StartStreaming();
  bool asked = false;
  kit.onEvent = [&] {
    if (!asked) asked = true, s->StopWatch("x");
  };
  s->PassOnce();
  ASSERT_TRUE(asked);
  ASSERT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size(), 1u) << "the queued stop went out";
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
  s->LeaveSession();
  EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size(), 1u) << "one stop reaches the camera";
  EXPECT_EQ(kit.closes, 1);
}

// The queued stop went out but the kit has not handed it over yet: leaving waits for that before
// it closes the session, so the camera is not left streaming.
TEST_F(P2PStreamTest, LeavingWaitsForAStopFromTheQueueToBeHandedOver) {
  StartStreaming();
  kit.autoAck = false;
  bool asked = false;
  kit.onEvent = [&] {
    if (!asked) asked = true, s->StopWatch("x");
  };
  s->PassOnce();
  ASSERT_TRUE(asked);
  ASSERT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size(), 1u);
  ASSERT_GT(kit.Pend(0, 0, 0), 0) << "the stop is still with the kit";
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
  int closesAtHandOver = -1;
  kit.onEvent = [&] {
    if (closesAtHandOver < 0) closesAtHandOver = kit.closes;
    kit.Ack();
  };
  s->LeaveSession();
  EXPECT_EQ(closesAtHandOver, 0) << "the session was closed before the stop was handed over";
  EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size(), 1u);
  EXPECT_EQ(kit.closes, 1);
}

// The camera streams until it has the stop, so the kit's event wait returns at once each time:
// the wait for the hand-over is one of time, not of a number of events.
TEST_F(P2PStreamTest, AStreamingCameraDoesNotCutTheWaitForTheStopShort) {
  StartStreaming();
  kit.autoAck = false;
  s->StopWatch("x");
  EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
  int events = 0, closesAtHandOver = -1;
  kit.onEvent = [&] {
    kit.PushEvent(p2pkit::kEventWrite);  // the camera's media, acknowledged writes: never quiet
    if (++events == 200 && closesAtHandOver < 0) {
      closesAtHandOver = kit.closes;
      kit.Ack();
    }
  };
  s->LeaveSession();
  EXPECT_EQ(closesAtHandOver, 0) << "the session was closed before the stop was handed over";
  EXPECT_EQ(kit.closes, 1);
}

// A stop the camera acknowledged may still be unread there: leaving waits for the camera's
// answer before it closes the session under it, and a camera that never answers is left soon.
TEST_F(P2PStreamTest, LeavingWaitsForTheCamerasAnswerToTheStop) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the camera answers" : "the camera never answers");
    StartStreaming();
    const int closesBefore = kit.closes;
    const size_t stopsBefore = SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size();
    s->StopWatch("x");
    EXPECT_EQ(s->PassOnce(), CP2PStream::kPassStop);
    int events = 0, closesAtAnswer = -1;
    kit.onEvent = [&] {
      if (++events == 5 && answers) {
        closesAtAnswer = kit.closes - closesBefore;
        Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_STOP", "0", "");
      }
    };
    s->LeaveSession();
    if (answers) {
      EXPECT_EQ(closesAtAnswer, 0) << "the session was closed before the camera answered";
    }
    EXPECT_GE(events, 5) << "leaving did not wait at all";
    EXPECT_EQ(kit.closes - closesBefore, 1);
    EXPECT_EQ(SentOf(ParseFrames(kit.Wire()), "CMD_STREAM_STOP").size() - stopsBefore, 1u);
    kit.onEvent = nullptr;
  }
}

// One frame is three kit messages: with the send queue full part-way the rest follows before
// anything else, so the device never sees a torn frame.
TEST_F(P2PStreamTest, FramesGoOutWholeWhenTheSendQueueFills) {
  Make();
  Authenticate();
  Drain(1);  // the heartbeat
  kit.autoAck = false;
  kit.cfg.queue[0] = 4;  // room for one frame and a bit
  for (int i = 0; i < 5; ++i) s->SetAlertorPreset(("A" + std::to_string(i)).c_str(), i);
  for (int round = 0; round < 20 && s->QueuedRequests(); ++round) {
    s->PassOnce();
    s->PassOnce();
    kit.Ack();
  }
  s->PassOnce();
  EXPECT_FALSE(s->FrameHalfSent());
  bool torn = true;
  auto frames = ParseFrames(kit.Wire(), &torn);
  EXPECT_FALSE(torn);
  auto presets = SentOf(frames, "CMD_ALERTOR_PTZ_SET");
  ASSERT_EQ(presets.size(), 5u) << "none was lost to the full queue";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AttrOf(presets[i], "ADDR_CODE"), "A" + std::to_string(i));
}

TEST_F(P2PStreamTest, FortyTalkPacketsFitOnePassAndABacklogIsCutToTheFiveNewest) {
  Make();
  Authenticate();
  Drain(1);
  ASSERT_EQ(s->StartTalk("1234567", false), 0);
  Drain(1);
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0", "<RA_START_RESPONSE AudioCodec=\"G711\" />");
  s->PassOnce();
  kit.ClearWire();
  seen = 0;
  // The device confirms nothing during the pass: the queue's own room must hold them.
  kit.autoAck = false;
  unsigned char audio[160];
  for (int i = 0; i < 100; ++i) {
    std::memset(audio, i, sizeof audio);
    KDX_AudioData p{sizeof audio, 0, static_cast<uint16_t>(i), 0, static_cast<uint32_t>(i), audio};
    s->InputAudioData("1234567", p);
  }
  s->SendAudioData();
  bool torn = true;
  auto frames = ParseFrames(kit.Wire(), &torn);
  EXPECT_FALSE(torn);
  ASSERT_EQ(frames.size(), 40u);
  // Each is the talk-audio message: its text, four zero bytes, the 20-byte header, the audio.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"MEDIA_DATA_MESSAGE\"\n"
      "Msg_code=\"3\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\nStartPos=\"0\"\nDataLen=\"180\"\n/>\n</MESSAGE_BODY>\n"
      "</XML_VELMAR>";
  ASSERT_EQ(frames[0].substr(0, text.size()), text);
  EXPECT_EQ(frames[0].size(), text.size() + 4 + 20 + 160);
  EXPECT_EQ(frames[39].back(), static_cast<char>(39));
  EXPECT_EQ(s->QueuedAudio(), 5u);
  kit.Ack();
  kit.ClearWire();
  s->SendAudioData();
  frames = ParseFrames(kit.Wire());
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames[0].back(), static_cast<char>(95)) << "the five newest stayed";
}

TEST_F(P2PStreamTest, TalkAudioForADeviceThatNeverAcceptsKeepsOnlyTheNewest) {
  Make();
  Authenticate();
  ASSERT_EQ(s->StartTalk("1234567", false), 0);
  Drain(1);
  // No answer to the talk start: the capture goes on queuing, and the queue must not grow for ever.
  unsigned char audio[160] = {0};
  const uint32_t n = 2000;
  for (uint32_t i = 0; i < n; ++i) {
    KDX_AudioData p{sizeof audio, i, static_cast<uint16_t>(i), 0, i, audio};
    s->InputAudioData("1234567", p);
  }
  EXPECT_LE(s->QueuedAudio(), 500u);
  EXPECT_GT(s->QueuedAudio(), 0u);
  s->PassOnce();
  EXPECT_TRUE(SentOf(Drain(1), "3").empty()) << "no talk audio before the device accepts";
}

TEST_F(P2PStreamTest, TalkStartsAndStopsWithTheDevicesAnswers) {
  Make();
  s->AddWatch("x", 1, 0, 1);
  Authenticate();
  Drain();
  EXPECT_EQ(s->StopTalk("x"), -115);
  ASSERT_EQ(s->StartTalk("x", false), 0);
  EXPECT_EQ(s->StartTalk("x", false), -2);
  auto f = SentOf(Drain(), "CMD_RA_START");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(BodyOf(f[0]),
            "<RA_START_PARAM\nSessionid=\"S-77\"\nAudioForamt=\"G711\"\nChannels=\"1\"\nSampleRate=\"8000\"\n"
            "Bitrate=\"64000\"\nRTPSendPort=\"0\"\nConnectType=\"1\"\n/>");
  // Refused: the talk stays requested.
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "-1", "");
  s->PassOnce();
  auto t = sink.Of(KDX_MSG_RSP_START_TALK);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].len, sizeof(KDX_TALK_INFO));
  EXPECT_EQ(RecordOf<KDX_TALK_INFO>(t[0]).result, -1);
  EXPECT_STREQ(RecordOf<KDX_TALK_INFO>(t[0]).devId, "1234567");
  EXPECT_EQ(s->StartTalk("x", false), -2);
  // Accepted.
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0",
        "<RA_START_RESPONSE AudioCodec=\"G711\" Samplerate=\"16000\" RTPRecvPort=\"7000\" />");
  s->PassOnce();
  t = sink.Of(KDX_MSG_RSP_START_TALK);
  ASSERT_EQ(t.size(), 2u);
  auto info = RecordOf<KDX_TALK_INFO>(t[1]);
  EXPECT_EQ(info.result, 0);
  EXPECT_STREQ(info.audioInfo.codec, "G711");
  EXPECT_EQ(info.audioInfo.samplerate, 16000);
  EXPECT_EQ(info.audioInfo.bitspersample, 16);
  EXPECT_EQ(info.audioInfo.channels, 1);
  EXPECT_EQ(info.audioInfo.framerate, 8);
  // Unreadable parameters.
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0", "<SOMETHING_ELSE />");
  s->PassOnce();
  EXPECT_EQ(RecordOf<KDX_TALK_INFO>(sink.Of(KDX_MSG_RSP_START_TALK)[2]).result, -4);

  EXPECT_EQ(s->StopTalk("x"), 0);
  auto stop = SentOf(Drain(), "CMD_RA_STOP");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(BodyOf(stop[0]), "<RA_STOP_PARAM\nSessionid=\"S-77\"\n/>");
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", "0", "");
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_STOP", "9", "");
  PassUntilRead();
  auto st = sink.Of(KDX_MSG_RSP_STOP_TALK);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].len, sizeof(KDX_MSG_RESULT));
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(st[0]).result, 0);
  EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(st[1]).result, 9);
  // A start reply after the stop is not taken.
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0", "<RA_START_RESPONSE />");
  s->PassOnce();
  EXPECT_EQ(sink.Of(KDX_MSG_RSP_START_TALK).size(), 3u);
}

struct MicPackets {
  static std::mutex m;
  static std::vector<std::string> ids;
  static int Sink(const char* devId, KDX_AudioData) {
    std::lock_guard<std::mutex> lock(m);
    ids.push_back(devId);
    return 0;
  }
};
std::mutex MicPackets::m;
std::vector<std::string> MicPackets::ids;

TEST_F(P2PStreamTest, TheMicrophoneCapturesUnderTheChannelsIdentifierUntilTalkStops) {
  CP2PStream::SetMicrophoneSinkForTest(&MicPackets::Sink);
  Make();
  s->AddWatch("x", 1, 0, 1);
  Authenticate();
  Drain();
  ASSERT_EQ(s->StartTalk("x", true), 0);
  Drain();
  EXPECT_FALSE(CP2PStream::MicrophoneRunning());
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0", "<RA_START_RESPONSE AudioCodec=\"G711\" />");
  s->PassOnce();
  ASSERT_TRUE(CP2PStream::MicrophoneRunning());
  // The capture's packets (silence from the test's audio driver) go out under the channel's id.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(MicPackets::m);
      if (!MicPackets::ids.empty()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard<std::mutex> lock(MicPackets::m);
    ASSERT_FALSE(MicPackets::ids.empty());
    EXPECT_EQ(MicPackets::ids[0], "1234567-CH-2");
  }
  EXPECT_EQ(s->StopTalk("x"), 0);
  EXPECT_FALSE(CP2PStream::MicrophoneRunning());
  // A session that goes away while its capture runs takes the capture with it.
  ASSERT_EQ(s->StartTalk("x", true), 0);
  Reply("REVERSE_AUDIO_MESSAGE", "CMD_RA_START", "0", "<RA_START_RESPONSE />");
  Drain();
  ASSERT_TRUE(CP2PStream::MicrophoneRunning());
  s.reset();
  EXPECT_FALSE(CP2PStream::MicrophoneRunning());
  CP2PStream::SetMicrophoneSinkForTest(nullptr);
}

TEST_F(P2PStreamTest, DeviceFunctionRequestsCarryTheirExactBodies) {
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  Drain();
  struct Case {
    std::function<int()> call;
    const char* type;
    const char* code;
    const char* body;
  } cases[] = {
      {[&] { return s->PTZAction("x", "<PTZ_PARAM Cmd=\"1\" />"); }, "PTZ_CONTROL_MESSAGE", "PTZ_CMD",
       "<PTZ_PARAM Cmd=\"1\" />"},
      {[&] { return s->GetDevConfig(1020); }, "SYSTEM_CONFIG_GET_MESSAGE", "1020", ""},
      {[&] { return s->SetDevConfig(1021, "<A B=\"1\" />"); }, "SYSTEM_CONFIG_SET_MESSAGE", "1021", "<A B=\"1\" />"},
      {[&] { return s->DevSystemControl(3001, "<REBOOT />"); }, "SYSTEM_CONTROL_MESSAGE", "3001", "<REBOOT />"},
      {[&] { return s->StartAlertorBind(); }, "SMART_ALARM_MESSAGE", "CMD_START_ALERTOR_BIND", ""},
      {[&] { return s->StopAlertorBind(); }, "SMART_ALARM_MESSAGE", "CMD_STOP_ALERTOR_BIND", ""},
      {[&] { return s->GetAlertorList(); }, "SMART_ALARM_MESSAGE", "CMD_GET_ALERTOR_LIST", ""},
      {[&] { return s->DelAlertorBind("0A1B"); }, "SMART_ALARM_MESSAGE", "CMD_DELETE_ALERTOR_BIND",
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"0A1B\"/>\n            </ALERTOR_LIST>"},
      {[&] { return s->SetSecurity("0A1B", 3, 1); }, "SMART_ALARM_MESSAGE", "CMD_SECURITY_SET",
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"0A1B\" ENABLE=\"1\"/>\n            </ALERTOR_LIST>\n"
       "            <ALERTOR_GROUP EVENT_TYPE=\"3\"/>"},
      {[&] { return s->GetSecurity(); }, "SMART_ALARM_MESSAGE", "CMD_SECURITY_GET", ""},
      {[&] { return s->SetAlertorAlias("0A1B", "Door \"A\""); }, "SMART_ALARM_MESSAGE", "CMD_ALERTOR_ALIAS_SET",
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"0A1B\" ALIAS=\"Door &quot;A&quot;\"/>\n            </ALERTOR_LIST>"},
      {[&] { return s->SetAlertorPreset("0A1B", 7); }, "SMART_ALARM_MESSAGE", "CMD_ALERTOR_PTZ_SET",
       "<ALERTOR_LIST>\n            <ALERTOR ADDR_CODE=\"0A1B\" PRESET=\"7\"/>\n            </ALERTOR_LIST>"},
      {[&] { return s->GetAlmPicture(12, 2, "/tmp/p.jpg"); }, "SMART_ALARM_MESSAGE", "CMD_ALARM_PICTURE_GET",
       "<PICTURE ALARM_ID=\"12\" PIC_IDX=\"2\" />"},
      {[&] { return s->ConfirmAlertorAlm("0A1B"); }, "SMART_ALARM_MESSAGE", "CMD_ALARM_CONFIRM",
       "<ALERTOR ADDR_CODE=\"0A1B\" />"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), 0) << c.code;
    auto f = Drain(1);
    ASSERT_EQ(f.size(), 1u) << c.code;
    std::string head = std::string("<MESSAGE_HEADER\nMsg_type=\"") + c.type + "\"\nMsg_code=\"" + c.code +
                       "\"\nMsg_flag=\"0\"\n/>\n";
    EXPECT_NE(f[0].find(head), std::string::npos) << f[0];
    EXPECT_EQ(BodyOf(f[0]), c.body) << c.code;
    if (!*c.body) {
      EXPECT_NE(f[0].find("<MESSAGE_BODY/>"), std::string::npos);
    }
  }
  // With a channel, PTZ carries it in front of the command.
  Make();
  s->AddWatch("x", 1, 0, 3);
  Authenticate();
  kit.ClearWire();
  seen = 0;
  Drain();
  s->PTZAction("x", "<PTZ_PARAM Cmd=\"2\" />");
  auto ptz = SentOf(Drain(), "PTZ_CMD");
  ASSERT_EQ(ptz.size(), 1u);
  EXPECT_EQ(BodyOf(ptz[0]), "<channelid>3</channelid>\n<PTZ_PARAM Cmd=\"2\" />");
  // A body that cannot fit its buffer is not sent cut short.
  std::string huge(2000, 'x');
  s->DelAlertorBind(huge.c_str());
  EXPECT_EQ(s->QueuedRequests(), 0u);
  // The next authentication uses the changed account.
  s->ModifyDevAccess("newuser", "newpass");
  kit.PushEvent(p2pkit::kEventClose);
  s->PassOnce();
  kit.ClearWire();
  Connect();
  auto auth = ParseFrames(kit.Wire());
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(AttrOf(auth[0], "Username"), "newuser");
  EXPECT_EQ(AttrOf(auth[0], "Password"), "newpass");
}

TEST_F(P2PStreamTest, AlertorSecurityAndConfigurationRepliesReachTheApplication) {
  Make();
  s->AddWatch("x", 1, 0, 0);
  Authenticate();
  Drain();
  struct Case {
    const char* code;
    const char* flag;
    const char* body;
    unsigned int msg;
    int result;           // for a KDX_MSG_RESULT
    const char* text;     // for a device text
  } cases[] = {
      {"CMD_START_ALERTOR_BIND", "0", "", KDX_MSG_RSP_START_ALERTOR_BIND, 0, nullptr},
      {"CMD_START_ALERTOR_BIND", "5", "", KDX_MSG_RSP_START_ALERTOR_BIND, 5, nullptr},
      {"CMD_STOP_ALERTOR_BIND", "-2", "", KDX_MSG_RSP_STOP_ALERTOR_BIND, -2, nullptr},
      {"CMD_GET_ALERTOR_LIST", "0", "<ALERTOR_LIST><ALERTOR ADDR_CODE=\"1\"/></ALERTOR_LIST>",
       KDX_MSG_RSP_GET_ALERTOR_LIST_OK, 0,
       "<DevId>1234567-CH-1</DevId>\n<ALERTOR_LIST><ALERTOR ADDR_CODE=\"1\"/></ALERTOR_LIST>\n"},
      {"CMD_GET_ALERTOR_LIST", "4", "", KDX_MSG_RSP_GET_ALERTOR_LIST_FAILED, 4, nullptr},
      {"CMD_DELETE_ALERTOR_BIND", "0", "", KDX_MSG_RSP_DEL_ALERTOR_BIND, 0, nullptr},
      {"CMD_SECURITY_SET", "1", "", KDX_MSG_RSP_SECURITY_SET, 1, nullptr},
      {"CMD_SECURITY_GET", "0", "<SEC ON=\"1\"/>", KDX_MSG_RSP_SECURITY_GET_OK, 0,
       "<DevId>1234567-CH-1</DevId>\n<SEC ON=\"1\"/>\n"},
      {"CMD_SECURITY_GET", "3", "", KDX_MSG_RSP_SECURITY_GET_FAILED, 3, nullptr},
      {"CMD_ALERTOR_ALIAS_SET", "0", "", KDX_MSG_RSP_ALERTOR_ALIAS_SET, 0, nullptr},
      {"CMD_ALERTOR_PTZ_SET", "6", "", KDX_MSG_RSP_ALERTOR_PTZ_SET, 6, nullptr},
      {"CMD_ALARM_CONFIRM", "0", "", KDX_MSG_RSP_ALARM_CONFIRM, 0, nullptr},
      {"CMD_ALARM_NOTIFY", "0", "<ALM A=\"1\"/>", KDX_MSG_NOTIFY_ALERTOR_ALM, 0,
       "<DevId>1234567-CH-1</DevId>\n<ALM A=\"1\"/>\n"},
      {"CMD_ALARM_NOTIFY", "0", "", KDX_MSG_NOTIFY_ALERTOR_ALM, 0, ""},
  };
  for (const auto& c : cases) {
    sink.Clear();
    Reply("SMART_ALARM_MESSAGE", c.code, c.flag, c.body);
    s->PassOnce();
    auto m = sink.Messages();
    ASSERT_EQ(m.size(), 1u) << c.code << " " << c.flag;
    EXPECT_EQ(m[0].code, c.msg) << c.code;
    if (c.text) {
      EXPECT_EQ(m[0].len, *c.text ? std::strlen(c.text) + 1 : 0u) << c.code;
      EXPECT_STREQ(m[0].bytes.c_str(), c.text);
    } else {
      ASSERT_EQ(m[0].len, sizeof(KDX_MSG_RESULT)) << c.code;
      auto r = RecordOf<KDX_MSG_RESULT>(m[0]);
      EXPECT_STREQ(r.devId, "1234567-CH-1");
      EXPECT_EQ(r.result, c.result) << c.code;
    }
  }
  // A list or security success without a body gives nothing; unknown codes neither.
  sink.Clear();
  Reply("SMART_ALARM_MESSAGE", "CMD_GET_ALERTOR_LIST", "0", "");
  Reply("SMART_ALARM_MESSAGE", "CMD_SECURITY_GET", "0", "");
  Reply("SMART_ALARM_MESSAGE", "CMD_SOMETHING", "0", "");
  Reply("SOME_OTHER_MESSAGE", "X", "0", "");
  Reply("PTZ_CONTROL_MESSAGE", "PTZ_CMD", "1", "");
  PassUntilRead();
  EXPECT_TRUE(sink.Messages().empty());

  // Configuration replies: the code in the low 24 bits, the flag in the high 8.
  Reply("SYSTEM_CONFIG_GET_MESSAGE", "1020", "2", "<CFG A=\"1\" />");
  Reply("SYSTEM_CONTROL_MESSAGE", "3001", "0", "");
  Reply("SYSTEM_CONFIG_SET_MESSAGE", "1021", "-1", "");
  PassUntilRead();
  auto m = sink.Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].code & 0xFFFFFFu, 1020u);
  EXPECT_EQ(m[0].code >> 24, 2u);
  EXPECT_STREQ(m[0].bytes.c_str(), "\n<CFG A=\"1\" />\n");
  EXPECT_EQ(m[0].len, std::strlen("\n<CFG A=\"1\" />\n") + 1);
  EXPECT_EQ(m[1].code, 3001u);
  EXPECT_EQ(m[1].len, 0u);
  EXPECT_EQ(m[2].code, 0xFF0003FDu);
}

TEST_F(P2PStreamTest, AlarmReportsGiveOneMessageEachInDocumentOrder) {
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  Drain();
  std::string body = "<ALARM_REPORT_PARAM>";
  for (int i = 0; i < 3; ++i)
    body += "<ALARM_ITEM><ALARM_TIME Year=\"2026\" Month=\"3\" Day=\"" + std::to_string(10 + i) +
            "\" Hour=\"8\" Minute=\"30\" Second=\"5\" /><ALARM_INFO Alarm_code=\"" + std::to_string(i + 1) +
            "\" Alarm_flag=\"1\" Alarm_level=\"2\" Alarm_data=\"zone" + std::to_string(i) + "\" /></ALARM_ITEM>";
  body += "</ALARM_REPORT_PARAM>";
  Reply("ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0", body);
  s->PassOnce();
  auto a = sink.Of(KDX_MSG_NOTIFY_ALARM);
  ASSERT_EQ(a.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto r = RecordOf<KDX_ALARM_INFO>(a[i]);
    EXPECT_EQ(a[i].len, sizeof(KDX_ALARM_INFO));
    EXPECT_STREQ(r.devId, "1234567");
    EXPECT_EQ(r.type, i + 21);
    EXPECT_EQ(r.flag, 1);
    EXPECT_EQ(r.level, 2);
    EXPECT_STREQ(r.data, ("zone" + std::to_string(i)).c_str());
    struct tm t {};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 10 + i;
    t.tm_hour = 8;
    t.tm_min = 30;
    t.tm_sec = 5;
    t.tm_isdst = -1;
    EXPECT_EQ(r.time, static_cast<int32_t>(mktime(&t)));
  }
}

TEST_F(P2PStreamTest, AlarmPicturesAreWrittenFromTheTailOfTheReply) {
  orvtest::TempDir dir;
  Make();
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  Drain();
  std::string picture = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, '\0') + "\xFF\xD9";
  struct Case {
    std::string fileLen;  // the FILE_LEN attribute, or none
    std::string path;
    int result;
  } cases[] = {
      {std::to_string(picture.size()), dir.File("alarm.jpg"), 0},
      {"0", dir.File("zero.jpg"), -3},
      {"", dir.File("none.jpg"), -4},
      {"999999", dir.File("long.jpg"), -4},
      {std::to_string(picture.size()), dir.File("no/such/dir.jpg"), -2},
  };
  for (const auto& c : cases) {
    sink.Clear();
    s->GetAlmPicture(1, 0, c.path.c_str());
    Drain(1);
    std::string attr = c.fileLen.empty() ? "" : " FILE_LEN=\"" + c.fileLen + "\"";
    std::string text = DevMessage("SMART_ALARM_MESSAGE", "CMD_ALARM_PICTURE_GET", "0", "<PICTURE" + attr + " />");
    kit.PushFrame(text + picture);
    s->PassOnce();
    auto m = sink.Of(KDX_MSG_RSP_ALARM_PICTURE_GET);
    ASSERT_EQ(m.size(), 1u) << c.path;
    EXPECT_EQ(RecordOf<KDX_MSG_RESULT>(m[0]).result, c.result) << c.path;
    auto file = orvtest::ReadFile(c.path);
    if (c.result == 0)
      EXPECT_EQ(std::string(file.begin(), file.end()), picture);
    else
      EXPECT_TRUE(file.empty()) << c.path;
  }
}

TEST_F(P2PStreamTest, AKitEventErrorWaitsBeforeTheNextPass) {
  Make();
  Authenticate();
  kit.SetEventError(p2pkit::kErrSystem);
  auto t0 = std::chrono::steady_clock::now();
  s->PassOnce();
  s->PassOnce();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 180ms) << "two failing passes must not spin";
}

TEST_F(P2PStreamTest, RecordingNeedsALiveViewAndNamesFilesSafelyWithoutOverwriting) {
  orvtest::TempDir dir;
  Make("../evil/dev\\id");
  EXPECT_EQ(s->StartRecord(dir.path.c_str(), 600), -1) << "no live view";
  s->AddWatch("x", 1, 0, -1);
  Authenticate();
  Drain();
  Reply("LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", StreamReplyBody());
  s->PassOnce();
  ASSERT_EQ(s->StartRecord(dir.path.c_str(), 600), 0);
  std::string first = s->RecordPath();
  std::time_t now = std::time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  char date[48];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d-", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  EXPECT_EQ(first.rfind(dir.path + "/.._evil_dev_id-" + date, 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 7), "-av.mp4");
  EXPECT_EQ(first.find('\\'), std::string::npos);
  // Opened again: a new file, the first one kept.
  ASSERT_EQ(s->StartRecord(dir.path.c_str(), 600), 0);
  std::string second = s->RecordPath();
  EXPECT_NE(second, first);
  EXPECT_EQ(s->StopRecord(), 0);
  EXPECT_TRUE(s->RecordPath().empty());
  EXPECT_FALSE(orvtest::ReadFile(first).empty());
  EXPECT_FALSE(orvtest::ReadFile(second).empty());
  // A name already taken is never opened again: the next free one is used.
  NetSDK_VIDEO_PARAM v{};
  std::snprintf(v.codec, sizeof v.codec, "H264");
  v.width = 176;
  v.height = 144;
  v.framerate = 25;
  std::string hex = kClipConfigHex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    v.config[v.configLen++] = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  ASSERT_TRUE(orvtest::WriteFile(dir.File("taken.mp4"), "old", 3));
  std::string path;
  void* h = orv::OpenNewRecordFile(dir.path + "/", "taken", &v, nullptr, &path);
  ASSERT_NE(h, nullptr);
  ZV_MP4_Write_Close(h);
  EXPECT_EQ(path, dir.File("taken-1.mp4"));
  auto old = orvtest::ReadFile(dir.File("taken.mp4"));
  EXPECT_EQ(std::string(old.begin(), old.end()), "old");
  // A directory that cannot take the file.
  EXPECT_EQ(s->StartRecord(dir.File("missing").c_str(), 600), -2);
}

// The session's link over the stand-in kit: the kit's own results come through for the session
// to tell apart, and the IDevLink side maps them as every link does.
class P2PStreamLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p2pkit::Config cfg;
    cfg.queue[0] = 1;  // room for one unconfirmed message
    ASSERT_EQ(link.Begin("u", "p", "srv", "relays", cfg, nullptr), 0);
    link.SetPeer("cam-1");
  }
  p2ptest::FakeKit kit;
  P2PStreamLink link{&kit};
};

TEST_F(P2PStreamLinkTest, AnOpenDoesNotWaitForItsConnectAndLeavesTheLastSessionToTheSession) {
  EXPECT_EQ(link.Instance(), 0x00010001u);
  ASSERT_EQ(link.Connect({}), 0);
  EXPECT_TRUE(link.Connected());
  EXPECT_EQ(kit.openedPeer, "cam-1");
  ASSERT_EQ(link.Connect({}), 0);
  EXPECT_EQ(kit.opens, 2);
  EXPECT_EQ(kit.closes, 0) << "the session closes its kit sessions itself";
  kit.openResult = p2pkit::kErrNoSess;
  EXPECT_EQ(link.Connect({}), p2pkit::kErrNoSess);
  EXPECT_FALSE(link.Connected());
  kit.openResult = 0;
  ASSERT_EQ(link.Connect({}), 0);
  link.End();
  EXPECT_EQ(kit.closes, 1);
  EXPECT_EQ(kit.cleanups, 1);
  link.End();
  EXPECT_EQ(kit.cleanups, 1) << "an ended instance is not ended again";
}

TEST_F(P2PStreamLinkTest, ReadsAndWritesGiveTheKitsResults) {
  ASSERT_EQ(link.Connect({}), 0);
  char small[16];
  std::vector<char> big(700000);
  uint32_t prio = p2pkit::kAnyPriority;
  kit.PushMessage(std::string(600000, 'Z'));
  EXPECT_EQ(link.ReadAny(small, sizeof small, &prio), p2pkit::kErrBufSize);
  EXPECT_EQ(link.Read(small, sizeof small), -1);
  EXPECT_EQ(link.ReadAny(big.data(), static_cast<unsigned int>(big.size()), &prio), 600000) << "it stayed first";
  EXPECT_EQ(prio, 0u);
  EXPECT_EQ(link.ReadAny(small, sizeof small, &prio), p2pkit::kErrNoData);
  EXPECT_EQ(link.Read(small, sizeof small), 0);
  kit.autoAck = false;
  EXPECT_EQ(link.Send("ab", 2), 2);
  EXPECT_EQ(link.Pending(), 1);
  EXPECT_EQ(link.Send("cd", 2), p2pkit::kErrBusy);
  EXPECT_EQ(link.Write("cd", 2), 0) << "no room now";
  kit.SetWriteError(p2pkit::kErrNotConn);
  EXPECT_EQ(link.Send("cd", 2), p2pkit::kErrNotConn);
  EXPECT_EQ(link.Write("cd", 2), -1);
  uint32_t code = 0;
  EXPECT_EQ(link.PathCode(&code), 0);
  EXPECT_EQ(code, kit.pathCode);
}

TEST_F(P2PStreamLinkTest, AWaitIsOneEventWaitAndKeepsWhatItSaw) {
  ASSERT_EQ(link.Connect({}), 0);
  const struct {
    uint32_t event;
    int want;
  } cases[] = {
      {p2pkit::kEventRead, orv::IDevLink::kReadable},   {p2pkit::kEventWrite, orv::IDevLink::kWritable},
      {p2pkit::kEventClose, orv::IDevLink::kClosed},    {p2pkit::kEventConnect, orv::IDevLink::kNothing},
      {p2pkit::kEventLogin, orv::IDevLink::kNothing},   {p2pkit::kEventLogout, orv::IDevLink::kNothing},
      {p2pkit::kEventInfo, orv::IDevLink::kNothing},
  };
  for (const auto& c : cases) {
    kit.PushEvent(c.event);
    EXPECT_EQ(link.Wait(100, -1, orv::IDevLink::kReadable), c.want) << c.event;
    EXPECT_EQ(link.LastResult(), 0) << c.event;
    EXPECT_EQ(link.LastEvent(), c.event);
  }
  kit.readWhileWaiting = false;
  EXPECT_EQ(link.Wait(0, -1, orv::IDevLink::kReadable), orv::IDevLink::kNothing);
  EXPECT_EQ(link.LastResult(), p2pkit::kErrTimeout);
  EXPECT_EQ(link.LastEvent(), 0u);
  kit.SetEventError(p2pkit::kErrSystem);
  EXPECT_EQ(link.Wait(0, -1, orv::IDevLink::kReadable), orv::IDevLink::kNothing);
  EXPECT_EQ(link.LastResult(), p2pkit::kErrSystem);
}

}  // namespace
