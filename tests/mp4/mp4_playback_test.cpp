// Files written by the recorder, opened by tools no one here wrote (ffprobe, ffmpeg) and read back
// with the box walker: codec, picture size, samples, durations, key frames, chunk tables, and
// every decoded picture equal to the decode of the source stream.
#include <gtest/gtest.h>

#include <cstring>

#include "Funclib/MP4/mp4.h"
#include "tests/support/Mp4TestUtil.h"

using namespace mp4test;

namespace {

// kAsMade keeps the start codes as the fixture has them; the other two rewrite all of them to one
// length.
enum StartCodes { kAsMade, kThreeByte, kFourByte };

struct PlaybackCase {
  const char* name;
  int width, height, fps, slices;
  StartCodes codes;
  const char* audio;   // nullptr: video only
  bool configOnly;     // parameter sets only in the configuration (removed from the frames)
  bool configThreeByte;
  bool configPadded;   // configLen 0: the zero-padded 256 bytes
};

// Heights 360, 180 and 270 are not multiples of 16, so those streams carry cropping and their true
// size differs from the coded one.
const PlaybackCase kCases[] = {
    {"OneSliceFourByteVideoOnly", 352, 288, 25, 1, kFourByte, nullptr, false, false, false},
    {"FourSlicesThreeByteMulaw", 352, 288, 25, 4, kThreeByte, "PCMU", false, false, false},
    {"FourSlicesMixedCodesAac", 640, 360, 30, 4, kAsMade, "MPEG4-GENERIC", false, false, false},
    {"OneSliceThreeByteAlaw", 320, 180, 25, 1, kThreeByte, "PCMA", false, false, false},
    {"ParameterSetsOnlyInThreeByteConfig", 352, 288, 25, 4, kFourByte, nullptr, true, true, false},
    {"ParameterSetsOnlyInPaddedConfig", 480, 270, 25, 1, kAsMade, "PCMU", true, false, true},
};

// GoogleTest finds this function by its name and prints the case name in messages instead of the
// raw bytes of the struct.
void PrintTo(const PlaybackCase& c, std::ostream* os) { *os << c.name; }

// frames and stored differ only for AAC, where the recorder has to take off the ADTS header.
struct AudioClip {
  std::vector<Bytes> frames;  // as handed to the recorder
  std::vector<Bytes> stored;  // as they must be stored
  int rate = 8000, fps = 8;
  const char* probeCodec = "";
  const char* entry = "";
};

AudioClip MakeAudio(const char* codec) {
  AudioClip a;
  if (strcmp(codec, "MPEG4-GENERIC") == 0) {
    a.frames = SplitAdts(ReadFile(AudioFixture("adts", 8000, 3)));
    // An ADTS header without a checksum is 7 bytes long; the sample in the file is what follows
    // it.
    for (const Bytes& f : a.frames) a.stored.emplace_back(f.begin() + 7, f.end());
    a.probeCodec = "aac";
    a.entry = "mp4a";
  } else {
    bool mu = strcmp(codec, "PCMU") == 0;
    // Three seconds at 8000 bytes a second give 24 frames; a rest shorter than 1000 bytes is left
    // out.
    Bytes raw = ReadFile(AudioFixture(mu ? "mulaw" : "alaw", 8000, 3));
    // Frame rate 8 at 8000 Hz: 1000 samples (bytes) a frame.
    for (size_t i = 0; i + 1000 <= raw.size(); i += 1000) a.frames.emplace_back(raw.begin() + long(i), raw.begin() + long(i + 1000));
    a.stored = a.frames;
    a.probeCodec = mu ? "pcm_mulaw" : "pcm_alaw";
    a.entry = mu ? "ulaw" : "alaw";
  }
  return a;
}

// Builds the decoder configuration from the SPS (type 7) and PPS (type 8) of the first access
// unit, each behind a start code of three or four bytes.
Bytes Config(const std::vector<AccessUnit>& aus, bool threeByte) {
  Bytes cfg;
  for (const Bytes& n : aus[0].nals) {
    int type = n[0] & 0x1F;
    if (type != 7 && type != 8) continue;
    if (!threeByte) cfg.push_back(0);
    cfg.insert(cfg.end(), {0, 0, 1});
    cfg.insert(cfg.end(), n.begin(), n.end());
  }
  return cfg;
}

class Playback : public ::testing::TestWithParam<PlaybackCase> {};

// Records a fixture and then checks the closed file in three independent ways: ffprobe's view of
// streams and packets, ffmpeg's decoded pictures, and the box tables read byte by byte.
TEST_P(Playback, FileDecodesAndTablesMatchTheData) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not on PATH";
  const PlaybackCase& c = GetParam();
  TempDir dir;
  std::string source = H264Fixture(c.width, c.height, c.fps, c.slices, 3);
  // Start codes are changed only in this copy. The source file stays as it is and later gives the
  // reference pictures.
  Bytes stream = ReadFile(source);
  if (c.codes == kThreeByte) stream = ToThreeByteStartCodes(stream);
  if (c.codes == kFourByte) stream = ToFourByteStartCodes(stream);
  std::vector<AccessUnit> aus = SplitAccessUnits(stream);
  ASSERT_EQ(aus.size(), size_t(3 * c.fps));
  if (c.slices > 1) {
    // Counts slices of type 1 in the second picture, because the first is a key picture and its
    // slices have type 5.
    size_t slices = 0;
    for (const Bytes& n : aus[1].nals) slices += (n[0] & 0x1F) == 1;
    ASSERT_EQ(slices, size_t(c.slices)) << "the fixture must carry several slices per picture";
  }

