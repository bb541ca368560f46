// The RTSP stream wrapper without a network: frames handed in as the RTSP client's callback
// would, checked at the media and message callbacks and in the MP4 files it writes.
#include <dirent.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Session/RtspClass.h"
#include "tests/funclib/SessionTestUtil.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

using sessiontest::Bytes;
using sessiontest::Recorder;

Bytes Nal(int type, size_t size) {
  Bytes b(size, 0x5A);
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  b[4] = static_cast<uint8_t>(0x60 | type);
  return b;
}

void Feed(CRtspClass& w, unsigned long type, const Bytes& data, int key, double stamp) {
  FRAME_EXTDATA ext;
  std::memset(&ext, 0, sizeof ext);
  ext.bIsKey = key;
  ext.timestamp = stamp;
  ext.pUserData = &w;
  Bytes copy = data;
  CRtspClass::OnRealDataCallBack(1, type, reinterpret_cast<char*>(copy.data()), copy.size(), &ext);
}

__STREAM_AV_PARAM Description(bool video, bool audio) {
  __STREAM_AV_PARAM av;
  std::memset(&av, 0, sizeof av);
  std::strcpy(av.tag, "VelmarH264");
  av.bHaveVideo = video;
  av.bHaveAudio = audio;
  std::strcpy(av.videoParam.codec, "H264");
  av.videoParam.width = 320;
  av.videoParam.height = 240;
  av.videoParam.framerate = 25;
  av.videoParam.bitrate = 512000;
  Bytes cfg = sessiontest::ClipConfig();
  std::memcpy(av.videoParam.config, cfg.data(), std::min<size_t>(cfg.size(), 256));
  av.videoParam.configLen = static_cast<int32_t>(std::min<size_t>(cfg.size(), 256));
  if (audio) {
    std::strcpy(av.audioParam.codec, "PCMU");
    av.audioParam.samplerate = 8000;
    av.audioParam.bitspersample = 16;
    av.audioParam.channels = 1;
    av.audioParam.bitrate = 64000;
  }
  return av;
}

void FeedDescription(CRtspClass& w, const __STREAM_AV_PARAM& av) {
  Bytes b(reinterpret_cast<const uint8_t*>(&av), reinterpret_cast<const uint8_t*>(&av) + sizeof av);
  Feed(w, 2, b, 0, 0);
}

// The clip as the RTSP client hands it on: each parameter set alone with the key flag, then
// the picture's slices as one frame (key flag on IDR pictures), then a G.711 packet.
void FeedClip(CRtspClass& w, size_t pictures, bool audio) {
  auto clip = sessiontest::Clip();
  double ts = 1000;
  for (size_t i = 0; i < pictures && i < clip.size(); ++i, ts += 3600) {
    Bytes slices;
    for (auto& n : clip[i].nals) {
      int t = n[0] & 0x1F;
      Bytes b = sessiontest::WithStartCode(n);
      if (t == 7 || t == 8) Feed(w, 0, b, 1, ts);
      else if (t == 1 || t == 5) slices.insert(slices.end(), b.begin(), b.end());
    }
    Feed(w, 0, slices, clip[i].key ? 1 : 0, ts);
    if (audio) Feed(w, 1, Bytes(320, 0x55), 0, ts);
  }
}

std::vector<std::string> Mp4Files(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mp4") == 0) out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RtspWrapper : public ::testing::Test {
 protected:
  void SetUp() override { Recorder::Get().Install(); }
  void TearDown() override { orv::ClearSdkClockForTest(); }
  std::vector<sessiontest::MediaFrame> Video() {
    std::vector<sessiontest::MediaFrame> v;
    for (auto& f : Recorder::Get().Frames())
      if (f.type == 0) v.push_back(f);
    return v;
  }
};

