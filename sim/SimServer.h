// The base of every simulator and the fault modes they share.
//
// A simulator derives from SimServer, implements Serve() for one accepted connection, calls
// StartServer() from its Start() and StopServer() from its Stop() and its destructor (before its
// own members go). A datagram peer implements OnDatagram() and calls StartDatagram() instead. The base owns the listening socket, the accept thread, the connection threads
// and a wake pipe that ends every WaitReadable() at once when the simulator stops.
//
// SimFaults is the one vocabulary of wire faults; a simulator applies it to what it writes
// (SendFaulty) and reads its own protocol's length field through AnnouncedLength().
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvsim {

struct SimFaults {
  size_t splitBytes = 0;     // split writes: the answer in pieces of this many bytes, one write each
  int splitPauseMs = 2;      //   with this pause between the pieces
  bool silence = false;      // read the request, answer nothing, hold the line until the client leaves
  bool earlyClose = false;   // write the first half of the answer, then close
  bool closeAtOnce = false;  // close as soon as the request is read, answering nothing
  std::string garbage;       // bytes written before the answer, as if the line were noisy
  long lengthDelta = 0;      // wrong lengths: the answer announces its length off by this much

  // The length a simulator writes into its length field for an answer of `real` bytes.
  long AnnouncedLength(size_t real) const { return static_cast<long>(real) + lengthDelta; }
};

class SimServer {
 public:
  // kSerial: connections are served one after the other on the accept thread;
  // kPerConnection: each accepted connection is served on a thread of its own.
  enum class Threading { kSerial, kPerConnection };

  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  bool Running() const { return running_.load(); }

 protected:
  explicit SimServer(Threading threading) : threading_(threading) {}
  virtual ~SimServer();

  // Listens on address:port (port 0: one the system chooses) and starts accepting. False when
  // the address cannot be bound or the simulator already runs.
  bool StartServer(const std::string& address, uint16_t port, int backlog = 32);
  // Wakes every wait, joins the accept and connection threads, closes the listening socket.
  // Safe to call twice and before StartServer.
  void StopServer();

  // One accepted connection; `index` counts from 0 in order of acceptance. The base closes fd
  // when Serve returns, so Serve must leave no other thread writing to it by then.
  virtual void Serve(int fd, const sockaddr_in& peer, int index) {}

  // A datagram peer: binds a UDP socket on address:port (broadcasts received too) and hands each
  // datagram to OnDatagram on the receive thread; StopServer ends it. False as StartServer.
  bool StartDatagram(const std::string& address, uint16_t port);
  virtual void OnDatagram(int fd, const sockaddr_in& from, const std::string& data) {}
  // One answer datagram as the faults say: the garbage as a datagram of its own first, then the
  // bytes whole, cut in half (early close) or in datagrams of splitBytes each; nothing under
  // silence or close at once. Wrong lengths do not apply: no length field travels in a datagram.
  bool SendDatagramFaulty(int fd, const std::string& bytes, const sockaddr_in& to, const SimFaults& faults) const;

  // Waits until fd is readable (or hung up). False when the simulator stops or after `ms`.
  bool WaitReadable(int fd, int ms) const;
  // The read end of the wake pipe, for simulators that poll several descriptors themselves:
  // readable from the moment the simulator stops.
  int WakeFd() const { return wake_[0]; }

  // Writes every byte, retrying after interruptions; false when the peer is gone.
  static bool SendAll(int fd, const void* data, size_t size);
  // Writes an answer as the faults say: garbage first, then the bytes whole, split or cut in half.
  // False when the connection must end (early close, close at once, or the peer is gone). Under
  // silence nothing is written and the line stays open (true): a simulator that reads on keeps
  // reading, one that would close after the answer holds the line with HoldSilent.
  bool SendFaulty(int fd, const std::string& bytes, const SimFaults& faults) const;
  // Reads and drops what arrives until the client closes, the simulator stops or `limitMs` pass.
  void HoldSilent(int fd, int limitMs = 60000) const;

 private:
  // Waits until the listening socket is readable; false when the simulator stops.
  bool ListenReadable() const;
  void AcceptLoop();
  void DatagramLoop();

  const Threading threading_;
  std::string address_;
  uint16_t port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threadsMutex_;
  std::vector<Worker> threads_;  // finished ones are joined at the next accept
};

}  // namespace orvsim
