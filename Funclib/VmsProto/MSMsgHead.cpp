/*
 * Converts the 24-byte head between wire bytes and struct at fixed offsets, and finds the magic in
 * a stream for CVmsMsgReader; callers must supply all 24 bytes, as no length is checked.
 */
#include "Funclib/VmsProto/MSMsgHead.h"

namespace orv {

MSMsgHead_t GetMsgHead(const uint8_t* in) {
  MSMsgHead_t h;
  h.magic = GetLe32(in);
  h.ZipType = in[4];
  h.MsgVersion = in[5];
  h.MsgLength = GetLe16(in + 6);
  h.LengthNoZip = GetLe32(in + 8);
  h.MsgType = GetLe32(in + 12);
  h.Param1 = GetLe32(in + 16);
  h.Param2 = GetLe32(in + 20);
  return h;
}

void PutMsgHead(const MSMsgHead_t& h, uint8_t* out) {
  PutLe32(out, h.magic);
  out[4] = h.ZipType;
  out[5] = h.MsgVersion;
  PutLe16(out + 6, h.MsgLength);
  PutLe32(out + 8, h.LengthNoZip);
  PutLe32(out + 12, h.MsgType);
  PutLe32(out + 16, h.Param1);
  PutLe32(out + 20, h.Param2);
}

size_t FindMsgMagic(const uint8_t* p, size_t n) {
  static const uint8_t kMagic[4] = {'S', 'V', 'P', 'I'};
  for (size_t i = 0; i + 4 <= n; ++i)
    if (p[i] == kMagic[0] && p[i + 1] == kMagic[1] && p[i + 2] == kMagic[2] && p[i + 3] == kMagic[3]) return i;
  // No whole magic: keep the longest tail that may still grow into one.
  for (size_t keep = n < 3 ? n : 3; keep > 0; --keep) {
    // With "xxSVP" (n = 5) the last three bytes match the start of the magic, so 2 is returned and
    // "SVP" is kept.
    bool prefix = true;
    for (size_t j = 0; j < keep && prefix; ++j) prefix = p[n - keep + j] == kMagic[j];
    if (prefix) return n - keep;
  }
  return n;
}

}  // namespace orv
