// Datagram reads shared by the drivers and the message socket.
#pragma once

#include <sys/socket.h>

#include <cstdint>

enum : int { WJ_SOCK_RECV_FAILED = -1, WJ_SOCK_RECV_CUT = -2 };

// One datagram into buf with its source. Its length (0 for an empty datagram),
// WJ_SOCK_RECV_FAILED when the read failed, or WJ_SOCK_RECV_CUT when it was longer
// than capacity: a cut datagram is read off the socket and must be dropped.
int wjSockRecvFrom(int fd, uint8_t* buf, uint32_t capacity, sockaddr_storage* from);

// Non-blocking mode; false on failure.
bool wjSockNonBlock(int fd);
