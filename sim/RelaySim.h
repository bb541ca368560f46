// A relay server for the kit's relay tunnels: clients come as a TCP stream of framed
// packets, or as an HTTP GET (download) and POST (upload) pair bound by the cookie the
// GET answer hands out. A frame for a peer goes to the client that the relay sees at
// the frame's address, marked with the sender's address; an own-address request is
// answered with the address the relay sees. Faults apply to every frame it writes:
// split writes, an early close, silence, and a wrong (too long) length field.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SimServer.h"

namespace orvsim {

class RelaySim : public SimServer {
 public:
  RelaySim() : SimServer(Threading::kPerConnection) {}
  ~RelaySim() override { Stop(); }
  bool Start(const std::string& address = "127.0.0.1") { return StartServer(address, 0); }
  void Stop() { StopServer(); }

  void SetFaults(const SimFaults& f);
  // HTTP request heads received, in order.
  std::vector<std::string> Heads();
  // Frames of the peer-data kinds the relay forwarded.
  int Forwarded();

 protected:
  void Serve(int fd, const sockaddr_in& peer, int index) override;

 private:
  struct Client {
    int fd = -1;
    std::mutex writeMutex;
  };
  using Key = std::string;  // 16 address bytes and the port, as the frames carry them
  static Key KeyOf(const uint8_t* addr16, uint16_t port);
  void Frames(int fd, const Key& self, const uint8_t* selfAddr, uint16_t selfPort, std::string& buf);
  bool Write(const std::shared_ptr<Client>& c, uint8_t type, const uint8_t* addr16, uint16_t port,
             const std::string& payload);

  std::mutex mutex_;
  SimFaults faults_;
  std::map<Key, std::shared_ptr<Client>> clients_;
  std::map<std::string, Key> cookies_;  // "a/b" -> the GET connection's client
  std::vector<std::string> heads_;
  int forwarded_ = 0;
  uint32_t nextCookie_ = 12;
};

}  // namespace orvsim
