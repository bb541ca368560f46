// Device frame payloads through a device session's dispatch (header, replies, alarms, login
// answers) and its fan-out to registered callbacks, without a connection.
#include <cstdint>
#include <cstring>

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
long OnSerial(long, char*, unsigned long len, void*) { return len == sizeof(ALARM_ITEM) ? 0 : (__builtin_trap(), 0); }
}  // namespace

static int FuzzOne(const uint8_t* data, size_t size) {
  static CNetSDKFunc* sdk = [] {
    static int user = 0;
    auto* s = new CNetSDKFunc();
    s->SDK_SetStatusEventCallBack(OnStatus, &user);
    s->SDK_SetAUXResponseCallBack(OnReply, &user);
    return s;
  }();
  if (size < 1 || size > (1u << 20)) return 0;
  CDevComControl dev(sdk);
  dev.HandlePayload(reinterpret_cast<const char*>(data), static_cast<int>(size));
  (void)OnSerial;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kCommandSessionStack, FuzzOne, data, size);
}
