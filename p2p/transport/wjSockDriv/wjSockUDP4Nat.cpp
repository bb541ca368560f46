/*
 * Encodes and decodes the NAT block and the loop messages, derives the own NAT type from observed
 * addresses, and picks a connect plan from two NAT types. wjUdp4NatClassify fills the record that
 * wjUdp4NatPut writes into a loop request. The plan functions then work on such type and route
 * values, one for a request that arrives and one for the reply. All of it works on the arguments
 * alone.
 */
#include "p2p/transport/wjSockDriv/wjSockUDP4Nat.h"

#include <cstring>

#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

namespace {

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>((p[0] << 8) | p[1]); }

}  // namespace

// Writes 12 bytes. The keep value is cut to 8 bits, so anything above 255 would lose its high
// part.
void wjUdp4NatPut(uint8_t* p, const WJ_UDP4_NAT_S& nat) {
  Put16(p, nat.natType & 0xFFFF);
  p[2] = static_cast<uint8_t>(nat.natKeep);
  p[3] = static_cast<uint8_t>(nat.symRoute);
  std::memcpy(p + 4, &nat.sameIP, 4);
  // The port fields mean something for route 2 alone; zeros keep values left from an earlier
  // classification off the wire.
  bool route2 = nat.symRoute == 2;
  Put16(p + 8, route2 ? nat.portRange : 0);
  Put16(p + 10, route2 ? nat.portStart : 0);
}

void wjUdp4NatGet(const uint8_t* p, WJ_UDP4_NAT_S* nat) {
  nat->natType = Get16(p);
  nat->natKeep = p[2];
  nat->symRoute = p[3];
  std::memcpy(&nat->sameIP, p + 4, 4);
  nat->portRange = Get16(p + 8);
  nat->portStart = Get16(p + 10);
}

void wjUdp4LoopRequestPut(uint8_t* p, const tagWJ_ADDR_IPv4_S& local, const tagWJ_ADDR_IPv4_S slots[3],
                          const WJ_UDP4_NAT_S* nat) {
  // Clears the full size even without nat, so p must hold WJ_UDP4_LOOP_SIZE bytes in both cases.
  std::memset(p, 0, WJ_UDP4_LOOP_SIZE);
  p[1] = WJ_UDP4_LOOP_REQUEST;
  p[2] = nat ? 1 : 0;
  wjUdp4WireAddrPut(p + 12, local);
  for (int i = 0; i < 3; ++i) wjUdp4WireAddrPut(p + 20 + 8 * i, slots[i]);
  if (nat) wjUdp4NatPut(p + 44, *nat);
}

bool wjUdp4LoopReplyGet(const uint8_t* p, uint32_t length, WJ_UDP4_LOOP_REPLY_S* out) {
  if (!p || length < WJ_UDP4_LOOP_SHORT || p[1] != WJ_UDP4_LOOP_REPLY) return false;
  std::memset(out, 0, sizeof *out);
  out->flags = p[2];
  wjUdp4WireAddrGet(p + 4, &out->pub);
  for (int i = 0; i < 3; ++i) wjUdp4WireAddrGet(p + 20 + 8 * i, &out->pxy[i]);
  // The length decides, not the flag byte. In a short reply nat stays zeroed.
  out->hasNat = length >= WJ_UDP4_LOOP_SIZE;
  if (out->hasNat) wjUdp4NatGet(p + 44, &out->nat);
  return true;
}

void wjUdp4AddrMsgPut(uint8_t* p, uint8_t code, const tagWJ_ADDR_IPv4_S& a) {
  p[0] = 0;
  p[1] = code;
  p[2] = p[3] = 0;
  wjUdp4WireAddrPut(p + 4, a);
}