  Bytes config = Config(aus, c.configThreeByte);
  Bytes pps;
  for (const Bytes& n : aus[0].nals)
    if ((n[0] & 0x1F) == 8) pps = n;
  ASSERT_GT(pps.size(), 4u) << "a PPS longer than 4 bytes shows whether its true length is used";

  // Frames as a source hands them over, and the samples they must become.
  std::vector<Bytes> frames, expected;
  for (const AccessUnit& au : aus) {
    std::vector<Bytes> nals;
    for (const Bytes& n : au.nals)
      if (!c.configOnly || ((n[0] & 0x1F) != 7 && (n[0] & 0x1F) != 8)) nals.push_back(n);
    // A sample holds each NAL unit behind its length instead of a start code. Parameter sets that
    // come inside a frame stay in the sample.
    expected.push_back(LengthPrefixed(nals));
    if (!c.configOnly) {
      frames.push_back(au.annexB);
    } else {
      // Without its parameter sets the frame is put together anew, always with four-byte start
      // codes.
      Bytes f;
      for (const Bytes& n : nals) {
        f.insert(f.end(), {0, 0, 0, 1});
        f.insert(f.end(), n.begin(), n.end());
      }
      frames.push_back(f);
    }
  }

  // With configLen 0 the recorder has to find the end of the parameter sets among the padding
  // zeros itself.
  NetSDK_VIDEO_PARAM vp = VideoParam(c.width, c.height, c.fps, config, c.configPadded ? 0 : int(config.size()));
  AudioClip audio;
  NetSDK_AUDIO_PARAM ap{};
  if (c.audio) {
    audio = MakeAudio(c.audio);
    // Only "MPEG4-GENERIC" starts with M, so AAC gets 16 bits a sample and the G.711 codecs get 8.
    ap = AudioParam(c.audio, audio.rate, c.audio[0] == 'M' ? 16 : 8, 1, audio.fps, 32000);
  }
  std::string file = dir.File("out.mp4");
  void* h = ZV_MP4_OpenWrite(file.c_str(), &vp, c.audio ? &ap : nullptr);
  ASSERT_NE(h, nullptr);
  // Interleave as a live source does: audio as its time comes.
  size_t nextAudio = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // The recorder takes a writable pointer, so it gets a copy that can be compared with the
    // original afterwards.
    Bytes copy = frames[i];
    // The time passed is 40 ms a frame even in the 30 fps case, yet 33 ms is expected below:
    // durations follow the frame rate, not these times.
    ASSERT_EQ(ZV_MP4_WriteVideo(h, copy.data(), int(copy.size()), aus[i].key, 40.0 * double(i)), 1) << i;
    EXPECT_EQ(copy, frames[i]) << "the caller's frame is left as it was";
    // Audio frame k is due once k / audio.fps <= i / c.fps, multiplied out to stay in whole
    // numbers. At 25 fps, audio frame 1 follows picture 4, since 25 <= 32, while 24 at picture 3
    // is too early.
    while (c.audio && nextAudio < audio.frames.size() && nextAudio * c.fps <= i * audio.fps) {
      Bytes a = audio.frames[nextAudio++];
      ASSERT_EQ(ZV_MP4_WriteAudio(h, a.data(), int(a.size()), 0.0), 1);
    }
  }
  while (c.audio && nextAudio < audio.frames.size()) {
    Bytes a = audio.frames[nextAudio++];
    ASSERT_EQ(ZV_MP4_WriteAudio(h, a.data(), int(a.size()), 0.0), 1);
  }
  // The moov box with all tables comes last in the file, so nothing can be read back before
  // closing.
  ASSERT_EQ(ZV_MP4_Write_Close(h), 1);

  // ffprobe: codec, picture size, samples, durations, key frames.
  std::string err;
  std::vector<Section> probe = Probe(file, &err);
  EXPECT_EQ(err, "");
  const Section* vs = nullptr;
  const Section* as = nullptr;
  std::vector<const Section*> vpk, apk;
  for (const Section& s : probe) {
    auto type = s.kv.count("codec_type") ? s.kv.at("codec_type") : "";
    // Whatever is not video counts as audio, so an unexpected extra stream makes the check for no
    // audio fail.
    if (s.kind == "STREAM") (type == "video" ? vs : as) = &s;
    if (s.kind == "PACKET") (type == "video" ? vpk : apk).push_back(&s);
  }
  ASSERT_NE(vs, nullptr);
  EXPECT_EQ(vs->kv.at("codec_name"), "h264");
  EXPECT_EQ(vs->kv.at("width"), std::to_string(c.width));
  EXPECT_EQ(vs->kv.at("height"), std::to_string(c.height));
  EXPECT_EQ(vs->kv.at("nb_frames"), std::to_string(frames.size()));
  std::string sar = vs->kv.count("sample_aspect_ratio") ? vs->kv.at("sample_aspect_ratio") : "N/A";
  EXPECT_TRUE(sar == "1:1" || sar == "0:1" || sar == "N/A") << "track header size differs from the picture: " << sar;
  ASSERT_EQ(vpk.size(), frames.size());
  for (size_t i = 0; i < vpk.size(); ++i) {
    EXPECT_EQ(vpk[i]->kv.at("size"), std::to_string(expected[i].size())) << i;
    // Whole milliseconds, rounded down: 40 at 25 fps and 33 at 30 fps.
    EXPECT_EQ(vpk[i]->kv.at("duration"), std::to_string(1000 / c.fps)) << i;
    EXPECT_EQ(vpk[i]->kv.at("flags")[0] == 'K', aus[i].key) << i;
  }
  if (c.audio) {
    ASSERT_NE(as, nullptr);
    EXPECT_EQ(as->kv.at("codec_name"), audio.probeCodec);
    EXPECT_EQ(as->kv.at("sample_rate"), std::to_string(audio.rate));
    EXPECT_EQ(as->kv.at("channels"), "1");
    ASSERT_EQ(apk.size(), audio.frames.size());
    for (size_t i = 0; i < apk.size(); ++i) {
      EXPECT_EQ(apk[i]->kv.at("size"), std::to_string(audio.stored[i].size())) << i;
      EXPECT_EQ(apk[i]->kv.at("duration"), std::to_string(audio.rate / audio.fps)) << i;
    }
  } else {
    EXPECT_EQ(as, nullptr);
  }

  // ffmpeg decodes every frame without a word, and every picture equals the source's.
  CmdResult dec = mp4test::Run("ffmpeg -v error -nostdin -xerror -i '" + file + "' -f null -");
  // With -xerror ffmpeg stops at an error, and with -v error it prints nothing else, so both the
  // exit code and the empty output count.
  EXPECT_EQ(dec.exitCode, 0);
  EXPECT_EQ(dec.err, "");
  std::vector<std::string> ours = VideoFrameMd5(file), ref = VideoFrameMd5(source);
  // Checked first, since two empty lists would also compare equal.
  ASSERT_EQ(ref.size(), frames.size());
  EXPECT_EQ(ours, ref);

  // The tables against what was written.
  Bytes f = ReadFile(file);
  std::vector<Box> boxes = ParseBoxes(f);
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].type + boxes[1].type + boxes[2].type + boxes[3].type, "ftypfreemdatmoov");
  // ftyp and free take 44 bytes together. With the 8-byte mdat header the first sample starts at
  // 52, the first chunk offset expected below.
  EXPECT_EQ(boxes[2].offset, 44u);
  TrackTables v;
  ASSERT_TRUE(ReadTrack(f, 0, v));
  EXPECT_EQ(v.trackId, 1u);
  EXPECT_EQ(v.handler, "vide");
  // Track header sizes are 16.16 fixed point numbers, so whole pixels sit in the upper half.
  EXPECT_EQ(v.tkhdWidth, uint32_t(c.width) << 16);
  EXPECT_EQ(v.tkhdHeight, uint32_t(c.height) << 16);
  EXPECT_EQ(v.avcPps, pps);
  // This relies on the fixture's first access unit beginning with its SPS.
  EXPECT_EQ(v.avcSps, aus[0].nals[0]);
  ASSERT_EQ(v.stts.size(), 1u);
  // All durations are equal, so the run-length table needs a single entry.
  EXPECT_EQ(v.stts[0], std::make_pair(uint32_t(frames.size()), uint32_t(1000 / c.fps)));
  std::vector<uint32_t> keys, sizes;
  for (size_t i = 0; i < aus.size(); ++i) {
    // Sample numbers in stss count from 1.
    if (aus[i].key) keys.push_back(uint32_t(i + 1));
    sizes.push_back(uint32_t(expected[i].size()));
  }
  EXPECT_EQ(v.stss, keys);
  EXPECT_EQ(v.stsz, sizes);
  // One chunk per second of video, each with its own sample-to-chunk entry.
  ASSERT_EQ(v.stco.size(), 3u);
  ASSERT_EQ(v.stscFirst, (std::vector<uint32_t>{1, 2, 3}));
  // At 25 fps the 75 samples lie in three chunks of 25, at 30 fps the 90 samples in three of 30.
  EXPECT_EQ(v.stscCount, (std::vector<uint32_t>(3, uint32_t(c.fps))));
  EXPECT_EQ(v.stscIndex, (std::vector<uint32_t>(3, 1)));
  EXPECT_EQ(v.stco[0], 52u);
  // Finds each sample through the chunk and size tables and compares its bytes, so a wrong offset
  // shows even where the counts agree.
  EXPECT_EQ(SamplesFromTables(f, v), expected);
  if (c.audio) {
    TrackTables a;
    ASSERT_TRUE(ReadTrack(f, 1, a));
    EXPECT_EQ(a.trackId, 2u);
    EXPECT_EQ(a.sampleEntry, audio.entry);
    // A track without stss declares every sample a sync sample, which is right for audio.
    EXPECT_FALSE(a.hasStss);
    EXPECT_EQ(a.timescale, uint32_t(audio.rate));
    EXPECT_EQ(a.stts[0], std::make_pair(uint32_t(audio.frames.size()), uint32_t(audio.rate / audio.fps)));
    EXPECT_EQ(SamplesFromTables(f, a), audio.stored);
    // 24 frames, chunks of 20 x 8: one chunk, written at closing after the video.
    ASSERT_EQ(a.stco.size(), 1u);
    EXPECT_GT(a.stco[0], v.stco[2]);
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Recorder, Playback, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PlaybackCase>& i) { return std::string(i.param.name); });

}  // namespace
