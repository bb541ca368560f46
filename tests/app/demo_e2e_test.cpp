// The demo against the real libraries: signing in to the simulated cloud service, a picture that
// reaches the demo's callbacks shown in its window (with a screenshot of the whole window), and
// the program itself showing the simulated world's first camera.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/CloudSim.h"
#include "app/DemoWindow.h"
#include "app/ViewController.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Settings.h"
#include "tests/support/ClipSupport.h"
#include "tests/support/DemoRun.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Mp4TestUtil.h"

using namespace std::chrono_literals;
using orvtest::Yuv;

namespace {

bool HasLine(DemoWindow* w, const std::string& part) {
  for (auto& l : w->LogLines())
    if (l.find(part) != std::string::npos) return true;
  return false;
}

TEST(DemoWithCloud, SignsInAndTheDeviceListArrivesInTheLog) {
  const std::string addr = "127.55.0.7";
  orvsim::CloudSim sim(addr, 80, orv::GetSetting("SCRAMBLER_KEY"));
  ASSERT_TRUE(sim.Start());
  orv::OverrideSetting("CLOUD_HOST", addr);
  orv::OverrideSetting("REPORT_HOST", addr);
  orv::OverrideSetting("CLOUD_SITE", "http://" + addr + "/");
  orvsim::CloudDevice cam;
  cam.id = "200000101";
  cam.name = "Front door";
  cam.password = "campass";
  sim.AddDevice(cam);
  orvsim::CloudAccount acc;
  acc.user = "demo";
  acc.password = "s3cret-demo";
  acc.devices = {"200000101"};
  sim.AddAccount(acc);

  ViewController& vc = ViewController::Shared();
  auto window = DemoWindow::Create(&vc);
  ASSERT_TRUE(window);
  vc.viewDidLoad(window->VideoView());
  vc.userText = "demo";
  vc.passwordText = "s3cret-demo";
  vc.deviceIdText = addr;
  orvtest::LogCapture capture;
  vc.login();
  ASSERT_TRUE(orv::RunLoop::Main().PumpUntil([&] { return HasLine(window.get(), "FC_Login resutl:"); }, 60s));
  EXPECT_TRUE(HasLine(window.get(), "FC_Login resutl:0"));
  EXPECT_TRUE(HasLine(window.get(), "KDX_MSG_NOTIFY_LOGIN_OK"));
  EXPECT_TRUE(HasLine(window.get(), "KDX_MSG_NOTIFY_DEVICE_LIST: 1 devices"));
  // The list itself is a document: at debug, which the window shows only when asked.
  EXPECT_TRUE(capture.Contains("<DevId>200000101</DevId>"));
  EXPECT_FALSE(HasLine(window.get(), "<DevId>200000101</DevId>"));
  // A sign-in that goes well warns of nothing.
  orv::DrainGlobalQueue();
  EXPECT_TRUE(capture.AtOrAbove(orv::Level::Warning).empty()) << capture.AtOrAbove(orv::Level::Warning).front();
  // The password is never shown in the log.
  EXPECT_FALSE(capture.Contains("s3cret-demo"));
  // A wrong password ends in the login result, not in a list; the result is a warning.
  vc.passwordText = "wrong";
  vc.login();
  orv::DrainGlobalQueue();
  orv::Level level;
  ASSERT_TRUE(capture.LevelOf("FC_Login resutl:-", &level));
  EXPECT_EQ(level, orv::Level::Warning);
  // The window's pane shows each record with its level.
  bool paneHasTheWarning = false;
  for (const DemoWindow::LogEntry& e : window->LogEntries())
    paneHasTheWarning = paneHasTheWarning || (e.level == orv::Level::Warning && e.text.rfind("FC_Login resutl:-", 0) == 0);
  EXPECT_TRUE(paneHasTheWarning);
  vc.logout();
  orv::ClearSettingOverrides();
  sim.Stop();
}

TEST(DemoWindowShot, APictureFromTheCallbacksIsShownInTheWindow) {
  orvtest::TempDir dir;
  orvtest::H264Clip clip;
  const Yuv patches[4] = {{82, 90, 240}, {145, 54, 34}, {41, 240, 110}, {235, 128, 128}};
  ASSERT_TRUE(orvtest::MakeH264Clip(dir.path, 320, 240, 12, patches, &clip));

  ViewController& vc = ViewController::Shared();
  auto window = DemoWindow::Create(&vc);
  ASSERT_TRUE(window);
  vc.viewDidLoad(window->VideoView());
  vc.deviceIdText = "200000101";

  // The session's description of the stream, then its frames, as the SDK would give them.
  KDX_STREAM_INFO info{};
  std::strcpy(info.devId, "200000101");
  info.streamFlags = 1;
  std::strcpy(info.videoInfo.codec, "H264");
  info.videoInfo.width = 320;
  info.videoInfo.height = 240;
  info.videoInfo.framerate = 25;
  FC_MsgRspCallBack(0x2004, reinterpret_cast<char*>(&info), sizeof info);
  int port = vc.DecodePort();
  ASSERT_GT(port, 0);
  orv::View* host = window->VideoView();
  ASSERT_TRUE(orv::RunLoop::Main().PumpUntil([&] { return !host->Subviews().empty(); }, 20s));
  auto* glView = static_cast<orv::View*>(host->Subviews()[0]);
  orv::DrainGlobalQueue();
  char dev[] = "200000101";
  double ts = 0;
  for (size_t i = 0; i < clip.accessUnits.size(); ++i) {
    auto frame = orvtest::WithTail(clip.accessUnits[i]);
    KDX_EXT_DATA ext{i % 10 == 0 ? 1 : 0, ts};
    FC_MediaRspCallBack(dev, 0, reinterpret_cast<unsigned char*>(frame.data()), static_cast<unsigned>(frame.size()), &ext);
    ts += 40;
    window->RunFrame();
    orv::RunLoop::Main().PumpOnce(5ms);
  }
  ASSERT_TRUE(orv::RunLoop::Main().PumpUntil(
      [&] {
        window->RunFrame();
        return glView->Drawable()->HasContent();
      },
      20s));
  std::vector<unsigned char> rgba;
  std::string png = std::string(ORV_BINARY_DIR) + "/tests/app/demo-window.png";
  ASSERT_TRUE(window->Screenshot(png, &rgba));
  // The video view sits at (380, 10), 588 x 441: each quadrant's centre shows its colour.
  orv::Rect f = host->Frame();
  int W = DemoWindow::kWidth;
  for (int q = 0; q < 4; ++q) {
    int x = static_cast<int>(f.x + f.width * (q % 2 ? 0.75f : 0.25f));
    int y = static_cast<int>(f.y + f.height * (q / 2 ? 0.75f : 0.25f));
    auto want = orvtest::ShaderRgb(clip.At(q % 2 ? 240 : 80, q / 2 ? 180 : 60));
    auto got = orvtest::PixelAt(std::vector<uint8_t>(rgba.begin(), rgba.end()), W, x, y);
    EXPECT_LE(orvtest::MaxDiff(want, got), 10) << "quadrant " << q;
  }
  vc.stopVideo();
  orv::DrainGlobalQueue();
  EXPECT_EQ(vc.DecodePort(), -1);
  EXPECT_TRUE(orv::RunLoop::Main().PumpUntil([&] { return host->Subviews().empty(); }, 20s));
  PC_Free();  // waits for the decode threads (the demo itself never frees the library)
}

}  // namespace

