// The demo program: starts the simulated world (unless told not to), opens the one screen with
// the fields filled in, signs in and opens the first device's live view, and runs the main
// thread's loop. Without a display it runs headless: it prints the log and ends a few seconds
// after the first picture, saying how many pictures it showed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/AppDelegate.h"
#include "app/SimLauncher.h"
#include "app/ViewController.h"
#include "platform/GLDrawable.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Settings.h"
#include "platform/Window.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

void Usage() {
  std::printf(
      "usage: orvanta [--no-sim] [--user U] [--password P] [--server S] [--clip FILE] [--headless]\n"
      "               [--screenshot FILE]\n"
      "Starts the simulated world (orvanta-sim, beside this program in the build tree), signs in to it with\n"
      "the fields filled in and shows the first device's live view.\n"
      "  --no-sim           start no simulated world; sign in with the fields given here\n"
      "                     (default: the simulated world and its account)\n"
      "  --user U           user field (default: the simulated world's account, demo)\n"
      "  --password P       password field (default: the simulated world's password, new each run)\n"
      "  --server S         server field: the cloud service's host name or address\n"
      "                     (default: the simulated world's address, 127.77.0.1 or the next free one)\n"
      "  --clip FILE        H.264 Annex B clip the simulated cameras stream\n"
      "                     (default: the simulator's bundled clip, tests/data/clip.h264)\n"
      "  --headless         no window on the screen, even where there is a display (default: headless\n"
      "                     only without a display); ends a few seconds after the first picture\n"
      "  --screenshot FILE  save the window as a PNG file once the live picture shows (default: none)\n"
      "  -h, --help         this text\n"
      "Settings, each from the environment variable ORVANTA_<NAME> when set (the demo sets the three\n"
      "hosts CLOUD_HOST, REPORT_HOST and CLOUD_SITE to the simulated world's unless --no-sim is given):\n");
  for (const orv::SettingInfo& s : orv::AllSettings())
    std::printf("  ORVANTA_%-18s %s (default: %s)\n", s.name, s.meaning, s.defaultValue);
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
    if (g_stop && giveUpAt == Clock::time_point{}) giveUpAt = Clock::now() + std::chrono::seconds(1);
    if (giveUpAt != Clock::time_point{} && Clock::now() >= giveUpAt) {
      waiter.detach();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  waiter.join();
  return true;
}

bool HasLogLine(DemoWindow* w, const char* text) {
  for (const std::string& line : w->LogLines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}
// What the cloud client said about a failed sign-in's connection, as ": <its words>", or "".
std::string FailureReason(DemoWindow* w) {
  static const char* const kReasons[] = {"CCSInf: connection refused by ", "CCSInf: connection to ",
                                         "CCSInf: no answer from ", "CCSInf: gethostbyname failed"};
  std::string reason;
  for (const std::string& line : w->LogLines())
    for (const char* r : kReasons)
      if (line.compare(0, std::strlen(r), r) == 0) reason = line.substr(std::strlen("CCSInf: "));
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  return reason.empty() ? std::string() : ": " + reason;
}

bool SaveScreenshot(DemoWindow* w, const std::string& path) {
  if (w->Screenshot(path)) {
    std::printf("orvanta: screenshot written to %s\n", path.c_str());
    return true;
  }
  std::printf("orvanta: the screenshot could not be written to %s\n", path.c_str());
  return false;
}

// The sign-in's result as the log told it, kept once seen: the window keeps only the latest
// lines, and a busy live view pushes the result line out of them.
class SignIn {
 public:
  void Poll(DemoWindow* w) {
    if (finished_ || !HasLogLine(w, "FC_Login resutl:")) return;
    finished_ = true;
    ok_ = HasLogLine(w, "FC_Login resutl:0");
  }
  bool Finished() const { return finished_; }
  bool Ok() const { return ok_; }

 private:
  bool finished_ = false, ok_ = false;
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
    std::printf("orvanta: opening the live view of %s\n", device_.c_str());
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
  std::string user, password, server, screenshot, clip;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string* value = a == "--user" ? &user
                         : a == "--password" ? &password
                         : a == "--server" ? &server
                         : a == "--screenshot" ? &screenshot
                         : a == "--clip" ? &clip
                                           : nullptr;
    if (value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvanta: %s needs a value (orvanta --help lists the options)\n", a.c_str());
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
      std::fprintf(stderr, "orvanta: unknown option %s (orvanta --help lists the options)\n", a.c_str());
      return 2;
    }
  }
  if (!clip.empty() && noSim) {
    std::fprintf(stderr, "orvanta: --clip is the simulated world's; it has no use with --no-sim\n");
    return 2;
  }
  if (!clip.empty() && access(clip.c_str(), R_OK) != 0) {
    std::fprintf(stderr, "orvanta: cannot read the clip %s: %s\n", clip.c_str(), std::strerror(errno));
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  orv::RunLoop::Main();  // the main thread's loop is this thread's

  if (headless || orv::Window::NoDisplay()) {
    const char* why = orv::Window::NoDisplay() ? "no display" : "--headless";
    headless = true;
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    std::printf("orvanta: %s: running headless (offscreen window); signing in with the fields, showing the "
                "first device's live view for a few seconds and printing the log\n", why);
  }

  SimLauncher sim;
  if (!noSim) {
    std::string path = SimLauncher::SimulatorPath();
    std::vector<std::string> simArgs;
    if (!clip.empty()) simArgs = {"--clip", clip};
    if (!sim.Start(path, simArgs)) {
      std::fprintf(stderr, "orvanta: could not start the simulated world at %s (use --no-sim to sign in elsewhere)\n",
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
    std::printf("orvanta: simulated world at %s, account %s\n", sim.Address().c_str(), user.c_str());
  }

  AppDelegate app;
  ViewController& vc = ViewController::Shared();
  vc.userText = user;
  vc.passwordText = password;
  vc.deviceIdText = server;
  std::unique_ptr<DemoWindow> window = DemoWindow::Create(&vc);
  if (!window) {
    std::fprintf(stderr, "orvanta: no window could be opened\n");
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
    while (!g_stop && Clock::now() < deadline) {
      orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(30));
      window->RunFrame();
      signIn.Poll(window.get());
      live.Poll(signIn, vc);
      if (signIn.Finished() && !signIn.Ok()) break;
      if (live.Pictures(window.get()) > 0 && firstPicture == Clock::time_point{}) {
        firstPicture = Clock::now();
        deadline = firstPicture + kShowFor;
      }
    }
    uint64_t pictures = live.Pictures(window.get());
    rc = 1;
    if (!signIn.Finished()) {
      result = "orvanta: the sign-in did not finish";
    } else if (!signIn.Ok()) {
      result = "orvanta: the sign-in failed" + FailureReason(window.get());
    } else if (live.Device().empty()) {
      result = "orvanta: the device list names no device to show";
    } else if (pictures == 0) {
      result = "orvanta: no picture of " + live.Device() + "'s live view came";
    } else {
      rc = 0;
      result = "orvanta: " + std::to_string(pictures) + " pictures decoded and shown in the live view of " + live.Device();
    }
    for (int i = 0; i < 3; ++i) window->RunFrame();
    if (!screenshot.empty() && !SaveScreenshot(window.get(), screenshot)) rc = 1;
  } else {
    bool shot = screenshot.empty();
    while (!g_stop && window->RunFrame()) {
      orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(15));
      signIn.Poll(window.get());
      live.Poll(signIn, vc);
      // The screenshot is taken once the live picture shows, as in a headless run.
      if (!shot && live.Pictures(window.get()) > 0) {
        shot = true;
        SaveScreenshot(window.get(), screenshot);
      }
    }
    if (!shot) std::printf("orvanta: no screenshot written: no live picture was shown\n");
  }
  std::fflush(stdout);
  app.applicationWillTerminate();
  vc.logout();
  if (!DrainUnlessInterrupted()) {
    // A task still waits in the SDK beyond what the logout cuts short (a sign-in's name lookup,
    // say): the program leaves without it (its objects stay as they are for the thread in them).
    std::printf("orvanta: interrupted while the sign-in was under way; leaving without waiting for it\n");
    std::fflush(stdout);
    sim.Stop();
    std::_Exit(130);
  }
  window.reset();
  sim.Stop();
  if (!result.empty()) {
    std::fflush(stdout);
    std::printf("%s\n", result.c_str());
    std::fflush(stdout);
  }
  return rc;
}
