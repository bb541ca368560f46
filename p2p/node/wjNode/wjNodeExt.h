// Extension drivers a class can open instances of, and the process-wide hook
// that hears when the node's threads start and stop.
#pragma once

#include <cstdint>

#include "p2p/node/wjNode/wjNodeClass.h"

// What a driver gets from the node; callable from any thread.
class IWJExtProc {
 public:
  virtual uint32_t OnEvent(uint32_t ext, uint32_t v1, uint32_t v2, uint32_t v3) = 0;

 protected:
  ~IWJExtProc() {}
};

class IWJExtDriver : public IWJBase {
 public:
  virtual void Depend(IWJBase* other, uint32_t otherIndex) = 0;
  virtual uint32_t Initialize(void* context, IWJExtProc* proc, uint32_t size) = 0;
  virtual void Clean() = 0;
  // Non-zero with a non-zero *instance is an open instance.
  virtual uint32_t Open(uint32_t* instance, const char* text1, const char* text2, uint32_t value, uint32_t ext,
                        uint32_t zero) = 0;
  virtual void Close(uint32_t instance, uint32_t value) = 0;
  virtual uint32_t Write(uint32_t instance, uint32_t a, const void* data, uint32_t* size, uint32_t b) = 0;
  virtual uint32_t Read(uint32_t instance, uint32_t a, void* data, uint32_t* size, uint32_t b) = 0;
  virtual uint32_t Ctrl(uint32_t instance, uint32_t code, const void* in, uint32_t inSize, void* out,
                        uint32_t* outSize) = 0;
};

// thread 0 the node thread, 1 a session-layer thread; stop 0 started, 1 stopping.
class IWJContextProc {
 public:
  virtual uint32_t Notify(void* context, uint32_t stop, uint32_t thread) = 0;
  virtual uint32_t SetParam(void* context, uint32_t a, uint32_t b) = 0;
  virtual uint32_t GetParam(void* context, uint32_t a, uint32_t* b) = 0;

 protected:
  ~IWJContextProc() {}
};

uint32_t wjContextSetProc(IWJContextProc* proc);
uint32_t wjContextNotify(void* context, uint32_t stop, uint32_t thread);
uint32_t wjContextSetParam(void* context, uint32_t a, uint32_t b);
uint32_t wjContextGetParam(void* context, uint32_t a, uint32_t* b);
