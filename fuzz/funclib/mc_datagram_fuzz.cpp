// Control datagrams from a media server: parse, then read the body as every handler would.
#include <cstddef>
#include <cstdint>

#include "Funclib/MediaServer/MCMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::McReply r;
  if (orv::ParseDatagram(data, size, &r) != orv::kMcOk) return 0;
  orv::McInviteReply inv;
  orv::ReadInviteReply(r.body, &inv);
  int32_t result;
  char dev[32];
  orv::ReadResultDev(r.body, &result, dev);
  orv::McTalkReply talk;
  orv::ReadTalkReply(r.body, &talk);
  orv::ReadResult(r.body, &result);
  KDX_EVENT_INFO ev;
  orv::ReadEvent(r.body, &ev);
  KDX_ALARM_INFO al;
  orv::ReadAlarm(r.body, &al);
  return 0;
}
