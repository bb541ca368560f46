// Defined here, in the lowest of the SDK's layers that reads them, so that every library which
// reads them links without the FC_ layer; the FC_ layer sets them.
#include "Funclib/FcGlobal/FuncGlobal.h"

MsgRspCallBack_t g_fMsgRspCallBack = nullptr;
MediaRecvCallBack_t g_fMediaRecvCallBack = nullptr;

namespace orv {
namespace {
thread_local int t_callbacks = 0;
}  // namespace
SdkCallbackScope::SdkCallbackScope() { ++t_callbacks; }
SdkCallbackScope::~SdkCallbackScope() { --t_callbacks; }
bool InSdkCallback() { return t_callbacks > 0; }
}  // namespace orv
