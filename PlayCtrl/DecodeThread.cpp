/*
 * Starts a joinable thread with a fixed 1 MiB stack and logs the steps; on failure the pthread
 * error is returned and no thread runs.
 */
#include "PlayCtrl/DecodeThread.h"

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Play;
}  // namespace

namespace playctrl {

int StartDecodeThread(const char* who, pthread_t* thread, void* (*proc)(void*), void* arg) {
  constexpr size_t kThreadStack = 1048576;
  orv::LogDebug(kLogOwner, "%s: begin create thread...", who);
  pthread_attr_t attr;
  int ret = pthread_attr_init(&attr);
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "%s: pthread_attr_init failed, ret=%d.\n", who, ret);
    return ret;
  }
  ret = pthread_attr_setstacksize(&attr, kThreadStack);
  if (ret != 0) {
    orv::LogWarn(kLogOwner, "%s: pthread_attr_setstacksize failed, ret=%d.\n", who, ret);
    pthread_attr_destroy(&attr);
    return ret;
  }
  ret = pthread_create(thread, &attr, proc, arg);
  // The attributes serve only the create call, so they are released whether or not it succeeded;
  // ret keeps the create result for the test below.
  pthread_attr_destroy(&attr);
  if (ret != 0) {
    orv::LogError(kLogOwner, "%s: pthread_create TreadProc failed, ret=%d.\n", who, ret);
    return ret;
  }
  orv::LogDebug(kLogOwner, "%s: pthread_create  TreadProc success.", who);
  return 0;
}

}  // namespace playctrl
