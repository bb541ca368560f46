// Thread start and sleep for the SDK's sessions.
#pragma once

#include <stddef.h>

typedef void* (*SDK_THREAD_PROC)(void* arg);

// Starts a detached thread (nothing ever joins these) that runs proc(arg) on a stack of stackSize
// bytes. 0, or the error number of the step that failed (attributes, stack size, creation).
int SDK_ThreadSpawn(SDK_THREAD_PROC proc, size_t stackSize, void* arg);

// Suspends the calling thread; 0, or -1 when the sleep failed or a signal cut it short (it is
// not resumed).
int SDK_Sleep(unsigned int ms);
