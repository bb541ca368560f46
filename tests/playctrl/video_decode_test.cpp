// Video decoding end to end through the PC_ interface, against FFmpeg's own decode of clips made
// by the ffmpeg CLI.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <turbojpeg.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "PlayCtrl/PlayCtrl.h"
#include "tests/playctrl/PlayTestUtil.h"
#include "PlayCtrl/colorspace.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "tests/support/LogCapture.h"

namespace {

void SleepMs(int ms) {
  timespec ts{0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

// Queues one frame, waiting for room while the decode thread catches up (bounded).
int Feed(int port, const std::string& frame, int key, unsigned ts) {
  for (int tries = 0; tries < 20000; ++tries) {
    const int r = PC_InputVideoData(port, const_cast<char*>(frame.data()), static_cast<int>(frame.size()), key, ts);
    if (r != PC_E_FULL) return r;
    SleepMs(1);
  }
  return PC_E_FULL;
}

class PlayCtrlVideoDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = pctest::TempDir();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(PC_Init(), 0);
    port_ = PC_GetProt();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    PC_Stop(port_);
    PC_FreeProt(port_);
    PC_Free();  // waits for the decode threads
    pctest::RemoveDir(dir_);
    orv::ClearSettingOverrides();
  }
  // Feeds `probe` (a frame that is no key frame) until the port refuses it for the stream's
  // picture size, as it does once the decode thread has refused a picture (bounded).
  int WaitForRefusal(const std::string& probe) {
    int r = 0;
    for (int i = 0; i < 1000 && r != PC_E_TOO_LARGE; ++i) {
      r = Feed(port_, pctest::VideoFrame(probe), 0, 0);
      if (r != PC_E_TOO_LARGE) SleepMs(10);
    }
    return r;
  }
  void Open(int w, int h) {
    KDX_VIDEO_INFO v = pctest::VideoInfo(w, h);
    ASSERT_EQ(PC_OpenStream(port_, reinterpret_cast<char*>(&v), sizeof v, 0, 0), 0);
    ASSERT_EQ(PC_SetDecCallBack(port_, pctest::Collector::Callback, &sink_), 0);
    ASSERT_EQ(PC_Play(port_, nullptr), 0);
  }
  // Feeds every access unit in order (stamps from `stamp0` on) and waits for a picture of each.
  void PlayAll(const std::vector<pctest::AccessUnit>& aus, unsigned stamp0 = 0) {
    for (size_t i = 0; i < aus.size(); ++i)
      ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[i].bytes), aus[i].key ? 1 : 0, stamp0 + static_cast<unsigned>(i)), 0);
    ASSERT_TRUE(sink_.WaitFor(aus.size()));
    ASSERT_EQ(sink_.Snapshot().size(), aus.size());
  }
  void ExpectPictures(const std::vector<std::string>& ref) {
    const auto got = sink_.Snapshot();
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].md5, ref[i]) << "picture " << i;
  }
  // A clip made with these encoder options, played at its size: every picture equals FFmpeg's
  // decode of it.
  void ExpectClipAsFfmpeg(int w, int h, int frames, int keyint, const std::string& options) {
    const std::string clip = pctest::MakeClip(dir_, w, h, frames, keyint, options);
    ASSERT_FALSE(clip.empty());
    const std::vector<std::string> ref = pctest::FrameMd5(clip, dir_);
    const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
    ASSERT_EQ(aus.size(), static_cast<size_t>(frames));
    ASSERT_EQ(ref.size(), static_cast<size_t>(frames));
    Open(w, h);
    ASSERT_NO_FATAL_FAILURE(PlayAll(aus));
    ExpectPictures(ref);
  }
  std::string dir_;
  int port_ = 0;
  pctest::Collector sink_;
};

struct Size {
  int w, h;
};

class DecodeSizes : public PlayCtrlVideoDecode, public ::testing::WithParamInterface<Size> {};

