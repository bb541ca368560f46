// The application's message callback as the cloud client and the device sessions report to it.
// It sits below the sessions, not in the FC_ layer, so that every layer that makes a session
// without a sink of its own links without the layer above it; the callback it reads is the one
// FC_SetMsgRspCallBack set.
#include "Funclib/DevMsgSink.h"

#include "Funclib/FuncGlobal.h"

namespace {

class AppMsgSinkImpl : public IDevMsgSink {
 public:
  void OnDevMessage(unsigned int code, char* data, unsigned int len) override {
    MsgRspCallBack_t cb = g_fMsgRspCallBack;
    if (cb) cb(code, data, len);
  }
};
AppMsgSinkImpl g_appMsgSink;

}  // namespace

namespace orv {

IDevMsgSink* AppMsgSink() { return &g_appMsgSink; }

}  // namespace orv