// obs[0] is the reference that the other observations are compared with, so the order matters.
// Fewer than two observations leave nat unchanged, and those past the fourth are ignored.
void wjUdp4NatClassify(const tagWJ_ADDR_IPv4_S* obs, uint32_t n, uint16_t initPort, uint16_t slot0Port,
                       WJ_UDP4_NAT_S* nat) {
  if (n < 2) return;
  if (n > 4) n = 4;
  uint32_t count[4], lo[4], hi[4];
  for (uint32_t j = 0; j < n; ++j) {
    count[j] = 0;
    lo[j] = 0xFFFF;
    hi[j] = 0;
    for (uint32_t k = 0; k < n; ++k) {
      if (obs[k].ip != obs[j].ip) continue;
      ++count[j];
      if (obs[k].port < lo[j]) lo[j] = obs[k].port;
      if (obs[k].port > hi[j]) hi[j] = obs[k].port;
    }
  }
  // Picks the first observation whose IP was seen at least twice; if there is none, j stays 0 and
  // the type becomes 0 below.
  uint32_t j = 0;
  for (uint32_t k = 0; k < n; ++k)
    if (count[k] >= 2) {
      j = k;
      break;
    }
  uint32_t sameIP = obs[j].ip;
  uint32_t lastPort = obs[0].port, step = 0;
  for (uint32_t k = 1; k < n; ++k) {
    if (obs[k].ip != sameIP) continue;
    lastPort = obs[k].port;
    if (obs[k].port > obs[k - 1].port) {
      uint32_t d = static_cast<uint32_t>(obs[k].port - obs[k - 1].port);
      if (d > step && d < 20) step = d;
    } else {
      uint32_t d = obs[k].port > obs[0].port ? obs[k].port - obs[0].port : obs[0].port - obs[k].port;
      // Catches a port counter that wrapped: after 65530, a port of 1030 is 64500 away and lies in
      // 1024 to 9215, so step becomes 5.
      if (d > 1024 && obs[k].port - 1024u < 8192u) step = 5;
    }
  }
  nat->sameIP = sameIP;
  if (count[j] < 2) {
    nat->natType = 0;
    nat->symRoute = 0;
    return;
  }
  // Type 2 needs one port throughout the group and obs[0] in that group; everything else is 3.
  // Ports 4000, 4000, 4000 at one IP give 2.
  uint32_t type = (lo[j] == hi[j]) ? (j == 0 ? 2 : 3) : 3;
  nat->natType = type | (count[j] < n ? uint32_t(WJ_UDP4_NAT_MULTI_IP) : 0u);
  if (type != 3) {
    nat->symRoute = 0;
    return;
  }
  // Unsigned, so a last port below the first gives a huge value and not route 1. Ports 4000, 4002,
  // 4004 give 4, hence route 1.
  uint32_t d = lastPort - obs[0].port;
  uint32_t r = d < 30 ? 1 : 0;
  if (j == 0 && d > 29) {
    // Tests for a constant offset, modulo 65536. With initPort 9000, slot0Port 8000 and a first
    // port of 5000, a is 1000 and b is 4000; if obs[1] shows port 4000, the route is 3.
    uint32_t a = initPort > slot0Port ? uint32_t(initPort - slot0Port) : uint32_t(initPort) + 65536 - slot0Port;
    uint32_t b = obs[0].port > a ? obs[0].port - a : obs[0].port + 65536 - a;
    if (b < 1024) b += 1024;
    if (b == obs[1].port) r = 3;
  }
  nat->symRoute = (r == 0 && step < 11) ? 2 : r;
  nat->portRange = step > 10 ? step : 10;
  nat->portStart = lastPort;
}

WJ_UDP4_CNNT_PLAN_S wjUdp4PlanRequestDown(uint32_t reqType, uint32_t reqRoute, uint32_t ownType, uint32_t ownRoute,
                                          bool inRange) {
  // The mask leaves flags such as WJ_UDP4_NAT_MULTI_IP out of the comparison. The order of the
  // tests matters: the routes are looked at once both types are 3.
  if ((reqType & 0xFF) != 3) return {1, 0, 0};
  if ((ownType & 0xFF) != 3) return {3, 0, 0};
  if (ownRoute == 3) return {reqRoute == 3 ? 0u : 3u, 0, 0};
  if (reqRoute != 3) return {3, 0, 0};
  // The requester predicts its ports by offset; our own port prediction must
  // match the address it aims at, else it has to ask again.
  return {0, inRange ? 0u : 1u, 0};
}

// Mirrors the request side with the roles swapped. If the target has route 2, we have route 3 and
// the flag is 1, the result is {0, 1, 0}.
WJ_UDP4_CNNT_PLAN_S wjUdp4PlanReplyDown(uint32_t tgtType, uint32_t tgtRoute, uint32_t ownType, uint32_t ownRoute,
                                        uint32_t flag) {
  if ((tgtType & 0xFF) != 3) return {1, 0, 0};
  if ((ownType & 0xFF) != 3) return {3, 0, 0};
  if (tgtRoute == 0) return {1, 0, 0};
  if (ownRoute == 0) return {1, 0, 0};
  if (tgtRoute == 3) {
    if (ownRoute == 3) return {0, 0, 1};
    return {3, 0, 0};
  }
  if (ownRoute == 3) return {0, flag & 1u, 0};
  return {3, 0, 0};
}
