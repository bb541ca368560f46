// Where the cloud client and its device sessions report messages to the application (a message
// code with a record, a text or nothing). The FC_ layer owns the application's callback and hands
// the client its sink; the client hands it on to the sessions it makes; a test hands its own.
#pragma once

class IDevMsgSink {
 public:
  virtual void OnDevMessage(unsigned int code, char* data, unsigned int len) = 0;

 protected:
  virtual ~IDevMsgSink() = default;
};

namespace orv {

// The FC_ layer's sink: the callback of FC_SetMsgRspCallBack, when one is set. What a session or
// client made without a sink of its own reports to.
IDevMsgSink* AppMsgSink();

}  // namespace orv
