// Address comparisons the connection manager's parts share. The second field is
// never part of an address's identity.
#pragma once

#include <cstring>

#include "p2p/transport/wjAddr.h"

// Same address bytes and port.
inline bool wjAddrSame(const WJ_ADDR_S& a, const WJ_ADDR_S& b) {
  return std::memcmp(a.address, b.address, sizeof a.address) == 0 && a.port == b.port;
}

// Same address bytes, whatever the port: the same host.
inline bool wjAddrSameHost(const WJ_ADDR_S& a, const WJ_ADDR_S& b) {
  return std::memcmp(a.address, b.address, sizeof a.address) == 0;
}

inline bool wjAddrIsZero(const WJ_ADDR_S& a) {
  return (a.address[0] | a.address[1] | a.address[2] | a.address[3]) == 0 && a.port == 0;
}