namespace {

// The world's clip's first and last pictures as 4:4:4 samples (ffmpeg is the reference decoder).
bool ClipPictures(const std::string& dir, std::vector<uint8_t>* first, std::vector<uint8_t>* last, int* w, int* h) {
  *w = 176;
  *h = 144;
  std::string raw = dir + "/clip.yuv";
  auto r = mp4test::Run("ffmpeg -v error -y -i '" + std::string(ORV_TEST_DATA) +
                        "/live.h264' -f rawvideo -pix_fmt yuv444p '" + raw + "' 2>&1");
  if (r.exitCode != 0) return false;
  auto all = orvtest::ReadFile(raw);
  size_t frame = static_cast<size_t>(*w) * *h * 3;
  if (all.size() < 2 * frame || all.size() % frame) return false;
  first->assign(all.begin(), all.begin() + frame);
  last->assign(all.end() - frame, all.end());
  return true;
}

// The demo's screenshot shows the live picture: a PNG of the whole window whose video view holds
// the clip's still parts in the shader's colours.
void ExpectTheShotShowsTheClip(const orvtest::TempDir& dir, const std::string& shot) {
  auto png = orvtest::ReadFile(shot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  std::string raw = dir.path + "/shot.rgb";
  auto r = mp4test::Run("ffmpeg -v error -y -i '" + shot + "' -f rawvideo -pix_fmt rgb24 '" + raw + "' 2>&1");
  ASSERT_EQ(r.exitCode, 0) << r.out;
  auto rgb = orvtest::ReadFile(raw);
  const int W = DemoWindow::kWidth;
  ASSERT_EQ(rgb.size(), static_cast<size_t>(W) * DemoWindow::kHeight * 3);
  std::vector<uint8_t> first, last;
  int cw = 0, ch = 0;
  ASSERT_TRUE(ClipPictures(dir.path, &first, &last, &cw, &ch));
  // The clip's still parts (the same in its first and last pictures, one colour around the point)
  // show in the video view, which the picture fills, in the shader's colours.
  auto sample = [&](const std::vector<uint8_t>& pic, int x, int y) {
    size_t plane = static_cast<size_t>(cw) * ch, i = static_cast<size_t>(y) * cw + x;
    return Yuv{pic[i], pic[plane + i], pic[2 * plane + i]};
  };
  auto still = [&](int x, int y) {
    Yuv c = sample(first, x, y);
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx)
        for (const auto* pic : {&first, &last}) {
          Yuv o = sample(*pic, x + dx, y + dy);
          if (std::abs(o.y - c.y) > 3 || std::abs(o.u - c.u) > 3 || std::abs(o.v - c.v) > 3) return false;
        }
    return true;
  };
  int checked = 0;
  std::vector<std::array<int, 3>> colours;
  for (int y = 6; y < ch - 5; y += 10)
    for (int x = 6; x < cw - 5; x += 10) {
      if (!still(x, y)) continue;
      auto want = orvtest::ShaderRgb(sample(first, x, y));
      int sx = static_cast<int>(DemoWindow::kVideoX + (x + 0.5) * DemoWindow::kVideoWidth / cw);
      int sy = static_cast<int>(DemoWindow::kVideoY + (y + 0.5) * DemoWindow::kVideoHeight / ch);
      const uint8_t* px = &rgb[(static_cast<size_t>(sy) * W + sx) * 3];
      std::array<int, 3> got{px[0], px[1], px[2]};
      EXPECT_LE(orvtest::MaxDiff(want, got), 16) << "clip point " << x << "," << y;
      ++checked;
      bool seen = false;
      for (auto& c : colours) seen |= orvtest::MaxDiff(c, want) < 40;
      if (!seen) colours.push_back(want);
    }
  EXPECT_GE(checked, 20);
  EXPECT_GE(colours.size(), 5u) << "the still points should span the clip's bars";
}

// The program itself, as the README's main command runs it on a machine without a display: it
// signs in to the world it starts, opens the first camera's live view over the peer-to-peer kit
// and saves the window with the live picture in it.
TEST(DemoProgram, RunsHeadlessAndShowsTheFirstCamerasLiveView) {
  orvtest::TempDir dir;
  std::string shot = dir.path + "/demo-headless.png";
  // At debug every line is there: the client's on the console, the world's in its file.
  auto [status, console] = orvtest::RunDemo("--screenshot '" + shot + "'", "ORVANTA_LOG=debug TMPDIR=" + dir.path);
  EXPECT_EQ(status, 0) << console;
  std::string out = console + orvtest::ReadWorldLog(console);
  for (const char* line : {"orvanta: no display: running headless", "orvanta-sim: cloud service at 127.",
                           "orvanta-sim: rendezvous server of the peer-to-peer kit at ", "3 of 3 devices stream",
                           "KDX_MSG_NOTIFY_LOGIN_OK", "<DevId>200000101</DevId>", "<DevId>200000200-CH-4</DevId>",
                           "FC_Login resutl:0", "orvanta: opening the live view of 200000101",
                           "orvanta: screenshot written to ", "orvanta-sim: stopped"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  // The world's cameras stream the bundled clip of a running counter, which shows the picture live.
  EXPECT_NE(out.find("devices stream " + std::string(ORV_TEST_DATA) + "/live.h264 over it"), std::string::npos) << out;
  // A view that works reports no failure of its drawable on the way.
  for (const char* line : {"attach渲染缓冲区失败", "创建缓冲区错误"}) EXPECT_EQ(out.find(line), std::string::npos) << line;
  // The last line is the run's result, after everything the teardown says: how many pictures it
  // showed, some.
  const std::string said = " pictures decoded and shown in the live view of 200000101";
  std::string result = orvtest::LastLine(console);
  ASSERT_NE(result.find(said), std::string::npos) << console.substr(console.size() > 4000 ? console.size() - 4000 : 0);
  EXPECT_EQ(result.rfind("info  [app] orvanta: ", 0), 0u) << result;
  EXPECT_GT(std::atol(result.c_str() + 21), 0L) << result;

  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to read the screenshot and the clip";
  ExpectTheShotShowsTheClip(dir, shot);
}

}  // namespace

namespace {

// What a newcomer types wrong or asks for: the option is named, the help tells the defaults and
// every setting.
TEST(DemoProgram, ABadOptionIsNamedAndTheHelpTellsDefaultsAndSettings) {
  struct Case {
    const char* args;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"--bogus", 2, "orvanta: unknown option --bogus"},
      {"--user", 2, "orvanta: --user needs a value"},
      {"--headless --screenshot", 2, "orvanta: --screenshot needs a value"},
      {"--clip /nonexistent/clip.h264", 2, "orvanta: cannot read the clip /nonexistent/clip.h264"},
      {"--help", 0, "usage: orvanta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto [status, out] = orvtest::RunDemo(c.args);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    // A mistake starts nothing.
    EXPECT_EQ(out.find("orvanta-sim:"), std::string::npos) << out;
  }
  auto [status, help] = orvtest::RunDemo("--help");
  EXPECT_NE(help.find("--clip FILE"), std::string::npos);
  EXPECT_NE(help.find("(default: the simulated world's account, demo)"), std::string::npos) << help;
  for (const orv::SettingInfo& s : orv::AllSettings()) {
    std::string line = "ORVANTA_" + std::string(s.name);
    size_t at = help.find(line + " ");
    ASSERT_NE(at, std::string::npos) << line;
    std::string rest = help.substr(at, help.find('\n', at) - at);
    EXPECT_NE(rest.find("(default: " + std::string(s.defaultValue) + ")"), std::string::npos) << rest;
  }
}

// As a new user runs it: a few lines, each with its level and owner, no warning or error in a run
// that goes well, the result last; the world's lines in the file named at the end, not here.
TEST(DemoProgram, ACleanRunSaysLittleWarnsOfNothingAndEndsWithItsResult) {
  orvtest::TempDir dir;
  auto [status, out] = orvtest::RunDemo("", "ORVANTA_LOG= ORVANTA_DEBUG=0 TMPDIR=" + dir.path);
  EXPECT_EQ(status, 0) << out;
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_LE(lines.size(), 30u) << out;
  for (const std::string& l : lines) {
    EXPECT_TRUE(orvtest::IsRecordLine(l)) << "no level and owner: " << l;
    EXPECT_NE(l.rfind("info  ", 0), std::string::npos) << "a clean run has nothing to warn of: " << l;
  }
  for (const char* line : {"[app] FC_Login resutl:0", "[app] KDX_MSG_NOTIFY_DEVICE_LIST: 6 devices",
                           "[app] FC_AddWatch result:0", "start stream OK", "[app] orvanta: the simulated world's log is "})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_EQ(out.find("orvanta-sim: "), std::string::npos) << "the world's lines are its file's";
  EXPECT_EQ(out.find("<DevId>"), std::string::npos) << "documents are debug";
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" pictures decoded and shown in the live view of 200000101"), std::string::npos)
      << lines.back();
  const std::string world = orvtest::ReadWorldLog(out);
  EXPECT_NE(world.find("info  [sim] orvanta-sim: cloud service at 127."), std::string::npos) << world;
  EXPECT_NE(world.find("info  [sim] orvanta-sim: stopped"), std::string::npos) << world;
}

// A camera that refuses the sign-in is a warning shown without asking for more, and the result
// says what was refused.
TEST(DemoProgram, ACameraThatRefusesIsAWarningThatSaysSo) {
  orvtest::TempDir dir;
  auto [status, out] =
      orvtest::RunDemo("", "ORVANTA_LOG= ORVANTA_DEBUG=0 ORVANTA_SIM_REFUSE=200000101 TMPDIR=" + dir.path);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_NE(out.find("warn  [p2p] wj: DevId=200000101 ERR 7: authentication response failed."), std::string::npos)
      << out;
  EXPECT_EQ(orvtest::LastLine(out),
            "error [app] orvanta: the device 200000101 refused the password the server gave for it: its live view "
            "cannot open")
      << out;
}

// --log chooses as ORVANTA_LOG does; a level it does not know is refused before anything starts.
TEST(DemoProgram, TheLogOptionChoosesWhatIsShown) {
  auto [status, out] = orvtest::RunDemo("--log loud");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("orvanta: --log loud: \"loud\" is no level"), std::string::npos) << out;
  EXPECT_EQ(out.find("orvanta-sim"), std::string::npos) << out;
  orvtest::TempDir dir;
  auto [warned, quiet] = orvtest::RunDemo("--log warning", "ORVANTA_LOG= TMPDIR=" + dir.path);
  EXPECT_EQ(warned, 0) << quiet;
  std::istringstream in(quiet);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // At warning a clean run says nothing but its result, which is an error when the run fails.
  for (const std::string& l : lines) EXPECT_EQ(l.rfind("info  ", 0), std::string::npos) << l;
}

