// Device frame payloads through a device session's dispatch (header, replies, alarms, login,
// replay, recorder replay and talk answers) and its fan-out to registered callbacks, without a
// connection. One session for the whole run, reset before each input.
// Input: a mode byte (bit 0: the session is logged in first, bit 1: and a talk is started), then
// the payload.
#include <cstdint>
#include <cstring>
#include <string>

#include "Funclib/NetSDK/DevComControl.h"
#include "Funclib/NetSDK/NetSDKFunc.h"
#include "fuzz/SmallStack.h"

namespace {
long OnStatus(long, long status, char* text, void*) {
  if (status == 23) {
    ALARM_ITEM item;
    std::memcpy(&item, text, sizeof item);
    if (std::strlen(item.Alarm_data) >= sizeof item.Alarm_data) __builtin_trap();
  } else if (text && std::strlen(text) > 16 * 1024 * 1024) {
    __builtin_trap();
  }
  return 0;
}
long OnReply(long, long, char* body, void*) { return body ? static_cast<long>(std::strlen(body)) : 0; }

const char kLoginAnswer[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"USER_AUTH_MESSAGE\"\n"
    "Msg_code=\"CMD_USER_AUTH\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<USER_AUTH_RESPONSE Sessionid=\"5\" "
    "Group=\"Administrator\"/>\n</MESSAGE_BODY>\n</XML_VELMAR>";
}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  static CNetSDKFunc* sdk = [] {
    static int user = 0;
    auto* s = new CNetSDKFunc();
    s->SDK_SetStatusEventCallBack(OnStatus, &user);
    s->SDK_SetAUXResponseCallBack(OnReply, &user);
    return s;
  }();
  // Its buffers are large: one session serves every input.
  static CDevComControl* dev = new CDevComControl(sdk);
  if (size < 2 || size > (1u << 20)) return 0;
  dev->ResetStateForTest();
  const uint8_t mode = data[0];
  if (mode & 1) {
    dev->HandlePayload(kLoginAnswer, static_cast<int>(sizeof kLoginAnswer - 1));
    if (mode & 2) dev->StartAudio(0, false, nullptr, nullptr);
  }
  dev->HandlePayload(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kCommandSessionStack, FuzzOne, data, size);
}