// Padded strides (720 and 352 are no multiple of FFmpeg's line alignment) and an unpadded size:
// every picture equals FFmpeg's, and FRAME_INFO and the buffer describe packed planes.
TEST_P(DecodeSizes, EveryPictureEqualsFfmpegsDecode) {
  const Size s = GetParam();
  const std::string clip = pctest::MakeClip(dir_, s.w, s.h, 12, 5);
  ASSERT_FALSE(clip.empty());
  const std::vector<std::string> ref = pctest::FrameMd5(clip, dir_);
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  ASSERT_EQ(aus.size(), 12u);
  ASSERT_EQ(ref.size(), 12u);
  Open(s.w, s.h);
  ASSERT_NO_FATAL_FAILURE(PlayAll(aus, 0xFFFFFF00u));
  const auto got = sink_.Snapshot();
  const int cw = (s.w + 1) / 2, ch = (s.h + 1) / 2;
  for (size_t i = 0; i < got.size(); ++i) {
    const FRAME_INFO& fi = got[i].info;
    EXPECT_EQ(got[i].md5, ref[i]) << "picture " << i;
    EXPECT_EQ(got[i].port, port_);
    EXPECT_EQ(fi.nWidth, s.w);
    EXPECT_EQ(fi.nHeight, s.h);
    EXPECT_EQ(static_cast<uint32_t>(fi.nStamp), 0xFFFFFF00u + i);  // the 32-bit pattern survives
    EXPECT_EQ(fi.nKeyFlag, aus[i].key ? 1 : 0);
    EXPECT_EQ(fi.nFrameRate, 25);
    EXPECT_EQ(fi.nStreamType, 1);
    EXPECT_EQ(fi.nYStride, s.w);
    EXPECT_EQ(fi.nVStride, cw);
    EXPECT_EQ(fi.nUStride, cw);
    EXPECT_EQ(fi.nFourthStride, 0);
    EXPECT_EQ(got[i].len, 16 + s.w * s.h + 2 * cw * ch);
  }
}

// 640x360, 1280x720 and 1920x1080 have packed lines (360 and 1080 with hidden rows below the
// picture).
INSTANTIATE_TEST_SUITE_P(PlayCtrlClips, DecodeSizes,
                         ::testing::Values(Size{720, 576}, Size{352, 288}, Size{640, 360}, Size{1280, 720},
                                           Size{1920, 1080}),
                         [](const auto& info) { return std::to_string(info.param.w) + "x" + std::to_string(info.param.h); });

class MovingPictures : public PlayCtrlVideoDecode, public ::testing::WithParamInterface<Size> {};

// Content moving upwards: blocks of the bottom rows are predicted from below the picture's edge
// of the picture before. A long chain of predicted pictures equals FFmpeg's decode to the last one.
TEST_P(MovingPictures, PredictionFromPastTheEdgeEqualsFfmpegsDecode) {
  const Size s = GetParam();
  ExpectClipAsFfmpeg(s.w, s.h, 24, 24, "-pix_fmt yuv420p -vf scroll=vertical=0.013");
}

INSTANTIATE_TEST_SUITE_P(PlayCtrlClips, MovingPictures, ::testing::Values(Size{640, 360}, Size{1920, 1080}, Size{352, 288}),
                         [](const auto& info) { return std::to_string(info.param.w) + "x" + std::to_string(info.param.h); });

class WritingCallback : public PlayCtrlVideoDecode, public ::testing::WithParamInterface<Size> {};

// The callback's buffer is its own for the call: a callback that overwrites the whole picture
// after reading it spoils none of the pictures predicted from it.
TEST_P(WritingCallback, OverwritingThePictureSpoilsNoLaterPicture) {
  const Size s = GetParam();
  sink_.scribble = true;
  ExpectClipAsFfmpeg(s.w, s.h, 12, 12, "-pix_fmt yuv420p -vf scroll=vertical=0.013");
}

// Packed lines (640, 1920) and padded ones (720).
INSTANTIATE_TEST_SUITE_P(PlayCtrlClips, WritingCallback, ::testing::Values(Size{640, 360}, Size{1920, 1080}, Size{720, 576}),
                         [](const auto& info) { return std::to_string(info.param.w) + "x" + std::to_string(info.param.h); });

