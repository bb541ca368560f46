// The demo program: starts the simulated world (unless told not to), opens the one screen with
// the fields filled in, signs in and opens the first device's live view, and runs the main
// thread's loop. Without a display it runs headless: it prints the log and ends a few seconds
// after the first picture, saying how many pictures it showed. The console shows warnings,
// errors and the lines a user follows unless --log or ORVANTA_LOG asks for more; the simulated
// world's lines go to a file of their own, named at the end.
//
// Output that is no log record (the help text, a wrong option, before anything starts) is
// written to the console straight: each such line carries the mark "lint: console".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/ClipCheck.h"
#include "app/RunResult.h"
#include "app/SimLauncher.h"
#include "app/ViewController.h"
#include "PlayCtrl/VideoDecCtrl.h"
#include "platform/GLDrawable.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Settings.h"
#include "platform/Window.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr orv::LogOwner kLogOwner = orv::LogOwner::App;

// The signal that asked the program to end (SIGINT, SIGTERM), 0 while none did.
std::atomic<int> g_signal{0};
void OnSignal(int sig) { g_signal = sig; }
bool Stopping() { return g_signal != 0; }

void Usage() {
  std::printf(  // lint: console
      "usage: orvanta [--no-sim] [--user U] [--password P] [--server S] [--clip FILE] [--headless]\n"
      "               [--screenshot FILE] [--log LEVEL]\n"
      "Starts the simulated world (orvanta-sim, beside this program in the build tree), signs in to it with\n"
      "the fields filled in and shows the first device's live view.\n"
      "  --no-sim           start no simulated world; sign in with the fields given here\n"
      "                     (default: the simulated world and its account)\n"
      "  --user U           user field (default: the simulated world's account, demo)\n"
      "  --password P       password field (default: the simulated world's password, new each run)\n"
      "  --server S         server field: the cloud service's host name or address\n"
      "                     (default: the simulated world's address, 127.77.0.1 or the next free one)\n"
      "  --clip FILE        H.264 Annex B clip (a raw .h264 stream) the simulated cameras stream; only\n"
      "                     8-bit 4:2:0 pictures (%s) are shown, and any other clip is\n"
      "                     refused at once, saying why (default: the simulator's bundled clip,\n"
      "                     tests/data/live.h264: a running counter)\n"
      "  --headless         no window on the screen, even where there is a display (default: headless\n"
      "                     only without a display); ends a few seconds after the first picture\n"
      "  --screenshot FILE  save the window as a PNG file: with a display two seconds after the live\n"
      "                     picture shows, headless at the end of the run (default: none)\n"
      "  --log LEVEL        what the log shows: error, warning, info, debug or trace, for every owner or\n"
      "                     as LEVEL,owner=LEVEL,... (default: ORVANTA_LOG, else info: warnings, errors\n"
      "                     and the lines a user follows); the simulated world logs to a file of its own\n"
      "  -h, --help         this text\n"
      "Without a display (or with --headless) the last line is the run's result; the exit status is 0 when\n"
      "pictures were shown, 1 when not, 2 for a wrong option or clip, and 128 + the signal's number when\n"
      "Ctrl-C (130) or SIGTERM (143) ended it.\n"
      "Settings, each from the environment variable ORVANTA_<NAME> when set (the demo sets the three\n"
      "hosts CLOUD_HOST, REPORT_HOST and CLOUD_SITE to the simulated world's unless --no-sim is given):\n",
      CVideoDecCtrl::ShownPictureFormats());
  for (const orv::SettingInfo& s : orv::AllSettings())
    std::printf("  ORVANTA_%-18s %s (default: %s)\n", s.name, s.meaning, s.defaultValue);  // lint: console
}

