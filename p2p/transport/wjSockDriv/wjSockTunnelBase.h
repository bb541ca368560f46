// The part every relay tunnel shares, and the connection record it works on.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjSockDriv.h"
#include "p2p/transport/wjSockDriv/wjSockTunnel.h"
#include "p2p/transport/wjUtil.h"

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
  // A send or receive that only has to wait.
  static bool WouldBlock(int e);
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
