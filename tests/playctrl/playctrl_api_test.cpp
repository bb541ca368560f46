// The flat interface: ports, refusals and their codes, header and frame checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PlayCtrl/PlayCtrl.h"
#include "tests/playctrl/PlayTestUtil.h"
#include "platform/Log.h"

namespace {



// Calls the PC_ functions with good and bad arguments and checks their return codes and log lines.
// All ports belong to one manager, made by PC_Init and dropped by PC_Free. A port has no player
// until its first PC_OpenStream; a stream's control comes from opening that stream or from setting
// the callback, but only opening gives it a ring. The codes are local to each function: -21 is a
// missing player, an unsupported audio codec or a bad video frame, depending on the call.
int Nop(int, char*, int, FRAME_INFO*, void*) { return 0; }

// PC_Init keeps an existing manager, so the PC_Free in TearDown is what gives the next test fresh
// ports. The helpers open a stream on any port number a test picks, without PC_GetProt.
class PlayCtrlApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PC_Init(), 0); }
  void TearDown() override { PC_Free(); }
  // The header is copied into a larger zeroed buffer, so a test can claim a wrong length such as
  // 317 without the callee reading past the end.
  int OpenVideo(int port, const char* codec = "H264", int len = 316, int depth = 0, int rate = 25) {
    KDX_VIDEO_INFO v = pctest::VideoInfo(352, 288, rate, codec);
    std::vector<char> buf(400, 0);
    std::memcpy(buf.data(), &v, sizeof v);
    return PC_OpenStream(port, buf.data(), len, 0, depth);
  }
  int OpenAudio(int port, const char* codec = "G711", int len = 56) {
    KDX_AUDIO_INFO a = pctest::AudioInfo(codec);
    std::vector<char> buf(100, 0);
    std::memcpy(buf.data(), &a, sizeof a);
    return PC_OpenStream(port, buf.data(), len, 1, 0);
  }
};

// The lowest free number is reused first: with all 500 taken, freeing 7 makes 7 the next port. It
// is taken again before the second PC_Init, so the last call still finds none.
TEST_F(PlayCtrlApi, PortsAreHandedOutLowestFirstUpTo500) {
  for (int i = 1; i <= 500; ++i) ASSERT_EQ(PC_GetProt(), i);
  orvtest::LogCapture log;
  EXPECT_EQ(PC_GetProt(), -1);
  EXPECT_TRUE(log.Contains("CPlayManager: get port failed"));
  EXPECT_EQ(PC_FreeProt(7), 0);
  EXPECT_EQ(PC_GetProt(), 7);
  EXPECT_EQ(PC_FreeProt(600), -1);
  EXPECT_TRUE(log.Contains("CPlayManager: free port = 600 not find, please check input port number"));
  EXPECT_EQ(PC_Init(), 0);  // a second init keeps the manager and its ports
  EXPECT_EQ(PC_GetProt(), -1);
}

