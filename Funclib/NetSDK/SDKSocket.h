// One calling style over the BSD socket interface: plain int results, 0 or -1 where the system
// call reports success or failure. No member logs, retries or keeps state, and none changes errno
// after the system call (WS_getSocketErr returns it). Readiness is waited for with poll, so
// descriptors above 1023 work.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdint.h>

#include <vector>

typedef struct sockaddr WS_SOCKADDR;
typedef struct in_addr ws_in_addr;   // one 32-bit word in network order
typedef struct timeval WS_timeval;

// A descriptor set: descriptor d is bit d % 32 of word d / 32. WS_FD_ZERO makes 32 words
// (descriptors 0 to 1023); WS_FD_SET grows the set for higher descriptors.
struct WS_FDSET {
  std::vector<uint32_t> words;
};

int WS_socket_init();
int WS_socket(int domain, int type, int protocol);
int WS_bind(int fd, WS_SOCKADDR* addr, int len);
int WS_listen(int fd, int backlog);
int WS_accept(int fd, WS_SOCKADDR* addr, int* len);
int WS_connect(int fd, WS_SOCKADDR* addr, int len);
// Tries connect again and again until it succeeds or the time-out has run out.
int WS_connectWithTimeout(int fd, WS_SOCKADDR* addr, int len, WS_timeval* timeout);
int WS_sendto(int fd, char* data, int len, int flags, WS_SOCKADDR* to, int tolen);
int WS_send(int fd, char* data, int len, int flags);
int WS_recvfrom(int fd, char* buf, int len, int flags, WS_SOCKADDR* from, int* fromlen);
int WS_recv(int fd, char* buf, int len, int flags);
int WS_setsockopt(int fd, int level, int name, char* value, int len);
int WS_getsockopt(int fd, int level, int name, char* value, int* len);
int WS_getsockname(int fd, WS_SOCKADDR* addr, int* len);
int WS_getpeername(int fd, WS_SOCKADDR* addr, int* len);
int WS_shutdown(int fd, int how);
int WS_close(int fd);

// The first IPv4 address of a host name as a network-order word, or all ones (-1).
int WS_hostGetByName(char* name);
// Reverse lookup of a network-order IPv4 word; the host's name, cut to size - 1 characters and
// terminated, goes into name. 0, or -1 when the address has no name.
int WS_hostGetByAddr(int addr, char* name, int size);
int WS_sethostname(char* name, int len);
int WS_gethostname(char* name, int len);

int WS_inet_addr(char* text);
// 0 when the text is a valid address, else -1.
int WS_inet_aton(char* text, ws_in_addr* addr);
int WS_inet_network(char* text);
int WS_inet_lnaof(int addr);
int WS_inet_netof(ws_in_addr addr);
ws_in_addr WS_inet_makeaddr(int net, int host);
void WS_inet_makeaddr_b(int net, int host, ws_in_addr* addr);
// The network part of a dotted address ("10.1.2.3" gives "10", "192.168.1.7" gives "192.168.1")
// into out (16 bytes); an empty text when the address is not valid.
void WS_inet_netof_string(char* text, char* out);
char* WS_inet_ntoa(ws_in_addr addr);
// The dotted text with its NUL into buf (at most 16 bytes).
void WS_inet_ntoa_b(ws_in_addr addr, char* buf);

// Count of ready descriptors (each set counted), 0 on time-out, -1 on error; the sets are
// rewritten to hold the ready descriptors only. A null time-out waits without limit.
int WS_select(int nfds, WS_FDSET* readfds, WS_FDSET* writefds, WS_FDSET* exceptfds,
              WS_timeval* timeout);
void WS_FD_ZERO(WS_FDSET* set);
void WS_FD_SET(int fd, WS_FDSET* set);
void WS_FD_CLR(int fd, WS_FDSET* set);
int WS_FD_ISSET(int fd, WS_FDSET* set);

unsigned short WS_htons(unsigned short v);
unsigned short WS_ntohs(unsigned short v);
int WS_htonl(int v);
int WS_ntohl(int v);
int WS_ioctl(int fd, int request, void* arg);
int WS_getSocketErr();