TEST_F(RtspWrapper, ParameterSetsAreJoinedToTheirKeyFrameAndOtherFramesPassAlone) {
  CRtspClass w(&Recorder::Get(), &Recorder::Get());
  ASSERT_EQ(-1, w.AddWatch("DEV1", RtspParam{}));  // nothing to play: realplay refuses
  Bytes sps = Nal(7, 20), pps = Nal(8, 8), idr = Nal(5, 5000), p = Nal(1, 700);
  Feed(w, 0, sps, 1, 10);
  Feed(w, 0, pps, 1, 10);
  EXPECT_TRUE(Recorder::Get().Frames().empty());
  Feed(w, 0, idr, 1, 20);
  EXPECT_FALSE(w.m_bRecvVideo.load());  // a joined frame does not count
  Feed(w, 0, p, 0, 30);
  Bytes audio(160, 0x33);
  Feed(w, 1, audio, 0, 40);
  auto f = Recorder::Get().Frames();
  ASSERT_EQ(3u, f.size());
  EXPECT_EQ("DEV1", f[0].devId);
  EXPECT_EQ(0u, f[0].type);
  ASSERT_EQ(20u + 8 + 5000 + 12, f[0].data.size());
  Bytes joined = sps;
  joined.insert(joined.end(), pps.begin(), pps.end());
  joined.insert(joined.end(), idr.begin(), idr.end());
  EXPECT_EQ(joined, Bytes(f[0].data.begin(), f[0].data.end() - 12));
  EXPECT_TRUE(sessiontest::EndsWithTail(f[0].data));
  EXPECT_EQ(1, f[0].flag);
  EXPECT_EQ(20, f[0].stamp);
  EXPECT_EQ(p.size() + 12, f[1].data.size());
  EXPECT_TRUE(sessiontest::EndsWithTail(f[1].data));
  EXPECT_EQ(0, f[1].flag);
  EXPECT_TRUE(w.m_bRecvVideo.load());
  EXPECT_EQ(1u, f[2].type);
  EXPECT_EQ(audio, f[2].data);  // as received: no trailer
  EXPECT_EQ(0, f[2].flag);
}

// Frames go to the sink the owner handed the stream, never to the application's callback
// directly; a stream handed none delivers nothing.
TEST_F(RtspWrapper, FramesGoOnlyToTheSinkItsOwnerHandedIt) {
  struct Sink : orv::IMediaSink {
    void OnMedia(char* devId, const orv::MediaFrame& f) override {
      got.push_back(std::string(devId) + ":" + std::to_string(f.type) + ":" + std::to_string(f.len));
    }
    std::vector<std::string> got;
  } sink;
  CRtspClass w(nullptr, &sink);
  CRtspClass none(nullptr, nullptr);
  w.AddWatch("OWN", RtspParam{});
  none.AddWatch("NONE", RtspParam{});
  for (CRtspClass* s : {&w, &none}) {
    Feed(*s, 0, Nal(1, 100), 0, 1);
    Feed(*s, 1, Bytes(160, 0x33), 0, 2);
  }
  EXPECT_EQ((std::vector<std::string>{"OWN:0:112", "OWN:1:160"}), sink.got);
  EXPECT_TRUE(Recorder::Get().Frames().empty());
}

TEST_F(RtspWrapper, AParameterSetThatWouldReach256BytesPassesAlone) {
  CRtspClass w(&Recorder::Get(), &Recorder::Get());
  Bytes sps = Nal(7, 200), pps = Nal(8, 56), idr = Nal(5, 900);
  Feed(w, 0, sps, 1, 1);  // held: below 256
  Feed(w, 0, pps, 1, 1);  // 200 + 56 reaches 256: handed on alone
  Feed(w, 0, idr, 1, 1);  // takes the held set along
  auto v = Video();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(pps, Bytes(v[0].data.begin(), v[0].data.end() - 12));
  ASSERT_EQ(200u + 900 + 12, v[1].data.size());
  EXPECT_EQ(sps, Bytes(v[1].data.begin(), v[1].data.begin() + 200));
}

TEST_F(RtspWrapper, AKeyFrameLargerThanTheJoiningBufferIsDeliveredWholeAndOversizedFramesAreDropped) {
  CRtspClass w(&Recorder::Get(), &Recorder::Get());
  Bytes sps = Nal(7, 20), pps = Nal(8, 8);
  Bytes big = Nal(5, CRtspClass::kMaxFrame);  // fits the callback's limit, not the joining buffer
  for (size_t i = 5; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  Feed(w, 0, sps, 1, 1);
  Feed(w, 0, pps, 1, 1);
  Feed(w, 0, big, 1, 2);
  auto v = Video();
  ASSERT_EQ(1u, v.size());
  ASSERT_EQ(28u + big.size() + 12, v[0].data.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), v[0].data.begin() + 28));
  EXPECT_TRUE(sessiontest::EndsWithTail(v[0].data));
  Feed(w, 0, Nal(1, CRtspClass::kMaxFrame + 1), 0, 3);
  EXPECT_EQ(1u, Video().size());
}

