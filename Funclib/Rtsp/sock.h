// Socket helpers of the RTSP client (poll based; descriptors above 1024 work).
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

namespace rtsp {

int tcpconnectserver(const char* host, uint16_t port, uint16_t localport);
int udpclientserver(const char* host, uint16_t serverport, uint16_t localport);
// A UDP socket with address reuse bound to the local port on every address (not connected).
int udpbindlocal(uint16_t localport);
int hostnametoip(const char* name, struct in_addr* out);
int sock_nonblocking(int fd);
// Sends the whole message, or none of it: 0 when the socket cannot take it now. A message that
// cannot be finished within the send wait below (a peer that stopped reading) ends the
// connection (shut down both ways) and gives -1, so no partial message stays on it.
int socksend(int fd, const void* buf, int len);
// The longest wait, in milliseconds, for room to send the rest of a begun message (tests shorten it).
extern std::atomic<int> g_sendwait_ms;
int sock_cansend(int fd);
// With a non-zero time-out waits that long for readability: -2 on time-out, -1 on a failed wait;
// then one receive: bytes, 0 when the peer closed, -1 on error.
int sockrecv(int fd, void* buf, int len, int timeout_ms);
int sock_canrecv(int fd);
int sock_recvbuffsize(int fd, int size);
int sock_sendbuffsize(int fd, int size);
int sock_nolinger(int fd);
int sock_keepalive(int fd, int idle, int interval, int count);
int sock_reuseable(int fd);
int sock_socketpair(int sv[2]);
void sock_closesockpair(int sv[2]);
void sockclose(int fd);
int sockshutdown(int fd);
int socksend_again(int fd, const void* buf, int len);
int tcpserver(const char* host, uint16_t port);
uint16_t tcpfindport(uint16_t start, int tries);
int broadcastserver(uint16_t port);
int broadcastclient();
int broadcastsendmsg(int fd, uint16_t port, const char* text);
int broadcastsendmsg2(int fd, uint16_t port, const char* text);
int broadcastrecvmsg(int fd, void* buf, int len, int timeout_ms);
int ConvertFromHostToNetwork(void* words, int start, int count);
int ConvertFromNetworkToHost(void* words, int start, int count);

}  // namespace rtsp
