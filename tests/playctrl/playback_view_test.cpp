// The playback library end to end: a known H.264 clip through PC_OpenStream, PC_InputVideoData
// and PC_Play into a view, read back from the view's drawable; G.711 frames through PC_PlaySound
// out of the disk audio device.
#include <gtest/gtest.h>

#include <cstring>

#include "Funclib/FuncDefine.h"
#include "PlayCtrl/OpenGLView20.h"
#include "PlayCtrl/PlayCtrl.h"
#include "tests/support/AudioTestSupport.h"
#include "tests/support/ClipSupport.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"

using namespace std::chrono_literals;
using orvtest::Yuv;

namespace {

// Plays one video port and one sound port through the flat interface and compares what reaches the
// view or the device with the source data. Each test takes a port, opens its stream, calls
// PC_Play, feeds frames, waits for the output, then stops and frees the port before PC_Free. The
// waits pump the main run loop, because the GL view is made on the main queue and a blocked main
// thread would not see it appear.
int NoOpCallBack(int, char*, int, FRAME_INFO*, void*) { return 0; }

// Four clearly different colours, one for each quadrant, so a flipped or mirrored picture puts a
// wrong colour at the sampled points.
const Yuv kPatches[4] = {{82, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};

// The cast is unchecked, so the host must hold nothing but the player's view. Null means the view
// is not there yet, which the wait relies on.
OpenGLView20* GLViewIn(orv::View* host) {
  auto subs = host->Subviews();
  return subs.empty() ? nullptr : static_cast<OpenGLView20*>(subs[0]);
}

TEST(PlaybackIntoView, TheDecodedClipIsDrawnRightWayUp) {
  orvtest::TempDir dir;
  orvtest::H264Clip clip;
  ASSERT_TRUE(orvtest::MakeH264Clip(dir.path, 320, 240, 12, kPatches, &clip));
  auto window = orv::Window::Create("playback", 400, 300);
  ASSERT_TRUE(window);
  orv::View host;
  host.SetFrame({40, 30, 320, 240});
  window->RootView()->AddSubview(&host);

  ASSERT_EQ(PC_Init(), 0);
  int port = PC_GetProt();
  ASSERT_GT(port, 0);
  KDX_VIDEO_INFO vi{};
  std::strcpy(vi.codec, "H264");
  vi.width = clip.width;
  vi.height = clip.height;
  vi.framerate = 25;
  vi.framerate4 = 100;
  ASSERT_EQ(PC_OpenStream(port, reinterpret_cast<char*>(&vi), sizeof vi, 0, 30), 0);
  ASSERT_EQ(PC_SetDecCallBack(port, NoOpCallBack, nullptr), 0);
  ASSERT_EQ(PC_Play(port, &host), 0);
  // The GL view is made on the main queue inside the host view, at the host's size.
  ASSERT_TRUE(orv::RunLoop::Main().PumpUntil([&] { return GLViewIn(&host) != nullptr; }, 20s));
  OpenGLView20* view = GLViewIn(&host);
  EXPECT_EQ(view->Frame(), (orv::Rect{0, 0, 320, 240}));
  EXPECT_EQ(view->AutoresizingMask(), 18u);
  orv::DrainGlobalQueue();

  unsigned ts = 0;
  for (size_t i = 0; i < clip.accessUnits.size(); ++i) {
    auto frame = orvtest::WithTail(clip.accessUnits[i]);
    int rc;
    // A full ring gives PC_E_FULL, and the same frame is offered again after a short pump, so none
    // is skipped.
    while ((rc = PC_InputVideoData(port, frame.data(), static_cast<int>(frame.size()), i % 10 == 0, ts)) == PC_E_FULL)
      orv::RunLoop::Main().PumpOnce(5ms);
    ASSERT_EQ(rc, 0);
    // Stamps advance by 1000 / 25 = 40 ms a frame.
    ts += 40;
  }
  ASSERT_TRUE(orv::RunLoop::Main().PumpUntil([&] { return view->Drawable()->HasContent(); }, 20s));
  EXPECT_EQ(view->VideoWidth(), 320);
  EXPECT_EQ(view->VideoHeight(), 240);

  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  window->MakeCurrent();
  ASSERT_TRUE(view->Drawable()->ReadFront(&rgba, &w, &h));
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  // Centres of the quadrants, far from the colour edges: q = 1 samples (240, 60) and q = 2 samples
  // (80, 180).
  int xs[2] = {80, 240}, ys[2] = {60, 180};
  for (int q = 0; q < 4; ++q) {
    int x = xs[q % 2], y = ys[q / 2];
    auto want = orvtest::ShaderRgb(clip.At(x, y));
    auto got = orvtest::PixelAt(rgba, w, x, y);
    EXPECT_LE(orvtest::MaxDiff(want, got), 10) << "quadrant " << q;
  }
  // And the whole window, composed, shows it at the host's place.
  window->Clear(0, 0, 0);
  window->ComposeViews();
  EXPECT_TRUE(window->WritePng(std::string(ORV_BINARY_DIR) + "/tests/playctrl/playback-window.png"));

  // Stopping takes the GL view down (on the decode thread, as it ends).
  ASSERT_EQ(PC_Stop(port), 0);
  EXPECT_TRUE(orv::RunLoop::Main().PumpUntil([&] { return host.Subviews().empty(); }, 20s));
  EXPECT_EQ(PC_FreeProt(port), 0);
  PC_Free();  // waits for the decode threads
  // The root view was given the address of a local object, so the host is taken out before it goes
  // out of scope.
  host.RemoveFromSuperview();
}

TEST(PlaybackSound, G711FramesComeOutOfTheAudioDeviceAsTheirPcm) {
  orvtest::DiskAudio disk;
  orvtest::TempDir dir;
  std::vector<uint8_t> ulaw;
  std::vector<int16_t> expected;
  ASSERT_TRUE(orvtest::MakeMulaw(dir.path, 320 * 8, &ulaw, &expected));
  ASSERT_EQ(PC_Init(), 0);
  int port = PC_GetProt();
  ASSERT_GT(port, 0);
  KDX_AUDIO_INFO ai{};
  std::strcpy(ai.codec, "G711");
  ai.samplerate = 8000;
  ai.bitspersample = 16;
  ai.channels = 1;
  ai.framerate = 8;
  ASSERT_EQ(PC_OpenStream(port, reinterpret_cast<char*>(&ai), sizeof ai, 1, 50), 0);
  ASSERT_EQ(PC_PlaySound(port), 0);
  ASSERT_EQ(PC_Play(port, nullptr), 0);
  // G.711 uses one byte a sample, so each 320-byte frame is 40 ms at 8000 samples a second. The
  // data must be a multiple of 320 long.
  for (size_t off = 0; off < ulaw.size(); off += 320)
    ASSERT_EQ(PC_InputAudioData(port, reinterpret_cast<char*>(ulaw.data() + off), 320, static_cast<unsigned>(off)), 0);
  ASSERT_TRUE(orv::RunLoop::Main().PumpUntil(
      [&] { return orvtest::WithoutSilence(disk.Played()).size() >= expected.size(); }, 20s));
  // Pumps a little longer so that surplus samples, which the >= above lets through, show up in the
  // final comparison.
  orv::RunLoop::Main().PumpOnce(20ms);
  EXPECT_EQ(PC_StopSound(), 0);
  EXPECT_EQ(PC_Stop(port), 0);
  auto played = orvtest::WithoutSilence(disk.Played());
  EXPECT_EQ(played, expected);
  PC_FreeProt(port);
  PC_Free();
}

}  // namespace
