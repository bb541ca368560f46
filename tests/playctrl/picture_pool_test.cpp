// The decoder's luma blocks: which frames are taken over, which are found again for a packed
// hand-over, and that a block outlives the pool that made it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "PlayCtrl/PictureBufferPool.h"

namespace {

// A frame as the decoder's default allocator leaves it: one buffer a plane, each starting at its
// plane, `rows` rows of luma (the coded height with its padding).
struct FrameSpec {
  int format;
  int width, height;  // the picture
  int lineY;          // luma line size
  int rows;           // luma rows allocated
  bool oneBuffer;     // all planes in buf[0]
};

AVFrame* MakeFrame(const FrameSpec& s) {
  AVFrame* f = av_frame_alloc();
  f->format = s.format;
  f->width = s.width;
  f->height = s.height;
  const int lineC = (s.lineY / 2 + 31) & ~31;
  f->linesize[0] = s.lineY;
  f->linesize[1] = f->linesize[2] = lineC;
  const size_t ySize = static_cast<size_t>(s.lineY) * s.rows + 79;
  const size_t cSize = static_cast<size_t>(lineC) * (s.rows / 2) + 79;
  if (s.oneBuffer) {
    f->buf[0] = av_buffer_allocz(ySize + 2 * cSize);
    f->data[0] = f->buf[0]->data;
    f->data[1] = f->data[0] + ySize;
    f->data[2] = f->data[1] + cSize;
    return f;
  }
  const size_t sizes[3] = {ySize, cSize, cSize};
  for (int i = 0; i < 3; ++i) {
    f->buf[i] = av_buffer_allocz(sizes[i]);
    f->data[i] = f->buf[i]->data;
  }
  return f;
}

struct SubstituteCase {
  const char* name;
  FrameSpec spec;
  bool taken;
};

class PictureBufferPoolTest : public ::testing::TestWithParam<SubstituteCase> {};

// Only a packed 4:2:0 luma plane in a buffer of its own is taken over; any other frame is left
// exactly as the default allocator made it.
TEST_P(PictureBufferPoolTest, TakesOverOnlyPackedLumaPlanes) {
  const SubstituteCase c = GetParam();
  CPictureBufferPool pool;
  AVFrame* f = MakeFrame(c.spec);
  uint8_t* const before = f->data[0];
  AVBufferRef* const beforeBuf = f->buf[0];
  const size_t planeBytes = f->buf[0]->size;
  EXPECT_EQ(pool.Substitute(f, c.spec.width, c.spec.height), c.taken);
  CPictureBufferPool::Block b{};
  EXPECT_EQ(pool.Find(f, &b), c.taken);
  if (c.taken) {
    EXPECT_NE(f->data[0], before);
    EXPECT_EQ(b.luma, f->data[0]);
    EXPECT_EQ(f->buf[0]->data, f->data[0]);
    const size_t cw = (c.spec.width + 1) / 2, ch = (c.spec.height + 1) / 2;
    const size_t packed = 16 + static_cast<size_t>(c.spec.width) * c.spec.height + 2 * cw * ch;
    EXPECT_GE(b.room, packed);
    // The decoder may use as much of the block as of the plane it replaces, padding included.
    EXPECT_EQ(f->buf[0]->size, planeBytes);
    EXPECT_EQ(b.lumaBytes, planeBytes);
    // The whole block is ours to write: the head in front, the packed picture behind.
    std::memset(b.luma - CPictureBufferPool::kHeadSize, 0x5A, b.room);
  } else {
    EXPECT_EQ(f->data[0], before);
    EXPECT_EQ(f->buf[0], beforeBuf);
  }
  av_frame_free(&f);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PictureBufferPoolTest,
    ::testing::Values(
        SubstituteCase{"Packed1080p", {AV_PIX_FMT_YUV420P, 1920, 1080, 1920, 1090, false}, true},
        SubstituteCase{"PackedFullRange", {AV_PIX_FMT_YUVJ420P, 640, 360, 640, 370, false}, true},
        // Chroma larger than the luma padding: the block holds the packed picture, not only the plane.
        SubstituteCase{"SmallPicture", {AV_PIX_FMT_YUV420P, 64, 16, 64, 18, false}, true},
        SubstituteCase{"PaddedLines", {AV_PIX_FMT_YUV420P, 720, 576, 768, 578, false}, false},
        SubstituteCase{"OtherFormat", {AV_PIX_FMT_YUV422P, 640, 360, 640, 370, false}, false},
        SubstituteCase{"OneBufferForAllPlanes", {AV_PIX_FMT_YUV420P, 640, 360, 640, 370, true}, false},
        SubstituteCase{"PlaneSmallerThanThePicture", {AV_PIX_FMT_YUV420P, 640, 360, 640, 100, false}, false}),
    [](const auto& info) { return std::string(info.param.name); });

FrameSpec Packed(int w, int h) { return {AV_PIX_FMT_YUV420P, w, h, w, h + 10, false}; }

// A frame that no longer starts at the block, or claims a larger picture than the block was made
// for, is not handed over in place: its packed picture would run past the block.
TEST(PictureBufferPool, FindsOnlyFramesThatFitTheirBlock) {
  CPictureBufferPool pool;
  AVFrame* f = MakeFrame(Packed(640, 360));
  ASSERT_TRUE(pool.Substitute(f, 640, 360));
  CPictureBufferPool::Block b{};
  ASSERT_TRUE(pool.Find(f, &b));

  AVFrame* cropped = av_frame_clone(f);
  cropped->data[0] += 2 * cropped->linesize[0];  // cropped at the top
  cropped->height -= 2;
  EXPECT_FALSE(pool.Find(cropped, &b));
  av_frame_free(&cropped);

  AVFrame* taller = av_frame_clone(f);
  taller->height = 720;
  EXPECT_FALSE(pool.Find(taller, &b));
  taller->height = 360;
  taller->width = 600;  // the lines are no longer the picture's width
  EXPECT_FALSE(pool.Find(taller, &b));
  av_frame_free(&taller);

  CPictureBufferPool other;
  EXPECT_FALSE(other.Find(f, &b));  // another pool's block
  AVFrame* plain = MakeFrame(Packed(640, 360));
  EXPECT_FALSE(pool.Find(plain, &b));  // the default allocator's
  av_frame_free(&plain);
  av_frame_free(&f);
}

// Blocks come back for the next picture of the same size; a new size makes new ones; no more than
// the limit are alive at once; a block still held when its pool goes is freed with its frame.
TEST(PictureBufferPool, ReusesBoundsAndOutlivesItsPool) {
  auto* pool = new CPictureBufferPool;
  AVFrame* f = MakeFrame(Packed(320, 240));
  ASSERT_TRUE(pool->Substitute(f, 320, 240));
  uint8_t* const first = f->data[0];
  av_frame_free(&f);
  f = MakeFrame(Packed(320, 240));
  ASSERT_TRUE(pool->Substitute(f, 320, 240));
  EXPECT_EQ(f->data[0], first);
  av_frame_free(&f);

  std::vector<AVFrame*> held;
  for (int i = 0; i < CPictureBufferPool::kMaxBlocks; ++i) {
    held.push_back(MakeFrame(Packed(64, 32)));
    ASSERT_TRUE(pool->Substitute(held.back(), 64, 32)) << i;
  }
  AVFrame* extra = MakeFrame(Packed(64, 32));
  EXPECT_FALSE(pool->Substitute(extra, 64, 32));
  av_frame_free(&extra);
  av_frame_free(&held.back());
  held.pop_back();
  extra = MakeFrame(Packed(64, 32));
  EXPECT_TRUE(pool->Substitute(extra, 64, 32));
  held.push_back(extra);

  delete pool;  // the frames still hold their blocks
  for (AVFrame* h : held) {
    std::memset(h->data[0], 1, h->buf[0]->size);
    av_frame_free(&h);
  }
}

}  // namespace
