// Stream objects without a network: how an RTSP stream object joins parameter sets to their key
// frame and ends video frames with the trailer, and how stream objects record MP4 files (names,
// directory, segments, no overwrite), checked with ffprobe.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/Mp4TestUtil.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "Funclib/NetSDK/NetSDKRtspClass.h"
#include "Funclib/DevProto/xmlutil.h"

namespace {

using mp4test::Bytes;

// One delivery to the callback, kept for later checks. The payload is copied, because Feed hands
// over a local buffer that is gone once the call returns.
struct Frame {
  long handle;
  unsigned long type;
  Bytes data;
  int key;
  double stamp;
  void* user;
};

// Guards g_frames. The callback and the fixture's methods take it for each access.
std::mutex g_mu;
std::vector<Frame> g_frames;

// Installed by FedStream as the stream object's output callback, so g_frames holds what the object
// hands on after joining and adding trailers, not what the test fed in. The data must be at least
// len bytes long, and ext must not be null.
long OnTestFrame(long handle, unsigned long type, unsigned char* data, unsigned long len, FRAME_EXTDATA* ext) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_frames.push_back(Frame{handle, type, Bytes(data, data + len), ext->bIsKey, ext->timestamp, ext->pUserData});
  return 0;
}

// An RTSP stream object whose frames the test hands in, as the RTSP client's callback would.
class FedStream : public CNetSDKRtspClass {
 public:
  // Sets up by hand the fields a delivery needs, without opening a connection. The handle is the
  // object's own address, which lets a test compare the delivered handle with Handle().
  explicit FedStream(void* user) : CNetSDKRtspClass(nullptr) {
    m_param.fRealDataCallBack = OnTestFrame;
    m_param.pUserData = user;
    m_param.substream = 1;
    m_lHandle = reinterpret_cast<long>(this);
  }
  void Feed(unsigned long type, const Bytes& data, int key, double stamp) {
    FRAME_EXTDATA ext;
    std::memset(&ext, 0, sizeof ext);
    ext.bIsKey = key;
    ext.timestamp = stamp;
    // This user pointer leads the callback back to the stream object. The frames that come out
    // carry m_param.pUserData instead, which is why the first test expects &user there.
    ext.pUserData = this;
    Bytes copy = data;  // the client's buffer; the object must not write into it
    CNetSDKRtspClass::OnRealDataCallBack(0, type, reinterpret_cast<char*>(copy.data()), copy.size(), &ext);
    EXPECT_EQ(data, copy) << "the RTSP client's data were written to";
  }
};

// Builds an H.264 NAL unit with a four-byte start code. Size counts the whole buffer and must be
// at least 5, since the header byte is written unchecked. The 0x5A filler cannot form a second
// start code.
Bytes Nal(int type, size_t size) {
  Bytes b(size, 0x5A);
  b[0] = 0;
  b[1] = 0;
  b[2] = 0;
  b[3] = 1;
  // The low five bits hold the NAL type and 0x60 sets the reference bits: type 7 (SPS) gives 0x67,
  // 8 (PPS) gives 0x68, 5 (IDR) gives 0x65.
  b[4] = static_cast<uint8_t>(0x60 | type);
  return b;
}

bool EndsWithTail(const Bytes& b) {
  // Without this check the unsigned subtraction below would wrap around for short data.
  if (b.size() < 12) return false;
  uint32_t tag;
  // The trailer is 12 bytes: a four-byte tag in the machine's byte order, then eight zero bytes.
  // Copying the tag out avoids an unaligned read.
  std::memcpy(&tag, &b[b.size() - 12], 4);
  for (size_t i = b.size() - 8; i < b.size(); ++i)
    if (b[i] != 0) return false;
  return tag == 0x6C6D7E8Fu;
}

class StreamObject : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mu);
    // The list is global and would otherwise carry frames over from the previous test.
    g_frames.clear();
  }
  // Returns a copy taken under the lock, so a test can index it freely; frames fed afterwards need
  // a new call.
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_frames;
  }
};

