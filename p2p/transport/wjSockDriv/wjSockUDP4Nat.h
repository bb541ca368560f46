// The NAT information of the UDP/IPv4 driver: the loop messages that carry it
// between a client and its init proxy, and the classification of the own NAT
// from the public address observed by the init proxy and the external proxies.
// Pure: bytes and observations in, records out.
#pragma once

#include <cstdint>

#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"

struct WJ_UDP4_NAT_S {
  uint32_t natType;   // low byte type (0 unknown, 1 public, 2 cone, 3 symmetric), second byte flags
  uint32_t natKeep;   // seconds an idle mapping survives
  uint32_t symRoute;  // how a symmetric NAT picks its ports (0-3)
  uint32_t sameIP;    // network order
  uint32_t portStart;
  uint32_t portRange;
};

enum : uint32_t {
  WJ_UDP4_NAT_FULLCONE = 0x100,
  WJ_UDP4_NAT_MULTI_IP = 0x400,
  WJ_UDP4_LOOP_SIZE = 56,
  WJ_UDP4_LOOP_SHORT = 44,
  WJ_UDP4_EXT_LOOP_SIZE = 12,
  WJ_UDP4_FULLCONE_SIZE = 20,
};

// The 12 bytes at 44 of a loop message; port range and start go only with route 2.
void wjUdp4NatPut(uint8_t* p, const WJ_UDP4_NAT_S& nat);
void wjUdp4NatGet(const uint8_t* p, WJ_UDP4_NAT_S* nat);

// LoopRequest: local address, the three proxy slots (second u16 = slot flags)
// and, when nat is given, flag bit 0 and the NAT information.
void wjUdp4LoopRequestPut(uint8_t* p, const tagWJ_ADDR_IPv4_S& local, const tagWJ_ADDR_IPv4_S slots[3],
                          const WJ_UDP4_NAT_S* nat);

struct WJ_UDP4_LOOP_REPLY_S {
  uint8_t flags;
  tagWJ_ADDR_IPv4_S pub;
  tagWJ_ADDR_IPv4_S pxy[3];
  bool hasNat;  // the 56-byte form
  WJ_UDP4_NAT_S nat;
};
bool wjUdp4LoopReplyGet(const uint8_t* p, uint32_t length, WJ_UDP4_LOOP_REPLY_S* out);

// 12 bytes: 0, code, 0, 0, then the address (ExtLoopRequest and ExtLoopReply).
void wjUdp4AddrMsgPut(uint8_t* p, uint8_t code, const tagWJ_ADDR_IPv4_S& a);

// Classification. obs[0] is the public address as the init proxy saw it, the
// rest the external proxies' views in slot order; initPort and slot0Port are the
// ports of the init proxy and of external proxy 0. Leaves natKeep alone.
void wjUdp4NatClassify(const tagWJ_ADDR_IPv4_S* obs, uint32_t count, uint16_t initPort, uint16_t slot0Port,
                       WJ_UDP4_NAT_S* nat);

// How many of the peer's connect addresses to fire at, after the external proxy
// exchange. Types are NAT type words (only the low byte counts).
struct WJ_UDP4_CNNT_PLAN_S {
  uint32_t count;   // connect addresses to use, 0-3
  uint32_t resend;  // 1: ask for (or send) the external proxy request again
  uint32_t giveUp;  // 1: no direct path can be predicted
};
// The target's side, on ExtPxyRequestDown; inRange: the target address the
// request names lies on the own same IP within port start .. start + range - 1.
WJ_UDP4_CNNT_PLAN_S wjUdp4PlanRequestDown(uint32_t reqType, uint32_t reqRoute, uint32_t ownType, uint32_t ownRoute,
                                          bool inRange);
// The requester's side, on ExtPxyReplyDown; flag: byte 2 of the reply.
WJ_UDP4_CNNT_PLAN_S wjUdp4PlanReplyDown(uint32_t tgtType, uint32_t tgtRoute, uint32_t ownType, uint32_t ownRoute,
                                        uint32_t flag);
