// What the VMS client, the media-server client and its media receivers report upward. Their
// owner (the FC_ layer) implements these and hands them to each client, and hands the two
// clients each other; a test or fuzzer hands them sinks that record.
#pragma once

#include "Funclib/FuncDefine.h"

// Messages for the application, with the message callback's codes; data is valid only during
// the call.
class IVmsMsgSink {
 public:
  virtual void OnVmsMsg(unsigned int code, char* data, unsigned int length) = 0;

 protected:
  ~IVmsMsgSink() = default;
};

// Whole media frames of the watches, on the receivers' threads.
class IVmsMediaSink {
 public:
  // Whether frames are taken at all: a watch opens its media receiver only then.
  virtual bool TakesMedia() = 0;
  virtual void OnVmsMedia(char* devId, unsigned int type, unsigned char* data, unsigned int length,
                          KDX_EXT_DATA* ext) = 0;

 protected:
  ~IVmsMediaSink() = default;
};
