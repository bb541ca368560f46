// The sessions' media output without a network: the parameter-set joiner, the recorder's codec
// names, the stream descriptions, delivery with the frame tail, and recordings checked in the
// MP4 files they write.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/MP4/mp4.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/Media/ParamSetJoiner.h"
#include "tests/funclib/SessionTestUtil.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

using sessiontest::Bytes;

// Builds a NAL unit of exactly size bytes, start code and type byte included, so size must exceed
// startCode. Nal(8, 10, 3) gives 00 00 01 68 and six bytes of 0x5A, a filler that cannot look like
// another start code.
Bytes Nal(int type, size_t size, int startCode = 4) {
  Bytes b(size, 0x5A);
  for (int i = 0; i < startCode - 1; ++i) b[i] = 0;
  b[startCode - 1] = 1;
  b[startCode] = static_cast<uint8_t>(0x60 | type);
  return b;
}

// --- the joiner ----------------------------------------------------------------------------

TEST(ParamSetJoiner, HoldsKeyedParameterSetsAndJoinsThemToTheNextKeyPicture) {
  using J = orv::ParamSetJoiner;
  struct Step {
    const char* what;
    Bytes frame;
    bool key;
    J::Action action;
    size_t heldAfter;  // bytes held once the step is done (after the join's Clear)
  };
  // The steps share one joiner, so each starts from what the earlier ones left held. The SPS makes
  // 20 bytes, the PPS 30, and the 226-byte set would bring them to 256, so it goes alone and the
  // 30 stay. The last row ends before its type byte.
  const Step steps[] = {
      {"a picture with nothing held goes alone", Nal(5, 40), true, J::kAlone, 0},
      {"an SPS is held", Nal(7, 20), true, J::kHeld, 20},
      {"an SPS without the key flag goes alone", Nal(7, 20), false, J::kAlone, 20},
      {"a 3-byte start code is not looked into", Nal(8, 10, 3), true, J::kAlone, 20},
      {"a PPS is held behind the SPS", Nal(8, 10), true, J::kHeld, 30},
      {"a keyed non-IDR slice goes alone, the sets stay", Nal(1, 50), true, J::kAlone, 30},
      {"a P picture goes alone", Nal(1, 50), false, J::kAlone, 30},
      {"a set that would reach the limit goes alone", Nal(7, 226), true, J::kAlone, 30},
      {"the IDR picture takes the sets", Nal(5, 60), true, J::kJoined, 0},
      {"a frame shorter than a start code and a type goes alone", Bytes{0, 0, 0, 1}, true, J::kAlone, 0},
  };
  J j;
  Bytes expectHeld;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    J::Action a = j.Push(s.frame.data(), s.frame.size(), s.key);
    EXPECT_EQ(s.action, a);
    if (a == J::kHeld) expectHeld.insert(expectHeld.end(), s.frame.begin(), s.frame.end());
    // A join does not empty the store: the sets stay readable so that the caller can put them
    // ahead of the picture, and its Clear then makes room for the next ones.
    if (a == J::kJoined) {
      // Has to stop the test on a mismatch, as the memcmp below reads expectHeld.size() bytes from
      // the joiner.
      ASSERT_EQ(expectHeld.size(), j.HeldLength());
      EXPECT_EQ(0, std::memcmp(expectHeld.data(), j.Held(), expectHeld.size()));
      j.Clear();
      expectHeld.clear();
    }
    EXPECT_EQ(s.heldAfter, j.HeldLength());
  }
}

TEST(ParamSetJoiner, HoldsUpToJustBelowTheLimit) {
  orv::ParamSetJoiner j;
  // One byte under the limit is still held. The 5-byte PPS after it would pass the limit, so it
  // goes alone and the held length does not move.
  Bytes sps = Nal(7, orv::ParamSetJoiner::kHeldLimit - 1);
  EXPECT_EQ(orv::ParamSetJoiner::kHeld, j.Push(sps.data(), sps.size(), true));
  Bytes pps = Nal(8, 5);
  EXPECT_EQ(orv::ParamSetJoiner::kAlone, j.Push(pps.data(), pps.size(), true));
  EXPECT_EQ(sps.size(), j.HeldLength());
}

