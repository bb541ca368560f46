// The relay tunnels' frame: every packet to or from a peer crosses one relay server in a
// frame with a 24-byte header naming the peer. Here too the HTTP texts the tunnels send
// (a proxy's CONNECT, the relay's GET and POST) and the answer heads they read.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/transport/wjAddr.h"

enum : uint32_t {
  WJ_TUNNEL_HEAD = 24,
  WJ_TUNNEL_RECV_SIZE = 32768,
  WJ_TUNNEL_COPY_SIZE = 2048,
  // Frames that can never fit the receive buffer end the stream.
  WJ_TUNNEL_PAYLOAD_MAX = WJ_TUNNEL_RECV_SIZE - WJ_TUNNEL_HEAD,
  // Bytes a tunnel keeps for a connection that cannot take them yet.
  WJ_TUNNEL_OUT_MAX = 65536,
};

// Frame types.
enum : uint8_t {
  WJ_TF_TO4 = 0,
  WJ_TF_FROM4 = 1,
  WJ_TF_TO6 = 2,
  WJ_TF_FROM6 = 3,
  WJ_TF_ASK4 = 4,
  WJ_TF_OWN4 = 5,
  WJ_TF_ASK6 = 6,
  WJ_TF_OWN6 = 7,
};

struct WJ_TUNNEL_FRAME_S {
  uint16_t length;  // payload bytes after the header
  uint8_t type;
  WJ_ADDR_S addr;   // port and second field in host order
};

void wjTunnelHeadPut(uint8_t* p, const WJ_TUNNEL_FRAME_S& f);
// False when fewer than 24 bytes.
bool wjTunnelHeadGet(const uint8_t* p, uint32_t length, WJ_TUNNEL_FRAME_S* f);

// "a.b.c.d:port" or "[X:X:X:X:X:X:X:X]:port".
std::string wjTunnelHostText(const WJ_ADDR_S& a);
// The CONNECT request for host with Basic credentials of user:pass.
std::string wjTunnelConnectText(const std::string& host, const char* user, const char* pass);
std::string wjTunnelGetText(const std::string& host);
std::string wjTunnelPostText(const std::string& host, uint32_t a, uint32_t b);

// An HTTP answer head collected in text: 0 not yet complete; 1 complete (consumed :=
// bytes up to and including the empty line); -1 refused. For a proxy answer the status
// line must carry "200" right after its first blank; for a relay's GET answer a
// "wjRelay-Cookie:" line must give "a/b" (cookie := {a, b}).
int wjTunnelProxyAnswer(const char* text, uint32_t length, uint32_t* consumed);
int wjTunnelCookieAnswer(const char* text, uint32_t length, uint32_t* consumed, uint32_t cookie[2]);
