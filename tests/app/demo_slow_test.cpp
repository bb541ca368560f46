// The demo program's headless run where it waits out its own limit: a live view whose pictures the
// player cannot show, while the decoder reports every one of them. The demo refuses such a clip
// for its own world (--clip), so the world runs by hand, as a camera elsewhere would stream it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/DemoRun.h"
#include "tests/support/Files.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

// orvanta-sim on its own, until the test ends; Start waits (bounded) for its ORVANTA_SIM line.
class World {
 public:
  bool Start(const std::string& address, const std::string& clip) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const std::string program = std::string(ORV_BINARY_DIR) + "/sim/orvanta-sim";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      execl(program.c_str(), program.c_str(), "--address", address.c_str(), "--password", "slow-pass", "--clip",
            clip.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    return orvtest::ReadUntil(out_, &text_, "ORVANTA_SIM ", std::chrono::seconds(60));
  }
  ~World() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  const std::string& Text() const { return text_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// The decoder's line for every picture soon pushes the sign-in's result out of the window's log;
// the run's result must still tell what really happened (signed in, no picture shown).
TEST(DemoProgramSlow, AClipThePlayerCannotShowIsToldAsNoPictureNotAsNoSignIn) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to make the clip";
  orvtest::TempDir dir;
  std::string clip = dir.path + "/full-chroma.h264";
  auto made = mp4test::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 50 -pix_fmt yuv444p "
                           "-c:v libx264 -preset ultrafast -bf 0 -g 25 -f h264 '" + clip + "' 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  const std::string address = "127.77.9.41";
  World world;
  ASSERT_TRUE(world.Start(address, clip)) << world.Text();
  auto [status, out] = orvtest::RunDemo("--no-sim --headless --user demo --password slow-pass --server " + address,
                                        "ORVANTA_CLOUD_HOST=" + address + " ORVANTA_REPORT_HOST=" + address +
                                            " ORVANTA_CLOUD_SITE=http://" + address + "/");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(out.find("FC_Login resutl:0"), std::string::npos);
  EXPECT_NE(out.find("CVideoDecCtrl: picture format yuv444p is not supported"), std::string::npos);
  EXPECT_EQ(orvtest::LastLine(out), "error [app] orvanta: no picture of 200000101's live view came");
}

}  // namespace
