#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "PlayCtrl/OpenGLView20.h"
#include "tests/support/GlTestSupport.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

using namespace std::chrono_literals;
using orvtest::Yuv;

namespace {

// 16-bit colour and linear filtering: a few steps of tolerance at a patch's centre.
constexpr int kTolerance = 10;


class GLViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = orv::Window::Create("test", 320, 240);
    ASSERT_TRUE(window) << "no offscreen GL window";
  }
  void TearDown() override {
    orv::DrainGlobalQueue();
    window.reset();
  }
  // Makes a view of the given size inside the root view and waits for its drawable.
  OpenGLView20* MakeView(float w, float h) {
    OpenGLView20* v = OpenGLView20::Create();
    EXPECT_NE(v, nullptr);
    if (!v) return nullptr;
    v->SetFrame({0, 0, w, h});
    window->RootView()->AddSubview(v);
    orv::DrainGlobalQueue();  // the layout rebuild runs on the global queue
    EXPECT_EQ(v->Drawable()->Width(), static_cast<int>(w));
    return v;
  }
  void Drop(OpenGLView20* v) {
    v->clearFrame();
    v->RemoveFromSuperview();
    v->Release();
  }
  bool Read(OpenGLView20* v, std::vector<uint8_t>* rgba, int* w, int* h) {
    window->MakeCurrent();
    return v->Drawable()->ReadFront(rgba, w, h);
  }
  std::unique_ptr<orv::Window> window;
};

const Yuv kPatches[4] = {
    {200, 60, 220},  // top-left: reddish
    {150, 50, 40},   // top-right: greenish
    {70, 220, 110},  // bottom-left: bluish
    {255, 128, 128}, // bottom-right: white
};

void ExpectQuadrants(const std::vector<uint8_t>& rgba, int w, int h) {
  // Centres of the drawn area's quadrants (the drawn area is inset by a one-pixel border).
  int xs[2] = {w / 4, 3 * w / 4}, ys[2] = {h / 4, 3 * h / 4};
  for (int q = 0; q < 4; ++q) {
    auto want = orvtest::ShaderRgb(kPatches[q]);
    auto got = orvtest::PixelAt(rgba, w, xs[q % 2], ys[q / 2]);
    EXPECT_LE(orvtest::MaxDiff(want, got), kTolerance)
        << "quadrant " << q << " want " << want[0] << "," << want[1] << "," << want[2] << " got " << got[0] << ","
        << got[1] << "," << got[2];
  }
}

TEST_F(GLViewTest, DrawsThePlanesRightWayUpWithABlackBorder) {
  OpenGLView20* v = MakeView(160, 120);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->PlaneFormat(), static_cast<GLenum>(0x1903));
  auto pic = orvtest::QuadrantPicture(64, 48, kPatches);
  v->displayYUV420pData(pic.data(), 64, 48);
  EXPECT_EQ(v->VideoWidth(), 64);
  EXPECT_EQ(v->VideoHeight(), 48);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  ASSERT_TRUE(Read(v, &rgba, &w, &h));
  ASSERT_EQ(w, 160);
  ASSERT_EQ(h, 120);
  ExpectQuadrants(rgba, w, h);
  std::array<int, 3> black = {0, 0, 0};
  for (auto xy : {std::pair<int, int>{0, 0}, {159, 0}, {0, 119}, {159, 119}, {80, 0}, {0, 60}})
    EXPECT_EQ(orvtest::PixelAt(rgba, w, xy.first, xy.second), black) << xy.first << "," << xy.second;
  // White and black ends of the scale.
  const Yuv ends[4] = {{255, 128, 128}, {0, 128, 128}, {255, 128, 128}, {0, 128, 128}};
  auto pic2 = orvtest::QuadrantPicture(64, 48, ends);
  v->displayYUV420pData(pic2.data(), 64, 48);
  ASSERT_TRUE(Read(v, &rgba, &w, &h));
  EXPECT_LE(orvtest::MaxDiff(orvtest::PixelAt(rgba, w, 40, 30), {255, 255, 255}), 8);
  EXPECT_LE(orvtest::MaxDiff(orvtest::PixelAt(rgba, w, 120, 30), {0, 0, 0}), 4);
  Drop(v);
}

