// The recorder's own rules, read back with the box walker: what opening refuses, how frames are
// stored, the tables and boxes of the edge cases, and what happens when the disk is full.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "Funclib/MP4/mp4.h"
#include "tests/support/Mp4TestUtil.h"

using namespace mp4test;

// Gives the size of the parameter struct as C code sees it; a difference from the C++ size would
// mean that the two languages disagree on its layout.
extern "C" size_t orv_c_stream_param_size(void);
// Records a mu-law file with three samples of 160 bytes and returns 1 on success.
// NeverEmptiesAFileThatExists also uses it to make its earlier recording.
extern "C" int orv_c_record_mulaw(const char* path);

namespace {

// Guards g_lines wherever it is touched: in the callback, when a capture starts and while Has
// searches.
std::mutex g_linesLock;
std::vector<std::string> g_lines;
// The callback receives only the text and no context pointer, so the lines have to go to a global.
// push_back copies the text, so the line need not outlive the call.
void CaptureLine(const char* line) {
  std::lock_guard<std::mutex> g(g_linesLock);
  g_lines.push_back(line);
}
// Collects the writer's log lines while it lives. Only one may be alive at a time: a second one
// would clear the lines of the first, and its destructor would switch logging off for both.
struct LogCapture {
  LogCapture() {
    std::lock_guard<std::mutex> g(g_linesLock);
    g_lines.clear();
    ZV_MP4_SetLogCallBack(CaptureLine);
  }
  ~LogCapture() { ZV_MP4_SetLogCallBack(nullptr); }
  // Finds text anywhere inside a line, among all lines since the capture began. A match can
  // therefore stem from an earlier call in the same test.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(g_linesLock);
    for (const std::string& l : g_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A small baseline SPS and PPS; the box tests need only their bytes.
const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80, 0x11};
// Gives 20 bytes: start code at 0, SPS at 4 to 10, second start code at 11, PPS at 15 to 19. The
// "no PPS" case cuts at byte 11 and depends on these lengths.
Bytes Config() {
  Bytes c = {0, 0, 0, 1};
  c.insert(c.end(), kSps.begin(), kSps.end());
  c.insert(c.end(), {0, 0, 0, 1});
  c.insert(c.end(), kPps.begin(), kPps.end());
  return c;
}
NetSDK_VIDEO_PARAM Video(int fps = 25) { return VideoParam(352, 288, fps, Config(), int(Config().size())); }
// A synthetic access unit: one unit of `size` bytes after a 4-byte start code (the fill byte has
// its top bit set, so the unit neither ends in zeros nor holds a start code).
Bytes Frame(uint8_t header, size_t size, uint8_t fill) {
  // The result is size + 4 bytes long. In the file a 4-byte length takes the place of the start
  // code, so the stored sample has the same size: 64 gives 68.
  Bytes f = {0, 0, 0, 1, header};
  f.insert(f.end(), size - 1, uint8_t(fill | 0x80));
  return f;
}
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST(Mp4Open, RefusesBadParametersWithItsLineAndLeavesNoFile) {
  // Each case starts from valid parameters and spoils one thing, so the refusal can be traced to
  // that change. The flags video and audio choose which records are passed at all; the other
  // pointer is null.
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM&);
    bool video, audio;
    // Matched as a part of the logged line, so some cases give only its beginning.
    const char* line;
  };
  // "no PPS" leaves just the 11 bytes of start code and SPS. "no start code" fills the whole
  // buffer with 0x42 and keeps the length, so the parser finds no unit. "PCMU/8000" must be
  // refused although it contains a supported name, and with another line than G726.
  const Case cases[] = {
      {"no records", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM&) {}, false, false,
       "ZV_MP4_OpenWrite param error, no video and no audio"},
      {"video codec", [](NetSDK_VIDEO_PARAM& v, NetSDK_AUDIO_PARAM&) { strcpy(v.codec, "H265"); }, true, false,
       "ZV_MP4_OpenWrite: unsupport video codec, :H265, support only H264"},
      {"no PPS", [](NetSDK_VIDEO_PARAM& v, NetSDK_AUDIO_PARAM&) { memset(v.config + 11, 0, 9); v.configLen = 11; },
       true, false, "h264 video config error !"},
      {"no start code", [](NetSDK_VIDEO_PARAM& v, NetSDK_AUDIO_PARAM&) { memset(v.config, 0x42, sizeof v.config); },
       true, false, "h264 video config error !"},
      {"width 0", [](NetSDK_VIDEO_PARAM& v, NetSDK_AUDIO_PARAM&) { v.width = 0; }, true, false,
       "bad video param:width:0, height:288, framerate:25 "},
      {"frame rate 0", [](NetSDK_VIDEO_PARAM& v, NetSDK_AUDIO_PARAM&) { v.framerate = 0; }, true, false,
       "bad video param:width:352, height:288, framerate:0 "},
      {"negative height", [](NetSDK_VIDEO_PARAM& v, NetSDK_AUDIO_PARAM&) { v.height = -288; }, true, false,
       "bad video param"},
      {"audio codec", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { strcpy(a.codec, "G726"); }, true, true,
       "ZV_MP4_OpenWrite: unsupport codec:G726 !!!"},
      {"codec name only contains PCMU", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { strcpy(a.codec, "PCMU/8000"); },
       true, true, "code bug:PCMU/8000!!!"},
      {"AAC rate", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { strcpy(a.codec, "MPEG4-GENERIC"); a.samplerate = 11000; },
       false, true, "error, unsupport samplerate:11000"},
      {"AAC channels", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { strcpy(a.codec, "MPEG4-GENERIC"); a.channels = 3; },
       false, true, "mkaacconfig bug ! unsupport channels:3"},
      {"audio frame rate 0", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { a.framerate = 0; }, false, true,
       "bad audio param, audio framerate=0 "},
      {"audio channels 0", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { a.channels = 0; }, false, true,
       "bad audio param"},
      {"audio rate 0", [](NetSDK_VIDEO_PARAM&, NetSDK_AUDIO_PARAM& a) { a.samplerate = 0; }, false, true,
       "bad audio param"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    LogCapture log;
    NetSDK_VIDEO_PARAM v = Video();
    NetSDK_AUDIO_PARAM a = AudioParam("PCMU", 8000, 8, 1, 8, 64000);
    c.change(v, a);
    std::string file = dir.File("refused.mp4");
    EXPECT_EQ(ZV_MP4_OpenWrite(file.c_str(), c.video ? &v : nullptr, c.audio ? &a : nullptr), nullptr);
    EXPECT_TRUE(log.Has(c.line)) << c.line;
    // All cases share one path. A file left behind would also disturb the cases after it, since
    // opening refuses a path that exists.
    EXPECT_FALSE(Exists(file));
  }
  LogCapture log;
  NetSDK_VIDEO_PARAM v = Video();
  EXPECT_EQ(ZV_MP4_OpenWrite(nullptr, &v, nullptr), nullptr);
  EXPECT_EQ(ZV_MP4_OpenWrite("", &v, nullptr), nullptr);
  EXPECT_TRUE(log.Has("ZV_MP4_OpenWrite param error"));
  // The parameters are good here and only the directory is missing, so this reaches the failure of
  // the file open itself. errno has to survive the logging of that failure for the caller to read
  // ENOENT.
  EXPECT_EQ(ZV_MP4_OpenWrite(dir.File("no/such/dir.mp4").c_str(), &v, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.Has("failOpenFileMp4"));
}

TEST(Mp4Open, NeverEmptiesAFileThatExists) {
  TempDir dir;
  std::string file = dir.File("earlier.mp4");
  ASSERT_EQ(orv_c_record_mulaw(file.c_str()), 1);  // an earlier recording
  Bytes before = ReadFile(file);
  NetSDK_VIDEO_PARAM v = Video();
  // Cleared first, so that EEXIST can only come from the open below.
  errno = 0;
  EXPECT_EQ(ZV_MP4_OpenWrite(file.c_str(), &v, nullptr), nullptr);
  EXPECT_EQ(errno, EEXIST);
  // Compares every byte: the refused open must not truncate the file or touch its contents.
  EXPECT_EQ(ReadFile(file), before);
}

TEST(Mp4Interface, ParameterErrorsAndTheReadingFunctions) {
  TempDir dir;
  LogCapture log;
  NetSDK_AUDIO_PARAM a = AudioParam("PCMA", 8000, 8, 1, 8, 64000);
  void* audioOnly = ZV_MP4_OpenWrite(dir.File("a.mp4").c_str(), nullptr, &a);
  ASSERT_NE(audioOnly, nullptr);
  // A well-formed frame, so the refusal below is due to the absent video track and not to the
  // data.
  Bytes f = Frame(0x65, 100, 1);
  EXPECT_EQ(ZV_MP4_WriteVideo(audioOnly, f.data(), int(f.size()), 1, 0), 0);
  EXPECT_TRUE(log.Has("ZV_MP4_WriteVideo: video param is null, can't call ZV_MP4_WriteVideo"));
  EXPECT_EQ(ZV_MP4_WriteVideo(nullptr, f.data(), int(f.size()), 1, 0), 0);
  EXPECT_EQ(ZV_MP4_WriteAudio(audioOnly, nullptr, 10, 0), 0);
  EXPECT_EQ(ZV_MP4_WriteAudio(audioOnly, f.data(), 0, 0), 0);
  EXPECT_TRUE(log.Has("ZV_MP4_WriteAudio param error fail:"));
  // Calls refused for bad parameters are not a loss of data, so closing still reports success.
  // After a failed disk write it returns 0 instead.
  EXPECT_EQ(ZV_MP4_Write_Close(audioOnly), 1);

  NetSDK_VIDEO_PARAM v = Video();
  void* videoOnly = ZV_MP4_OpenWrite(dir.File("v.mp4").c_str(), &v, nullptr);
  ASSERT_NE(videoOnly, nullptr);
  EXPECT_EQ(ZV_MP4_WriteAudio(videoOnly, f.data(), int(f.size()), 0), 0);
  EXPECT_TRUE(log.Has("ZV_MP4_WriteAudio: Audio param is null, can't call ZV_MP4_WriteAudio "));
  EXPECT_EQ(ZV_MP4_Write_Close(videoOnly), 1);

  EXPECT_EQ(ZV_MP4_Write_Close(nullptr), 0);
  EXPECT_TRUE(log.Has("ZV_MP4_Write_Close param error fail "));
  // The path names a recording that was closed successfully just above, and opening it for reading
  // still gives null.
  EXPECT_EQ(ZV_MP4_OpenRead(dir.File("v.mp4").c_str(), &v, &a), nullptr);
  EXPECT_EQ(ZV_MP4_SeekTime(nullptr, 1.0), 0);
  // Closing a null reading handle counts as success, while ZV_MP4_Write_Close returns 0 for null.
  EXPECT_EQ(ZV_MP4_Read_Close(nullptr), 1);
}

TEST(Mp4Interface, CallableFromC) {
  EXPECT_EQ(orv_c_stream_param_size(), sizeof(__STREAM_AV_PARAM));
  TempDir dir;
  std::string file = dir.File("c.mp4");
  ASSERT_EQ(orv_c_record_mulaw(file.c_str()), 1);
  Bytes data = ReadFile(file);
  TrackTables t;
  ASSERT_TRUE(ReadTrack(data, 0, t));
  EXPECT_EQ(t.sampleEntry, "ulaw");
  EXPECT_EQ(t.stsz, (std::vector<uint32_t>(3, 160)));
}

// Every form of access unit becomes one sample of length-prefixed units with all its units.
TEST(Mp4Video, StartCodesOfEveryFormBecomeLengthsForEveryUnit) {
  struct Case {
    const char* name;
    Bytes frame;
    bool key;
    Bytes sample;
  };
  const Bytes sps = kSps, pps = kPps;
  // The zero inside the unit is ordinary payload and has to be kept.
  Bytes idr = {0x65, 0x88, 0x84, 0x21, 0x00, 0x07};
  // s2 contains 0, 0, 3, 1, which resembles a start code but is not one: the unit must stay in one
  // piece and keep its 3. No unit ends in zero, because zeros before a start code or at the end
  // count as padding.
  Bytes s1 = {0x41, 0x9A, 0x02, 0x03}, s2 = {0x41, 0x00, 0x00, 0x03, 0x01, 0x55}, s3 = {0x41, 0x77};
  // Joins the parts byte for byte, which lets each case spell out its start codes and its padding.
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const Bytes sc4 = {0, 0, 0, 1}, sc3 = {0, 0, 1};
  // For s1 the stored form is 0, 0, 0, 4 and then its four bytes. In the mixed case the extra
  // zeros at the front, between units and at the end all vanish. Without a start code nothing is
  // converted: data that already has lengths is not given a second one, and a single byte is
  // stored bare.
  const Case cases[] = {
      {"key frame, 4-byte codes", cat({sc4, sps, sc4, pps, sc4, idr}), true, LengthPrefixed({sps, pps, idr})},
      {"key frame of five units", cat({sc4, sps, sc4, pps, sc4, idr, sc4, s1, sc4, s2}), true,
       LengthPrefixed({sps, pps, idr, s1, s2})},
      {"three slices, 3-byte codes", cat({sc3, s1, sc3, s2, sc3, s3}), false, LengthPrefixed({s1, s2, s3})},
      {"mixed codes, extra leading zero, trailing zeros", cat({{0}, sc4, s1, {0, 0}, sc3, s2, sc4, s3, {0}}), false,
       LengthPrefixed({s1, s2, s3})},
      {"no start code: stored as it is", cat({{0, 0, 0, 4}, s1}), false, cat({{0, 0, 0, 4}, s1})},
      {"one byte without start code", Bytes{0x41}, false, Bytes{0x41}},
  };
  TempDir dir;
  NetSDK_VIDEO_PARAM v = Video();
  std::string file = dir.File("forms.mp4");
  void* h = ZV_MP4_OpenWrite(file.c_str(), &v, nullptr);
  ASSERT_NE(h, nullptr);
  std::vector<Bytes> expected;
  std::vector<uint32_t> keys;
  // All forms go into one file, so the position of a case in the table is also the position of its
  // sample in the track.
  for (const Case& c : cases) {
    // The writer gets a copy, and the check after the call shows that it leaves the caller's
    // buffer unchanged.
    Bytes buf = c.frame;
    EXPECT_EQ(ZV_MP4_WriteVideo(h, buf.data(), int(buf.size()), c.key, 0), 1) << c.name;
    EXPECT_EQ(buf, c.frame) << c.name;
    expected.push_back(c.sample);
    // Sample numbers in stss start at 1. The size after the push is that number, so the two key
    // frames give 1 and 2.
    if (c.key) keys.push_back(uint32_t(expected.size()));
  }
  ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
  Bytes data = ReadFile(file);
  TrackTables t;
  ASSERT_TRUE(ReadTrack(data, 0, t));
  std::vector<Bytes> samples = SamplesFromTables(data, t);
  // Must stop the test on a mismatch, since the loop below indexes both vectors with one counter.
  ASSERT_EQ(samples.size(), expected.size());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], expected[i]) << cases[i].name;
  EXPECT_EQ(t.stss, keys);
}

