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

// The sink of a client or session made without one of its own: it drops every message. Only the
// FC_ layer reaches the application's callback; it hands its sink down to what it makes.
IDevMsgSink* NoMsgSink();

}  // namespace orv
