/*
 * Moves the session packets' fixed heads between records and bytes, one field at a time at fixed
 * offsets, so struct padding and member order do not reach the wire. Each writer and its reader
 * share those offsets and must change together. The readers make their checks before the first
 * store, so a refused packet leaves the record as it was.
 */
#include "p2p/transport/wjSocketWire.h"

#include <cstring>

#include "p2p/transport/wjBytes.h"

uint32_t wjSkInitWrite(uint8_t* out, uint32_t size, const WJ_SK_INIT_S& init) {
  if (!out || size < WJ_SK_INIT_SIZE) return 0;
  // This also zeroes bytes 0, 2 and 3, and since at most 127 name bytes are copied from offset 12,
  // byte 139 stays as the NUL.
  std::memset(out, 0, WJ_SK_INIT_SIZE);
  out[1] = init.type;
  wjPut32(out + 4, init.recvStamp);
  wjPut32(out + 8, init.sendStamp);
  // The whole field is written, zero after the name: no stale bytes leave.
  std::memcpy(out + 12, init.name, strnlen(init.name, WJ_SK_NAME_SIZE - 1));
  return WJ_SK_INIT_SIZE;
}

bool wjSkInitRead(const uint8_t* in, uint32_t len, WJ_SK_INIT_S* init) {
  if (!in || !init || len < WJ_SK_INIT_SIZE) return false;
  if (in[1] != WJ_SK_TYPE_INITQ && in[1] != WJ_SK_TYPE_INITR) return false;
  init->type = in[1];
  init->recvStamp = wjGet32(in + 4);
  init->sendStamp = wjGet32(in + 8);
  // A name without its NUL is read as its first 127 characters.
  std::memcpy(init->name, in + 12, WJ_SK_NAME_SIZE - 1);
  init->name[WJ_SK_NAME_SIZE - 1] = 0;
  return true;
}

uint32_t wjSkDataWrite(uint8_t* out, uint32_t size, const WJ_SK_DATA_S& head) {
  if (!out || size < WJ_SK_DATA_HEAD) return 0;
  out[0] = 0;
  out[1] = WJ_SK_TYPE_DATA;
  out[2] = head.flags;
  out[3] = head.priority;
  wjPut32(out + 4, head.recvStamp);
  wjPut32(out + 8, head.sequence);
  wjPut32(out + 12, head.objectId);
  wjPut16(out + 16, head.code);
  wjPut16(out + 18, head.param);
  wjPut32(out + 20, head.extra);
  return WJ_SK_DATA_HEAD;
}

bool wjSkDataRead(const uint8_t* in, uint32_t len, WJ_SK_DATA_S* head) {
  // A longer packet is accepted: len counts the fragment's bytes after the head too.
  if (!in || !head || len < WJ_SK_DATA_HEAD || in[1] != WJ_SK_TYPE_DATA) return false;
  if (in[3] > 3) return false;
  head->flags = in[2];
  head->priority = in[3];
  head->recvStamp = wjGet32(in + 4);
  head->sequence = wjGet32(in + 8);
  head->objectId = wjGet32(in + 12);
  head->code = wjGet16(in + 16);
  head->param = wjGet16(in + 18);
  head->extra = wjGet32(in + 20);
  return true;
}

// Expects a complete head, as there is no length to check. The flag is cleared as well as set, so
// a head stamped again does not keep an earlier request: flags 3 without ackRequest become 2.
void wjSkDataStamp(uint8_t* head, uint32_t recvStamp, uint32_t sequence, bool ackRequest) {
  wjPut32(head + 4, recvStamp);
  wjPut32(head + 8, sequence);
  if (ackRequest)
    head[2] |= WJ_SK_FLAG_ACKREQ;
  else
    head[2] &= static_cast<uint8_t>(~WJ_SK_FLAG_ACKREQ);
}

uint32_t wjSkAckWrite(uint8_t* out, uint32_t size, const WJ_SK_ACK_S& ack) {
  if (!out || size < WJ_SK_ACK_SIZE) return 0;
  out[0] = 0;
  out[1] = WJ_SK_TYPE_ACK;
  out[2] = ack.kind;
  out[3] = ack.priority;
  wjPut32(out + 4, ack.recvStamp);
  wjPut32(out + 8, ack.next);
  wjPut16(out + 12, ack.free);
  out[14] = out[15] = 0;
  return WJ_SK_ACK_SIZE;
}

bool wjSkAckRead(const uint8_t* in, uint32_t len, WJ_SK_ACK_S* ack) {
  if (!in || !ack || len < WJ_SK_ACK_SIZE || in[1] != WJ_SK_TYPE_ACK) return false;
  if (in[2] > WJ_SK_ACK_KIND_LOSS || in[3] > 3) return false;
  ack->kind = in[2];
  ack->priority = in[3];
  ack->recvStamp = wjGet32(in + 4);
  ack->next = wjGet32(in + 8);
  ack->free = wjGet16(in + 12);
  return true;
}