TEST_F(GLViewTest, NewPictureSizesReallocateAndOddHalfWidthsStayAligned) {
  OpenGLView20* v = MakeView(120, 90);
  ASSERT_TRUE(v);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  // 640x360, then the same size again, then 1280x720, then 90x50 (chroma rows of 45 bytes),
  // then an odd size whose chroma planes are 46 x 26.
  for (auto size : {std::pair<int, int>{640, 360}, {640, 360}, {1280, 720}, {90, 50}, {91, 51}}) {
    auto pic = orvtest::QuadrantPicture(size.first, size.second, kPatches);
    v->displayYUV420pData(pic.data(), size.first, size.second);
    EXPECT_EQ(v->VideoWidth(), size.first);
    EXPECT_EQ(v->VideoHeight(), size.second);
    ASSERT_TRUE(Read(v, &rgba, &w, &h));
    SCOPED_TRACE(size.first);
    ExpectQuadrants(rgba, w, h);
  }
  Drop(v);
}

// A view is made without a size and gets one from its frame: no failure is reported for the
// drawable it could not have yet, and the layout gives it one of the frame's size.
TEST_F(GLViewTest, AViewMadeWithoutASizeReportsNoFailureAndDrawsOnceItHasOne) {
  orvtest::LogCapture log;
  OpenGLView20* v = OpenGLView20::Create();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Drawable()->Width(), 0);
  v->SetFrame({0, 0, 96, 72});
  window->RootView()->AddSubview(v);
  orv::DrainGlobalQueue();
  EXPECT_EQ(v->Drawable()->Width(), 96);
  auto pic = orvtest::QuadrantPicture(32, 16, kPatches);
  v->displayYUV420pData(pic.data(), 32, 16);
  EXPECT_TRUE(v->Drawable()->HasContent());
  v->SetFrame({0, 0, 0, 0});  // a layout to no size drops the drawable, quietly too
  orv::DrainGlobalQueue();
  EXPECT_EQ(v->Drawable()->Width(), 0);
  for (const char* text : {"attach渲染缓冲区失败", "创建缓冲区错误"}) EXPECT_FALSE(log.Contains(text)) << text;
  Drop(v);
}

TEST_F(GLViewTest, BadArgumentsAreLoggedAndDrawNothing) {
  orvtest::LogCapture log;
  OpenGLView20* v = MakeView(64, 48);
  ASSERT_TRUE(v);
  uint8_t byte = 0;
  v->displayYUV420pData(nullptr, 16, 16);
  v->displayYUV420pData(&byte, 0, 16);
  v->displayYUV420pData(&byte, 16, -1);
  EXPECT_TRUE(log.Contains("displayYUV420pData param error！"));
  EXPECT_FALSE(v->Drawable()->HasContent());
  EXPECT_EQ(v->VideoWidth(), 0);
  Drop(v);
}

TEST_F(GLViewTest, AfterClearFrameLateWorkDoesNothing) {
  OpenGLView20* v = MakeView(64, 48);
  ASSERT_TRUE(v);
  auto pic = orvtest::QuadrantPicture(32, 16, kPatches);
  v->displayYUV420pData(pic.data(), 32, 16);
  ASSERT_TRUE(v->Drawable()->HasContent());
  v->clearFrame();
  EXPECT_FALSE(v->HasContext());
  EXPECT_EQ(v->Drawable()->Width(), 0);
  v->SetFrame({0, 0, 200, 100});  // queues a rebuild
  v->displayYUV420pData(pic.data(), 32, 16);
  orv::DrainGlobalQueue();
  EXPECT_EQ(v->Drawable()->Width(), 0);
  EXPECT_FALSE(v->Drawable()->HasContent());
  v->RemoveFromSuperview();
  v->Release();
}

struct BrokenShaderView : OpenGLView20 {
  const char* FragmentShaderText() const override { return "void main(void) { gl_FragColor = nonsense; }\n"; }
};

