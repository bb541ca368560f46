// Received device replies through every reply parser.
#include <cstdint>
#include <cstring>
#include <string>

#include "Funclib/DevProto/xmlutil.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();

  std::string id;
  GetSessionID(t, id);
  char out[kXmlTextOutSize];
  // The result is ignored and out starts unset, so a reply without channels must still leave a
  // terminated text in it.
  GetNVRChannels(t, out);
  if (std::strlen(out) >= kXmlTextOutSize) __builtin_trap();
  GetPictureLen(t, out);
  GetNVRIPCStatus(t, out);

  LIVE_STREAM_PARAM_t p;
  GetLiveStreamParam(t, &p);
  // p is read whatever the call returned, so a refused reply too must leave ConfigLen within 0 to
  // 256 and both names terminated.
  if (p.ConfigLen < 0 || p.ConfigLen > 256) __builtin_trap();
  if (std::strlen(p.VideoEncoder) > 255 || std::strlen(p.AudioEncoder) > 255) __builtin_trap();

  ALARM_ITEM* items = nullptr;
  int n = GetAlarmList(t, &items);
  // A positive count hands over an array to free with delete[]; zero or a negative one must leave
  // items null.
  if (n > 0) {
    for (int i = 0; i < n; i++)
      if (std::strlen(items[i].Alarm_data) > 127) __builtin_trap();
    delete[] items;
  } else if (items) {
    __builtin_trap();
  }

  // The outputs from here on go unread, so these parsers fail only by crashing.
  int port = 0, aac, rate, bits, ch, conn;
  GetAudioRTPParam(t, &port, &aac, &rate, &bits, &ch, &conn);
  long long pos;
  int len;
  GetXmlPosAndDataLen(t, &pos, &len, 0);
  unsigned short fport;
  int ftype;
  unsigned long flen;
  GetFileTransportPort(t, &fport, &ftype, &flen);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kSmallestSessionStack, FuzzOne, data, size);
}
