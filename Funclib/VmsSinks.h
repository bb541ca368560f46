// What the VMS client and the media-server client report upward (their frames go to the media
// sink of Funclib/MediaOutput.h). Their owner (the FC_ layer) implements this and hands it to
// each client, and hands the two clients each other; a test or fuzzer hands them sinks that record.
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
