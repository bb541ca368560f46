/*
 * Wraps POSIX thread creation and nanosleep in plain result codes; each setup step runs only if
 * the one before it succeeded.
 */
#include "Funclib/SdkThread/SDKThread.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

int SDK_ThreadSpawn(SDK_THREAD_PROC proc, size_t stackSize, void* arg) {
  if (!proc) return EINVAL;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc) return rc;
  rc = pthread_attr_setstacksize(&attr, stackSize);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc == 0) {
    pthread_t tid;
    rc = pthread_create(&tid, &attr, proc, arg);
  }
  pthread_attr_destroy(&attr);
  return rc;
}

int SDK_Sleep(unsigned int ms) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  // The remainder keeps tv_nsec below one second: 1500 ms gives 1 s and 500000000 ns.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  return nanosleep(&ts, nullptr) == 0 ? 0 : -1;
}