// A frame is either stored and counted, or refused and not counted: the tables match the data.
TEST(Mp4Frames, TinyFramesAreStoredOrRefusedNeverCountedAlone) {
  TempDir dir;
  LogCapture log;
  NetSDK_VIDEO_PARAM v = Video();
  NetSDK_AUDIO_PARAM a = AudioParam("PCMU", 8000, 8, 1, 50, 64000);
  std::string file = dir.File("tiny.mp4");
  void* h = ZV_MP4_OpenWrite(file.c_str(), &v, &a);
  ASSERT_NE(h, nullptr);
  // The first buffer holds no unit at all, the second two start codes with nothing behind either,
  // the third the smallest real unit, one byte long.
  Bytes startCodeOnly = {0, 0, 0, 1}, twoEmpty = {0, 0, 1, 0, 0, 1}, smallSlice = {0, 0, 1, 0x41};
  Bytes g711 = {0x7F, 0xFF, 0x7E, 0xFE};
  // Passed as a key frame on purpose: the empty stss further down proves that a refused key frame
  // leaves no entry.
  EXPECT_EQ(ZV_MP4_WriteVideo(h, startCodeOnly.data(), 4, 1, 0), 0);
  EXPECT_TRUE(log.Has("savedatatochunkbuffer fail"));
  EXPECT_EQ(ZV_MP4_WriteVideo(h, twoEmpty.data(), 6, 0, 0), 0);
  EXPECT_EQ(ZV_MP4_WriteVideo(h, smallSlice.data(), 4, 0, 0), 1);
  EXPECT_EQ(ZV_MP4_WriteAudio(h, g711.data(), 4, 0), 1);
  // One byte is a whole G.711 sample, so this tiny frame is stored, unlike the empty video units.
  EXPECT_EQ(ZV_MP4_WriteAudio(h, g711.data(), 1, 0), 1);
  ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
  Bytes data = ReadFile(file);
  TrackTables tv, ta;
  ASSERT_TRUE(ReadTrack(data, 0, tv));
  ASSERT_TRUE(ReadTrack(data, 1, ta));
  // The 4-byte input grows to 5, because its 3-byte start code becomes a 4-byte length in front of
  // the single unit byte.
  EXPECT_EQ(SamplesFromTables(data, tv), (std::vector<Bytes>{{0, 0, 0, 1, 0x41}}));
  EXPECT_TRUE(tv.stss.empty());
  EXPECT_EQ(tv.stts[0].first, 1u);
  EXPECT_EQ(SamplesFromTables(data, ta), (std::vector<Bytes>{g711, {0x7F}}));

  // AAC: a head with nothing behind it is refused; ADTS heads (and their CRC) are removed.
  NetSDK_AUDIO_PARAM aac = AudioParam("MPEG4-GENERIC", 8000, 16, 1, 8, 32000);
  // Needs a name of its own, as opening refuses the file written above.
  std::string file2 = dir.File("aac.mp4");
  h = ZV_MP4_OpenWrite(file2.c_str(), nullptr, &aac);
  ASSERT_NE(h, nullptr);
  // A 7-byte ADTS header whose length field also says 7, so no audio follows.
  Bytes adtsOnly = {0xFF, 0xF1, 0x6C, 0x40, 0x00, 0xFF, 0xFC};
  Bytes adtsFrame = adtsOnly;
  // The header still announces 7 bytes while 10 are passed. The three bytes behind it are expected
  // as the sample, so the length given in the call decides and not the header's field.
  adtsFrame.insert(adtsFrame.end(), {0x21, 0x10, 0x05});
  // Begins with an AU header section: 0x0010 announces 16 bits of headers, and one 2-byte header
  // follows. These four bytes are dropped and 0xDE, 0x04 remain.
  Bytes auHeaderFrame = {0x00, 0x10, 0x00, 0x18, 0xDE, 0x04};
  // protection_absent 0: a CRC follows the header and is not audio data either.
  Bytes adtsCrcFrame = {0xFF, 0xF0, 0x6C, 0x40, 0x01, 0x5F, 0xFC, 0xAB, 0xCD, 0x21, 0x20};
  EXPECT_EQ(ZV_MP4_WriteAudio(h, adtsOnly.data(), 7, 0), 0);
  EXPECT_EQ(ZV_MP4_WriteAudio(h, auHeaderFrame.data(), 4, 0), 0);
  EXPECT_EQ(ZV_MP4_WriteAudio(h, adtsFrame.data(), int(adtsFrame.size()), 0), 1);
  EXPECT_EQ(ZV_MP4_WriteAudio(h, auHeaderFrame.data(), int(auHeaderFrame.size()), 0), 1);
  // Nine bytes are just the 7-byte header and the 2-byte CRC. Taking only the header off would
  // store the CRC as audio.
  EXPECT_EQ(ZV_MP4_WriteAudio(h, adtsCrcFrame.data(), 9, 0), 0);
  EXPECT_EQ(ZV_MP4_WriteAudio(h, adtsCrcFrame.data(), int(adtsCrcFrame.size()), 0), 1);
  ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
  data = ReadFile(file2);
  // Starts from empty tables, so nothing read from the first file can remain in them.
  ta = TrackTables();
  ASSERT_TRUE(ReadTrack(data, 0, ta));
  // Six calls, three samples: the refused ones leave no trace in the tables. Each sample lasts
  // 8000 / 8 = 1000 ticks.
  EXPECT_EQ(SamplesFromTables(data, ta), (std::vector<Bytes>{{0x21, 0x10, 0x05}, {0xDE, 0x04}, {0x21, 0x20}}));
  EXPECT_EQ(ta.stts[0], std::make_pair(3u, 1000u));
}

