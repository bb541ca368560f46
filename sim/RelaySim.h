// A relay server for the kit's relay tunnels: clients come as a TCP stream of framed
// packets, or as an HTTP GET (download) and POST (upload) pair bound by the cookie the
// GET answer hands out. Each client gets a UDP port of the relay's own, its address
// on the far side: a frame for a peer leaves that port as a datagram to the frame's
// address, and a datagram that reaches the port comes down to the client in a frame
// marked with its sender. So a client reaches peers that have no tunnel (plain UDP
// nodes, the server), and two tunnel clients reach each other the same way. An
// own-address request is answered with that port's address. Faults apply to every
// frame it writes: split writes, an early close, silence, and a wrong (too long)
// length field.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimServer.h"

namespace orvsim {

class RelaySim : public SimServer {
 public:
  RelaySim() : SimServer(Threading::kPerConnection) {}
  ~RelaySim() override { Stop(); }
  bool Start(const std::string& address = "127.0.0.1", uint16_t port = 0) { return StartServer(address, port); }
  void Stop() { StopServer(); }

  void SetFaults(const SimFaults& f);
  // HTTP request heads received, in order.
  std::vector<std::string> Heads();
  // Peer-data frames the relay sent on as datagrams.
  int Forwarded();
  // Clients that came as a TCP stream, and GET connections.
  int StreamClients();
  int HttpClients();

 protected:
  void Serve(int fd, const sockaddr_in& peer, int index) override;

 private:
  struct Client {
    int fd = -1;  // the connection frames go down on
    std::mutex writeMutex;
    int udp = -1;  // the client's port on the far side
    sockaddr_in port{};
    int stop[2] = {-1, -1};
    std::thread pump;
  };
  // A client with its UDP port and the thread that brings its datagrams down to fd
  // (-1: not yet); null when no port can be had.
  std::shared_ptr<Client> Open(int fd);
  void Close(const std::shared_ptr<Client>& c);
  void Pump(const std::shared_ptr<Client>& c);
  void Frames(int fd, const std::shared_ptr<Client>& c, std::string& buf);
  bool Write(const std::shared_ptr<Client>& c, uint8_t type, const sockaddr_in& addr, const std::string& payload);

  std::mutex mutex_;
  SimFaults faults_;
  std::map<std::string, std::shared_ptr<Client>> cookies_;  // "a/b" -> the GET connection's client
  std::vector<std::string> heads_;
  int forwarded_ = 0, streams_ = 0, gets_ = 0;
  uint32_t nextCookie_ = 12;
};

}  // namespace orvsim