// Waits for the global queue's tasks (a sign-in, the live view's start and stop) to end. An
// interrupt, before or during the wait, gives them one second more: false when they have not
// ended by then.
bool DrainUnlessInterrupted() {
  using Clock = std::chrono::steady_clock;
  // Shared with the waiting thread, which may outlive this call.
  auto drained = std::make_shared<std::atomic<bool>>(false);
  std::thread waiter([drained] {
    orv::DrainGlobalQueue();
    *drained = true;
  });
  Clock::time_point giveUpAt{};
  while (!*drained) {
    if (Stopping() && giveUpAt == Clock::time_point{}) giveUpAt = Clock::now() + std::chrono::seconds(1);
    if (giveUpAt != Clock::time_point{} && Clock::now() >= giveUpAt) {
      waiter.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  return true;
}

// What the cloud client said about a failed sign-in's connection, or "".
std::string FailureReason(DemoWindow* w) {
  static const char* const kReasons[] = {"CCSInf: connection refused by ", "CCSInf: connection to ",
                                         "CCSInf: no answer from ", "CCSInf: gethostbyname failed"};
  std::string reason;
  for (const std::string& line : w->LogLines())
    for (const char* r : kReasons)
      if (line.compare(0, std::strlen(r), r) == 0) reason = line.substr(std::strlen("CCSInf: "));
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

// Why the clip given with --clip would show nothing, or "": told before anything starts, rather
// than as "no picture came" at the end of the run.
std::string ClipCannotBeShown(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot read the clip " + path + ": " + std::strerror(errno);
  std::vector<uint8_t> head(kClipCheckMaxBytes);
  size_t n = std::fread(head.data(), 1, head.size(), f);
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return "cannot read the clip " + path + ": " + std::strerror(err);
  // The decoder's own complaints about a file that is no H.264 are not the user's business.
  int level = av_log_get_level();
  av_log_set_level(AV_LOG_QUIET);
  ClipVerdict verdict = CheckClip(head.data(), n);
  av_log_set_level(level);
  std::string why = ClipRefusal(verdict);
  return why.empty() ? why : "the clip " + path + " cannot be shown: " + why;
}

bool SaveScreenshot(DemoWindow* w, const std::string& path) {
  if (w->Screenshot(path)) {
    orv::LogInfo(kLogOwner, "orvanta: screenshot written to %s", path.c_str());
    return true;
  }
  orv::LogWarn(kLogOwner, "orvanta: the screenshot could not be written to %s", path.c_str());
  return false;
}

// The sign-in's result as the SDK told it, with what the cloud client logged of a failed
// connection, kept once seen: the window keeps only the latest lines.
class SignIn {
 public:
  void Poll(ViewController& vc, DemoWindow* w) {
    if (outcome_.finished) return;
    outcome_ = vc.SignIn();
    if (outcome_.finished && outcome_.result != 0) connection_ = FailureReason(w);
  }
  bool Finished() const { return outcome_.finished; }
  bool Ok() const { return outcome_.finished && outcome_.result == 0; }
  const ViewController::SignInOutcome& Outcome() const { return outcome_; }
  const std::string& Connection() const { return connection_; }

 private:
  ViewController::SignInOutcome outcome_;
  std::string connection_;
};

// Once signed in, the first device of the list is shown (the field then names it, as the live
// view's buttons expect).
class FirstLiveView {
 public:
  void Poll(const SignIn& signIn, ViewController& vc) {
    if (opened_ || !signIn.Ok()) return;
    device_ = vc.FirstDeviceId();
    if (device_.empty()) return;
    opened_ = true;
    orv::LogInfo(kLogOwner, "orvanta: opening the live view of %s", device_.c_str());
    vc.deviceIdText = device_;
    vc.playVideo();
  }
  // Pictures shown in the video view so far (main thread: the view tree is the main thread's).
  uint64_t Pictures(DemoWindow* w) {
    auto subviews = w->VideoView()->Subviews();
    orv::GLDrawable* d = subviews.empty() ? nullptr : subviews[0]->Drawable();
    if (d != drawable_) {
      earlier_ += last_;  // a new stream's view counts on from the old one's
      drawable_ = d;
      last_ = 0;
    }
    if (d) last_ = d->Presented();
    return earlier_ + last_;
  }
  const std::string& Device() const { return device_; }

 private:
  bool opened_ = false;
  std::string device_;
  orv::GLDrawable* drawable_ = nullptr;
  uint64_t earlier_ = 0, last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool noSim = false, headless = false;
  std::string user, password, server, screenshot, clip, log;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string* value = a == "--user" ? &user
                         : a == "--password" ? &password
                         : a == "--server" ? &server
                         : a == "--screenshot" ? &screenshot
                         : a == "--clip" ? &clip
                         : a == "--log" ? &log
                                           : nullptr;
    if (value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvanta: %s needs a value (orvanta --help lists the options)\n", a.c_str());  // lint: console
        return 2;
      }
      *value = argv[++i];
    } else if (a == "--no-sim") {
      noSim = true;
    } else if (a == "--headless") {
      headless = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else {
      std::fprintf(stderr, "orvanta: unknown option %s (orvanta --help lists the options)\n", a.c_str());  // lint: console
      return 2;
    }
  }
  if (!clip.empty() && noSim) {
    std::fprintf(stderr, "orvanta: --clip is the simulated world's; it has no use with --no-sim\n");  // lint: console
    return 2;
  }
  if (!clip.empty()) {
    std::string why = ClipCannotBeShown(clip);
    if (!why.empty()) {
      std::fprintf(stderr, "orvanta: %s\n", why.c_str());  // lint: console
      return 2;
    }
  }
  if (!log.empty()) {
    std::string why;
    if (!orv::SetLogSpec(log, &why)) {
      std::fprintf(stderr, "orvanta: --log %s: %s\n", log.c_str(), why.c_str());  // lint: console
      return 2;
    }
    // The simulated world logs as much to its own file.
    setenv("ORVANTA_LOG", log.c_str(), 1);
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  orv::RunLoop::Main();  // the main thread's loop is this thread's

  if (headless || orv::Window::NoDisplay()) {
    const char* why = orv::Window::NoDisplay() ? "no display" : "--headless";
    headless = true;
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    orv::LogInfo(kLogOwner, "orvanta: %s: running headless (offscreen window); signing in with the fields, showing the "
                 "first device's live view for a few seconds and printing the log", why);
  }

  SimLauncher sim;
  if (!noSim) {
    std::string path = SimLauncher::SimulatorPath();
    std::vector<std::string> simArgs;
    if (!clip.empty()) simArgs = {"--clip", clip};
    if (!sim.Start(path, simArgs)) {
      orv::LogError(kLogOwner, "orvanta: could not start the simulated world at %s (use --no-sim to sign in elsewhere)",
                    path.c_str());
      return 1;
    }
    // The SDK's cloud and report hosts are the simulator's.
    setenv("ORVANTA_CLOUD_HOST", sim.Address().c_str(), 1);
    setenv("ORVANTA_REPORT_HOST", sim.Address().c_str(), 1);
    setenv("ORVANTA_CLOUD_SITE", ("http://" + sim.Address() + "/").c_str(), 1);
    if (user.empty()) user = sim.User();
    if (password.empty()) password = sim.Password();
    if (server.empty()) server = sim.Address();
    orv::LogInfo(kLogOwner, "orvanta: simulated world at %s, account %s", sim.Address().c_str(), user.c_str());
  }

  AppDelegate app;
  ViewController& vc = ViewController::Shared();
  vc.userText = user;
  vc.passwordText = password;
  vc.deviceIdText = server;
  std::unique_ptr<DemoWindow> window = DemoWindow::Create(&vc);
  if (!window) {
    orv::LogError(kLogOwner, "orvanta: no window could be opened");
    return 1;
  }
  app.window = window.get();
  app.didFinishLaunchingWithOptions();
  vc.viewDidLoad(window->VideoView());

  int rc = 0;
  std::string result;  // the headless run's outcome: its last line, after the teardown's lines
  SignIn signIn;
  FirstLiveView live;
  vc.login();
  if (headless) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::seconds(90);
    Clock::time_point firstPicture{};
    const auto kShowFor = std::chrono::seconds(4);
    while (!Stopping() && Clock::now() < deadline) {
      orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(30));
      window->RunFrame();
      signIn.Poll(vc, window.get());
      live.Poll(signIn, vc);
      if (signIn.Finished() && !signIn.Ok()) break;
      // A device that refused the session's authentication has ended it: no picture comes.
      if (!live.Device().empty() && vc.RefusedDevice() == live.Device() && live.Pictures(window.get()) == 0) break;
      if (live.Pictures(window.get()) > 0 && firstPicture == Clock::time_point{}) {
        firstPicture = Clock::now();
        deadline = firstPicture + kShowFor;
      }
    }
    RunFacts facts;
    facts.signInFinished = signIn.Finished();
    facts.signInResult = signIn.Outcome().result;
    facts.signInCoded = signIn.Outcome().coded;
    facts.signInCode = signIn.Outcome().code;
    facts.connection = signIn.Connection();
    facts.user = user;
    facts.server = server;
    facts.device = live.Device();
    facts.refusedDevice = vc.RefusedDevice();
    facts.pictures = live.Pictures(window.get());
    facts.signal = g_signal;
    RunResult outcome = ResultOf(facts);
    result = outcome.line;
    rc = outcome.status;
    if (!Stopping()) {
      for (int i = 0; i < 3; ++i) window->RunFrame();
      if (!screenshot.empty() && !SaveScreenshot(window.get(), screenshot)) rc = 1;
    }
  } else {
    bool shot = screenshot.empty();
    using Clock = std::chrono::steady_clock;
    Clock::time_point firstPicture{};
    while (!Stopping() && window->RunFrame()) {
      orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(15));
      signIn.Poll(vc, window.get());
      live.Poll(signIn, vc);
      // The screenshot is taken once the live picture has run for two seconds, so that it shows
      // the clip moving on from its first picture.
      if (!shot && live.Pictures(window.get()) > 0 && firstPicture == Clock::time_point{}) firstPicture = Clock::now();
      if (!shot && firstPicture != Clock::time_point{} && Clock::now() >= firstPicture + std::chrono::seconds(2)) {
        shot = true;
        SaveScreenshot(window.get(), screenshot);
      }
    }
    if (!shot) orv::LogWarn(kLogOwner, "orvanta: no screenshot written: no live picture was shown");
    if (Stopping()) rc = 128 + g_signal;
  }
  std::fflush(stdout);
  app.applicationWillTerminate();
  vc.logout();
  if (!DrainUnlessInterrupted()) {
    // A task still waits in the SDK beyond what the logout cuts short (a sign-in's name lookup,
    // say): the program leaves without it (its objects stay as they are for the thread in them).
    orv::LogWarn(kLogOwner, "orvanta: interrupted while the sign-in was under way; leaving without waiting for it");
    std::fflush(stdout);
    sim.Stop();
    std::_Exit(128 + g_signal.load());
  }
  window.reset();
  sim.Stop();
  if (!sim.LogPath().empty()) orv::LogInfo(kLogOwner, "orvanta: the simulated world's log is %s", sim.LogPath().c_str());
  // The result is an error when the run failed; a run the user ended was asked for, a warning.
  if (!result.empty())
    orv::LogText(rc == 0 ? orv::Level::Info : Stopping() ? orv::Level::Warning : orv::Level::Error, kLogOwner, result);
  return rc;
}