TEST_F(StreamObject, ParameterSetsAreJoinedToTheirKeyFrame) {
  int user = 0;
  FedStream s(&user);
  s.Feed(0, Nal(7, 30), 1, 100);
  s.Feed(0, Nal(8, 8), 1, 100);
  // Parameter sets are held back, not delivered, until their key frame comes.
  EXPECT_TRUE(Frames().empty());
  Bytes idr = Nal(5, 10000);
  s.Feed(0, idr, 1, 3000);
  auto f = Frames();
  ASSERT_EQ(1u, f.size());
  // 30 bytes of SPS, 8 of PPS, 10000 of IDR and 12 of trailer make 10050, in that order.
  EXPECT_EQ(10050u, f[0].data.size());
  EXPECT_TRUE(EndsWithTail(f[0].data));
  EXPECT_EQ(Nal(7, 30), Bytes(f[0].data.begin(), f[0].data.begin() + 30));
  EXPECT_EQ(Nal(8, 8), Bytes(f[0].data.begin() + 30, f[0].data.begin() + 38));
  EXPECT_EQ(idr, Bytes(f[0].data.begin() + 38, f[0].data.end() - 12));
  // The joined frame takes the IDR's time stamp, not the 100 of the parameter sets.
  EXPECT_EQ(3000, f[0].stamp);
  EXPECT_EQ(1, f[0].key);
  EXPECT_EQ(&user, f[0].user);
  EXPECT_EQ(s.Handle(), f[0].handle);
}

TEST_F(StreamObject, OtherFramesAreHandedOnAloneWithTheTrailer) {
  int user = 0;
  FedStream s(&user);
  struct Case {
    const char* what;
    Bytes data;
    int key;
    size_t expected;
  } cases[] = {
      {"oversized SPS", Nal(7, 300), 1, 312},
      {"IDR with nothing held", Nal(5, 4000), 1, 4012},
      {"P frame", Nal(1, 5000), 0, 5012},
      {"key flag without start code", Bytes(50, 7), 1, 62},
  };
  // All cases share one stream object, so their order matters. Had the 300-byte SPS been held
  // instead of handed on, the IDR after it would come out as 4312 bytes, not 4012.
  for (const auto& c : cases) {
    size_t before = Frames().size();
    s.Feed(0, c.data, c.key, 1);
    auto f = Frames();
    ASSERT_EQ(before + 1, f.size()) << c.what;
    EXPECT_EQ(c.expected, f.back().data.size()) << c.what;
    EXPECT_TRUE(EndsWithTail(f.back().data)) << c.what;
    EXPECT_EQ(c.data, Bytes(f.back().data.begin(), f.back().data.end() - 12)) << c.what;
  }
  // Parameter sets held for a key frame stay held across a P frame.
  s.Feed(0, Nal(7, 20), 1, 1);
  // The P frame leaves as 100 + 12 = 112 bytes without the held SPS. The IDR then takes it along:
  // 20 + 100 + 12 = 132.
  s.Feed(0, Nal(1, 100), 0, 2);
  s.Feed(0, Nal(5, 100), 1, 3);
  auto f = Frames();
  EXPECT_EQ(112u, f[f.size() - 2].data.size());
  EXPECT_EQ(132u, f.back().data.size());
}

TEST_F(StreamObject, AudioAndTheDescriptionPassUnchanged) {
  int user = 0;
  FedStream s(&user);
  Bytes audio(160, 0x7F);
  // Type 1 is audio and type 2 the stream description. Neither gets the trailer, which belongs to
  // video (type 0).
  s.Feed(1, audio, 0, 8000);
  __STREAM_AV_PARAM av;
  std::memset(&av, 0, sizeof av);
  av.bHaveVideo = 1;
  av.videoParam.width = 640;
  std::strcpy(av.videoParam.codec, "H264");
  Bytes desc(reinterpret_cast<uint8_t*>(&av), reinterpret_cast<uint8_t*>(&av) + sizeof av);
  s.Feed(2, desc, 0, 0);
  auto f = Frames();
  ASSERT_EQ(2u, f.size());
  EXPECT_EQ(audio, f[0].data);
  EXPECT_EQ(1u, f[0].type);
  EXPECT_EQ(848u, f[1].data.size());
  EXPECT_EQ(2u, f[1].type);
  NetSDK_VIDEO_PARAM v;
  // Feeding the description also stores it in the object, so the video parameters can be read back
  // from it.
  s.GetVideoParam(&v);
  EXPECT_EQ(640, v.width);
  EXPECT_STREQ("H264", v.codec);
  // A frame larger than the frame buffer is handed on whole.
  Bytes huge = Nal(1, CNetSDKRtspClass::kFrameBufferSize + 100);
  s.Feed(0, huge, 0, 5);
  EXPECT_EQ(huge.size() + 12, Frames().back().data.size());
}

// --- recording -----------------------------------------------------------------------------

struct Clip {
  std::vector<mp4test::AccessUnit> units;
  __STREAM_AV_PARAM av;
};