// A stream whose picture size changes at a key frame, to a larger packed size, to a smaller one
// and to one with padded lines: every picture of each part equals FFmpeg's decode of that part.
TEST_F(PlayCtrlVideoDecode, PictureSizeChangesMidStream) {
  const Size parts[] = {{640, 360}, {1280, 720}, {640, 368}, {720, 576}, {640, 360}};
  std::vector<std::string> ref;
  std::vector<pctest::AccessUnit> aus;
  for (const Size& p : parts) {
    const std::string clip = pctest::MakeClip(dir_, p.w, p.h, 6, 6);
    ASSERT_FALSE(clip.empty());
    const std::vector<std::string> r = pctest::FrameMd5(clip, dir_);
    const auto a = pctest::SplitAccessUnits(pctest::ReadFile(clip));
    ASSERT_EQ(r.size(), 6u);
    ASSERT_EQ(a.size(), 6u);
    ref.insert(ref.end(), r.begin(), r.end());
    aus.insert(aus.end(), a.begin(), a.end());
  }
  Open(640, 360);
  ASSERT_NO_FATAL_FAILURE(PlayAll(aus));
  const auto got = sink_.Snapshot();
  for (size_t i = 0; i < got.size(); ++i) {
    const Size& p = parts[i / 6];
    EXPECT_EQ(got[i].md5, ref[i]) << "picture " << i;
    EXPECT_EQ(got[i].info.nWidth, p.w) << "picture " << i;
    EXPECT_EQ(got[i].info.nHeight, p.h) << "picture " << i;
    EXPECT_EQ(got[i].len, 16 + p.w * p.h + 2 * ((p.w + 1) / 2) * ((p.h + 1) / 2)) << "picture " << i;
  }
}

struct Encoding {
  const char* name;
  int w, h;
  const char* options;
};

class EncoderSettings : public PlayCtrlVideoDecode, public ::testing::WithParamInterface<Encoding> {};

// The decoder's in-loop filter rewrites the rows above each macroblock row after it is decoded,
// slices end and begin mid-picture, and interlaced macroblock pairs finish two rows at a time:
// every picture still equals FFmpeg's decode.
TEST_P(EncoderSettings, EveryPictureEqualsFfmpegsDecode) {
  const Encoding e = GetParam();
  ExpectClipAsFfmpeg(e.w, e.h, 12, 6, std::string("-pix_fmt yuv420p ") + e.options);
}

INSTANTIATE_TEST_SUITE_P(
    PlayCtrlClips, EncoderSettings,
    ::testing::Values(Encoding{"Deblocked1080p", 1920, 1080, "-preset veryfast -vf scroll=vertical=0.013"},
                      Encoding{"FourSlices", 640, 360, "-preset veryfast -slices 4 -vf scroll=vertical=0.013"},
                      Encoding{"Interlaced", 720, 576, "-preset veryfast -flags +ildct -vf scroll=vertical=0.013"},
                      Encoding{"Noise", 1280, 720, "-preset veryfast -vf noise=alls=10:allf=t"}),
    [](const auto& info) { return std::string(info.param.name); });

// One picture per access unit, decoded with the player's decoder settings on this thread:
// MD5 of each (planes Y, U, V packed).
std::vector<std::string> DecodeHere(const std::vector<pctest::AccessUnit>& aus) {
  std::vector<std::string> md5;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  ctx->error_concealment = FF_EC_DEBLOCK;
  ctx->thread_count = 1;
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  if (avcodec_open2(ctx, codec, nullptr) == 0) {
    for (const auto& au : aus) {
      std::vector<uint8_t> bytes(au.bytes.begin(), au.bytes.end());
      bytes.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
      pkt->data = bytes.data();
      pkt->size = static_cast<int>(au.bytes.size());
      if (avcodec_send_packet(ctx, pkt) < 0) break;
      while (avcodec_receive_frame(ctx, f) == 0) {
        const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
        std::vector<std::pair<const uint8_t*, size_t>> parts;
        for (int r = 0; r < f->height; ++r) parts.push_back({f->data[0] + r * f->linesize[0], static_cast<size_t>(f->width)});
        for (int p = 1; p <= 2; ++p)
          for (int r = 0; r < ch; ++r) parts.push_back({f->data[p] + r * f->linesize[p], static_cast<size_t>(cw)});
        md5.push_back(pctest::Md5Hex(parts));
        av_frame_unref(f);
      }
    }
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&ctx);
  return md5;
}

