// The demo program's headless run where it waits out its own limit: a live view whose pictures the
// player cannot show, while the decoder reports every one of them.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "support/DemoRun.h"
#include "support/Files.h"
#include "support/Mp4TestUtil.h"

namespace {

// The decoder's line for every picture soon pushes the sign-in's result out of the window's log;
// the run's result must still tell what really happened (signed in, no picture shown).
TEST(DemoProgramSlow, AClipThePlayerCannotShowIsToldAsNoPictureNotAsNoSignIn) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to make the clip";
  orvtest::TempDir dir;
  std::string clip = dir.path + "/full-chroma.h264";
  auto made = mp4test::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 50 -pix_fmt yuv444p "
                           "-c:v libx264 -preset ultrafast -bf 0 -g 25 -f h264 '" + clip + "' 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  auto [status, out] = orvtest::RunDemo("--clip '" + clip + "'");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("FC_Login resutl:0"), std::string::npos);
  EXPECT_EQ(orvtest::LastLine(out), "orvanta: no picture of 200000101's live view came");
}

}  // namespace