TEST(Mp4Layout, HeaderBoxesAndMovieHeader) {
  TempDir dir;
  NetSDK_VIDEO_PARAM v = Video(30);
  NetSDK_AUDIO_PARAM a = AudioParam("PCMU", 8000, 16, 1, 8, 64000);
  std::string file = dir.File("av.mp4");
  void* h = ZV_MP4_OpenWrite(file.c_str(), &v, &a);
  ASSERT_NE(h, nullptr);
  // Frames 0 and 30 are key frames, which stss lists as samples 1 and 31. At 30 frames a chunk the
  // 45 frames split into 30 and 15.
  for (int i = 0; i < 45; ++i) {
    Bytes f = Frame(i % 30 ? 0x41 : 0x65, 200 + size_t(i), uint8_t(i));
    ASSERT_EQ(ZV_MP4_WriteVideo(h, f.data(), int(f.size()), i % 30 == 0, 0), 1);
  }
  for (int i = 0; i < 12; ++i) {
    Bytes s(1000, uint8_t(0x80 + i));
    ASSERT_EQ(ZV_MP4_WriteAudio(h, s.data(), int(s.size()), 0), 1);
  }
  ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
  Bytes f = ReadFile(file);
  const Bytes ftyp = {0, 0, 0, 36, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm',
                      'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1', 0x71, 0x74, 0, 0,
                      0, 0, 0, 8, 'f', 'r', 'e', 'e'};
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 44), ftyp);
  std::vector<Box> boxes = ParseBoxes(f);
  // In file order these are ftyp, free, mdat and moov, so the movie box comes after the data.
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[2].size, boxes[3].offset - 44);  // mdat covers its header and all the data
  const Box* mvhd = FindBox(boxes, "moov/mvhd");
  ASSERT_NE(mvhd, nullptr);
  EXPECT_EQ(mvhd->size, 108u);
  EXPECT_EQ(Be32(f, mvhd->payload() + 12), 1000u);       // time scale
  // 1000 / 30 is rounded down to 33, so 45 frames last 1485. The audio lasts 1500, which shows
  // that the movie takes the video's duration and not the longer one.
  EXPECT_EQ(Be32(f, mvhd->payload() + 16), 45u * 33u);  // the video's duration
  EXPECT_EQ(Be32(f, mvhd->payload() + 96), 3u);         // next track id
  uint32_t created = Be32(f, mvhd->payload() + 4);
  // MP4 counts seconds from 1904 and time() from 1970; the constant is the distance between the
  // two. Five seconds of tolerance cover the time the test itself takes.
  EXPECT_NEAR(double(created), double(time(nullptr)) + 2082844800.0, 5.0);
  TrackTables tv, ta;
  ASSERT_TRUE(ReadTrack(f, 0, tv));
  ASSERT_TRUE(ReadTrack(f, 1, ta));
  EXPECT_EQ(tv.stts[0], std::make_pair(45u, 33u));
  EXPECT_EQ(tv.stscCount, (std::vector<uint32_t>{30, 15}));
  EXPECT_EQ(tv.stss, (std::vector<uint32_t>{1, 31}));
  EXPECT_EQ(tv.avcSps, kSps);
  EXPECT_EQ(tv.avcPps, kPps);
  EXPECT_EQ(tv.stco[0], 52u);
  // Audio with video: its track header counts in thousandths, its media header in samples.
  EXPECT_EQ(ta.trackId, 2u);
  EXPECT_EQ(ta.handler, "soun");
  EXPECT_EQ(ta.mdhdDuration, 12000u);
  // 12 samples of 8000 / 8 = 1000 ticks make 12000 at 8000 ticks a second, which is 1.5 seconds or
  // 1500 thousandths.
  EXPECT_EQ(ta.tkhdDuration, 1500u);
  EXPECT_EQ(ta.tkhdWidth, 0u);
  // The last argument picks the track, counted from 0; video is track 0 here.
  const Box* entry = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/ulaw", 1);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->size, 36u);
  EXPECT_EQ(Be16(f, entry->payload() + 16), 1u);         // channels
  EXPECT_EQ(Be16(f, entry->payload() + 18), 16u);        // bits per sample
  // The sample rate is a 16.16 fixed-point number, so the whole rate sits in the upper 16 bits.
  EXPECT_EQ(Be32(f, entry->payload() + 24), 8000u << 16);
}