struct Damage {
  const char* name;
  int slice;      // which slice of the damaged picture
  int permille;   // where in that slice's bytes
};

class DamagedSlices : public PlayCtrlVideoDecode, public ::testing::WithParamInterface<Damage> {};

// A picture whose slice is damaged is partly concealed by the decoder once the picture is done,
// also in rows it had already finished: the picture handed on is the concealed one, the same
// as the decoder gives here, and so is every picture predicted from it.
TEST_P(DamagedSlices, ConcealedPicturesEqualTheDecodersOwn) {
  const Damage d = GetParam();
  const std::string clip = pctest::MakeClip(dir_, 640, 360, 12, 12, "-pix_fmt yuv420p -preset veryfast -slices 4 -vf scroll=vertical=0.013");
  ASSERT_FALSE(clip.empty());
  auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  ASSERT_EQ(aus.size(), 12u);
  // The chosen slice NAL unit of picture 5 (a predicted one): flip a few bytes at the mark.
  std::string& au = aus[5].bytes;
  std::vector<size_t> slices;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (static_cast<uint8_t>(au[i + 3]) & 0x1F) == 1) slices.push_back(i + 3);
  ASSERT_EQ(slices.size(), 4u);
  const size_t begin = slices[d.slice], end = d.slice + 1 < 4 ? slices[d.slice + 1] - 3 : au.size();
  const size_t at = begin + 4 + (end - begin - 8) * d.permille / 1000;
  for (size_t i = at; i < at + 3 && i < end; ++i) au[i] = static_cast<char>(au[i] ^ 0x55);
  const std::vector<std::string> ref = DecodeHere(aus);
  ASSERT_EQ(ref.size(), 12u);
  Open(640, 360);
  ASSERT_NO_FATAL_FAILURE(PlayAll(aus));
  ExpectPictures(ref);
}

INSTANTIATE_TEST_SUITE_P(PlayCtrlClips, DamagedSlices,
                         ::testing::Values(Damage{"FirstSliceMiddle", 0, 500}, Damage{"SecondSliceEnd", 1, 990},
                                           Damage{"SecondSliceLastBytes", 1, 1000}, Damage{"ThirdSliceLate", 2, 900},
                                           Damage{"LastSliceEnd", 3, 990}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames carrying the index block: a missing frame breaks the chain, every frame after it is
// dropped until the next key frame, and the block itself never reaches the decoder.
TEST_F(PlayCtrlVideoDecode, ChainBreakDropsFramesUntilTheNextKeyFrame) {
  const std::string clip = pctest::MakeClip(dir_, 352, 288, 20, 10);
  const std::vector<std::string> ref = pctest::FrameMd5(clip, dir_);
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  ASSERT_EQ(aus.size(), 20u);
  ASSERT_TRUE(aus[0].key && aus[10].key && !aus[3].key);
  orvtest::LogCapture capture;
  Open(352, 288);
  for (int i = 0; i < 20; ++i) {
    if (i == 3) continue;  // lost on the way
    const uint32_t index = 100 + i, key = 100 + (i / 10) * 10;
    // The key flag given with the frame is wrong on purpose: the index block decides.
    ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[i].bytes, true, index, key), 0, i), 0);
  }
  ASSERT_TRUE(sink_.WaitFor(13));
  PC_Stop(port_);
  PC_Free();  // waits for the thread: nothing more can arrive
  capture.Stop();
  std::vector<std::string> lines;
  for (const std::string& l : capture.Lines())
    if (l.find("DecThreadProc: pHeader->") != std::string::npos) lines.push_back(l);
  const auto got = sink_.Snapshot();
  std::vector<int> expected = {0, 1, 2};
  for (int i = 10; i < 20; ++i) expected.push_back(i);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].md5, ref[expected[k]]) << "picture " << k;
    EXPECT_EQ(got[k].info.nStamp, expected[k]);
    EXPECT_EQ(got[k].info.nKeyFlag, expected[k] % 10 == 0 ? 1 : 0);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("frame_index[104] != last_frame_index+1[103]"), std::string::npos) << lines[0];
  PC_Init();  // for TearDown
  port_ = PC_GetProt();
}