// Prepares input for a fed recording: the encoded pictures and a description that matches them.
// The callers first check that ffmpeg is there. The segment test indexes up to units[49], so the
// fixture must yield at least 50 pictures.
Clip MakeClip() {
  Clip c;
  Bytes stream = mp4test::ReadFile(mp4test::H264Fixture(320, 240, 25, 1, 2));
  c.units = mp4test::SplitAccessUnits(stream);
  Bytes config;
  for (const auto& nal : c.units.at(0).nals) {
    int t = nal[0] & 0x1F;
    // The codec configuration is made of the first picture's SPS (7) and PPS (8). The split units
    // carry no start code, so the type is in byte 0 and a start code is put before each.
    if (t == 7 || t == 8) {
      const uint8_t sc[4] = {0, 0, 0, 1};
      config.insert(config.end(), sc, sc + 4);
      config.insert(config.end(), nal.begin(), nal.end());
    }
  }
  std::memset(&c.av, 0, sizeof c.av);
  std::strcpy(c.av.tag, "VelmarH264");
  c.av.bHaveVideo = 1;
  c.av.videoParam = mp4test::VideoParam(320, 240, 25, config, static_cast<int>(config.size()));
  return c;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (!d) return out;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.' || std::strlen(e->d_name) > 2) out.push_back(e->d_name);
  closedir(d);
  // readdir gives no fixed order; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& n) { return n == "." || n == ".."; }),
            out.end());
  return out;
}

// Expects exactly one stream, H.264 and 320 wide like the clip from MakeClip. Packets are counted
// over all streams, so with that single video stream the count equals the number of pictures
// written.
void ExpectPlayable(const std::string& path, size_t frames) {
  std::string err;
  auto sections = mp4test::Probe(path, &err);
  EXPECT_EQ("", err) << path;
  size_t packets = 0, streams = 0;
  for (const auto& s : sections) {
    packets += s.kind == "PACKET" ? 1 : 0;
    if (s.kind == "STREAM") {
      ++streams;
      EXPECT_EQ("h264", s.kv.at("codec_name"));
      EXPECT_EQ("320", s.kv.at("width"));
    }
  }
  EXPECT_EQ(1u, streams) << path;
  EXPECT_EQ(frames, packets) << path;
}