TEST(Mp4Layout, SingleTrackFilesAndChunkBoundaries) {
  TempDir dir;
  {
    // Audio only: track 1, the movie counts in the sample rate; 160 samples a chunk at frame rate 8.
    NetSDK_AUDIO_PARAM a = AudioParam("PCMU", 8000, 8, 1, 8, 64000);
    std::string file = dir.File("audio.mp4");
    void* h = ZV_MP4_OpenWrite(file.c_str(), nullptr, &a);
    ASSERT_NE(h, nullptr);
    // Ten samples more than one chunk holds, so closing has to write a second, partly filled
    // chunk.
    for (int i = 0; i < 170; ++i) {
      Bytes s(1000, uint8_t(i));
      ASSERT_EQ(ZV_MP4_WriteAudio(h, s.data(), int(s.size()), 0), 1);
    }
    ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
    Bytes f = ReadFile(file);
    std::vector<Box> boxes = ParseBoxes(f);
    const Box* mvhd = FindBox(boxes, "moov/mvhd");
    ASSERT_NE(mvhd, nullptr);
    EXPECT_EQ(Be32(f, mvhd->payload() + 12), 8000u);
    EXPECT_EQ(Be32(f, mvhd->payload() + 16), 170000u);
    EXPECT_EQ(Be32(f, mvhd->payload() + 96), 2u);
    EXPECT_EQ(FindBox(boxes, "moov/trak", 1), nullptr);
    TrackTables t;
    ASSERT_TRUE(ReadTrack(f, 0, t));
    EXPECT_EQ(t.trackId, 1u);
    // Without video the track header counts in the sample rate as well: 170 * 1000 = 170000, not
    // thousandths of a second.
    EXPECT_EQ(t.tkhdDuration, 170000u);
    EXPECT_EQ(t.stts[0], std::make_pair(170u, 1000u));
    EXPECT_EQ(t.stscCount, (std::vector<uint32_t>{160, 10}));
    // The first chunk holds 160 samples of 1000 bytes, which puts the second one at 52 + 160000.
    EXPECT_EQ(t.stco, (std::vector<uint32_t>{52, 52 + 160000}));
  }
  {
    // Video only; the last frame completes a chunk: no empty chunk follows in the tables.
    NetSDK_VIDEO_PARAM v = Video(25);
    std::string file = dir.File("video.mp4");
    void* h = ZV_MP4_OpenWrite(file.c_str(), &v, nullptr);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 50; ++i) {
      Bytes f = Frame(0x41, 64, uint8_t(i));
      ASSERT_EQ(ZV_MP4_WriteVideo(h, f.data(), int(f.size()), 0, 0), 1);
    }
    ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
    Bytes f = ReadFile(file);
    std::vector<Box> boxes = ParseBoxes(f);
    EXPECT_EQ(Be32(f, FindBox(boxes, "moov/mvhd")->payload() + 96), 2u);
    TrackTables t;
    ASSERT_TRUE(ReadTrack(f, 0, t));
    EXPECT_EQ(t.stts[0], std::make_pair(50u, 40u));
    // Chunk numbers start at 1, and each chunk has its own entry even when its sample count equals
    // that of the chunk before.
    EXPECT_EQ(t.stscFirst, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(t.stscCount, (std::vector<uint32_t>{25, 25}));
    // A 64-byte unit takes 68 bytes with its length, so the first chunk is 25 * 68 = 1700 bytes
    // long and the second starts at 1752.
    EXPECT_EQ(t.stco, (std::vector<uint32_t>{52, 52 + 25 * 68}));
    EXPECT_EQ(boxes[3].offset, size_t(52 + 50 * 68));
  }
  {
    // Tracks that received nothing: a count of 0, empty tables, no chunk, an empty data box.
    NetSDK_VIDEO_PARAM v = Video(25);
    NetSDK_AUDIO_PARAM a = AudioParam("PCMA", 8000, 8, 1, 8, 64000);
    std::string file = dir.File("empty.mp4");
    void* h = ZV_MP4_OpenWrite(file.c_str(), &v, &a);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
    Bytes f = ReadFile(file);
    std::vector<Box> boxes = ParseBoxes(f);
    // Only the box header is left, 8 bytes with no data behind it.
    EXPECT_EQ(boxes[2].size, 8u);
    for (int i = 0; i < 2; ++i) {
      TrackTables t;
      ASSERT_TRUE(ReadTrack(f, i, t));
      // stts keeps one entry even for an empty track: no samples, but still the duration one would
      // have, 1000 / 25 = 40 for video and 8000 / 8 = 1000 for audio.
      EXPECT_EQ(t.stts, (std::vector<std::pair<uint32_t, uint32_t>>{{0u, i ? 1000u : 40u}}));
      EXPECT_TRUE(t.stsz.empty() && t.stco.empty() && t.stscFirst.empty() && t.stss.empty());
    }
  }
}

