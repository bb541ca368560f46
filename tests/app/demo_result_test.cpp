// What the demo's last line says, from what its run came to, and which clips it tells at once that
// they cannot be shown.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "app/ClipCheck.h"
#include "app/RunResult.h"
#include "tests/support/Files.h"
#include "tests/support/Mp4TestUtil.h"

namespace {

// The base the other facts build on: the sign-in finished and nothing was refused. No device is
// set, so these facts alone come to "the device list names no device to show" with status 1.
RunFacts SignedIn() {
  RunFacts f;
  f.signInFinished = true;
  f.user = "demo";
  f.server = "127.77.0.1";
  return f;
}

// Starts from a finished sign-in and overwrites its outcome. `result` is the number the line
// prints after FC_Login; `coded` tells whether `code` holds a service code, so Refused(-117,
// false, 0) must give "(FC_Login -117)" with no service code after it. `server` may be a device
// number in place of an address, and the device cases expect that number in their line.
RunFacts Refused(int result, bool coded, int32_t code, const std::string& server = "127.77.0.1") {
  RunFacts f = SignedIn();
  f.signInResult = result;
  f.signInCoded = coded;
  f.signInCode = code;
  f.server = server;
  return f;
}

// Each set of facts is copied from another and changed in one or two fields, so a failing case
// points at the field that matters. The order of the copies counts: `dark` takes the device from
// `live` and drops its pictures, and both refusal cases start from `dark`.
TEST(DemoResult, EachEndOfARunHasItsLineAndStatus) {
  RunFacts live = SignedIn();
  live.device = "200000101";
  live.pictures = 103;
  RunFacts dark = live;
  dark.pictures = 0;
  RunFacts refusedCamera = dark;
  // The same number as `device`, which is what turns "no picture came" into the refused password.
  refusedCamera.refusedDevice = "200000101";
  RunFacts otherRefused = dark;
  otherRefused.refusedDevice = "200000102";  // not the one being watched: no excuse for this one
  RunFacts noList = SignedIn();
  // Left at its defaults: the sign-in never finished, and the line must say so before anything
  // about devices.
  RunFacts unfinished;
  RunFacts connection = Refused(-102, true, -102);
  // With this text present the line gives it as the reason and leaves out the FC_Login number.
  connection.connection = "connection refused by 127.37.0.201:80";
  RunFacts interrupted = live;
  interrupted.signal = SIGINT;
  RunFacts terminated = dark;
  // The status is 128 plus the signal, replacing the run's own 0 or 1: SIGINT is 2, giving 130,
  // and SIGTERM is 15, giving 143. The usual sentence still follows "interrupted; ".
  terminated.signal = SIGTERM;
  struct Case {
    const char* name;
    RunFacts facts;
    int status;
    std::string line;
  } cases[] = {
      {"pictures shown", live, 0, "orvanta: 103 pictures decoded and shown in the live view of 200000101"},
      {"no picture", dark, 1, "orvanta: no picture of 200000101's live view came"},
      {"the camera refused its password", refusedCamera, 1,
       "orvanta: the device 200000101 refused the password the server gave for it: its live view cannot open"},
      {"another camera refused", otherRefused, 1, "orvanta: no picture of 200000101's live view came"},
      {"empty list", noList, 1, "orvanta: the device list names no device to show"},
      {"sign-in unfinished", unfinished, 1, "orvanta: the sign-in did not finish"},
      {"no connection", connection, 1, "orvanta: the sign-in failed: connection refused by 127.37.0.201:80"},
      {"wrong password", Refused(-117, true, -9199982), 1,
       "orvanta: the sign-in failed: the server refused the account demo: wrong password (FC_Login -117, service "
       "code -9199982)"},
      {"unknown user", Refused(-116, true, -9199981), 1,
       "orvanta: the sign-in failed: the server refused the account demo: no such user (FC_Login -116, service code "
       "-9199981)"},
      {"account refused", Refused(-118, true, -22222221), 1,
       "orvanta: the sign-in failed: the server refused the account demo (FC_Login -118, service code -22222221)"},
      {"device password refused", Refused(-105, true, -8378952, "200000101"), 1,
       "orvanta: the sign-in failed: the server refused the user demo or the password of the device 200000101 "
       "(FC_Login -105, service code -8378952)"},
      {"unknown device", Refused(-103, true, -8378951, "200000999"), 1,
       "orvanta: the sign-in failed: the server knows no device 200000999 (FC_Login -103, service code -8378951)"},
      {"session refused", Refused(-105, true, -9989986), 1,
       "orvanta: the sign-in failed: the server refused the sign-in's session (FC_Login -105, service code "
       "-9989986)"},
      {"mapped code only", Refused(-117, false, 0), 1,
       "orvanta: the sign-in failed: the server refused the account demo: wrong password (FC_Login -117)"},
      {"a code with no words", Refused(-4711, true, -4711), 1, "orvanta: the sign-in failed (FC_Login -4711)"},
      {"Ctrl-C", interrupted, 130,
       "orvanta: interrupted; 103 pictures decoded and shown in the live view of 200000101"},
      {"SIGTERM", terminated, 143, "orvanta: interrupted; no picture of 200000101's live view came"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ResultOf(c.facts);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.status, c.status);
  }
}

// The clip check decodes as the player does: a clip it shows passes, any other is named.
TEST(DemoClipCheck, AClipIsShownOrToldWhyNot) {
  av_log_set_level(AV_LOG_QUIET);  // the decoder's own words about the clips that are no H.264
  std::vector<uint8_t> live = orvtest::ReadFile(std::string(ORV_TEST_DATA) + "/live.h264");
  // Stops here if the clip could not be read or is too short: taking its first 40 bytes below
  // would otherwise run past the end.
  ASSERT_GT(live.size(), 1000u);
  ClipVerdict v = CheckClip(live.data(), live.size());
  EXPECT_EQ(v.kind, ClipVerdict::kShown);
  EXPECT_EQ(v.format, "yuv420p");
  EXPECT_EQ(v.width, 176);
  EXPECT_EQ(v.height, 144);
  EXPECT_EQ(ClipRefusal(v), "");

  // Its parameter sets without a picture, nothing at all, and bytes that are no H.264.
  const std::vector<uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'c', 'l', 'i', 'p', '\n'};
  const std::vector<uint8_t> head(live.begin(), live.begin() + 40);
  for (const auto* bytes : {&head, &text}) {
    ClipVerdict none = CheckClip(bytes->data(), bytes->size());
    EXPECT_EQ(none.kind, ClipVerdict::kNoPicture);
    // Position 0 makes this a prefix test, so the wording after it is free to differ between the
    // two inputs.
    EXPECT_EQ(ClipRefusal(none).rfind("no H.264 picture could be decoded from it", 0), 0u) << ClipRefusal(none);
  }
  // No buffer at all must give the same verdict, without being read.
  EXPECT_EQ(CheckClip(nullptr, 0).kind, ClipVerdict::kNoPicture);