TEST_F(RtspWrapper, TheDescriptionBecomesMessage2004) {
  struct Case {
    bool video, audio;
    int flags;
  } cases[] = {{true, true, 257}, {true, false, 1}, {false, true, 256}};
  for (const auto& c : cases) {
    Recorder::Get().Clear();
    CRtspClass w(&Recorder::Get(), &Recorder::Get());
    w.AddWatch("CAM-7", RtspParam{});
    FeedDescription(w, Description(c.video, c.audio));
    auto m = Recorder::Get().MsgsOf(KDX_MSG_RSP_ADD_WATCH);
    ASSERT_EQ(1u, m.size());
    ASSERT_EQ(sizeof(KDX_STREAM_INFO), m[0].data.size());
    KDX_STREAM_INFO info;
    std::memcpy(&info, m[0].data.data(), sizeof info);
    EXPECT_STREQ("CAM-7", info.devId);
    EXPECT_EQ(0, info.result);
    EXPECT_EQ(c.flags, info.streamFlags);
    EXPECT_STREQ("H264", info.videoInfo.codec);
    EXPECT_EQ(320, info.videoInfo.width);
    EXPECT_EQ(100, info.videoInfo.framerate4);
    Bytes cfg = sessiontest::ClipConfig();
    ASSERT_EQ(static_cast<int>(cfg.size()), info.videoInfo.configLen);
    EXPECT_EQ(0, std::memcmp(cfg.data(), info.videoInfo.config, cfg.size()));
    if (c.audio) {
      EXPECT_STREQ("PCMU", info.audioInfo.codec);
      EXPECT_EQ(8000, info.audioInfo.samplerate);
      EXPECT_EQ(64000, info.audioInfo.bitrate);
      EXPECT_EQ(8, info.audioInfo.framerate);
    } else {
      EXPECT_EQ(0, info.audioInfo.framerate);
    }
  }
}

// A described frame rate whose fourfold does not fit the message's field (an SDP may say any
// number) gives 0 there, not a wrapped value; those that fit are multiplied.
TEST_F(RtspWrapper, AFrameRateTooLargeToMultiplyGivesNoFourfoldRate) {
  struct Case {
    int32_t fps, fps4;
  } cases[] = {{25, 100}, {INT32_MAX / 4, INT32_MAX / 4 * 4}, {INT32_MAX / 4 + 1, 0}, {INT32_MAX, 0},
               {INT32_MIN, 0}, {-5, -20}};
  for (const auto& c : cases) {
    Recorder::Get().Clear();
    CRtspClass w(&Recorder::Get(), &Recorder::Get());
    w.AddWatch("CAM-7", RtspParam{});
    __STREAM_AV_PARAM av = Description(true, false);
    av.videoParam.framerate = c.fps;
    FeedDescription(w, av);
    auto m = Recorder::Get().MsgsOf(KDX_MSG_RSP_ADD_WATCH);
    ASSERT_EQ(1u, m.size());
    KDX_STREAM_INFO info;
    std::memcpy(&info, m[0].data.data(), sizeof info);
    EXPECT_EQ(c.fps, info.videoInfo.framerate);
    EXPECT_EQ(c.fps4, info.videoInfo.framerate4) << "frame rate " << c.fps;
  }
}

