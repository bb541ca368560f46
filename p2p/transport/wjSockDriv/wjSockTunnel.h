// The relay tunnels: every packet to or from a peer crosses one relay server in a
// frame with a 24-byte header naming the peer. The TCP tunnel is one connection;
// the HTTP tunnel a GET connection down and a POST connection up, bound by the
// relay's cookie; both may pass an HTTP proxy with CONNECT. The WebSocket kind
// never connects.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjUtil.h"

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

// One connection of a tunnel: its socket, its proxy phase and the bytes it could not
// send yet (kept and sent in order, so a short write never breaks the stream).
struct WJ_TUNNEL_CONN_S {
  int fd = -1;
  uint32_t param = 0;
  bool up = false;          // connect finished
  bool proxySent = false;
  bool proxyDone = false;
  std::string request;      // text being sent
  size_t requestSent = 0;
  std::string answer;       // answer head being collected
  std::vector<uint8_t> out; // bytes kept for later
};

// What the tunnels share: the proxy, the relay, the own addresses the relay reported,
// the receive side's buffers and the frame writer. Send may run on any thread: the
// lock orders it against Open, Close and the socket thread's work.
class CWJSocketTunnelBase : public IWJSocketTunnel {
 public:
  CWJSocketTunnelBase();
  ~CWJSocketTunnelBase() override;
  // The manager hears of sockets that have bytes waiting to go (write interest) and
  // of those drained again; type is the table type of the tunnel's sockets.
  void SetWatcher(IWJSocketProc* proc, uint32_t type);
  uint32_t GetMainAddr(uint32_t side, WJ_ADDR_S& out) override;

 protected:
  // Reads the system proxy; false when the settings cannot be read.
  bool ReadProxy();
  // A non-blocking stream socket connecting to the proxy or the relay; -1 on failure.
  int SocketOpen();
  // Proxy request on c: -1 error, 0 partial, 1 sent (or no proxy).
  int ProxyRequest(WJ_TUNNEL_CONN_S& c);
  // Sends what is left of c.request: -1, 0 or 1 as above.
  int SendText(WJ_TUNNEL_CONN_S& c);
  // Reads c's answer head: -1 gone or refused, 0 not complete, 1 done; bytes after the
  // head go to the frame stream when toStream.
  int ReadAnswer(WJ_TUNNEL_CONN_S& c, uint32_t* cookie, bool toStream);
  // Writes one frame on c; the bytes accepted (24 + L) or 0.
  int32_t WriteFrame(WJ_TUNNEL_CONN_S& c, uint8_t type, const WJ_ADDR_S& addr, const uint8_t* payload, uint32_t length,
                     uint8_t* headRoom);
  // Sends kept bytes of c; true when none are left.
  bool Flush(WJ_TUNNEL_CONN_S& c);
  void Watch(WJ_TUNNEL_CONN_S& c, bool write);
  void AskOwn(WJ_TUNNEL_CONN_S& c);
  // The frame reading step on fd.
  uint32_t ReadFrames(int fd, WJ_BUF_S& out, WJ_ADDR_S& from);
  void CloseConn(WJ_TUNNEL_CONN_S& c);
  void ResetCommon();
  // The connection that frames go out on.
  virtual WJ_TUNNEL_CONN_S* UploadConn() = 0;

  std::mutex m_mutex;
  uint32_t m_state;
  bool m_established;
  bool m_useProxy;
  WJ_ADDR_S m_proxy;
  std::string m_user, m_pass;
  WJ_ADDR_S m_relay;
  WJ_ADDR_S m_own[2];
  bool m_want[2];
  std::vector<uint8_t> m_recv, m_copy;
  uint32_t m_recvLen, m_recvUsed;
  IWJSocketProc* m_pWatch;
  uint32_t m_uWatchType;
};

class CWJSocketTunnelTCP : public CWJSocketTunnelBase {
 public:
  uint32_t Open(WJ_ADDR_S& relay) override;
  void Close() override;
  uint32_t Connected(uint32_t socket, uint32_t param) override;
  int32_t Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) override;
  uint32_t Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t param) override;
  uint32_t GetSocketList(uint32_t* list, uint32_t& count) override;
  void TimerProc(uint32_t tick) override;

 private:
  void RequestStep();
  WJ_TUNNEL_CONN_S* UploadConn() override;
  WJ_TUNNEL_CONN_S m_conn;
};

class CWJSocketTunnelHTTP : public CWJSocketTunnelBase {
 public:
  CWJSocketTunnelHTTP();
  uint32_t Open(WJ_ADDR_S& relay) override;
  void Close() override;
  uint32_t Connected(uint32_t socket, uint32_t param) override;
  int32_t Send(WJ_BUF_S& buf, WJ_ADDR_S& peer) override;
  uint32_t Receive(WJ_BUF_S& out, WJ_ADDR_S& from, uint32_t socket, uint32_t param) override;
  uint32_t GetSocketList(uint32_t* list, uint32_t& count) override;
  void TimerProc(uint32_t tick) override;
  void Cookie(uint32_t out[2]);

 private:
  // -1 failed, 0 waiting, 1 moved on.
  int RequestStep();
  int AnswerStep(uint32_t socket);
  void CloseAll();
  WJ_TUNNEL_CONN_S* UploadConn() override;
  WJ_TUNNEL_CONN_S m_down, m_up;
  bool m_getSent, m_getAnswered, m_postSent;
  uint32_t m_cookie[2];
};

class CWJSocketTunnelWebSock : public IWJSocketTunnel {
 public:
  uint32_t Open(WJ_ADDR_S&) override { return 0; }
  void Close() override {}
  uint32_t Connected(uint32_t, uint32_t) override { return 0; }
  int32_t Send(WJ_BUF_S&, WJ_ADDR_S&) override { return 0; }
  uint32_t Receive(WJ_BUF_S&, WJ_ADDR_S&, uint32_t, uint32_t) override { return 0; }
  uint32_t GetMainAddr(uint32_t, WJ_ADDR_S&) override { return 0; }
  uint32_t GetSocketList(uint32_t*, uint32_t&) override { return 0; }
  void TimerProc(uint32_t) override {}
};
