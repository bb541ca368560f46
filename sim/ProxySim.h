// An HTTP proxy for the relay tunnels' CONNECT requests: it checks Basic credentials
// when it has some (407 otherwise), then answers as scripted: opens the tunnel (200,
// then carries bytes both ways, its outgoing connections from an address of the
// test's choice), refuses (403, 502), cuts its status line short, sends a status line
// too long to be one, or says nothing. The shared faults apply to every answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimServer.h"

namespace orvsim {

class ProxySim : public SimServer {
 public:
  enum class Answer { kTunnel, kForbidden, kBadGateway, kCutStatus, kLongStatus, kSilence };

  ProxySim() : SimServer(Threading::kPerConnection) {}
  ~ProxySim() override { Stop(); }
  bool Start(const std::string& address = "127.0.0.1", uint16_t port = 0) { return StartServer(address, port); }
  void Stop() { StopServer(); }

  // Credentials a request must carry; both empty: none asked.
  void SetCredentials(const std::string& user, const std::string& pass);
  void SetAnswer(Answer a);
  void SetFaults(const SimFaults& f);
  // The address the proxy's own connections leave from (empty: the system's choice).
  void SetBindAddress(const std::string& ip);
  // Request heads received, in order.
  std::vector<std::string> Heads();
  // Tunnels opened to their target.
  int Tunnels();

 protected:
  void Serve(int fd, const sockaddr_in& peer, int index) override;

 private:
  // The answer for a request head, or "" to open the tunnel.
  std::string AnswerFor(const std::string& head, Answer a, const std::string& user, const std::string& pass) const;
  int ConnectTarget(const std::string& hostPort, const std::string& bind) const;
  void Carry(int a, int b) const;

  std::mutex mutex_;
  std::string user_, pass_, bind_;
  Answer answer_ = Answer::kTunnel;
  SimFaults faults_;
  std::vector<std::string> heads_;
  int tunnels_ = 0;
};

}  // namespace orvsim