// --- names and descriptions ----------------------------------------------------------------

TEST(MediaOutputNames, AudioCodecsAsTheRecorderKnowsThem) {
  // Upper and lower case are both accepted, "G711" without a law means mu-law, "G726" comes back
  // unchanged, and a null name gives the same empty text as "".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"G711", "PCMU"},  {"g711", "PCMU"},  {"G711U", "PCMU"}, {"G711MU", "PCMU"}, {"PCMU", "PCMU"},
               {"ulaw", "PCMU"},  {"G711A", "PCMA"}, {"PCMA", "PCMA"},  {"alaw", "PCMA"},   {"AAC", "MPEG4-GENERIC"},
               {"G726", "G726"},  {"", ""},          {nullptr, ""}};
  for (const auto& c : cases) EXPECT_EQ(c.out, orv::RecorderAudioCodec(c.in)) << (c.in ? c.in : "(null)");
}

// The audio fields are filled even when audio is false, so an empty audio part in the description
// shows that AudioEnable decided it, not missing data.
LIVE_STREAM_PARAM_t LiveParam(bool audio, int configLen) {
  LIVE_STREAM_PARAM_t p;
  std::memset(&p, 0, sizeof p);
  p.StreamID = 77;
  p.VideoStream = 1;
  p.AudioEnable = audio;
  std::strcpy(p.VideoEncoder, "H264");
  p.Width = 320;
  p.Height = 240;
  p.Framerate = 25;
  p.VideoBitrate = 512000;
  // Each config byte equals its own index, so the last byte copied tells how far the copy went.
  // ConfigLen is stored as given, even when negative or beyond these 256 bytes.
  for (int i = 0; i < 256; ++i) p.Config[i] = static_cast<unsigned char>(i);
  p.ConfigLen = configLen;
  std::strcpy(p.AudioEncoder, "G711");
  p.SampleRate = 8000;
  p.SampleWidth = 16;
  p.Channels = 1;
  p.AudioBitrate = 64000;
  return p;
}

TEST(MediaOutputNames, AStreamReplyBecomesItsDescription) {
  const struct {
    bool audio;
    // The config length is brought into the range 0 to 256: 30 stays, 300 becomes 256 and -4
    // becomes 0.
    int configLen, expectConfig, flags;
  } cases[] = {{true, 30, 30, KDX_STREAM_FLAG_BOTH}, {false, 300, 256, KDX_STREAM_FLAG_VIDEO},
               {true, -4, 0, KDX_STREAM_FLAG_BOTH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configLen);
    KDX_STREAM_INFO info;
    // Starts from 0x77 in every byte, so a field the conversion forgets to write fails the checks
    // below.
    std::memset(&info, 0x77, sizeof info);
    orv::StreamInfoFromLiveStream(LiveParam(c.audio, c.configLen), "a-device-identifier-longer-than-its-field", &info);
    // The name is cut to 31 characters and still ends with a NUL.
    EXPECT_EQ(std::string("a-device-identifier-longer-than"), info.devId);
    EXPECT_EQ(0, info.result);
    EXPECT_EQ(0, info.mediaPort2);
    EXPECT_EQ(c.flags, info.streamFlags);
    EXPECT_EQ(1, info.videoInfo.stream);
    EXPECT_STREQ("H264", info.videoInfo.codec);
    EXPECT_EQ(320, info.videoInfo.width);
    EXPECT_EQ(25, info.videoInfo.framerate);
    // framerate4 is four times the frame rate, so 25 gives 100.
    EXPECT_EQ(100, info.videoInfo.framerate4);
    EXPECT_EQ(c.expectConfig, info.videoInfo.configLen);
    if (c.expectConfig) {
      EXPECT_EQ(c.expectConfig - 1, info.videoInfo.config[c.expectConfig - 1]);
    }
    // The description keeps the device's name; only the recorder is told "PCMU".
    EXPECT_STREQ(c.audio ? "G711" : "", info.audioInfo.codec);
    EXPECT_EQ(c.audio ? 8 : 0, info.audioInfo.framerate);
    EXPECT_EQ(c.audio ? 8000 : 0, info.audioInfo.samplerate);
  }
}

