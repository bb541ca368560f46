// Colour conversion against libswscale, fixed points of the tables, odd sizes and the interlaced
// variants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include "PlayCtrl/PlayCtrl.h"
#include "PlayCtrl/colorspace.h"

namespace {

// Planar 4:2:0 picture that the tests fill, hand to the converters and compare. Rows are packed
// without padding, so the luma stride is w and the chroma stride is cw. Chroma sizes round up: a
// 33 x 19 picture has 17 x 10 chroma samples. The dimensions must stay declared ahead of the
// vectors, because members initialise in declaration order and the vector sizes are computed from
// them.
struct Yuv {
  int w, h, cw, ch;
  std::vector<uint8_t> y, u, v;
  Yuv(int w_, int h_) : w(w_), h(h_), cw((w_ + 1) / 2), ch((h_ + 1) / 2), y(w * h), u(cw * ch), v(cw * ch) {}
};

// Random luma per pixel; chroma per block kept in studio range so no channel clips hard.
Yuv RandomYuv(int w, int h, unsigned seed) {
  Yuv p(w, h);
  // One generator feeds Y, then U, then V, so a given seed yields the same picture on each run and
  // a failure can be repeated.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> ly(16, 235), lc(64, 192);
  for (auto& b : p.y) b = static_cast<uint8_t>(ly(rng));
  for (auto& b : p.u) b = static_cast<uint8_t>(lc(rng));
  for (auto& b : p.v) b = static_cast<uint8_t>(lc(rng));
  return p;
}

// swscale's packed output of a YV12 picture (BT.601 studio range, point chroma).
std::vector<uint8_t> SwsFromYuv(const Yuv& p, AVPixelFormat fmt, int bpp) {
  // Source and target sizes are equal, so swscale only converts colour here. The accurate-rounding
  // and bit-exact flags keep the reference from depending on which CPU-specific routines swscale
  // would pick.
  SwsContext* c = sws_getContext(p.w, p.h, AV_PIX_FMT_YUV420P, p.w, p.h, fmt,
                                 SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(p.w) * p.h * bpp);
  const uint8_t* src[3] = {p.y.data(), p.u.data(), p.v.data()};
  const int ss[3] = {p.w, p.cw, p.cw};
  uint8_t* dst[1] = {out.data()};
  const int ds[1] = {p.w * bpp};
  sws_scale(c, src, ss, 0, p.h, dst, ds);
  sws_freeContext(c);
  return out;
}

// One packed output format. The arguments of fn are the packed target and its stride, the Y, U and
// V planes, the luma and chroma strides, width, height and a flag that flips the image vertically.
struct FromCase {
  const char* name;
  void (*fn)(uint8_t*, int, const uint8_t*, const uint8_t*, const uint8_t*, int, int, int, int, int);
  AVPixelFormat fmt;
  int bpp;
  int alpha;  // byte offset of the alpha byte, -1 none
};

class FromYv12 : public ::testing::TestWithParam<FromCase> {};

TEST_P(FromYv12, MatchesSwscaleWithinTwo) {
  const FromCase& c = GetParam();
  const Yuv p = RandomYuv(64, 48, 7);
  // The 0xAA fill makes an alpha byte that the converter leaves unwritten show up as non-zero in
  // the check below.
  std::vector<uint8_t> ours(static_cast<size_t>(p.w) * p.h * c.bpp, 0xAA);
  c.fn(ours.data(), p.w * c.bpp, p.y.data(), p.u.data(), p.v.data(), p.w, p.cw, p.w, p.h, 0);
  const std::vector<uint8_t> ref = SwsFromYuv(p, c.fmt, c.bpp);
  int worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // The remainder is the byte's place within its pixel: for bgra, byte 7 gives 7 % 4 = 3, the
    // alpha byte. It is checked against 0 and kept out of the comparison, since swscale writes
    // opaque alpha there.
    if (c.alpha >= 0 && static_cast<int>(i % c.bpp) == c.alpha) {
      ASSERT_EQ(ours[i], 0) << "alpha byte is written as 0";
      continue;
    }
    // Keeping the largest difference gives one assertion for the picture instead of one for each
    // byte.
    worst = std::max(worst, std::abs(ours[i] - ref[i]));
  }
  EXPECT_LE(worst, 2) << c.name;
}

