// The frame-index chain of KDX_VIDEO_FRAME_HEADER: which frames pass, with what key flag, and that
// the block is cut off before the decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/playctrl/PlayTestUtil.h"
#include "PlayCtrl/VideoDecCtrl.h"

namespace {

std::string WithIndex(uint32_t frameIndex, uint32_t keyIndex) {
  std::string f(40, 'p');
  KDX_VIDEO_FRAME_HEADER h{KDX_VIDEO_FRAME_HEADER_TAG, 0, frameIndex, keyIndex};
  f.append(reinterpret_cast<const char*>(&h), sizeof h);
  return f;
}

TEST(PlayCtrlChainCheck, BreaksDropFramesUntilTheNextKeyFrame) {
  struct Step {
    uint32_t frame, key;
    bool passes;
    int flag;
  } steps[] = {
      {100, 100, true, 1}, {101, 100, true, 0},  {103, 100, false, 0},  // 102 lost
      {104, 100, false, 0}, {110, 110, true, 1}, {111, 110, true, 0},
      {112, 105, false, 0},  // depends on another key frame
      {113, 110, false, 0},  // still the gap left by 112
      {120, 120, true, 1},
  };
  CVideoDecCtrl::ChainState st;
  for (const Step& s : steps) {
    std::string f = WithIndex(s.frame, s.key);
    int n = static_cast<int>(f.size());
    int flag = 7;
    const bool passes = CVideoDecCtrl::CheckChain(f.data(), n, flag, st);
    EXPECT_EQ(passes, s.passes) << s.frame << "/" << s.key;
    if (passes) {
      EXPECT_EQ(n, 40) << "the index block never reaches the decoder";
      EXPECT_EQ(flag, s.flag) << s.frame << "/" << s.key;
    }
  }
}

TEST(PlayCtrlChainCheck, AfterADecoderResetOnlyAKeyFrameOrIndexOneGoesOn) {
  CVideoDecCtrl::ChainState st;  // as after the decoder is made again: both indices 0
  std::string f = WithIndex(111, 110);
  int n = static_cast<int>(f.size()), flag = 0;
  EXPECT_FALSE(CVideoDecCtrl::CheckChain(f.data(), n, flag, st));
  f = WithIndex(1, 0);  // continues from index 0
  n = static_cast<int>(f.size());
  EXPECT_TRUE(CVideoDecCtrl::CheckChain(f.data(), n, flag, st));
}

TEST(PlayCtrlChainCheck, FramesWithoutTheBlockPassUntouched) {
  CVideoDecCtrl::ChainState st;
  st.lastKeyIndex = 5;
  st.lastFrameIndex = 9;
  for (size_t len : {size_t(16), size_t(17), size_t(100)}) {
    std::string f(len, 'x');
    int n = static_cast<int>(len), flag = 3;
    EXPECT_TRUE(CVideoDecCtrl::CheckChain(f.data(), n, flag, st));
    EXPECT_EQ(n, static_cast<int>(len));
    EXPECT_EQ(flag, 3);
  }
  // Exactly 16 bytes that are a block: too short to carry one behind data, left as it is.
  std::string only = WithIndex(1, 1).substr(40);
  int n = 16, flag = 0;
  EXPECT_TRUE(CVideoDecCtrl::CheckChain(only.data(), n, flag, st));
  EXPECT_EQ(n, 16);
  EXPECT_EQ(st.lastKeyIndex, 5u);
}

}  // namespace
