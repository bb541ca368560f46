// The sink of a client or session made without one: nothing reaches the application but through
// the sink the FC_ layer hands down.
#include "Funclib/Media/DevMsgSink.h"

namespace {

class NoMsgSinkImpl : public IDevMsgSink {
 public:
  void OnDevMessage(unsigned int, char*, unsigned int) override {}
};
NoMsgSinkImpl g_noMsgSink;

}  // namespace

namespace orv {

IDevMsgSink* NoMsgSink() { return &g_noMsgSink; }

}  // namespace orv