TEST(MediaOutputNames, AnRtspDescriptionBecomesItsDescription) {
  const struct {
    int video, audio, flags;
  } cases[] = {{1, 1, KDX_STREAM_FLAG_BOTH}, {1, 0, KDX_STREAM_FLAG_VIDEO}, {0, 1, KDX_STREAM_FLAG_AUDIO}};
  for (const auto& c : cases) {
    __STREAM_AV_PARAM av;
    std::memset(&av, 'X', sizeof av);  // texts without their NUL
    // The fields set from here on are the meaningful ones. The codec texts run on without an end,
    // so the conversion has to bound its copy by the field's size.
    av.bHaveVideo = static_cast<uint16_t>(c.video);
    av.bHaveAudio = static_cast<uint16_t>(c.audio);
    av.videoParam.framerate = 30;
    av.videoParam.configLen = 999;
    av.audioParam.samplerate = 8000;
    KDX_STREAM_INFO info;
    orv::StreamInfoFromAvParam(av, "CAM", &info);
    EXPECT_EQ(c.flags, info.streamFlags);
    // Holds in the audio-only case too: the video codec is copied whatever bHaveVideo says, while
    // the audio codec stays empty unless bHaveAudio is set.
    EXPECT_EQ(31u, std::strlen(info.videoInfo.codec));
    EXPECT_EQ(120, info.videoInfo.framerate4);
    EXPECT_EQ(256, info.videoInfo.configLen);
    EXPECT_EQ(c.audio ? 31u : 0u, std::strlen(info.audioInfo.codec));
    EXPECT_EQ(c.audio ? 8 : 0, info.audioInfo.framerate);
  }
}

// --- delivery and recording ----------------------------------------------------------------

struct Sink : orv::IMediaSink {
  // Copies the bytes, because the data pointer leads into the caller's buffer and the checks run
  // long after the delivery.
  void OnMedia(char* devId, const orv::MediaFrame& f) override {
    frames.push_back(sessiontest::MediaFrame{devId, f.type, Bytes(f.data, f.data + f.len), f.flag, f.stamp});
  }
  std::vector<sessiontest::MediaFrame> frames;
};

// Makes the 16 bytes that follow a device's video frame: the tag, a zero, the frame's number and
// the number of its key frame. They are taken straight from the struct, so in the host's byte
// order.
Bytes IndexBlock(uint32_t frame, uint32_t key) {
  KDX_VIDEO_FRAME_HEADER h{KDX_VIDEO_FRAME_HEADER_TAG, 0, frame, key};
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&h);
  return Bytes(p, p + sizeof h);
}

class MediaRecording : public ::testing::Test {
 protected:
  // units and keys run in parallel: keys[i] tells whether units[i] is a key frame. The clock
  // stands at a fixed value, so a segment's length passes only when a test moves it.
  void SetUp() override {
    orv::SetSdkClockForTest(3000000);
    auto clip = sessiontest::Clip();
    for (auto& au : clip) {
      units.push_back(orvsim::AnnexB4(au));
      keys.push_back(au.key);
    }
    Bytes cfg = sessiontest::ClipConfig();
    std::memset(&av, 0, sizeof av);
    av.bHaveVideo = 1;
    av.bHaveAudio = 1;
    av.videoParam = mp4test::VideoParam(320, 240, 25, cfg, static_cast<int>(cfg.size()));
    av.audioParam = mp4test::AudioParam("G711", 8000, 16, 1, 8, 64000);
  }
  void TearDown() override { orv::ClearSdkClockForTest(); }
  // Sample sizes of the file's video track (the first track).
  std::vector<uint32_t> VideoSamples(const std::string& file) {
    mp4test::TrackTables t;
    EXPECT_TRUE(mp4test::ReadTrack(mp4test::ReadFile(file), 0, t)) << file;
    // The table has one entry per sample, so comparing it with a list of unit sizes checks count,
    // order and length at once.
    return t.stsz;
  }
  std::vector<Bytes> units;
  std::vector<bool> keys;
  __STREAM_AV_PARAM av;
  mp4test::TempDir dir;
};