TEST_F(GLViewTest, AShaderThatDoesNotCompileLeavesTheViewEmpty) {
  orvtest::LogCapture log;
  BrokenShaderView* v = OpenGLView20::CreateAs<BrokenShaderView>();
  ASSERT_NE(v, nullptr);  // the process goes on and the view exists
  EXPECT_EQ(v->Program(), 0u);
  EXPECT_TRUE(log.Contains("OpenGLView20: shader compile failed"));
  v->SetFrame({0, 0, 64, 48});
  window->RootView()->AddSubview(v);
  orv::DrainGlobalQueue();
  auto pic = orvtest::QuadrantPicture(32, 16, kPatches);
  v->displayYUV420pData(pic.data(), 32, 16);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  window->MakeCurrent();
  ASSERT_TRUE(v->Drawable()->ReadFront(&rgba, &w, &h));
  for (size_t i = 0; i < rgba.size(); i += 4) ASSERT_EQ(rgba[i] + rgba[i + 1] + rgba[i + 2], 0) << i;
  v->clearFrame();
  v->RemoveFromSuperview();
  v->Release();
}

TEST_F(GLViewTest, ADecodeThreadDrawsWhileTheMainThreadComposes) {
  OpenGLView20* v = MakeView(160, 120);
  ASSERT_TRUE(v);
  v->SetFrame({80, 60, 160, 120});
  auto pic = orvtest::QuadrantPicture(64, 48, kPatches);
  std::atomic<bool> stop{false};
  std::atomic<int> drawn{0};
  std::thread decoder([&] {
    while (!stop) {
      v->displayYUV420pData(pic.data(), 64, 48);
      ++drawn;
    }
    v->clearFrame();  // on the thread that drew, as the decode thread does at its end
  });
  for (int i = 0; i < 40 || drawn < 10; ++i) {
    window->Clear(0.2f, 0.2f, 0.2f);
    window->ComposeViews();
    window->Swap();
  }
  // The composed window shows the picture at the view's place.
  window->Clear(0.2f, 0.2f, 0.2f);
  window->ComposeViews();
  std::string png = std::string(ORV_BINARY_DIR) + "/tests/playctrl/composed.png";
  EXPECT_TRUE(window->WritePng(png));
  std::vector<uint8_t> screen(320 * 240 * 4);
  glReadPixels(0, 0, 320, 240, GL_RGBA, GL_UNSIGNED_BYTE, screen.data());
  stop = true;
  decoder.join();
  // Window rows count from the bottom here: the view's top-left patch is at window row 240-60-30.
  auto tl = orvtest::PixelAt(screen, 320, 80 + 40, 240 - (60 + 30));
  auto br = orvtest::PixelAt(screen, 320, 80 + 120, 240 - (60 + 90));
  EXPECT_LE(orvtest::MaxDiff(tl, orvtest::ShaderRgb(kPatches[0])), kTolerance);
  EXPECT_LE(orvtest::MaxDiff(br, orvtest::ShaderRgb(kPatches[3])), kTolerance);
  EXPECT_LE(orvtest::MaxDiff(orvtest::PixelAt(screen, 320, 10, 10), {51, 51, 51}), 2);
  v->RemoveFromSuperview();
  v->Release();
}

TEST(GLViewFallback, LuminanceWhereTheRedFormatIsMissing) {
  setenv("MESA_EXTENSION_OVERRIDE", "-GL_EXT_texture_rg", 1);
  auto window = orv::Window::Create("test", 128, 96);
  ASSERT_TRUE(window);
  OpenGLView20* v = OpenGLView20::Create();
  ASSERT_NE(v, nullptr);
  if (orv::gl::HasExtension("GL_EXT_texture_rg")) GTEST_SKIP() << "the driver ignores the extension override";
  EXPECT_EQ(v->PlaneFormat(), static_cast<GLenum>(GL_LUMINANCE));
  v->SetFrame({0, 0, 128, 96});
  window->RootView()->AddSubview(v);
  orv::DrainGlobalQueue();
  auto pic = orvtest::QuadrantPicture(64, 48, kPatches);
  v->displayYUV420pData(pic.data(), 64, 48);
  std::vector<uint8_t> rgba;
  int w = 0, h = 0;
  window->MakeCurrent();
  ASSERT_TRUE(v->Drawable()->ReadFront(&rgba, &w, &h));
  ExpectQuadrants(rgba, w, h);
  v->clearFrame();
  v->RemoveFromSuperview();
  v->Release();
}

}  // namespace