TEST(Mp4Layout, AacSampleEntry) {
  struct Case {
    int rate, channels, bitrate;
    Bytes config;
  };
  // The config packs 5 bits of object type, 4 of rate index and 4 of channels. For 44100 Hz stereo
  // that is 00010, 0100, 0010 and three zero bits, or 0x12, 0x10.
  const Case cases[] = {{8000, 1, 32000, {0x15, 0x88}}, {44100, 2, 128000, {0x12, 0x10}}, {48000, 1, 64000, {0x11, 0x88}}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    NetSDK_AUDIO_PARAM a = AudioParam("MPEG4-GENERIC", c.rate, 16, c.channels, 8, c.bitrate);
    std::string file = dir.File("aac" + std::to_string(c.rate) + ".mp4");
    void* h = ZV_MP4_OpenWrite(file.c_str(), nullptr, &a);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(ZV_MP4_Write_Close(h), 1);
    Bytes f = ReadFile(file);
    std::vector<Box> boxes = ParseBoxes(f);
    const Box* esds = FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
    ASSERT_NE(esds, nullptr);
    EXPECT_EQ(esds->size, 39u);
    // 16 bytes of stsd head, 36 of the mp4a entry's own fields and the 39 of esds make 91.
    EXPECT_EQ(FindBox(boxes, "moov/trak/mdia/minf/stbl/stsd")->size, 91u);
    // Skips 4 bytes of version and flags, then 5 of tag, length, ES id and flags. This offset
    // holds only while the descriptor length takes a single byte.
    size_t dcd = esds->payload() + 4 + 5;  // behind the ES descriptor's head
    EXPECT_EQ(f[dcd], 0x04);
    // Both rate fields hold half of the bit rate passed in, so 128000 is stored as 64000.
    EXPECT_EQ(Be32(f, dcd + 7), uint32_t(c.bitrate / 2));   // maximum bit rate
    EXPECT_EQ(Be32(f, dcd + 11), uint32_t(c.bitrate / 2));  // average bit rate
    TrackTables t;
    ASSERT_TRUE(ReadTrack(f, 0, t));
    EXPECT_EQ(t.aacConfig, c.config);
    // Integer division: the stereo case gives 44100 / 16 = 2756.
    EXPECT_EQ(t.stts[0].second, uint32_t(c.rate / (8 * c.channels)));
  }
}

