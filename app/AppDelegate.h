// The application delegate: holds the window; the life-cycle notices need no work here.
#pragma once
#include "app/DemoWindow.h"

class AppDelegate {
 public:
  DemoWindow* window = nullptr;
  bool didFinishLaunchingWithOptions() { return true; }
  void applicationWillResignActive() {}
  void applicationDidEnterBackground() {}
  void applicationWillEnterForeground() {}
  void applicationDidBecomeActive() {}
  void applicationWillTerminate() {}
};
