// The demo program: starts the simulated world (unless told not to), opens the one screen with
// the fields filled in, signs in and opens the first device's live view, and runs the main
// thread's loop. Without a display it runs headless: it prints the log and ends a few seconds
// after the first picture, saying how many pictures it showed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/AppDelegate.h"
#include "app/SimLauncher.h"
#include "app/ViewController.h"
#include "platform/GLDrawable.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Window.h"

namespace {

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

void Usage() {
  std::printf(
      "usage: orvanta [--no-sim] [--user U] [--password P] [--server S] [--headless] [--screenshot FILE]\n"
      "  Starts the simulated world (orvanta-sim, beside this program in the build tree) and the demo\n"
      "  signed in to it, showing the first device's live view. --no-sim uses the fields given instead.\n"
      "  Without a display it runs headless and ends a few seconds after the first picture;\n"
      "  --screenshot FILE then saves the window as a PNG file.\n");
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
bool LoginFinished(DemoWindow* w) { return HasLogLine(w, "FC_Login resutl:"); }

// Once signed in, the first device of the list is shown (the field then names it, as the live
// view's buttons expect).
class FirstLiveView {
 public:
  void Poll(DemoWindow* w, ViewController& vc) {
    if (opened_ || !HasLogLine(w, "FC_Login resutl:0")) return;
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
  std::string user, password, server, screenshot;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    if (a == "--no-sim") noSim = true;
    else if (a == "--headless") headless = true;
    else if (a == "--user" && next(&user)) continue;
    else if (a == "--password" && next(&password)) continue;
    else if (a == "--server" && next(&server)) continue;
    else if (a == "--screenshot" && next(&screenshot)) continue;
    else {
      Usage();
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  orv::RunLoop::Main();  // the main thread's loop is this thread's

  if (headless || orv::Window::NoDisplay()) {
    headless = true;
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    std::printf("orvanta: no display: running headless (offscreen window); signing in with the fields, showing the "
                "first device's live view for a few seconds and printing the log\n");
  }

  SimLauncher sim;
  if (!noSim) {
    std::string path = SimLauncher::SimulatorPath();
    if (!sim.Start(path)) {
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
      live.Poll(window.get(), vc);
      if (LoginFinished(window.get()) && !HasLogLine(window.get(), "FC_Login resutl:0")) break;
      if (live.Pictures(window.get()) > 0 && firstPicture == Clock::time_point{}) {
        firstPicture = Clock::now();
        deadline = firstPicture + kShowFor;
      }
    }
    uint64_t pictures = live.Pictures(window.get());
    if (!LoginFinished(window.get())) {
      std::printf("orvanta: the sign-in did not finish\n");
      rc = 1;
    } else if (!HasLogLine(window.get(), "FC_Login resutl:0")) {
      std::printf("orvanta: the sign-in failed\n");
      rc = 1;
    } else if (live.Device().empty()) {
      std::printf("orvanta: the device list names no device to show\n");
      rc = 1;
    } else if (pictures == 0) {
      std::printf("orvanta: no picture of %s's live view came\n", live.Device().c_str());
      rc = 1;
    } else {
      std::printf("orvanta: %llu pictures decoded and shown in the live view of %s\n",
                  static_cast<unsigned long long>(pictures), live.Device().c_str());
    }
    for (int i = 0; i < 3; ++i) window->RunFrame();
    if (!screenshot.empty()) {
      if (window->Screenshot(screenshot)) std::printf("orvanta: screenshot written to %s\n", screenshot.c_str());
      else rc = 1;
    }
    std::printf("orvanta: headless run done\n");
  } else {
    while (!g_stop && window->RunFrame()) {
      orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(15));
      live.Poll(window.get(), vc);
    }
  }
  app.applicationWillTerminate();
  vc.logout();
  if (!DrainUnlessInterrupted()) {
    // A sign-in still waits on a server that drops packets, and nothing cuts an SDK call short:
    // the program leaves without it (its objects stay as they are for the thread still in them).
    std::printf("orvanta: interrupted while the sign-in was under way; leaving without waiting for it\n");
    std::fflush(stdout);
    sim.Stop();
    std::_Exit(130);
  }
  window.reset();
  sim.Stop();
  return rc;
}