  // Skipping leaves the test at this point, so the checks above have run even on a machine without
  // ffmpeg.
  if (!mp4test::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg to make the clips of other formats";
  orvtest::TempDir dir;
  struct Case {
    const char* pixFmt;
    ClipVerdict::Kind kind;
  } cases[] = {{"yuv420p", ClipVerdict::kShown},
               {"yuvj420p", ClipVerdict::kShown},
               {"yuv444p", ClipVerdict::kFormatNotShown},
               {"yuv422p", ClipVerdict::kFormatNotShown},
               {"yuv420p10le", ClipVerdict::kFormatNotShown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pixFmt);
    std::string clip = dir.path + "/" + c.pixFmt + ".h264";
    // Five small pictures as a bare H.264 stream, with no container around it, since the check is
    // handed the stream's bytes directly. Only the pixel format changes between cases. The errors
    // are sent to the output so that a failed encode shows its reason.
    auto made = mp4test::Run(std::string("ffmpeg -v error -y -f lavfi -i testsrc=size=96x64:rate=25 -frames:v 5 -pix_fmt ") +
                             c.pixFmt + " -c:v libx264 -preset ultrafast -f h264 '" + clip + "' 2>&1");
    ASSERT_EQ(made.exitCode, 0) << made.out;
    auto bytes = orvtest::ReadFile(clip);
    ClipVerdict got = CheckClip(bytes.data(), bytes.size());
    EXPECT_EQ(got.kind, c.kind);
    // The format is reported for refused clips too, because the refusal names it.
    EXPECT_EQ(got.format, c.pixFmt);
    const std::string refusal = c.kind == ClipVerdict::kShown
                                    ? std::string()
                                    : std::string("its pictures are ") + c.pixFmt +
                                          ", and the player shows only 8-bit 4:2:0 pictures (yuv420p, yuvj420p): "
                                          "encode it with -pix_fmt yuv420p";
    EXPECT_EQ(ClipRefusal(got), refusal);
  }
}

}  // namespace
