// A harness runs each input on a thread with the stack of the session thread that reads such
// bytes in the product, so that a parse needing more stack than that session has crashes here
// as it would there (the fuzzer's own thread has megabytes to spare).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace orvfuzz {

constexpr size_t kDirectSessionStack = 204800;    // direct and peer-to-peer device sessions
constexpr size_t kSearchStack = 256 * 1024;       // LAN search
constexpr size_t kCommandSessionStack = 5u << 20;  // device command session, VMS client
// Where the caller's thread does the parsing (the cloud client), the smallest session stack.
constexpr size_t kSmallestSessionStack = kDirectSessionStack;

using FuzzOne = int (*)(const uint8_t* data, size_t size);

// Runs one(data, size) on a thread of stackSize bytes and returns its result.
inline int RunOnStack(size_t stackSize, FuzzOne one, const uint8_t* data, size_t size) {
  struct Call {
    FuzzOne one;
    const uint8_t* data;
    size_t size;
    int result;
  } call{one, data, size, 0};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, stackSize) != 0) std::abort();
  auto body = [](void* p) -> void* {
    Call* c = static_cast<Call*>(p);
    c->result = c->one(c->data, c->size);
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &call) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return call.result;
}

}  // namespace orvfuzz
