// Byte layouts of the UDP/IPv4 driver's control datagrams: the code table with
// minimum lengths and modes, the 8-byte wire address and the 12-byte tunnel
// header. Pure: bytes in, records out.
#pragma once

#include <cstdint>

// An IPv4 end point inside the driver: address bytes in network order, port in
// host order, the second field carried along.
struct tagWJ_ADDR_IPv4_S {
  uint32_t ip;
  uint16_t port;
  uint16_t second;
};

enum : uint8_t {
  WJ_UDP4_DATA_TUNNEL = 0x80,
  WJ_UDP4_LOOP_REQUEST = 0x81,
  WJ_UDP4_LOOP_REPLY = 0x82,
  WJ_UDP4_PROXY_REQUEST = 0x83,
  WJ_UDP4_PROXY_REQUEST_DOWN = 0x84,
  WJ_UDP4_PROXY_REPLY = 0x85,
  WJ_UDP4_PROXY_REPLY_DOWN = 0x86,
  WJ_UDP4_DETECT_REQUEST = 0x87,
  WJ_UDP4_DETECT_REPLY = 0x88,
  WJ_UDP4_CNNT_REQUEST = 0x89,
  WJ_UDP4_CNNT_REPLY = 0x8A,
  WJ_UDP4_EXT_FULLCONE_FORWARD = 0x8B,
  WJ_UDP4_EXT_FULLCONE_NOTIFY = 0x8C,
  WJ_UDP4_EXT_LOOP_REQUEST = 0x8D,
  WJ_UDP4_EXT_LOOP_REPLY = 0x8E,
  WJ_UDP4_EXT_PXY_REQUEST = 0x8F,
  WJ_UDP4_EXT_PXY_REQUEST_DOWN = 0x90,
  WJ_UDP4_EXT_PXY_REPLY = 0x91,
  WJ_UDP4_EXT_PXY_REPLY_DOWN = 0x92,
  WJ_UDP4_EXT_CNNT_REQUEST = 0x93,
  WJ_UDP4_EXT_CNNT_REPLY = 0x94,
  WJ_UDP4_EXT_HOLE_REQUEST = 0x95,
  WJ_UDP4_EXT_HOLE_REPLY = 0x96,
  WJ_UDP4_CODE_LAST = 0x96,
};

// Modes that act on a code.
enum : uint32_t { WJ_UDP4_MODE_CLIENT = 1, WJ_UDP4_MODE_SERVER = 2, WJ_UDP4_MODE_BOTH = 3 };

enum : uint32_t { WJ_UDP4_WIRE_ADDR = 8, WJ_UDP4_TUNNEL_HEADER = 12 };

// Minimum length of a control code; 0 for a code that is not one.
uint32_t wjUdp4CtrlMinLen(uint8_t code);
// Modes that act on a code on the main socket (0: none, such as the detect reply).
uint32_t wjUdp4CtrlModes(uint8_t code);
// True when a control datagram of that length is acted on in that mode; every
// other control datagram is dropped without a word.
bool wjUdp4CtrlAccept(const uint8_t* data, uint32_t length, uint32_t serverMode);

void wjUdp4WireAddrPut(uint8_t* p, const tagWJ_ADDR_IPv4_S& a);
void wjUdp4WireAddrGet(const uint8_t* p, tagWJ_ADDR_IPv4_S* a);

// 12 bytes: 0, 0x80, 0, 0, then the sender's public address.
void wjUdp4TunnelHeaderPut(uint8_t* p, const tagWJ_ADDR_IPv4_S& pub);
bool wjUdp4TunnelHeaderGet(const uint8_t* p, uint32_t length, tagWJ_ADDR_IPv4_S* pub);

// Control datagrams made of addresses only: 0, code, flag, 0, then n wire
// addresses (ProxyRequest and CnntRequest families n = 5, ExtCnnt n = 4,
// ExtHole and ExtFullCone n = 2). Returns the length written, 4 + 8n.
uint32_t wjUdp4AddrListPut(uint8_t* p, uint8_t code, uint8_t flag, const tagWJ_ADDR_IPv4_S* a, uint32_t n);
// The address at index i of such a datagram (at 4 + 8i).
void wjUdp4AddrListGet(const uint8_t* p, uint32_t i, tagWJ_ADDR_IPv4_S* a);

enum : uint32_t {
  WJ_UDP4_PROXY_SIZE = 44,
  WJ_UDP4_EXT_PXY_SIZE = 84,
  WJ_UDP4_EXT_CNNT_SIZE = 36,
  WJ_UDP4_HOLE_SIZE = 20,
  WJ_UDP4_DETECT_SIZE = 12,
};

// The external proxy exchange (ExtPxyRequest ... ExtPxyReplyDown).
struct WJ_UDP4_EXT_PXY_S {
  uint8_t code;
  uint8_t flag;                  // 1 in a reply: the target asks for a new request
  tagWJ_ADDR_IPv4_S relaySeen;   // the requester as the relaying node saw it
  tagWJ_ADDR_IPv4_S reqPub;      // requester's public address
  tagWJ_ADDR_IPv4_S target;      // target's main address
  tagWJ_ADDR_IPv4_S reqCnnt[3];  // requester's connect addresses
  tagWJ_ADDR_IPv4_S tgtCnnt[3];  // target's connect addresses
  uint16_t reqNatType;
  uint8_t reqRoute;
  uint16_t tgtNatType;
  uint8_t tgtRoute;
};
void wjUdp4ExtPxyPut(uint8_t* p, const WJ_UDP4_EXT_PXY_S& m);
bool wjUdp4ExtPxyGet(const uint8_t* p, uint32_t length, WJ_UDP4_EXT_PXY_S* m);
