/*
 * Sorts received payloads by their second byte and converts the relay wrapper and the connect
 * message to and from records. Both formats embed the same 20-byte address form, so changing that
 * form moves the offsets in both. The writers take no size, so the caller must supply room for the
 * whole record; the readers check length and code before they write to the output.
 */
#include "p2p/transport/wjSocketProcMsg.h"

#include <cstring>

uint32_t wjSockPacketKind(const uint8_t* data, uint32_t length) {
  if (!data || length < 2) return WJ_SOCK_KIND_SHORT;
  uint8_t b = data[1];
  if (b >= 0x80) return WJ_SOCK_KIND_CONTROL;
  if (b == WJ_RELAY_WRAP_CODE) return WJ_SOCK_KIND_RELAY;
  if (b > WJ_RELAY_WRAP_CODE) return WJ_SOCK_KIND_CONNECT;
  return WJ_SOCK_KIND_SESSION;
}

void wjWireAddrPut(uint8_t* p, const WJ_ADDR_S& a) {
  std::memcpy(p, a.address, 16);
  p[16] = static_cast<uint8_t>(a.port >> 8);
  p[17] = static_cast<uint8_t>(a.port);
  p[18] = static_cast<uint8_t>(a.second >> 8);
  p[19] = static_cast<uint8_t>(a.second);
}

void wjWireAddrGet(const uint8_t* p, WJ_ADDR_S* a) {
  std::memcpy(a->address, p, 16);
  a->port = static_cast<uint16_t>((p[16] << 8) | p[17]);
  a->second = static_cast<uint16_t>((p[18] << 8) | p[19]);
}

void wjRelayWrapPut(uint8_t* p, const WJ_ADDR_S& main) {
  p[0] = 0;
  p[1] = WJ_RELAY_WRAP_CODE;
  p[2] = p[3] = 0;
  wjWireAddrPut(p + 4, main);
}

bool wjRelayWrapGet(const uint8_t* p, uint32_t length, WJ_ADDR_S* inner) {
  if (!p || length < WJ_RELAY_WRAP_LEN || p[1] != WJ_RELAY_WRAP_CODE) return false;
  wjWireAddrGet(p + 4, inner);
  return true;
}

void wjCnntMsgPut(uint8_t* p, const WJ_CNNT_MSG& m) {
  p[0] = 0;
  p[1] = m.code;
  p[2] = m.flags;
  p[3] = m.type;
  // The slots start at bytes 4, 24, 44 and 64, and the last ends at 84.
  for (int i = 0; i < 4; ++i) wjWireAddrPut(p + 4 + WJ_WIRE_ADDR_LEN * i, m.slot[i]);
}

bool wjCnntMsgGet(const uint8_t* p, uint32_t length, WJ_CNNT_MSG* m) {
  // The whole range 0x41 to 0x7F passes, including codes without a name such as 0x4A, so the
  // caller must still choose by code.
  if (!p || length < WJ_CNNT_MSG_LEN || p[1] <= WJ_RELAY_WRAP_CODE || p[1] >= 0x80) return false;
  m->code = p[1];
  m->flags = p[2];
  m->type = p[3];
  for (int i = 0; i < 4; ++i) wjWireAddrGet(p + 4 + WJ_WIRE_ADDR_LEN * i, &m->slot[i]);
  return true;
}
