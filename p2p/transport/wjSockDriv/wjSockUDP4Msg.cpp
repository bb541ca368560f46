/*
 * Converts between the driver's records and the bytes of its control datagrams, and decides from
 * code, length and mode whether a datagram is acted on. wjUdp4CtrlAccept is the gate and reads the
 * table through the two lookup functions. The address functions are the building blocks for the
 * tunnel header, the address lists and the external proxy message. Put functions trust the caller
 * for buffer space, and nothing here keeps state between calls.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

#include <cstring>

#include "p2p/transport/wjBytes.h"

#include "p2p/transport/wjSockDriv/wjSockUDP4.h"

namespace {

struct CodeInfo {
  // Bytes of the whole datagram with its 4-byte head. 0 is kept for unknown codes, so no entry may
  // use it.
  uint8_t minLen;
  uint8_t modes;
};

// Indexed by code - 0x80.
constexpr CodeInfo kCodes[] = {
    {12, WJ_UDP4_MODE_BOTH},    // 0x80 DataTunnel
    {44, WJ_UDP4_MODE_SERVER},  // 0x81 LoopRequest
    {44, WJ_UDP4_MODE_CLIENT},  // 0x82 LoopReply
    {44, WJ_UDP4_MODE_SERVER},  // 0x83 ProxyRequest
    {44, WJ_UDP4_MODE_BOTH},    // 0x84 ProxyRequestDown
    {44, WJ_UDP4_MODE_SERVER},  // 0x85 ProxyReply
    {44, WJ_UDP4_MODE_BOTH},    // 0x86 ProxyReplyDown
    {12, WJ_UDP4_MODE_SERVER},  // 0x87 DetectRequest
    {12, 0},                    // 0x88 DetectReply: read only on the detect socket
    {44, WJ_UDP4_MODE_BOTH},    // 0x89 CnntRequest
    {44, WJ_UDP4_MODE_BOTH},    // 0x8A CnntReply
    {20, WJ_UDP4_MODE_CLIENT},  // 0x8B ExtFullConeForward
    {20, WJ_UDP4_MODE_CLIENT},  // 0x8C ExtFullConeNotify
    {12, WJ_UDP4_MODE_BOTH},    // 0x8D ExtLoopRequest
    {12, WJ_UDP4_MODE_CLIENT},  // 0x8E ExtLoopReply
    {84, WJ_UDP4_MODE_BOTH},    // 0x8F ExtPxyRequest
    {84, WJ_UDP4_MODE_CLIENT},  // 0x90 ExtPxyRequestDown
    {84, WJ_UDP4_MODE_BOTH},    // 0x91 ExtPxyReply
    {84, WJ_UDP4_MODE_CLIENT},  // 0x92 ExtPxyReplyDown
    {36, WJ_UDP4_MODE_CLIENT},  // 0x93 ExtCnntRequest
    {36, WJ_UDP4_MODE_CLIENT},  // 0x94 ExtCnntReply
    {20, WJ_UDP4_MODE_CLIENT},  // 0x95 ExtHoleRequest
    {20, WJ_UDP4_MODE_CLIENT},  // 0x96 ExtHoleReply
};
// Checks the number of entries, 23 for 0x80 to 0x96, but not their order. A new code needs its row
// at the matching place and a new WJ_UDP4_CODE_LAST.
static_assert(sizeof kCodes / sizeof kCodes[0] == WJ_UDP4_CODE_LAST - 0x80 + 1, "one entry per code");

}  // namespace

uint32_t wjUdp4CtrlMinLen(uint8_t code) {
  // The lower bound also keeps the subtraction below from going negative.
  if (code < 0x80 || code > WJ_UDP4_CODE_LAST) return 0;
  return kCodes[code - 0x80].minLen;
}

uint32_t wjUdp4CtrlModes(uint8_t code) {
  if (code < 0x80 || code > WJ_UDP4_CODE_LAST) return 0;
  return kCodes[code - 0x80].modes;
}

// The length is a minimum, so longer datagrams pass. A LoopReply of 44 bytes is accepted in client
// mode and refused in server mode; DetectReply has no mode bit and is refused in both.
bool wjUdp4CtrlAccept(const uint8_t* data, uint32_t length, uint32_t serverMode) {
  if (!data || length < 2) return false;
  uint8_t code = data[1];
  uint32_t min = wjUdp4CtrlMinLen(code);
  if (min == 0 || length < min) return false;
  uint32_t mode = serverMode ? WJ_UDP4_MODE_SERVER : WJ_UDP4_MODE_CLIENT;
  return (wjUdp4CtrlModes(code) & mode) != 0;
}

// The ip is copied as it is, being in network order already, while the ports are split high byte
// first: 5000, 0x1388, goes out as 0x13 0x88. p needs no alignment.
void wjUdp4WireAddrPut(uint8_t* p, const tagWJ_ADDR_IPv4_S& a) {
  std::memcpy(p, &a.ip, 4);
  p[4] = static_cast<uint8_t>(a.port >> 8);
  p[5] = static_cast<uint8_t>(a.port);
  p[6] = static_cast<uint8_t>(a.second >> 8);
  p[7] = static_cast<uint8_t>(a.second);
}

void wjUdp4WireAddrGet(const uint8_t* p, tagWJ_ADDR_IPv4_S* a) {
  std::memcpy(&a->ip, p, 4);
  a->port = static_cast<uint16_t>((p[4] << 8) | p[5]);
  a->second = static_cast<uint16_t>((p[6] << 8) | p[7]);
}

void wjUdp4TunnelHeaderPut(uint8_t* p, const tagWJ_ADDR_IPv4_S& pub) {
  p[0] = 0;
  p[1] = WJ_UDP4_DATA_TUNNEL;
  p[2] = p[3] = 0;
  wjUdp4WireAddrPut(p + 4, pub);
}

// On false pub is left untouched. The length is tested before the code byte is read.
bool wjUdp4TunnelHeaderGet(const uint8_t* p, uint32_t length, tagWJ_ADDR_IPv4_S* pub) {
  if (!p || length < WJ_UDP4_TUNNEL_HEADER || p[1] != WJ_UDP4_DATA_TUNNEL) return false;
  wjUdp4WireAddrGet(p + 4, pub);
  return true;
}

// p must have room for 4 + 8n bytes: five addresses make 44, four 36 and two 20, which are the
// minimum lengths in the table.
uint32_t wjUdp4AddrListPut(uint8_t* p, uint8_t code, uint8_t flag, const tagWJ_ADDR_IPv4_S* a, uint32_t n) {
  p[0] = 0;
  p[1] = code;
  p[2] = flag;
  p[3] = 0;
  for (uint32_t i = 0; i < n; ++i) wjUdp4WireAddrPut(p + 4 + WJ_UDP4_WIRE_ADDR * i, a[i]);
  return 4 + WJ_UDP4_WIRE_ADDR * n;
}

// There is no length here to check against, so the caller must have done it: index 4 reads bytes
// 36 to 43 and needs a datagram of 44.
void wjUdp4AddrListGet(const uint8_t* p, uint32_t i, tagWJ_ADDR_IPv4_S* a) {
  wjUdp4WireAddrGet(p + 4 + WJ_UDP4_WIRE_ADDR * i, a);
}

void wjUdp4ExtPxyPut(uint8_t* p, const WJ_UDP4_EXT_PXY_S& m) {
  // Clears the bytes that no field covers, 0, 3, 79 and 83, so that no old buffer content is sent.
  std::memset(p, 0, WJ_UDP4_EXT_PXY_SIZE);
  p[1] = m.code;
  p[2] = m.flag;
  wjUdp4WireAddrPut(p + 4, m.relaySeen);
  wjUdp4WireAddrPut(p + 12, m.reqPub);
  wjUdp4WireAddrPut(p + 20, m.target);
  for (int i = 0; i < 3; ++i) {
    // The requester's three addresses take bytes 28 to 51, the target's 52 to 75; the NAT fields
    // follow at 76.
    wjUdp4WireAddrPut(p + 28 + 8 * i, m.reqCnnt[i]);
    wjUdp4WireAddrPut(p + 52 + 8 * i, m.tgtCnnt[i]);
  }
  wjPut16(p + 76, m.reqNatType);
  p[78] = m.reqRoute;
  wjPut16(p + 80, m.tgtNatType);
  p[82] = m.tgtRoute;
}

// Does not test the code, which the caller finds in m->code. A datagram shorter than 84 bytes
// leaves m untouched, and bytes beyond that are ignored.
bool wjUdp4ExtPxyGet(const uint8_t* p, uint32_t length, WJ_UDP4_EXT_PXY_S* m) {
  if (!p || length < WJ_UDP4_EXT_PXY_SIZE) return false;
  m->code = p[1];
  m->flag = p[2];
  wjUdp4WireAddrGet(p + 4, &m->relaySeen);
  wjUdp4WireAddrGet(p + 12, &m->reqPub);
  wjUdp4WireAddrGet(p + 20, &m->target);
  for (int i = 0; i < 3; ++i) {
    wjUdp4WireAddrGet(p + 28 + 8 * i, &m->reqCnnt[i]);
    wjUdp4WireAddrGet(p + 52 + 8 * i, &m->tgtCnnt[i]);
  }
  m->reqNatType = wjGet16(p + 76);
  m->reqRoute = p[78];
  m->tgtNatType = wjGet16(p + 80);
  m->tgtRoute = p[82];
  return true;
}