TEST_F(MediaRecording, DeviceFramesAreHandedOnWithTheTailAndRecordedFromTheIndexedKeyFrame) {
  Sink sink;
  orv::CMediaOutput out(orv::CMediaRecord::kDeviceFrames, &sink);
  out.Record().SetStream(av);
  // The callback gives the name without folder or extension and sees the stream's description:
  // with audio present, cam-av becomes cam-av.mp4 in the folder.
  ASSERT_EQ(0, out.Record().Start(dir.path.c_str(), 600, [](const __STREAM_AV_PARAM& a) {
    return std::string(a.bHaveAudio ? "cam-av" : "cam-vv");
  }));
  // Read while the recording runs, since Path is empty once Stop has returned.
  std::string file = out.Record().Path();
  EXPECT_EQ(dir.path + "/cam-av.mp4", file);
  // The recording starts inside a group of pictures: the frames before the next key frame are
  // delivered but not recorded. The device's index block marks the key frames.
  size_t first = 1, lastKey = 0;
  while (keys[first]) ++first;
  std::vector<uint32_t> expect;
  bool started = false;
  char id[] = "CAM-1";
  // The rounds begin at the first unit after index 0 that is not a key frame. Until a key frame
  // comes, the blocks name frame 0, which was not delivered.
  for (size_t i = first; i < units.size(); ++i) {
    if (keys[i]) lastKey = i;
    Bytes frame = units[i];
    // A key frame's block names itself; the others name the key frame before them.
    size_t keyIndex = keys[i] ? i : (started ? lastKey : 0);
    Bytes block = IndexBlock(static_cast<uint32_t>(i), static_cast<uint32_t>(keyIndex));
    frame.insert(frame.end(), block.begin(), block.end());
    started = started || keys[i];
    // The expected size is that of the bare unit, as the 16-byte block is not recorded. started is
    // updated just above, so the key frame itself is the first entry.
    if (started) expect.push_back(static_cast<uint32_t>(units[i].size()));
    Bytes before = frame;
    orv::MediaFrame v;
    v.stamp = 40.0 * i;
    v.key = v.flag = keys[i] ? 1 : 0;
    v.data = frame.data();
    v.len = frame.size();
    out.Deliver(id, v);
    EXPECT_EQ(before, frame) << "the receive buffer stays as it was";
    Bytes audio(160, static_cast<uint8_t>(i));
    orv::MediaFrame a;
    a.type = KDX_MEDIA_AUDIO;
    a.stamp = 40.0 * i;
    a.flag = 1;
    a.data = audio.data();
    a.len = audio.size();
    out.Deliver(id, a);
  }
  out.Record().Stop();
  EXPECT_TRUE(out.Record().Path().empty());
  ASSERT_GT(expect.size(), 5u);
  EXPECT_EQ(expect, VideoSamples(file));
  // Delivered: every frame, the block kept and the tail behind it; audio as it came.
  size_t video = 0;
  for (auto& f : sink.frames) {
    EXPECT_EQ("CAM-1", f.devId);
    if (f.type == KDX_MEDIA_AUDIO) {
      EXPECT_EQ(160u, f.data.size());
      EXPECT_EQ(1, f.flag);
      continue;
    }
    // Turns the count of video frames seen so far into the unit's index: delivery began at first,
    // and audio frames do not count.
    size_t i = first + video++;
    ASSERT_EQ(units[i].size() + 16 + 12, f.data.size());
    EXPECT_TRUE(std::equal(units[i].begin(), units[i].end(), f.data.begin()));
    EXPECT_TRUE(sessiontest::EndsWithTail(f.data));
    EXPECT_EQ(keys[i] ? 1 : 0, f.flag);
  }
  EXPECT_EQ(units.size() - first, video);
  if (mp4test::HaveFfmpeg()) {
    auto r = mp4test::Run("ffmpeg -v error -xerror -i '" + file + "' -f null - 2>&1");
    EXPECT_EQ(0, r.exitCode) << r.out;
  }
}

