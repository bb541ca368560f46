// Starting a decode control's thread: the same steps and lines for the video and the audio control.
#pragma once
#include <pthread.h>

namespace playctrl {

// Starts `proc(arg)` on a thread with a stack of 1 MiB; `who` names the control in the lines
// printed on the way. Returns 0 or the thread library's error.
int StartDecodeThread(const char* who, pthread_t* thread, void* (*proc)(void*), void* arg);

}  // namespace playctrl
