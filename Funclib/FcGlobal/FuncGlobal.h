// Process-wide values of the FC_ layer that the SDK's own units read, and the layer's pure
// helpers (kept apart from the flat header, which applications include).
#pragma once

#include <cstdint>
#include <string>

#include "Funclib/FuncDefine.h"

extern MsgRspCallBack_t g_fMsgRspCallBack;
extern MediaRecvCallBack_t g_fMediaRecvCallBack;

namespace orv {

// How FC_Login signs in for a server text and port.
enum class LoginPath {
  kDeviceIdViaCloudHost,  // no '.': the text is a device identifier, asked at the cloud host
  kDeviceIdAtHost,        // 6 to 19 digits before the first '.': that identifier, at the text
  kAccount,               // any other dotted text with a port other than 20001
  kVms,                   // port 20001 and a dotted text
};
// prefix receives the identifier of kDeviceIdAtHost.
LoginPath ChooseLoginPath(const char* server, unsigned short port, std::string* prefix);

// The framerate4 field of a stream's KDX_VIDEO_INFO (four times the frame rate) for a frame rate
// a device or server described: 0 for one whose fourfold does not fit the field.
inline int32_t FrameRateTimesFour(int32_t fps) {
  return (fps > INT32_MAX / 4 || fps < INT32_MIN / 4) ? 0 : fps * 4;
}

// The body of FC_PTZActionEx for command 11 to 26; empty for any other command.
std::string MakePTZActionText(int cmd, int panSpeed, int tiltSpeed);

// Marks the running of an application callback on this thread (the SDK's units set it around
// every call of one). FC_Logout and FC_Free are refused there: they wait for calls in progress,
// which may in turn be waiting for this very thread.
class SdkCallbackScope {
 public:
  SdkCallbackScope();
  ~SdkCallbackScope();
  SdkCallbackScope(const SdkCallbackScope&) = delete;
  SdkCallbackScope& operator=(const SdkCallbackScope&) = delete;
};
bool InSdkCallback();

}  // namespace orv
