// Shared pieces of the VMS tests: a simulator on port 20001 of an address of the test's own.
#pragma once

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "sim/VmsSim.h"

namespace vmstest {

// Starts a simulator on 127.0.26.n (or, when another run holds it, n + 40, n + 80, ...).
inline std::unique_ptr<orvsim::VmsSim> StartVms(int n, std::string* addr) {
  for (int a = n; a < 250; a += 40) {
    *addr = "127.0.26." + std::to_string(a);
    auto sim = std::make_unique<orvsim::VmsSim>(*addr, 20001);
    if (sim->Start()) return sim;
  }
  return nullptr;
}

// The account the suites sign in with: "alice", user id "uid-alice", rights "10110010011".
inline orvsim::VmsUser Alice(const std::string& password) {
  orvsim::VmsUser u;
  u.name = "alice";
  u.password = password;
  u.userId = "uid-alice";
  u.rights = "10110010011";
  return u;
}

inline unsigned int Ip(const std::string& addr) { return inet_addr(addr.c_str()); }
inline unsigned short Port() { return htons(20001); }

}  // namespace vmstest