// A frame without the block is decoded whatever came before it, and keeps its own key flag.
TEST_F(PlayCtrlVideoDecode, FramesWithoutTheBlockAreAlwaysDecoded) {
  const std::string clip = pctest::MakeClip(dir_, 352, 288, 6, 10);
  const std::vector<std::string> ref = pctest::FrameMd5(clip, dir_);
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  Open(352, 288);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[0].bytes, true, 5, 5), 0, 0), 0);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[1].bytes, true, 9, 5), 0, 1), 0);  // dropped: index jump
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[1].bytes), 7, 2), 0);             // no block: decoded
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(std::string(16, 'x')), 0, 3), 0);     // too short: dropped
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[2].bytes), 0, 4), 0);
  ASSERT_TRUE(sink_.WaitFor(3));
  const auto got = sink_.Snapshot();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0].md5, ref[0]);
  EXPECT_EQ(got[1].md5, ref[1]);
  EXPECT_EQ(got[1].info.nStamp, 2);
  EXPECT_EQ(got[1].info.nKeyFlag, 7);
  EXPECT_EQ(got[2].md5, ref[2]);
  EXPECT_EQ(got[2].info.nStamp, 4);
}

// A stretch of frames too short to hold a picture is reported once, when it begins; each one
// only while the log shows trace.
TEST_F(PlayCtrlVideoDecode, ShortFramesAreReportedOncePerStretch) {
  const std::string clip = pctest::MakeClip(dir_, 64, 64, 3, 10);
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  ASSERT_EQ(aus.size(), 3u);
  Open(64, 64);
  orvtest::LogCapture log(orv::Level::Debug);
  auto lines = [&] {
    int n = 0;
    for (auto& l : log.Lines()) n += l.find("waiting for buffer") != std::string::npos ? 1 : 0;
    return n;
  };
  const std::string shortFrame = pctest::VideoFrame(std::string(8, 's'));
  struct Stretch {
    const char* shown;
    int linesAfter;
  } stretches[] = {{"info", 1}, {"debug", 2}, {"trace", 6}};
  unsigned ts = 0;
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(orv::SetLogSpec(stretches[i].shown));
    for (int k = 0; k < 4; ++k) ASSERT_EQ(Feed(port_, shortFrame, 0, ts++), 0);
    // A whole picture behind them: once it is decoded, the short ones have been read.
    ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[i].bytes), aus[i].key ? 1 : 0, ts++), 0);
    ASSERT_TRUE(sink_.WaitFor(i + 1));
    EXPECT_EQ(stretches[i].linesAfter, lines()) << "stretch " << i;
  }
  orv::ResetLogSpec();
}

// Pictures that are not 4:2:0 are refused with a line, never handed on as garbage.
TEST_F(PlayCtrlVideoDecode, OtherPictureFormatsAreRefused) {
  const std::string clip = pctest::MakeClip(dir_, 352, 288, 4, 10, "-pix_fmt yuv422p");
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  ASSERT_EQ(aus.size(), 4u);
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    int refused = 0;
  } seen;
  // One refusal line per picture at trace.
  int watch = orv::AddLogSink([](const orv::LogRecord& r, void* u) {
    auto* s = static_cast<Seen*>(u);
    if (r.text.find("picture format yuv422p is not supported") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(s->m);
    ++s->refused;
    s->cv.notify_all();
  }, &seen, orv::Level::Trace);
  Open(352, 288);
  for (size_t i = 0; i < aus.size(); ++i) ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[i].bytes), 1, 0), 0);
  {
    std::unique_lock<std::mutex> lock(seen.m);
    EXPECT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.refused >= 4; }));
  }
  orv::RemoveLogSink(watch);
  EXPECT_EQ(sink_.Count(), 0u);
}