// A plain TEST, since the fixture would create the manager. The PC_Free removes one that may be
// left over.
TEST(PlayCtrlNotInitialised, EveryCallNeedingTheManagerReturnsMinusOne) {
  PC_Free();
  // The capture must exist before the table, because the calls run while the table is being
  // initialised, not in the loop below.
  orvtest::LogCapture log;
  char buf[400] = {0};
  struct Case {
    int result;
    const char* line;
  } cases[] = {
      {PC_GetProt(), "PlayCtrl: get port failed, g_pPlayManager is null"},
      {PC_FreeProt(1), "PlayCtrl: free port failed, g_pPlayManager is null"},
      {PC_SetDecCallBack(1, Nop, nullptr), "PlayCtrl: set dec call back func failed, g_pPlayManager is null"},
      {PC_OpenStream(1, buf, 316, 0, 0), "PlayCtrl: open stream failed, g_pPlayManager is null"},
      {PC_InputVideoData(1, buf, 20, 1, 0), "PlayCtrl: input video data failed, g_pPlayManager is null"},
      {PC_InputAudioData(1, buf, 20, 0), "PlayCtrl: input audio data failed, g_pPlayManager is null"},
      {PC_Play(1, nullptr), "PlayCtrl: play failed, g_pPlayManager is null"},
      {PC_SnapShot(1, "/tmp/x.jpg"), "PlayCtrl: pSavePath failed, g_pPlayManager is null"},
      {PC_Stop(1), "PlayCtrl: stop failed, g_pPlayManager is null"},
      {PC_PlaySound(1), "PlayCtrl: play sound failed, g_pPlayManager is null"},
      {PC_StopSound(), "PlayCtrl: stop sound failed, g_pPlayManager is null"},
      {PC_YUV2RGB(2, 2, buf, buf + 100, 24), "PlayCtrl: YUV2RGB failed, g_pPlayManager is null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, -1) << c.line;
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
  // Encoding does not go through the manager, so it succeeds where the calls above return -1.
  short in[2] = {0, 0}, out[1];
  EXPECT_EQ(PC_G711Encode(out, in, 4), 0);
}

// The length must match exactly, 316 bytes for video and 56 for audio. Names are case-sensitive
// but may have more text behind them, so "H264-main" passes and "h264" gives -25. A video frame
// rate of 0 is refused with -28.
TEST_F(PlayCtrlApi, StreamHeadersAreCheckedByLengthNameAndValues) {
  struct Case {
    const char* what;
    int type;
    const char* codec;
    int len;
    int rate;
    int expect;
  } cases[] = {
      {"video 315 bytes", 0, "H264", 315, 25, -26},
      {"video 317 bytes", 0, "H264", 317, 25, -26},
      {"lower-case name", 0, "h264", 316, 25, -25},
      {"unknown video", 0, "VP80", 316, 25, -25},
      {"name with more behind", 0, "H264-main", 316, 25, 0},
      {"H.264", 0, "H.264", 316, 25, 0},
      {"MPEG4", 0, "MPEG4", 316, 25, 0},
      {"frame rate 0", 0, "H264", 316, 0, -28},
      {"audio 55 bytes", 1, "G711", 55, 0, -22},
      {"AAC", 1, "AAC", 56, 0, -21},
      {"AAC generic: cannot be decoded", 1, "MPEG4-GENERIC", 56, 0, -21},
      {"MP4A: cannot be decoded", 1, "MP4A-LATM", 56, 0, -21},
      {"PCMU", 1, "PCMU", 56, 0, 0},
      {"G.711", 1, "G.711U", 56, 0, 0},
  };
  // Each case gets its own port, 10 to 23, so a stream opened by one case cannot affect the next.
  int port = 10;
  for (const Case& c : cases) {
    const int r = c.type == 0 ? OpenVideo(port, c.codec, c.len, 0, c.rate) : OpenAudio(port, c.codec, c.len);
    EXPECT_EQ(r, c.expect) << c.what;
    ++port;
  }
  EXPECT_EQ(PC_OpenStream(1, nullptr, 316, 0, 0), -11);
}

TEST_F(PlayCtrlApi, CallsOnPortsWithoutPlayerOrStream) {
  char frame[64] = {0};
  EXPECT_EQ(PC_SetDecCallBack(3, Nop, nullptr), -21);  // no player before the first open
  EXPECT_EQ(PC_Play(3, nullptr), -11);
  EXPECT_EQ(PC_Stop(3), -11);
  EXPECT_EQ(PC_PlaySound(3), -11);
  EXPECT_EQ(PC_SnapShot(3, "/tmp/none.jpg"), -11);
  EXPECT_EQ(PC_InputVideoData(3, frame, 64, 1, 0), -11);
  EXPECT_EQ(PC_InputAudioData(3, frame, 64, 0), -11);

  // Port 4: audio only; its video control appears with the callback but has no ring.
  ASSERT_EQ(OpenAudio(4), 0);
  // This frame has a proper tail, so the refusals below come from the missing control or ring and
  // not from the frame check.
  const std::string v = pctest::VideoFrame(std::string(100, 'v'));
  EXPECT_EQ(PC_InputVideoData(4, const_cast<char*>(v.data()), static_cast<int>(v.size()), 1, 0), -22);
  EXPECT_EQ(PC_SetDecCallBack(4, Nop, nullptr), 0);
  EXPECT_EQ(PC_InputVideoData(4, const_cast<char*>(v.data()), static_cast<int>(v.size()), 1, 0), -32);
  // Port 5: video only; audio frames meet no control, then a control without a ring.
  ASSERT_EQ(OpenVideo(5), 0);
  EXPECT_EQ(PC_InputAudioData(5, frame, 64, 0), -23);
  EXPECT_EQ(PC_SetDecCallBack(5, Nop, nullptr), 0);
  // Video answers -32 in this state but audio answers 0, so a 0 here does not show that the frame
  // was queued.
  EXPECT_EQ(PC_InputAudioData(5, frame, 64, 0), 0);
  EXPECT_EQ(PC_SnapShot(5, std::string(1100, 'p').c_str()), -1);  // path too long for the request
}

TEST_F(PlayCtrlApi, VideoFramesMustEndInTheTail) {
  ASSERT_EQ(OpenVideo(2), 0);
  orvtest::LogCapture log;
  std::string good = pctest::VideoFrame(std::string(100, 'x'));
  EXPECT_EQ(PC_InputVideoData(2, good.data(), 112, 1, 0), 0);
  std::string bad = good;
  // The payload fills bytes 0 to 99 and the tail bytes 100 to 111, so this flips one bit in the
  // tail's first byte.
  bad[100] ^= 1;
  EXPECT_EQ(PC_InputVideoData(2, bad.data(), 112, 1, 0), -21);
  EXPECT_TRUE(log.Contains("CPlayer: decode video frame failed, only support velmar frame data!"));
  // Only the last 8 bytes of the 12-byte tail: too short to hold a whole one.
  EXPECT_EQ(PC_InputVideoData(2, good.data() + 104, 8, 1, 0), -21);
  EXPECT_EQ(PC_InputVideoData(2, nullptr, 12, 1, 0), -21);
}

TEST_F(PlayCtrlApi, RingLimitsRefuseOrDropByDepth) {
  const std::string v = pctest::VideoFrame(std::string(50, 'x'));
  char* p = const_cast<char*>(v.data());
  const int n = static_cast<int>(v.size());
  // Nothing is played, so no thread empties the rings and the counts are exact. Depths 0, 30 and
  // 100 share one limit: 29 frames wait and the 30th is refused.
  for (int depth : {0, 30, 100}) {
    const int port = 20 + depth;
    ASSERT_EQ(OpenVideo(port, "H264", 316, depth), 0);
    for (int i = 0; i < 29; ++i) ASSERT_EQ(PC_InputVideoData(port, p, n, 0, i), 0);
    EXPECT_EQ(PC_InputVideoData(port, p, n, 0, 29), -33) << "depth " << depth;
  }
  // Depth 10 (also what 3 becomes): the ring drops its oldest frames and never refuses.
  for (int depth : {10, 3}) {
    // Ports 210 and 203, clear of 20, 50 and 120 used above.
    ASSERT_EQ(OpenVideo(200 + depth, "H264", 316, depth), 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(PC_InputVideoData(200 + depth, p, n, 0, i), 0);
  }
  // Audio: 49 waiting frames make the 50th wait for room.
  ASSERT_EQ(OpenAudio(60), 0);
  char a[320] = {0};
  for (int i = 0; i < 49; ++i) ASSERT_EQ(PC_InputAudioData(60, a, 320, i), 0);
  EXPECT_EQ(PC_InputAudioData(60, a, 320, 49), -33);
  // PC_Stop works on an opened port that was never played, and the room it makes lets the next
  // frame in.
  EXPECT_EQ(PC_Stop(60), 0);  // the ring is emptied
  EXPECT_EQ(PC_InputAudioData(60, a, 320, 50), 0);
}

TEST_F(PlayCtrlApi, ViewAndSoundOutputAreRefusedWhileNoneCanBeMade) {
  // No window (so no GL) in this process, and an audio driver that does not exist.
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  ASSERT_EQ(OpenVideo(2), 0);
  ASSERT_EQ(OpenAudio(2), 0);
  orvtest::LogCapture log;
  // Only a non-null address is needed, to ask for output to a view. It is no real view, so this
  // test depends on the call being refused.
  int hostView = 0;
  EXPECT_EQ(PC_Play(2, &hostView), PC_E_NO_OUTPUT);
  EXPECT_TRUE(log.Contains("no video view can be made"));
  EXPECT_EQ(PC_PlaySound(2), PC_E_NO_OUTPUT);
  EXPECT_TRUE(log.Contains("no audio output can be made"));
  EXPECT_EQ(PC_StopSound(), 0);
  // Without a view no output is needed, and the refused start above does not prevent this one.
  EXPECT_EQ(PC_Play(2, nullptr), 0);  // to the decode callback
  EXPECT_EQ(PC_Play(2, nullptr), 0);  // already running: nothing more starts
  EXPECT_EQ(PC_Stop(2), 0);
}

// A port with both streams whose video cannot start (no view can be made here) still plays its
// sound: the audio starts, and the result is the video's failure.
TEST_F(PlayCtrlApi, SoundStartsWhenTheVideoCannot) {
  ASSERT_EQ(OpenVideo(3), 0);
  ASSERT_EQ(OpenAudio(3), 0);
  pctest::Collector sink;
  ASSERT_EQ(PC_SetDecCallBack(3, pctest::Collector::Callback, &sink), 0);
  int hostView = 0;
  EXPECT_EQ(PC_Play(3, &hostView), PC_E_NO_OUTPUT);
  char a[320] = {0};
  ASSERT_EQ(PC_InputAudioData(3, a, sizeof a, 1), 0);
  ASSERT_TRUE(sink.WaitFor(1, 10)) << "no sound was decoded";
  // 320 G.711 bytes decode to 320 samples of 16 bits, which is 640 bytes.
  EXPECT_EQ(sink.Snapshot()[0].len, 640);
  EXPECT_EQ(PC_Stop(3), 0);
}

TEST_F(PlayCtrlApi, Yuv2RgbConvertsTheCallbackLayoutAndRefusesOtherDepths) {
  // 2 x 2 picture, Y = 235, U = V = 128.
  std::vector<char> pic(16 + 4 + 2, static_cast<char>(128));
  // The callback layout starts with four 32-bit line strides, 16 bytes in all, followed by the
  // packed planes: here 4 luma bytes and one byte for each chroma plane.
  const int32_t head[4] = {2, 1, 1, 0};
  std::memcpy(pic.data(), head, 16);
  std::memset(pic.data() + 16, 235, 4);
  orvtest::LogCapture log;
  std::vector<uint8_t> out(16, 0x11);
  EXPECT_EQ(PC_YUV2RGB(2, 2, pic.data(), reinterpret_cast<char*>(out.data()), 24), 0);
  // Neutral chroma makes all three channels equal, and this conversion gives 254 for Y = 235. The
  // picture takes 2 * 2 * 3 = 12 bytes.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 254);
  EXPECT_EQ(PC_YUV2RGB(2, 2, pic.data(), reinterpret_cast<char*>(out.data()), 16), 0);
  uint16_t w;
  std::memcpy(&w, out.data(), 2);
  // The top five bits of a 16-bit pixel hold one channel, cut from 254 to 31.
  EXPECT_EQ(w >> 11, 254 >> 3);
  EXPECT_EQ(PC_YUV2RGB(2, 2, pic.data(), reinterpret_cast<char*>(out.data()), 8), -1);
  EXPECT_TRUE(log.Contains("PlayCtrl: begin YUV convert to RGB, bits=8"));
  EXPECT_TRUE(log.Contains("CPlayManager: Yuv2Rgb failed"));
}

}  // namespace