// 'd' stands for one decimal digit; every other character for itself.
bool MatchesPattern(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast is needed because isdigit is undefined for negative char values.
    if (pattern[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

// File name callback whose user pointer is the name itself, a C string that must outlive the
// recording. A name longer than the buffer is cut, still with its terminating zero.
long FixedName(long, char* buf, unsigned long size, void* user) {
  std::snprintf(buf, size, "%s", static_cast<const char*>(user));
  return 0;
}

TEST(StreamRecording, FedStreamIsRecordedUnderADatedNameInTheDirectory) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Clip clip = MakeClip();
  mp4test::TempDir dir;
  CNetSDKFunc sdk;
  long h = sdk.SDK_StartRecordStream(&clip.av, dir.path.c_str(), 600, 0);
  ASSERT_NE(0, h);
  for (const auto& u : clip.units)
    ASSERT_EQ(0, sdk.SDK_InputRecordStream(h, u.annexB.data(), static_cast<int>(u.annexB.size()), 1, u.key, 0));
  auto s = sdk.FindStreamClassById(h);
  ASSERT_NE(nullptr, s);
  // Read while the recording is still open, then compared with what the directory holds after the
  // stop.
  std::string path = s->CurrentRecordPath();
  ASSERT_EQ(0, sdk.SDK_StopRecordStream(h));
  auto files = ListDir(dir.path);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(dir.path + "/" + files[0], path);
  // The date and the time of day, video only ("vv"), the stream field 0 of a fed stream.
  EXPECT_TRUE(MatchesPattern(files[0], "dddd-dd-dd-dd-dd-dd-vv-0.mp4")) << files[0];
  ExpectPlayable(path, clip.units.size());
}

TEST(StreamRecording, EarlierRecordingsAreNeverOverwrittenAndNamesStayInTheDirectory) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Clip clip = MakeClip();
  mp4test::TempDir parent;
  std::string dir = parent.File("rec");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  CNetSDKFunc sdk;
  // Both kinds of separator become an underscore while dots stay, so "../escape" turns into
  // ".._escape.mp4". The second case relies on the file the first one left behind.
  struct Case {
    const char* name;
    std::string expectedFile;
  } cases[] = {
      {"clip", "clip.mp4"},
      {"clip", "clip-1.mp4"},          // the same name again: the first file stays
      {"../escape", ".._escape.mp4"},  // separators never take a name out of the directory
      {"a\\b", "a_b.mp4"},
  };
  for (const auto& c : cases) {
    // The callback can only be set on an existing handle, so this call already opens a file under
    // a dated name. StartRecord below then switches to the callback's name.
    long h = sdk.SDK_StartRecordStream(&clip.av, dir.c_str(), 600, 0);
    ASSERT_NE(0, h);
    ASSERT_EQ(0, sdk.SDK_SetRecFileNameCallBack(h, FixedName, const_cast<char*>(c.name)));
    ASSERT_EQ(0, sdk.SDK_StartRecord(h, dir.c_str(), 600, 0));  // the next file, under the callback's name
    for (size_t i = 0; i < 10; ++i)
      sdk.SDK_InputRecordStream(h, clip.units[i].annexB.data(), static_cast<int>(clip.units[i].annexB.size()), 1,
                                clip.units[i].key, 0);
    EXPECT_EQ(dir + "/" + c.expectedFile, sdk.FindStreamClassById(h)->CurrentRecordPath()) << c.name;
    ASSERT_EQ(0, sdk.SDK_StopRecordStream(h));
    ExpectPlayable(dir + "/" + c.expectedFile, 10);
  }
  // A name that had escaped would show up here, beside "rec".
  EXPECT_EQ(std::vector<std::string>{"rec"}, ListDir(parent.path));
}

TEST(StreamRecording, ANewFileStartsOnlyAfterMoreThanTheSegmentLength) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Clip clip = MakeClip();
  mp4test::TempDir dir;
  // Fixed before the recording starts, so that file ages are measured on the test's clock and not
  // in real time.
  orv::SetSdkClockForTest(5000000);
  CNetSDKFunc sdk;
  const char* names[] = {"seg"};
  long h = sdk.SDK_StartRecordStream(&clip.av, dir.path.c_str(), 60, 0);
  ASSERT_EQ(0, sdk.SDK_SetRecFileNameCallBack(h, FixedName, const_cast<char*>(names[0])));
  ASSERT_EQ(0, sdk.SDK_StartRecord(h, dir.path.c_str(), 60, 0));
  // Feeds the pictures from "from" up to but not including "to".
  auto feed = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      sdk.SDK_InputRecordStream(h, clip.units[i].annexB.data(), static_cast<int>(clip.units[i].annexB.size()), 1,
                                clip.units[i].key, 0);
  };
  feed(0, 25);
  orv::AdvanceSdkClock(60);  // exactly the segment length: same file
  feed(25, 26);
  EXPECT_EQ(dir.File("seg.mp4"), sdk.FindStreamClassById(h)->CurrentRecordPath());
  orv::AdvanceSdkClock(1);  // more than the segment length: the next frame opens a new file
  feed(26, 50);
  EXPECT_EQ(dir.File("seg-1.mp4"), sdk.FindStreamClassById(h)->CurrentRecordPath());
  ASSERT_EQ(0, sdk.SDK_StopRecordStream(h));
  orv::ClearSdkClockForTest();
  // Pictures 0 to 24 arrive at age 0 and picture 25 at age 60, which makes 26. Picture 26 arrives
  // at age 61 and opens the second file, which takes 26 to 49, so 24.
  ExpectPlayable(dir.File("seg.mp4"), 26);
  ExpectPlayable(dir.File("seg-1.mp4"), 24);
  // The first file of this object was the dated one, closed when the callback's name took over.
  EXPECT_EQ(3u, ListDir(dir.path).size());
}

TEST(StreamRecording, RecordingBeforeTheDescriptionFailsAndWritesNothing) {
  mp4test::TempDir dir;
  int user = 0;
  FedStream s(&user);
  // No type 2 data has been fed, so the object does not yet know what it would record.
  EXPECT_EQ(-1, s.StartRecord(dir.path.c_str(), 60, 0));
  s.Feed(0, Nal(1, 100), 0, 1);
  EXPECT_TRUE(ListDir(dir.path).empty());
  // Stopping is also exercised with no recording open.
  s.StopRecord();
}

TEST(StreamRecording, AFedStreamWhoseFileCannotBeOpenedGetsNoHandle) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  Clip clip = MakeClip();
  mp4test::TempDir dir;
  CNetSDKFunc sdk;
  // A copy, so that clearing the flags leaves the clip's own description intact for the other
  // case.
  __STREAM_AV_PARAM none = clip.av;
  none.bHaveVideo = 0;
  none.bHaveAudio = 0;
  struct Case {
    const char* name;
    std::string dir;
    __STREAM_AV_PARAM* av;
  } cases[] = {
      {"missing directory", dir.File("no/such/dir"), &clip.av},
      {"nothing to record", dir.path, &none},
  };
  for (auto& c : cases) {
    EXPECT_EQ(0, sdk.SDK_StartRecordStream(c.av, c.dir.c_str(), 600, 0)) << c.name;
    // Lists the existing parent in both cases, so it also shows that the missing directories were
    // not created.
    EXPECT_TRUE(ListDir(dir.path).empty()) << c.name;
  }
}

}  // namespace