std::vector<uint8_t> ReadJpeg(const std::string& path, int& w, int& h) {
  const std::string data = pctest::ReadFile(path);
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<uint8_t> rgb;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &w, &h, &sub, &cs) == 0) {
    rgb.resize(static_cast<size_t>(w) * h * 3);
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(data.data()), data.size(), rgb.data(), w, w * 3, h,
                      TJPF_RGB, 0) != 0)
      rgb.clear();
  }
  tjDestroy(tj);
  return rgb;
}

bool WaitForFile(const std::string& path) {
  struct stat st;
  for (int i = 0; i < 6000; ++i) {
    if (stat(path.c_str(), &st) == 0) return true;
    SleepMs(10);
  }
  return false;
}

// A snapshot of a picture larger than the fixed work buffers once were (6 MiB of planes, 6 MiB of
// RGB): one JPEG of the next picture, written whole under its name, and nothing for later ones.
TEST_F(PlayCtrlVideoDecode, SnapshotOfALargePictureWritesOneJpeg) {
  const int w = 2880, h = 1620;
  sink_.keepData = true;
  const std::string clip = pctest::MakeClip(dir_, w, h, 3, 10);
  const std::vector<std::string> ref = pctest::FrameMd5(clip, dir_);
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  ASSERT_EQ(aus.size(), 3u);
  const std::string path = dir_ + "/snap.jpg";
  Open(w, h);
  ASSERT_EQ(PC_SnapShot(port_, path.c_str()), 0);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[0].bytes), 1, 0), 0);
  ASSERT_TRUE(sink_.WaitFor(1));
  ASSERT_TRUE(WaitForFile(path));
  int jw = 0, jh = 0;
  const std::vector<uint8_t> jpeg = ReadJpeg(path, jw, jh);
  ASSERT_EQ(jw, w);
  ASSERT_EQ(jh, h);
  ASSERT_FALSE(jpeg.empty());
  // The picture in the file is the first decoded picture (quality 100: close to our RGB form).
  const auto first = sink_.Snapshot()[0];
  EXPECT_EQ(first.md5, ref[0]);
  std::vector<char> rgb(static_cast<size_t>(w) * h * 3);
  ASSERT_TRUE(YUVToRGB(24, w, h, first.data.data(), rgb.data(), w * 3));
  double diff = 0;
  for (size_t i = 0; i < rgb.size(); ++i) diff += std::abs(static_cast<uint8_t>(rgb[i]) - jpeg[i]);
  EXPECT_LT(diff / rgb.size(), 2.0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[1].bytes), 0, 1), 0);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[2].bytes), 0, 2), 0);
  ASSERT_TRUE(sink_.WaitFor(3));
  PC_Stop(port_);
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0);  // a second picture writes nothing more
  // Nothing but the clip and the reference are left beside it: no temporary files.
  const std::string ls = dir_ + "/ls.txt";
  ASSERT_EQ(system(("ls -A '" + dir_ + "' | grep -v -e '^clip_' -e '^ref.framemd5$' -e '^ls.txt$' > '" + ls + "'").c_str()) >= 0, true);
  EXPECT_EQ(pctest::ReadFile(ls), "");
}

