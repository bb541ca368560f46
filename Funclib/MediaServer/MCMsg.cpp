/*
 * Builds control requests and reads replies, working only on buffers the caller passes in. For a
 * request, one of the body writers fills a zeroed McRequest body, then CompressDatagram lays out
 * the plain datagram, deflates the part behind the heads and corrects the length. For a reply,
 * ParseDatagram checks the heads and inflates the body, and the reader that suits the message type
 * then picks fields at fixed offsets. Inflated bodies vary in size, so each reader checks the size
 * before it touches a field.
 */
#include "Funclib/MediaServer/MCMsg.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace orv {
namespace {

// The whole field is cleared first, so no old bytes go out and the last byte stays NUL: a 32-byte
// field holds at most 31 characters. A null text leaves the field empty.
void PutText(uint8_t* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  if (!text) return;
  size_t n = strnlen(text, width - 1);
  std::memcpy(field, text, n);
}
// The field need not be terminated: copying stops at a NUL, at the field's end or at outWidth - 1.
// A full 32-byte field read into a 32-byte buffer yields 31 characters. outWidth must be at least
// 1, or the subtraction wraps.
void GetText(const uint8_t* field, size_t fieldWidth, char* out, size_t outWidth) {
  size_t n = 0;
  size_t limit = std::min(fieldWidth, outWidth - 1);
  while (n < limit && field[n]) ++n;
  std::memcpy(out, field, n);
  out[n] = 0;
}
// Fills the common first 68 bytes: id at 0, name at 32, number at 64. Callers add their own fields
// from 68 on.
void PutUser(uint8_t* body, const char* devId, const McUser& user) {
  PutText(body, 32, devId);
  PutText(body + 32, 32, user.name.c_str());
  PutLe32(body + 64, user.number);
}

}  // namespace

// Reads 28 bytes unchecked; ParseDatagram makes sure of 52 bytes before it calls this.
mc_mess_head_t GetMcHead(const uint8_t* in) {
  mc_mess_head_t h{};
  h.reqNo = GetLe32(in);
  std::memcpy(&h.srcAddr, in + 4, 4);
  h.srcPort = GetLe16(in + 8);
  h.pad1 = GetLe16(in + 10);
  std::memcpy(&h.dstAddr, in + 12, 4);
  h.dstPort = GetLe16(in + 16);
  h.pad2 = GetLe16(in + 18);
  h.streamMode = GetLe32(in + 20);
  h.sessionId = GetLe32(in + 24);
  return h;
}

void PutMcHead(const mc_mess_head_t& h, uint8_t* out) {
  PutLe32(out, h.reqNo);
  std::memcpy(out + 4, &h.srcAddr, 4);  // addresses travel in network order as they are
  PutLe16(out + 8, h.srcPort);
  PutLe16(out + 10, h.pad1);
  std::memcpy(out + 12, &h.dstAddr, 4);
  PutLe16(out + 16, h.dstPort);
  PutLe16(out + 18, h.pad2);
  PutLe32(out + 20, h.streamMode);
  PutLe32(out + 24, h.sessionId);
}

std::vector<uint8_t> PlainDatagram(const McRequest& req) {
  // Starting from zeros keeps every byte that no field covers at 0.
  std::vector<uint8_t> out(kMcPlainSize, 0);
  MSMsgHead_t head{};
  head.magic = MSMSGMAGIC;
  head.ZipType = kMsZipPlain;
  head.MsgVersion = kMsMsgVersion;
  head.MsgLength = static_cast<uint16_t>(kMcPlainSize);
  head.LengthNoZip = 0;
  head.MsgType = req.type;
  head.Param1 = req.param1;
  head.Param2 = req.param2;
  PutMsgHead(head, out.data());
  PutMcHead(req.head, out.data() + kMsgHeadSize);
  std::memcpy(out.data() + kMcHeadsSize, req.body, kMcBodySize);
  return out;
}

int CompressDatagram(const McRequest& req, std::vector<uint8_t>* out) {
  out->clear();
  std::vector<uint8_t> plain = PlainDatagram(req);
  std::vector<uint8_t> zipped(kMcZipLimit);
  uLongf zlen = static_cast<uLongf>(zipped.size());
  // zlen goes in as the room available and comes back as the bytes used. The heads stay
  // uncompressed so that a receiver can check them before inflating.
  int rc = compress(zipped.data(), &zlen, plain.data() + kMcHeadsSize, static_cast<uLong>(kMcBodySize));
  if (rc != Z_OK) return rc;
  // The serialized head still describes the plain form, so type, version and length are patched in
  // place at offsets 4, 5 and 6. A body deflated to 300 bytes gives a length of 352. Deflate adds
  // only a few bytes to 1528 incompressible ones, so the sum fits 16 bits.
  plain[4] = kMsZipZlib;
  plain[5] = kMsMsgVersion;
  PutLe16(plain.data() + 6, static_cast<uint16_t>(kMcHeadsSize + zlen));
  out->assign(plain.begin(), plain.begin() + kMcHeadsSize);
  out->insert(out->end(), zipped.begin(), zipped.begin() + zlen);
  return Z_OK;
}

