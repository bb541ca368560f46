// One queued request of a session's send queue.
#pragma once

#include <stdint.h>

// The message text in a heap buffer (new[]) that the queue owns; len bytes go out, without a NUL.
typedef struct NetSDKSendData_t {
  uint32_t len;
  char* data;
} NetSDKSendData_t;