TEST_F(MediaRecording, JoinedFramesStartAtTheFirstJoinedKeyFrameAndEachSegmentAgain) {
  Sink sink;
  orv::CMediaOutput out(orv::CMediaRecord::kJoinedFrames, &sink);
  av.bHaveAudio = 0;
  out.Record().SetStream(av);
  int files = 0;
  // The callback runs once per file, so files counts the segments, which last 10 seconds here.
  ASSERT_EQ(0, out.Record().Start(dir.path.c_str(), 10, [&](const __STREAM_AV_PARAM&) {
    return "seg-" + std::to_string(files++);
  }));
  char id[] = "CAM-2";
  // Keyed frames not joined (no sets held) do not open the file's video; joined ones do.
  std::vector<uint32_t> first, second;
  bool joinedSeen = false;
  for (size_t i = 0; i < units.size(); ++i) {
    // The first key frame is passed on as not joined, so it and the pictures up to the next key
    // frame must stay out of the first file.
    bool joined = keys[i] && i > 0;
    // 11 seconds exceed the segment's 10, so the recorder changes files at this unit.
    if (i == units.size() / 2) orv::AdvanceSdkClock(11);
    bool inSecond = i >= units.size() / 2;
    // A new file waits for a joined key frame again. The reset comes before the update below, so
    // that a joined key frame at the very middle counts at once.
    if (inSecond && i == units.size() / 2) joinedSeen = false;
    joinedSeen = joinedSeen || joined;
    if (joinedSeen) (inSecond ? second : first).push_back(static_cast<uint32_t>(units[i].size()));
    orv::MediaFrame v;
    v.stamp = 40.0 * i;
    v.key = v.flag = keys[i];
    v.data = units[i].data();
    v.len = units[i].size();
    v.joinedKey = joined;
    out.Deliver(id, v);
  }
  out.Record().Stop();
  ASSERT_EQ(2, files);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first, VideoSamples(dir.path + "/seg-0.mp4"));
  EXPECT_EQ(second, VideoSamples(dir.path + "/seg-1.mp4"));
  // Delivery does not depend on the recording: units left out of both files still reach the sink.
  EXPECT_EQ(units.size(), sink.frames.size());
}

TEST_F(MediaRecording, TailedFramesAreAllRecordedWithoutTheirTail) {
  orv::CMediaRecord rec(orv::CMediaRecord::kTailedFrames);
  av.bHaveAudio = 0;
  rec.SetStream(av);
  // Without a callback the recorder names the file itself, so the test has to ask Path for it.
  ASSERT_EQ(0, rec.Start(dir.path.c_str(), 600, nullptr));
  std::string file = rec.Path();
  std::vector<uint32_t> expect;
  std::vector<unsigned char> framed;
  for (size_t i = 0; i < units.size(); ++i) {
    // Every other frame without a tail: it is recorded whole.
    if (i % 2) orv::FrameWithTail(nullptr, 0, units[i].data(), units[i].size(), &framed);
    else framed.assign(units[i].begin(), units[i].end());
    rec.WriteVideo(framed.data(), framed.size(), keys[i], 40.0 * i);
    expect.push_back(static_cast<uint32_t>(units[i].size()));
  }
  rec.Stop();
  EXPECT_EQ(expect, VideoSamples(file));
}

TEST_F(MediaRecording, AStreamTheRecorderRefusesRecordsNothing) {
  orv::CMediaRecord rec(orv::CMediaRecord::kDeviceFrames);
  // RecorderAudioCodec passes G726 on unchanged and the recorder does not take it, so Start fails
  // as a whole although the video part is the usual one.
  std::strcpy(av.audioParam.codec, "G726");
  rec.SetStream(av);
  EXPECT_EQ(-2, rec.Start(dir.path.c_str(), 600, nullptr));
  EXPECT_FALSE(rec.Recording());
  EXPECT_TRUE(rec.Path().empty());
  // Writing after a refused Start is allowed, has no effect and does not start a recording by
  // itself.
  rec.WriteVideo(units[0].data(), units[0].size(), 1, 0);
  EXPECT_FALSE(rec.Recording());
}

}  // namespace