// A full disk, shown by a file size limit: the write that fails is reported, later writes are
// refused, and closing reports the loss while keeping the file valid up to the last whole chunk.
TEST(Mp4Errors, FailedWritesAreReportedAndTheFileKeepsItsWholeChunks) {
  struct Case {
    const char* name;
    bool liftLimitBeforeClose;
  };
  // The file is probed and decoded with these tools below, so without them the test is skipped and
  // does not fail.
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are not on PATH";
  std::vector<AccessUnit> aus = SplitAccessUnits(ReadFile(H264Fixture(352, 288, 25, 1, 3)));
  // Three seconds at 25 frames, which is three full chunks: one that fits, one that fails and one
  // that is never begun.
  ASSERT_EQ(aus.size(), 75u);
  std::vector<Bytes> samples;
  size_t firstChunk = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    samples.push_back(LengthPrefixed(aus[i].nals));
    if (i < 25) firstChunk += samples.back().size();
  }
  Bytes config;
  // The low five bits of a unit's first byte are its type; 7 is an SPS and 8 a PPS. The config
  // comes from the stream itself, because the finished file really gets decoded.
  for (const Bytes& n : aus[0].nals)
    if ((n[0] & 0x1F) == 7 || (n[0] & 0x1F) == 8) {
      config.insert(config.end(), {0, 0, 0, 1});
      config.insert(config.end(), n.begin(), n.end());
    }
  for (const Case& c : {Case{"space again at closing", true}, Case{"disk still full at closing", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    NetSDK_VIDEO_PARAM v = VideoParam(352, 288, 25, config, int(config.size()));
    std::string file = dir.File("full.mp4");
    void* h = ZV_MP4_OpenWrite(file.c_str(), &v, nullptr);
    ASSERT_NE(h, nullptr);
    // Room for the head, the first chunk and a part of the second (or only a little of it).
    const off_t limit = off_t(52 + firstChunk + (c.liftLimitBeforeClose ? 3000 : 100));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. A process may raise it again up to the hard limit without
    // special rights, which the restoring below needs.
    struct rlimit lim = old;
    lim.rlim_cur = rlim_t(limit);
    // By default SIGXFSZ ends the process. When it is ignored, the write that crosses the limit
    // fails with an error, as it would on a full disk.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    std::vector<int> results;
    for (const AccessUnit& au : aus) {
      Bytes f = au.annexB;
      // Results are only collected here. An assertion that returned early would leave the lowered
      // limit and the ignored signal in force for the tests that follow.
      results.push_back(ZV_MP4_WriteVideo(h, f.data(), int(f.size()), au.key, 0));
    }
    if (c.liftLimitBeforeClose) setrlimit(RLIMIT_FSIZE, &old);
    int closed = ZV_MP4_Write_Close(h);
    // Restored in both cases before anything is checked; where the limit was already lifted this
    // changes nothing.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    std::vector<int> expected(aus.size(), 0);
    // Frames 26 to 49 return 1 because they are only buffered, and they are lost with frame 50.
    // That is why closing has to return 0: it reports the loss of frames that had been accepted.
    for (int i = 0; i < 49; ++i) expected[size_t(i)] = 1;  // frame 50 completes the chunk that fails
    EXPECT_EQ(results, expected);
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(log.Has("chunk write failed"));
    Bytes f = ReadFile(file);
    EXPECT_LE(off_t(f.size()), limit);
    if (c.liftLimitBeforeClose) {
      TrackTables t;
      ASSERT_TRUE(ReadTrack(f, 0, t));
      // The tables list just the 25 samples of the chunk that reached the disk, not the 49
      // accepted frames.
      EXPECT_EQ(SamplesFromTables(f, t), std::vector<Bytes>(samples.begin(), samples.begin() + 25));
      EXPECT_EQ(t.stco, (std::vector<uint32_t>{52}));
      EXPECT_EQ(t.stss, (std::vector<uint32_t>{1}));
      EXPECT_EQ(t.stts[0].first, 25u);
      std::vector<Box> boxes = ParseBoxes(f);  // throws on anything left behind the movie box
      EXPECT_EQ(boxes.back().type, "moov");
      std::string err;
      std::vector<Section> probe = Probe(file, &err);
      EXPECT_EQ(err, "");
      size_t packets = 0;
      // The probe gives one section per packet, so an outside reader has to find the same 25
      // samples.
      for (const Section& s : probe) packets += s.kind == "PACKET";
      EXPECT_EQ(packets, 25u);
      // -xerror turns any decoding error into a failing exit code, and the null output discards
      // the decoded pictures.
      CmdResult dec = mp4test::Run("ffmpeg -v error -nostdin -xerror -i '" + file + "' -f null -");
      EXPECT_EQ(dec.exitCode, 0);
      EXPECT_EQ(dec.err, "");
    } else {
      // With 100 bytes to spare the movie box does not fit either, so the file ends right behind
      // the first chunk and has no tables.
      EXPECT_EQ(f.size(), 52 + firstChunk) << "no partial chunk is left behind";
    }
  }
}

}  // namespace