// Bytes 74 to 79 are not written here and keep the zeros of a fresh McRequest.
void PutInviteBody(uint8_t* body, const char* devId, const McUser& user, uint16_t localPort, uint16_t stream) {
  PutUser(body, devId, user);
  PutLe32(body + 68, 0);
  PutLe16(body + 72, localPort);
  PutLe16(body + 80, stream);
  PutLe16(body + 82, 1);
}

// Carries no user, so the stream follows the id directly at 32.
void PutStopWatchBody(uint8_t* body, const char* devId, uint16_t stream) {
  PutText(body, 32, devId);
  PutLe16(body + 32, stream);
}

void PutPtzReqBody(uint8_t* body, const char* devId, const McUser& user) { PutUser(body, devId, user); }

bool PutPtzActBody(uint8_t* body, const char* devId, const McUser& user, const char* text) {
  // Looking one byte past the maximum is enough to tell a text that fits from one that is too
  // long: 1452 or more characters all give 1452 and are refused.
  size_t n = text ? strnlen(text, kMcPtzTextMax + 1) : 0;
  if (n > kMcPtzTextMax) return false;
  PutUser(body, devId, user);
  PutLe32(body + 68, 1);
  PutLe32(body + 72, static_cast<uint32_t>(n));
  if (n) std::memcpy(body + 76, text, n);
  // With the longest text, 1451 characters, this NUL lands at 1527, the last byte of the body.
  body[76 + n] = 0;
  return true;
}

void PutTalkReqBody(uint8_t* body, const char* devId, const McUser& user, uint16_t localPort) {
  PutUser(body, devId, user);
  PutLe32(body + 68, 0);
  PutLe16(body + 72, localPort);
  PutLe32(body + 76, 1);
  // The 32-byte text field ends at 112, exactly where the next number starts.
  PutText(body + 80, 32, "AAC");
  PutLe32(body + 112, 16000);
  PutLe32(body + 116, 16);
  PutLe32(body + 120, 2);
  PutLe32(body + 124, 0);
  PutLe32(body + 128, 0);
}

// PutUser is not used because this body has no user number at 64.
void PutTalkStopBody(uint8_t* body, const char* devId, const McUser& user) {
  PutText(body, 32, devId);
  PutText(body + 32, 32, user.name.c_str());
}

// Both lists have fixed places: 4 + 64 * 4 = 260 is where the second count sits, and 264 + 316 * 4
// = 1528 is the body's end. With 70 unicast ids the first 64 are written and the count says 64.
void PutHeartbeatBody(uint8_t* body, const std::vector<uint32_t>& unicast, const std::vector<uint32_t>& multicast,
                      uint32_t* unicastWritten, uint32_t* multicastWritten) {
  uint32_t nu = static_cast<uint32_t>(std::min(unicast.size(), kMcHbUnicastMax));
  uint32_t nm = static_cast<uint32_t>(std::min(multicast.size(), kMcHbMulticastMax));
  PutLe32(body, nu);
  for (uint32_t i = 0; i < nu; ++i) PutLe32(body + 4 + 4 * i, unicast[i]);
  PutLe32(body + 260, nm);
  for (uint32_t i = 0; i < nm; ++i) PutLe32(body + 264 + 4 * i, multicast[i]);
  if (unicastWritten) *unicastWritten = nu;
  if (multicastWritten) *multicastWritten = nm;
}