TEST_F(RtspWrapper, RecordingIsNamedInsideItsDirectoryAndNeverOverwrites) {
  mp4test::TempDir dir;
  CRtspClass w(&Recorder::Get(), &Recorder::Get());
  w.AddWatch("../evil/dev", RtspParam{});  // an identifier from the service is never a path
  FeedDescription(w, Description(true, true));
  ASSERT_EQ(0, w.StartRecord(dir.path.c_str(), 600));
  std::string first = w.CurrentRecordPath();
  ASSERT_EQ(0, w.StartRecord(dir.path.c_str(), 600));  // the same second: a second file
  std::string second = w.CurrentRecordPath();
  w.StopRecord();
  EXPECT_NE(first, second);
  auto files = Mp4Files(dir.path);
  ASSERT_EQ(2u, files.size());
  for (auto& f : files) {
    EXPECT_EQ(0u, f.find(".._evil_dev-")) << f;
    EXPECT_NE(std::string::npos, f.find("-av")) << f;
    EXPECT_EQ(std::string::npos, f.find('\\')) << f;
  }
  for (auto& p : {first, second}) {
    ASSERT_EQ(0u, p.find(dir.path + "/")) << p;
    EXPECT_NE(files.end(), std::find(files.begin(), files.end(), p.substr(dir.path.size() + 1))) << p;
  }
  // A date as well as the time of day: YYYY-MM-DD-HH-MM-SS after the identifier.
  std::string stamp = files[0].substr(std::string(".._evil_dev-").size(), 19);
  EXPECT_EQ('-', stamp[4]);
  EXPECT_EQ('-', stamp[7]);
  EXPECT_EQ('-', stamp[10]);
  // Video only: "-vv".
  CRtspClass v(&Recorder::Get(), &Recorder::Get());
  v.AddWatch("D2", RtspParam{});
  FeedDescription(v, Description(true, false));
  ASSERT_EQ(0, v.StartRecord(dir.path.c_str(), 600));
  EXPECT_NE(std::string::npos, v.CurrentRecordPath().find("-vv.mp4"));
  v.StopRecord();
  // A directory that does not exist: -2, and frames still reach the callback.
  EXPECT_EQ(-2, v.StartRecord((dir.path + "/missing").c_str(), 600));
  Feed(v, 0, Nal(1, 100), 0, 1);
  EXPECT_EQ(1u, Video().size());
}

TEST_F(RtspWrapper, RecordingStartsWithAJoinedKeyFrameAndRenewsItsFileAfterTheSegment) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  mp4test::TempDir dir;
  orv::SetSdkClockForTest(1000000);
  CRtspClass w(&Recorder::Get(), &Recorder::Get());
  w.AddWatch("CAM", RtspParam{});
  FeedDescription(w, Description(true, true));
  ASSERT_EQ(0, w.StartRecord(dir.path.c_str(), 60));
  // A lone IDR and a P frame before any parameter sets: not written.
  Feed(w, 0, Nal(5, 300), 1, 1);
  Feed(w, 0, Nal(1, 300), 0, 2);
  FeedClip(w, 20, true);
  orv::AdvanceSdkClock(61);
  FeedClip(w, 20, true);  // the first frame after the segment opens the next file
  w.StopRecord();
  auto files = Mp4Files(dir.path);
  ASSERT_EQ(2u, files.size());
  for (auto& f : files) {
    std::string path = dir.File(f);
    auto r = mp4test::Run("ffmpeg -v error -xerror -i '" + path + "' -f null - 2>&1");
    EXPECT_EQ(0, r.exitCode) << f << ": " << r.out << r.err;
    std::string err;
    auto sections = mp4test::Probe(path, &err);
    int videoPackets = 0, audioPackets = 0;
    bool firstVideoKey = false;
    for (auto& s : sections) {
      if (s.kind != "PACKET") continue;
      if (s.kv["codec_type"] == "video") {
        if (videoPackets == 0) firstVideoKey = s.kv["flags"].find('K') != std::string::npos;
        ++videoPackets;
      }
      if (s.kv["codec_type"] == "audio") ++audioPackets;
    }
    EXPECT_EQ(20, videoPackets) << f;
    EXPECT_TRUE(firstVideoKey) << f;
    EXPECT_GT(audioPackets, 0) << f;
  }
}

// The owner's calls and the RTSP client's threads meet at the writer: start, stop and writes
// must never overlap (the thread checker sees any that does).
TEST_F(RtspWrapper, RecordingCallsFromTheOwnerDoNotRaceTheStream) {
  mp4test::TempDir dir;
  CRtspClass w(&Recorder::Get(), &Recorder::Get());
  w.AddWatch("RACE", RtspParam{});
  FeedDescription(w, Description(true, true));
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop) FeedClip(w, 10, true);
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(0, w.StartRecord(dir.path.c_str(), 600));
    std::this_thread::yield();
    w.StopRecord();
  }
  stop = true;
  stream.join();
  EXPECT_EQ(20u, Mp4Files(dir.path).size());
}

}  // namespace