// With no callback set a picture is only decoded: nothing reaches a callback set later for it,
// and no snapshot is served.
TEST_F(PlayCtrlVideoDecode, NothingIsHandedOnWithoutACallback) {
  const std::string clip = pctest::MakeClip(dir_, 352, 288, 6, 10);
  const std::vector<std::string> ref = pctest::FrameMd5(clip, dir_);
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(clip));
  Open(352, 288);
  ASSERT_EQ(PC_SetDecCallBack(port_, nullptr, nullptr), 0);
  const std::string path = dir_ + "/never.jpg";
  ASSERT_EQ(PC_SnapShot(port_, path.c_str()), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[i].bytes), aus[i].key, i), 0);
  // Restarting the port waits for the old thread; the frames still queued are dropped by Stop.
  pctest::Collector later;
  PC_Stop(port_);
  ASSERT_EQ(PC_SetDecCallBack(port_, pctest::Collector::Callback, &later), 0);
  ASSERT_EQ(PC_Play(port_, nullptr), 0);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[0].bytes), 1, 100), 0);
  ASSERT_TRUE(later.WaitForStamp(100));
  for (const auto& g : later.Snapshot())
    if (g.info.nStamp == 100) {
      EXPECT_EQ(g.md5, ref[0]);
    }
  // The snapshot request stayed pending and is served by the first picture with a callback.
  EXPECT_TRUE(WaitForFile(path));
}

// The largest picture decoded is a setting: a stream whose pictures are larger has them refused,
// the caller hears so from its next frames (the ones that depend on a refused picture are
// dropped), and a key frame whose picture is within the bound plays again.
TEST_F(PlayCtrlVideoDecode, PicturesAboveTheBoundAreRefusedWithAnErrorTheCallerSees) {
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(ORV_TEST_DATA "/clip.h264"));
  ASSERT_GT(aus.size(), 2u);
  ASSERT_TRUE(aus[0].key);
  ASSERT_FALSE(aus[1].key);
  orv::OverrideSetting("MAX_PICTURE_PIXELS", std::to_string(176 * 144 - 1));  // one below the clip's
  Open(176, 144);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(aus[0].bytes), 1, 0), 0);
  EXPECT_EQ(WaitForRefusal(aus[1].bytes), PC_E_TOO_LARGE);
  EXPECT_EQ(sink_.Count(), 0u);
  // With the bound at its default (a port started again opens its decoder anew) the next key
  // frame is decoded, and the refusal ends with its picture.
  orv::ClearSettingOverrides();
  PC_Stop(port_);
  ASSERT_EQ(PC_Play(port_, nullptr), 0);
  EXPECT_EQ(Feed(port_, pctest::VideoFrame(aus[0].bytes), 1, 7), PC_E_TOO_LARGE);  // queued all the same
  ASSERT_TRUE(sink_.WaitForStamp(7));
  EXPECT_EQ(sink_.Snapshot().back().info.nWidth, 176);
  EXPECT_EQ(Feed(port_, pctest::VideoFrame(aus[1].bytes), 0, 8), 0);
}

// A camera whose parameter sets claim 16128 x 16128 pixels, its one small key frame sent twice
// to a port opened for 352 x 288: no picture of that size is ever made (260 megapixels each, with
// an RGB form three times that for a snapshot), the caller hears so, and no snapshot is written.
TEST_F(PlayCtrlVideoDecode, AHostileCamerasHugePictureIsNeverMade) {
  const auto aus = pctest::SplitAccessUnits(pctest::ReadFile(ORV_TEST_DATA "/clip.h264"));
  ASSERT_FALSE(aus.empty());
  const std::string huge = pctest::WithPictureSize(aus[0].bytes, 1008, 1008);
  ASSERT_FALSE(huge.empty());
  Open(352, 288);
  const std::string shot = dir_ + "/shot.jpg";
  ASSERT_EQ(PC_SnapShot(port_, shot.c_str()), 0);
  ASSERT_EQ(Feed(port_, pctest::VideoFrame(huge), 1, 0), 0);
  const int second = Feed(port_, pctest::VideoFrame(huge), 1, 1);
  EXPECT_TRUE(second == 0 || second == PC_E_TOO_LARGE) << second;
  // An access unit delimiter alone: no picture of its own, refused once the stream's are.
  EXPECT_EQ(WaitForRefusal(std::string("\0\0\0\1\x09\xf0", 6)), PC_E_TOO_LARGE);
  PC_Stop(port_);
  EXPECT_EQ(sink_.Count(), 0u);
  EXPECT_NE(access(shot.c_str(), F_OK), 0) << "a snapshot of the huge picture was written";
}

}  // namespace