// Leaves *out untouched unless it returns kMcOk. The length is tested twice, first for the message
// head that is about to be read, then for both heads.
int ParseDatagram(const uint8_t* data, size_t length, McReply* out) {
  if (length < kMsgHeadSize) return kMcBadLength;
  MSMsgHead_t head = GetMsgHead(data);
  if (head.magic != MSMSGMAGIC || !IsMsHeadKind(head)) return kMcBadKind;
  if (length < kMcHeadsSize || head.LengthNoZip > length) return kMcBadLength;
  std::vector<uint8_t> body;
  try {
    body.resize(kMcInflateLimit);
  } catch (const std::bad_alloc&) {
    return kMcNoMemory;
  }
  uLongf blen = static_cast<uLongf>(body.size());
  // The fixed buffer caps what a small datagram can expand to; a larger body fails here, as does a
  // datagram that ends right after the heads.
  int rc = uncompress(body.data(), &blen, data + kMcHeadsSize, static_cast<uLong>(length - kMcHeadsSize));
  if (rc != Z_OK) return kMcBadBody;
  body.resize(blen);
  // The lengths now describe the inflated form: a 1528-byte body gives 1580. The largest, 2048 +
  // 52 = 2100, fits 16 bits.
  head.MsgLength = static_cast<uint16_t>(kMcHeadsSize + blen);
  head.LengthNoZip = static_cast<uint32_t>(kMcHeadsSize + blen);
  out->msg = head;
  out->head = GetMcHead(data + kMsgHeadSize);
  out->body = std::move(body);
  return kMcOk;
}

bool ReadInviteReply(const std::vector<uint8_t>& b, McInviteReply* out) {
  *out = McInviteReply{};
  if (b.size() < 4) return false;
  out->result = static_cast<int32_t>(GetLe32(b.data()));
  // The last field ends at 424 + 2 = 426. A shorter reply still yields its result, and also the
  // device id once 14 + 32 = 46 bytes are there.
  if (b.size() < 426) {
    if (b.size() >= 46) GetText(b.data() + 14, 32, out->devId, sizeof out->devId);
    return false;
  }
  out->replyWord = GetLe32(b.data() + 8);
  out->replyHalf = GetLe16(b.data() + 12);
  GetText(b.data() + 14, 32, out->devId, sizeof out->devId);
  out->streamFlags = GetLe16(b.data() + 46);
  out->tcpPort = GetLe16(b.data() + 48);
  // Copied raw, so the record's memory layout has to match the wire layout.
  std::memcpy(&out->video, b.data() + 52, sizeof out->video);
  std::memcpy(&out->audio, b.data() + 368, sizeof out->audio);
  out->mediaPort2 = GetLe16(b.data() + 424);
  return true;
}

// A short body leaves result 0, so callers must look at the return value first.
bool ReadResultDev(const std::vector<uint8_t>& b, int32_t* result, char devId[32]) {
  *result = 0;
  devId[0] = 0;
  if (b.size() < 36) return false;
  *result = static_cast<int32_t>(GetLe32(b.data()));
  GetText(b.data() + 4, 32, devId, 32);
  return true;
}

bool ReadTalkReply(const std::vector<uint8_t>& b, McTalkReply* out) {
  *out = McTalkReply{};
  // Unlike the invite reply, a body under 96 + 2 = 98 bytes yields nothing, not even the result.
  if (b.size() < 98) return false;
  out->result = static_cast<int32_t>(GetLe32(b.data()));
  GetText(b.data() + 4, 32, out->devId, sizeof out->devId);
  out->word1 = GetLe16(b.data() + 36);
  std::memcpy(&out->audio, b.data() + 40, sizeof out->audio);
  out->word2 = GetLe16(b.data() + 96);
  return true;
}

bool ReadResult(const std::vector<uint8_t>& b, int32_t* result) {
  *result = 0;
  if (b.size() < 4) return false;
  *result = static_cast<int32_t>(GetLe32(b.data()));
  return true;
}

bool ReadEvent(const std::vector<uint8_t>& b, KDX_EVENT_INFO* out) {
  std::memset(out, 0, sizeof *out);
  if (b.size() < 40) return false;
  GetText(b.data(), 32, out->devId, sizeof out->devId);
  out->word1 = static_cast<int32_t>(GetLe32(b.data() + 32));
  out->word2 = static_cast<int32_t>(GetLe32(b.data() + 36));
  // The text runs to the end of the body; a body of exactly 40 bytes gives an empty text.
  GetText(b.data() + 40, b.size() - 40, out->text, sizeof out->text);
  return true;
}

bool ReadAlarm(const std::vector<uint8_t>& b, KDX_ALARM_INFO* out) {
  std::memset(out, 0, sizeof *out);
  if (b.size() < 48) return false;
  GetText(b.data(), 32, out->devId, sizeof out->devId);
  out->time = static_cast<int32_t>(GetLe32(b.data() + 32));
  out->type = static_cast<int32_t>(GetLe32(b.data() + 36));
  out->flag = static_cast<int32_t>(GetLe32(b.data() + 40));
  out->level = static_cast<int32_t>(GetLe32(b.data() + 44));
  // As in ReadEvent, the rest of the body is the text, cut to the record's field.
  GetText(b.data() + 48, b.size() - 48, out->data, sizeof out->data);
  return true;
}

}  // namespace orv
