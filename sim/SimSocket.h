// Socket helpers shared by the simulators.
#pragma once

#include <cstdint>
#include <string>

namespace orvsim {

// A TCP socket listening on addr:port (port 0: one the system chooses), or -1. The port actually
// bound is written to *boundPort when given.
int ListenTcp(const std::string& addr, uint16_t port, int backlog, uint16_t* boundPort = nullptr);

}  // namespace orvsim
