// The demo program: starts the simulated world (unless told not to), opens the one screen with
// the fields filled in, and runs the main thread's loop. Without a display it runs headless: it
// signs in by itself, prints the log and ends.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/AppDelegate.h"
#include "app/SimLauncher.h"
#include "app/ViewController.h"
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
      "  signed in to it. --no-sim uses the fields given instead. Without a display it runs headless.\n");
}

bool LoginFinished(DemoWindow* w) {
  for (const std::string& line : w->LogLines())
    if (line.find("FC_Login resutl:") != std::string::npos) return true;
  return false;
}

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
    std::printf("orvanta: no display: running headless (offscreen window); signing in with the fields and printing the log\n");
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
  if (headless) {
    vc.login();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!g_stop && !LoginFinished(window.get()) && std::chrono::steady_clock::now() < deadline) {
      orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(30));
      window->RunFrame();
    }
    if (!LoginFinished(window.get())) {
      std::printf("orvanta: the sign-in did not finish\n");
      rc = 1;
    }
    for (int i = 0; i < 3; ++i) window->RunFrame();
    if (!screenshot.empty()) {
      if (window->Screenshot(screenshot)) std::printf("orvanta: screenshot written to %s\n", screenshot.c_str());
      else rc = 1;
    }
    std::printf("orvanta: headless run done\n");
  } else {
    while (!g_stop && window->RunFrame()) orv::RunLoop::Main().PumpOnce(std::chrono::milliseconds(15));
  }
  app.applicationWillTerminate();
  vc.logout();
  orv::DrainGlobalQueue();
  window.reset();
  sim.Stop();
  return rc;
}
