// Byte layouts the connection manager reads and writes: the dispatch by byte 1,
// the 24-byte relay wrapper and the 84-byte connect message. Pure: bytes in,
// records out.
#pragma once

#include <cstdint>

#include "p2p/transport/wjAddr.h"

// What byte 1 of a received payload makes of it.
enum : uint32_t {
  WJ_SOCK_KIND_SHORT = 0,    // fewer than 2 bytes: nothing to dispatch on
  WJ_SOCK_KIND_SESSION = 1,  // 0x00-0x3F: session-layer packet
  WJ_SOCK_KIND_RELAY = 2,    // 0x40: relay wrapper
  WJ_SOCK_KIND_CONNECT = 3,  // 0x41-0x7F: connect message
  WJ_SOCK_KIND_CONTROL = 4,  // 0x80 and above: driver control datagram
};

enum : uint32_t {
  WJ_RELAY_WRAP_CODE = 0x40,
  WJ_RELAY_WRAP_LEN = 24,
  WJ_CNNT_MSG_LEN = 84,
  WJ_WIRE_ADDR_LEN = 20,
};

// Connect message codes.
enum : uint8_t {
  WJ_CNNT_TRYING = 0x41,        // 'A'
  WJ_CNNT_REQUEST = 0x42,       // 'B'
  WJ_CNNT_REPLY = 0x43,         // 'C'
  WJ_CNNT_REQUEST_UP = 0x44,    // 'D'
  WJ_CNNT_REQUEST_DOWN = 0x45,  // 'E'
  WJ_CNNT_REPLY_UP = 0x46,      // 'F'
  WJ_CNNT_REPLY_DOWN = 0x47,    // 'G'
  WJ_CNNT_MAIN_REQUEST = 0x48,  // 'H'
  WJ_CNNT_MAIN_REPLY = 0x49,    // 'I'
};

// Connect message flags.
enum : uint8_t {
  WJ_CNNT_F_01 = 0x01,
  WJ_CNNT_F_SLOT1 = 0x02,
  WJ_CNNT_F_04 = 0x04,
  WJ_CNNT_F_SLOT3 = 0x08,
  WJ_CNNT_F_MAINTYPE = 0x10,
  WJ_CNNT_F_ANSWER = 0x20,
};

// A connect message with its slots in host form (ports and second fields in host order).
struct WJ_CNNT_MSG {
  uint8_t code;
  uint8_t flags;
  uint8_t type;
  WJ_ADDR_S slot[4];  // source main, source other, destination main, destination other
};

uint32_t wjSockPacketKind(const uint8_t* data, uint32_t length);

// An address as the kit's messages carry it: 16 address bytes as stored, then the
// port and the second field big-endian (20 bytes).
void wjWireAddrPut(uint8_t* p, const WJ_ADDR_S& a);
void wjWireAddrGet(const uint8_t* p, WJ_ADDR_S* a);

// Writes the 24-byte wrapper naming main as the sender.
void wjRelayWrapPut(uint8_t* p, const WJ_ADDR_S& main);
// The wrapped sender; false when the payload is shorter than the wrapper or is none.
bool wjRelayWrapGet(const uint8_t* p, uint32_t length, WJ_ADDR_S* inner);

// 84 bytes.
void wjCnntMsgPut(uint8_t* p, const WJ_CNNT_MSG& m);
// False when shorter than 84 bytes or not a connect code.
bool wjCnntMsgGet(const uint8_t* p, uint32_t length, WJ_CNNT_MSG* m);
