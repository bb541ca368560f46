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

// What a driver's datagram socket asks of the kernel for its receive buffer:
// a burst from many peers (or a key frame at link rate) waits there while the
// socket thread is busy, and a datagram lost there costs a 500 ms resend. The
// system may give less (net.core.rmem_max).
enum : int { WJ_SOCK_RECV_BUFFER = 2 << 20 };

// Logs once per process, naming the driver, when the kernel gave fd a smaller
// receive buffer than wanted; the socket goes on with what it got. The bytes it got.
int wjSockRecvBufferSaid(int fd, int wanted, const char* driver);