// The last argument turns the name field into the test's suffix, so names must be unique within
// the list and use only characters that gtest accepts. The alpha offset has to agree with the
// pixel format: 3 when alpha comes last, 0 when it comes first.
INSTANTIATE_TEST_SUITE_P(PlayCtrlPacked, FromYv12,
                         ::testing::Values(FromCase{"rgb", yv12_to_rgb_c, AV_PIX_FMT_RGB24, 3, -1},
                                           FromCase{"bgr", yv12_to_bgr_c, AV_PIX_FMT_BGR24, 3, -1},
                                           FromCase{"bgra", yv12_to_bgra_c, AV_PIX_FMT_BGRA, 4, 3},
                                           FromCase{"rgba", yv12_to_rgba_c, AV_PIX_FMT_RGBA, 4, 3},
                                           FromCase{"argb", yv12_to_argb_c, AV_PIX_FMT_ARGB, 4, 0},
                                           FromCase{"abgr", yv12_to_abgr_c, AV_PIX_FMT_ABGR, 4, 0},
                                           FromCase{"yuyv", yv12_to_yuyv_c, AV_PIX_FMT_YUYV422, 2, -1},
                                           FromCase{"uyvy", yv12_to_uyvy_c, AV_PIX_FMT_UYVY422, 2, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// 16-bit outputs: each channel within its quantisation step (plus the carried error) of swscale's
// 8-bit result, and the row average unbiased by the error diffusion.
TEST(PlayCtrlColourSpace, Rgb565And555StayWithinTheirStepOfSwscale) {
  const Yuv p = RandomYuv(256, 96, 11);
  const std::vector<uint8_t> ref = SwsFromYuv(p, AV_PIX_FMT_RGB24, 3);
  for (bool is565 : {true, false}) {
    std::vector<uint16_t> ours(static_cast<size_t>(p.w) * p.h);
    (is565 ? yv12_to_rgb565_c : yv12_to_rgb555_c)(reinterpret_cast<uint8_t*>(ours.data()), p.w * 2, p.y.data(),
                                                  p.u.data(), p.v.data(), p.w, p.cw, p.w, p.h, 0);
    // Signed sums per channel over the whole picture: errors above and below the reference cancel,
    // which leaves only a systematic shift.
    long sumOurs[3] = {0, 0, 0}, sumRef[3] = {0, 0, 0};
    for (size_t i = 0; i < ours.size(); ++i) {
      const uint16_t w = ours[i];
      int ch[3];
      if (is565) {
        // Each field is moved back to the top of an 8-bit value with its low bits zero, so full
        // scale reads 31 -> 248 for five bits and 63 -> 252 for six.
        ch[0] = ((w >> 11) & 31) << 3, ch[1] = ((w >> 5) & 63) << 2, ch[2] = (w & 31) << 3;
      } else {
        ch[0] = ((w >> 10) & 31) << 3, ch[1] = ((w >> 5) & 31) << 3, ch[2] = (w & 31) << 3;
      }
      for (int k = 0; k < 3; ++k) {
        // Green has six bits in 565 and thus a step of 4; the five-bit channels have a step of 8.
        // The limits below become 2 * 4 + 2 = 10 and 2 * 8 + 2 = 18.
        const int step = (is565 && k == 1) ? 4 : 8;
        EXPECT_LE(std::abs(ch[k] - ref[3 * i + k]), 2 * step + 2) << "pixel " << i << " channel " << k;
        sumOurs[k] += ch[k];
        sumRef[k] += ref[3 * i + k];
      }
    }
    for (int k = 0; k < 3; ++k) {
      // Merely cutting values to five bits would lose about 3.5 on average (the mean of 0 to 7). A
      // mean error below 1 over the 24576 pixels therefore requires the lost part to be carried on
      // to other pixels.
      const double bias = static_cast<double>(sumOurs[k] - sumRef[k]) / static_cast<double>(ours.size());
      EXPECT_LT(std::abs(bias), 1.0) << (is565 ? "565" : "555") << " channel " << k;
    }
  }
}

// The reverse direction: fn takes the packed source and its stride first, then the Y, U and V
// targets. The remaining arguments follow the same order as in FromCase.
struct ToCase {
  const char* name;
  void (*fn)(const uint8_t*, int, uint8_t*, uint8_t*, uint8_t*, int, int, int, int, int);
  AVPixelFormat fmt;
  int bpp;
  int tol;  // 16-bit inputs are widened by shifting alone (31 -> 248), swscale replicates the bits
};

class ToYv12 : public ::testing::TestWithParam<ToCase> {};

// A packed picture with one colour per 2 x 2 block, so that chroma filters cannot differ.
TEST_P(ToYv12, MatchesSwscaleWithinTwo) {
  const ToCase& c = GetParam();
  const int w = 64, h = 48;
  const Yuv src = RandomYuv(w, h, 3);
  std::vector<uint8_t> packed(static_cast<size_t>(w) * h * c.bpp);
  {
    // Build from a YV12 picture whose luma is constant per block, through swscale itself.
    Yuv blocky = src;
    // Integer division rounds both coordinates down to even, so the four pixels of a block take
    // the luma of its top left one: row 5, column 7 reads row 4, column 6. Chroma already has one
    // sample per block, which makes the whole block one colour.
    for (int r = 0; r < h; ++r)
      for (int x = 0; x < w; ++x) blocky.y[r * w + x] = src.y[(r / 2 * 2) * w + x / 2 * 2];
    packed = SwsFromYuv(blocky, c.fmt, c.bpp);
  }
  Yuv ours(w, h), ref(w, h);
  // Both converters read the same packed bytes, so rounding from building that picture affects
  // them equally and does not count towards the tolerance.
  c.fn(packed.data(), w * c.bpp, ours.y.data(), ours.u.data(), ours.v.data(), w, ours.cw, w, h, 0);
  SwsContext* s = sws_getContext(w, h, c.fmt, w, h, AV_PIX_FMT_YUV420P, SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT,
                                 nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  const uint8_t* in[1] = {packed.data()};
  const int is[1] = {w * c.bpp};
  uint8_t* out[3] = {ref.y.data(), ref.u.data(), ref.v.data()};
  const int os[3] = {w, ref.cw, ref.cw};
  sws_scale(s, in, is, 0, h, out, os);
  sws_freeContext(s);
  // Largest absolute difference between two planes of equal size; the planes are judged separately
  // so that a failure names the one that is off.
  auto worst = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
  };
  EXPECT_LE(worst(ours.y, ref.y), c.tol) << c.name << " Y";
  EXPECT_LE(worst(ours.u, ref.u), c.tol) << c.name << " U";
  EXPECT_LE(worst(ours.v, ref.v), c.tol) << c.name << " V";
}

INSTANTIATE_TEST_SUITE_P(PlayCtrlPacked, ToYv12,
                         ::testing::Values(ToCase{"rgb", rgb_to_yv12_c, AV_PIX_FMT_RGB24, 3, 2},
                                           ToCase{"bgr", bgr_to_yv12_c, AV_PIX_FMT_BGR24, 3, 2},
                                           ToCase{"bgra", bgra_to_yv12_c, AV_PIX_FMT_BGRA, 4, 2},
                                           ToCase{"rgba", rgba_to_yv12_c, AV_PIX_FMT_RGBA, 4, 2},
                                           ToCase{"argb", argb_to_yv12_c, AV_PIX_FMT_ARGB, 4, 2},
                                           ToCase{"abgr", abgr_to_yv12_c, AV_PIX_FMT_ABGR, 4, 2},
                                           ToCase{"yuyv", yuyv_to_yv12_c, AV_PIX_FMT_YUYV422, 2, 2},
                                           ToCase{"uyvy", uyvy_to_yv12_c, AV_PIX_FMT_UYVY422, 2, 2},
                                           ToCase{"rgb565", rgb565_to_yv12_c, AV_PIX_FMT_RGB565, 2, 4},
                                           ToCase{"rgb555", rgb555_to_yv12_c, AV_PIX_FMT_RGB555, 2, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// A decode-callback picture: stride head, then Y, V, U.
std::vector<char> CallbackPicture(const Yuv& p) {
  // For a 4 x 2 picture this is 16 + 8 + 2 * 2 = 28 bytes: Y starts at 16, V at 24 and U at 26.
  std::vector<char> b(16 + p.y.size() + 2 * p.u.size());
  // The head holds the strides of the three planes in bytes, here equal to the plane widths
  // because Yuv has no padding; the fourth word is 0.
  const int32_t head[4] = {p.w, p.cw, p.cw, 0};
  std::memcpy(b.data(), head, 16);
  std::memcpy(b.data() + 16, p.y.data(), p.y.size());
  // V goes in ahead of U, the opposite of the argument order of the converters that take separate
  // planes. Swapping these two copies would exchange the chroma channels.
  std::memcpy(b.data() + 16 + p.y.size(), p.v.data(), p.v.size());
  std::memcpy(b.data() + 16 + p.y.size() + p.v.size(), p.u.data(), p.u.size());
  return b;
}

TEST(PlayCtrlColourSpace, TableFixedPointsInEveryDepth) {
  struct Case {
    uint8_t y;
    // In studio range 16 is black and 235 nominal white, which is pinned to 254 here. Luma 255
    // lies above that range and saturates at 255.
    uint8_t rgb;
  } cases[] = {{16, 0}, {235, 254}, {255, 255}};
  for (const Case& c : cases) {
    Yuv p(4, 2);
    std::fill(p.y.begin(), p.y.end(), c.y);
    // Chroma 128 is neutral, so red, green and blue come out equal and one expected value serves
    // all three.
    std::fill(p.u.begin(), p.u.end(), 128);
    std::fill(p.v.begin(), p.v.end(), 128);
    const std::vector<char> pic = CallbackPicture(p);
    std::vector<uint8_t> rgb(4 * 2 * 3), bgra(4 * 2 * 4);
    ASSERT_TRUE(YUVToRGB(24, 4, 2, pic.data(), reinterpret_cast<char*>(rgb.data()), 12));
    ASSERT_TRUE(YUVToRGB(32, 4, 2, pic.data(), reinterpret_cast<char*>(bgra.data()), 16));
    for (size_t i = 0; i < rgb.size(); ++i) EXPECT_EQ(rgb[i], c.rgb) << "Y=" << int(c.y);
    // Every fourth byte is alpha, which is 0 whatever the luma.
    for (size_t i = 0; i < bgra.size(); ++i) EXPECT_EQ(bgra[i], i % 4 == 3 ? 0 : c.rgb) << "Y=" << int(c.y);
  }
}

TEST(PlayCtrlColourSpace, YuvToRgbRefusesOtherDepthsAndWritesNothing) {
  Yuv p(4, 2);
  const std::vector<char> pic = CallbackPicture(p);
  for (long bits : {8L, 15L, 0L, 48L}) {
    // The pattern is checked after each call, so a refusal that had already written part of the
    // output would fail.
    std::vector<char> out(64, 0x5A);
    EXPECT_FALSE(YUVToRGB(bits, 4, 2, pic.data(), out.data(), 16));
    for (char b : out) ASSERT_EQ(b, 0x5A);
  }
  // A width beyond the rows of the buffer is refused rather than read past them.
  std::vector<char> out(64 * 3);
  // The head states a luma stride of 4 while width 8 is asked for. The output has ample room, 8 *
  // 2 * 3 = 48 of 192 bytes, so the source rows are the reason for the refusal.
  EXPECT_FALSE(YUVToRGB(24, 8, 2, pic.data(), out.data(), 24));
}

// Odd sizes: exact-size buffers (ASan in CI) and every pixel equal to the even-size conversion
// of the same picture's left part.
TEST(PlayCtrlColourSpace, OddWidthsAndHeightsStayInsideTheirRows) {
  const Yuv big = RandomYuv(34, 20, 9);
  for (int w : {33, 31, 1}) {
    for (int h : {19, 20, 1}) {
      Yuv p(w, h);
      // The crop starts at column 0, row 0, so each pixel keeps the chroma block it had in the
      // large picture and can be compared exactly. Rows are copied singly because the strides
      // differ.
      for (int r = 0; r < h; ++r) std::memcpy(&p.y[r * w], &big.y[r * big.w], w);
      for (int r = 0; r < p.ch; ++r) {
        std::memcpy(&p.u[r * p.cw], &big.u[r * big.cw], p.cw);
        std::memcpy(&p.v[r * p.cw], &big.v[r * big.cw], p.cw);
      }
      std::vector<uint8_t> ref(static_cast<size_t>(big.w) * big.h * 3);
      yv12_to_rgb_c(ref.data(), big.w * 3, big.y.data(), big.u.data(), big.v.data(), big.w, big.cw, big.w, big.h, 0);
      const std::vector<char> pic = CallbackPicture(p);
      std::vector<char> out(static_cast<size_t>(w) * h * 3);  // no spare byte after the last row
      ASSERT_TRUE(YUVToRGB(24, w, h, pic.data(), out.data(), w * 3));
      for (int r = 0; r < h; ++r)
        ASSERT_EQ(0, std::memcmp(out.data() + r * w * 3, ref.data() + r * big.w * 3, w * 3)) << w << "x" << h;
      std::vector<uint8_t> y(w * h), u(p.cw * p.ch), v(p.cw * p.ch);
      // This result is not compared: the call exercises reading and writing odd-sized buffers, and
      // y, u and v are overwritten by the YUYV conversion below.
      rgb_to_yv12_c(reinterpret_cast<const uint8_t*>(out.data()), w * 3, y.data(), u.data(), v.data(), w, p.cw, w, h,
                    0);
      // YUYV stores two pixels in four bytes. At width 33 a row has 66 bytes, 16 whole groups and
      // a last half group with room for one luma and one chroma byte.
      std::vector<uint8_t> yuyv(static_cast<size_t>(w) * h * 2);
      yv12_to_yuyv_c(yuyv.data(), w * 2, p.y.data(), p.u.data(), p.v.data(), w, p.cw, w, h, 0);
      yuyv_to_yv12_c(yuyv.data(), w * 2, y.data(), u.data(), v.data(), w, p.cw, w, h, 0);
      // Luma passes through YUYV unchanged and must return exactly. Chroma is not compared.
      EXPECT_EQ(y, p.y);
    }
  }
}

// An interlaced conversion equals the progressive one applied to each field on its own.
TEST(PlayCtrlColourSpace, InterlacedVariantsConvertEachFieldApart) {
  // Height 8 gives four chroma rows, two for each field; a height divisible by 4 lets both fields
  // be built as complete pictures of half height.
  const int w = 16, h = 8;
  const Yuv p = RandomYuv(w, h, 21);
  std::vector<uint8_t> inter(w * h * 3);
  yv12_to_rgbi_c(inter.data(), w * 3, p.y.data(), p.u.data(), p.v.data(), w, p.cw, w, h, 0);
  for (int field = 0; field < 2; ++field) {
    // A field: luma rows field, field+2, ...; chroma rows field, field+2, ...
    Yuv f(w, h / 2);
    for (int r = 0; r < h / 2; ++r) std::memcpy(&f.y[r * w], &p.y[(2 * r + field) * w], w);
    for (int r = 0; r < f.ch; ++r) {
      // Chroma rows alternate between the fields just as luma rows do: field 1 owns luma rows 1,
      // 3, 5, 7 and chroma rows 1 and 3.
      std::memcpy(&f.u[r * f.cw], &p.u[(2 * r + field) * p.cw], f.cw);
      std::memcpy(&f.v[r * f.cw], &p.v[(2 * r + field) * p.cw], f.cw);
    }
    std::vector<uint8_t> prog(w * (h / 2) * 3);
    yv12_to_rgb_c(prog.data(), w * 3, f.y.data(), f.u.data(), f.v.data(), w, f.cw, w, h / 2, 0);
    // Row r of the field's own conversion belongs at row 2 * r + field of the interlaced image.
    for (int r = 0; r < h / 2; ++r)
      EXPECT_EQ(0, std::memcmp(&inter[(2 * r + field) * w * 3], &prog[r * w * 3], w * 3)) << "field " << field;
  }
  // And back: the interlaced RGB-to-YV12 equals the progressive one on each field.
  Yuv back(w, h);
  rgbi_to_yv12_c(inter.data(), w * 3, back.y.data(), back.u.data(), back.v.data(), w, back.cw, w, h, 0);
  for (int field = 0; field < 2; ++field) {
    std::vector<uint8_t> rows(w * (h / 2) * 3);
    // Gathers the field's packed rows into a contiguous image, so that the progressive converter
    // averages chroma only within that field.
    for (int r = 0; r < h / 2; ++r) std::memcpy(&rows[r * w * 3], &inter[(2 * r + field) * w * 3], w * 3);
    Yuv f(w, h / 2);
    rgb_to_yv12_c(rows.data(), w * 3, f.y.data(), f.u.data(), f.v.data(), w, f.cw, w, h / 2, 0);
    for (int r = 0; r < h / 2; ++r) EXPECT_EQ(0, std::memcmp(&back.y[(2 * r + field) * w], &f.y[r * w], w));
    for (int r = 0; r < f.ch; ++r) {
      EXPECT_EQ(0, std::memcmp(&back.u[(2 * r + field) * back.cw], &f.u[r * f.cw], f.cw)) << "field " << field;
      EXPECT_EQ(0, std::memcmp(&back.v[(2 * r + field) * back.cw], &f.v[r * f.cw], f.cw)) << "field " << field;
    }
  }
}

TEST(PlayCtrlColourSpace, VerticalFlipWalksThePackedImageFromItsLastRow) {
  const Yuv p = RandomYuv(8, 6, 4);
  std::vector<uint8_t> up(8 * 6 * 3), down(8 * 6 * 3);
  yv12_to_rgb_c(up.data(), 24, p.y.data(), p.u.data(), p.v.data(), 8, 4, 8, 6, 0);
  // Only the last argument differs from the call above: the planes are passed unchanged, and the
  // flag reverses the order of the packed rows.
  yv12_to_rgb_c(down.data(), 24, p.y.data(), p.u.data(), p.v.data(), 8, 4, 8, 6, 1);
  for (int r = 0; r < 6; ++r) EXPECT_EQ(0, std::memcmp(&up[r * 24], &down[(5 - r) * 24], 24));
}

TEST(PlayCtrlColourSpace, Yv12CopyKeepsStridesAndFillsMissingChroma) {
  const Yuv p = RandomYuv(6, 4, 2);
  // The target strides, 10 and 5, exceed the picture's 6 and 3, so a copy that used one stride for
  // both sides would misplace the rows after the first.
  std::vector<uint8_t> y(10 * 4, 0), u(5 * 2, 0), v(5 * 2, 0);
  yv12_to_yv12_c(y.data(), u.data(), v.data(), 10, 5, p.y.data(), p.u.data(), p.v.data(), 6, 3, 6, 4, 0);
  for (int r = 0; r < 4; ++r) EXPECT_EQ(0, std::memcmp(&y[r * 10], &p.y[r * 6], 6));
  for (int r = 0; r < 2; ++r) EXPECT_EQ(0, std::memcmp(&v[r * 5], &p.v[r * 3], 3));
  // One missing plane is enough: with U null, V is filled with neutral 128 too although its source
  // is given. The buffers still hold the first copy, so the values checked below must come from
  // this call.
  yv12_to_yv12_c(y.data(), u.data(), v.data(), 10, 5, p.y.data(), nullptr, p.v.data(), 6, 3, 6, 4, 0);
  for (int r = 0; r < 2; ++r)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(u[r * 5 + x], 128);
      EXPECT_EQ(v[r * 5 + x], 128);
    }
}

}  // namespace