// A sign-in to a server that is not there says so in its result line.
TEST(DemoProgram, AFailedSignInSaysWhatHappened) {
  const std::string server = "127.37.0.201";  // nothing listens on its port 80
  auto [status, out] = orvtest::RunDemo("--no-sim --headless --user someone --password secret --server " + server,
                               "ORVANTA_CLOUD_HOST=" + server + " ORVANTA_REPORT_HOST=" + server);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1) << out;
  EXPECT_EQ(orvtest::LastLine(out), "error [app] orvanta: the sign-in failed: connection refused by " + server + ":80")
      << out;
  // What went wrong is a warning, shown without asking for more.
  EXPECT_NE(out.find("warn  [cloud] CCSInf: connection refused by " + server + ":80."), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "the password shows in the output";
}

// A refused sign-in says what the server refused, in the words of the codes the SDK reported: the
// account of a wrong password or an unknown user, the device's password of a device-identifier
// sign-in.
TEST(DemoProgram, ARefusedSignInSaysWhatTheServerRefused) {
  struct Case {
    const char* args;
    const char* line;
  } cases[] = {
      {"--password wrong-password",
       "orvanta: the sign-in failed: the server refused the account demo: wrong password (FC_Login -117, service "
       "code -9199982)"},
      {"--user nobody",
       "orvanta: the sign-in failed: the server refused the account nobody: no such user (FC_Login -116, service "
       "code -9199981)"},
      {"--server 200000101 --user admin --password wrong-password",
       "orvanta: the sign-in failed: the server refused the user admin or the password of the device 200000101 "
       "(FC_Login -105, service code -8378952)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto [status, out] = orvtest::RunDemo(c.args);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << out;
    EXPECT_EQ(orvtest::LastLine(out), std::string("error [app] ") + c.line) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(out.find("wrong-password"), std::string::npos) << "the password shows in the output";
  }
}

// A clip the player would not show is refused before anything starts, saying what is wrong with
// it (not "no picture came" at the end of the run, 90 s later for a file that is no H.264).
TEST(DemoProgram, AClipThatCannotBeShownIsRefusedAtOnceSayingWhy) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to make the clips";
  orvtest::TempDir dir;
  const std::string full = dir.path + "/rgb-source.h264", mp4 = dir.path + "/camera.mp4", text = dir.path + "/notes.h264";
  auto made = mp4test::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 25 -pix_fmt yuv444p "
                           "-c:v libx264 -preset ultrafast -f h264 '" + full + "' 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  made = mp4test::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 25 -pix_fmt yuv420p "
                      "-c:v libx264 -preset ultrafast '" + mp4 + "' 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  const char notes[] = "these are notes, not a clip\n";
  ASSERT_TRUE(orvtest::WriteFile(text, notes, sizeof notes - 1));
  const std::string noH264 = "no H.264 picture could be decoded from it: --clip takes a raw H.264 Annex B stream";
  struct Case {
    std::string clip;
    std::string says;
  } cases[] = {
      {full, "orvanta: the clip " + full + " cannot be shown: its pictures are yuv444p, and the player shows only "
                                           "8-bit 4:2:0 pictures (yuv420p, yuvj420p): encode it with -pix_fmt yuv420p"},
      {mp4, "orvanta: the clip " + mp4 + " cannot be shown: " + noH264},
      {text, "orvanta: the clip " + text + " cannot be shown: " + noH264},
      {dir.path, "orvanta: cannot read the clip " + dir.path + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    auto [status, out] = orvtest::RunDemo("--clip '" + c.clip + "'");
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_EQ(orvtest::LastLine(out).rfind(c.says, 0), 0u) << out;
    EXPECT_EQ(out.find("orvanta-sim:"), std::string::npos) << "the world was started:\n" << out;
  }
  // The help says which clips are shown.
  auto [status, help] = orvtest::RunDemo("--help");
  EXPECT_NE(help.find("only\n                     8-bit 4:2:0 pictures (yuv420p, yuvj420p) are shown, and any other clip is\n"
                      "                     refused at once, saying why"),
            std::string::npos)
      << help;
}

// --clip hands the clip to the simulated world: its cameras stream it and say so in its
// description, which the demo shows.
TEST(DemoProgram, TheSimulatedWorldStreamsTheClipItIsGiven) {
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to make the clip";
  orvtest::TempDir dir;
  std::string clip = dir.path + "/bars.h264";
  auto made = mp4test::Run("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 75 -pix_fmt yuv420p "
                           "-c:v libx264 -preset ultrafast -bf 0 -g 25 -f h264 '" + clip + "' 2>&1");
  ASSERT_EQ(made.exitCode, 0) << made.out;
  auto [status, console] = orvtest::RunDemo("--clip '" + clip + "'", "ORVANTA_LOG=debug TMPDIR=" + dir.path);
  EXPECT_EQ(status, 0) << console;
  std::string out = console + orvtest::ReadWorldLog(console);
  EXPECT_NE(out.find("devices stream " + clip + " over it"), std::string::npos) << out;
  EXPECT_NE(out.find("Width=\"320\" Height=\"240\" Framerate=\"25\""), std::string::npos);
  EXPECT_NE(orvtest::LastLine(console).find(" pictures decoded and shown in the live view of 200000101"),
            std::string::npos)
      << orvtest::LastLine(console);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to `limit` for the child to end; its wait status, or -1 while it still runs.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -2;
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(50ms);
  }
}

void EndChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (WaitFor(pid, 10s) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// An X server of our own on the first free display number, for the time of one test.
class XServer {
 public:
  // "" once it serves, or why it could not start.
  std::string Start() {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      close(fds[0]);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts clients.
    std::string got;
    auto until = Clock::now() + 30s;
    while (got.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) {
      EndChild(pid_);
      pid_ = -1;
      return "Xvfb did not start (not installed, or it failed)";
    }
    display_ = ":" + got.substr(0, got.find('\n'));
    return "";
  }
  const std::string& Display() const { return display_; }
  ~XServer() { EndChild(pid_); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program with a real display: it opens its window, saves it once the live picture shows,
// and runs until the user ends it with Ctrl-C.
TEST(DemoProgram, InAWindowTheScreenshotShowsTheLivePictureAndCtrlCEndsIt) {
  XServer x;
  std::string why = x.Start();
  if (!why.empty()) GTEST_SKIP() << why;
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to read the screenshot and the clip";
  orvtest::TempDir dir;
  const std::string shot = dir.path + "/demo-window.png", log = dir.path + "/demo.log";
  const std::string program = std::string(ORV_BINARY_DIR) + "/app/orvanta";
  // The program's environment, made before the fork: this process has threads by now.
  // As for the headless runs, the software GL driver's own leaks and locks are not ours.
  std::vector<std::string> env = {"DISPLAY=" + x.Display(), "SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0",
                                  "TSAN_OPTIONS=report_bugs=0", "TMPDIR=" + dir.path};
  for (char** e = environ; *e; ++e) {
    std::string v = *e, name = v.substr(0, v.find('='));
    if (name != "DISPLAY" && name != "WAYLAND_DISPLAY" && name != "SDL_VIDEODRIVER" && name != "SDL_AUDIODRIVER" &&
        name != "ASAN_OPTIONS" && name != "TSAN_OPTIONS" && name != "TMPDIR")
      env.push_back(v);
  }
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(&v[0]);
  envp.push_back(nullptr);
  std::vector<std::string> args = {program, "--screenshot", shot};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A process group of its own, as a terminal's foreground job: Ctrl-C reaches the whole group.
    setpgid(0, 0);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The window stays open until it is told to end: wait for the screenshot, or for an early end.
  const std::string written = "orvanta: screenshot written to " + shot;
  int status = -1;
  auto until = Clock::now() + 120s;
  while (ReadText(log).find(written) == std::string::npos && Clock::now() < until) {
    status = WaitFor(pid, 1s);
    if (status != -1) break;
  }
  std::string out = ReadText(log);
  if (status != -1) {
    ADD_FAILURE() << "the windowed demo ended by itself:\n" << out;
    return;
  }
  bool sawShot = out.find(written) != std::string::npos;
  const auto interruptedAt = Clock::now();
  kill(-pid, SIGINT);  // Ctrl-C in the terminal
  status = WaitFor(pid, 60s);
  const double took = std::chrono::duration<double>(Clock::now() - interruptedAt).count();
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    ADD_FAILURE() << "Ctrl-C did not end the windowed demo";
  }
  out = ReadText(log);
  ASSERT_TRUE(sawShot) << "no screenshot within the time:\n" << out;
  ASSERT_GE(status, 0) << out;
  // Ended by Ctrl-C in about a second (not the 5 s of a world that took the signal too, whose
  // cameras wait out their sign-out), with the status of an interrupted program.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << "\n" << out;
  EXPECT_LT(took, 4.0) << out;
  EXPECT_EQ(out.find("running headless"), std::string::npos) << out;
  EXPECT_NE(orvtest::ReadWorldLog(out).find("orvanta-sim: stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("orvanta: opening the live view of 200000101"), std::string::npos) << out;
  for (const char* line : {"attach渲染缓冲区失败", "创建缓冲区错误"}) EXPECT_EQ(out.find(line), std::string::npos) << line;
  ExpectTheShotShowsTheClip(dir, shot);
  std::string keep = std::string(ORV_BINARY_DIR) + "/tests/app/demo-xwindow.png";
  std::ifstream src(shot, std::ios::binary);
  std::ofstream(keep, std::ios::binary) << src.rdbuf();
}

}  // namespace
