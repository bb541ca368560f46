// The kit's rendezvous server program (orvanta-rendezvous-sim) run as a process of its own, fed
// its users on standard input (so no password shows in a process list). It ends with this object,
// and with its parent: its input closes when the parent goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace orvsim {

class RendezvousProcess {
 public:
  RendezvousProcess() = default;
  ~RendezvousProcess();
  RendezvousProcess(const RendezvousProcess&) = delete;
  RendezvousProcess& operator=(const RendezvousProcess&) = delete;

  // Starts the program at `program` serving on `host` (on `port`, or one the system picks when
  // 0); `users` are its input lines ("NAME PASSWORD [TYPE]", "CLIENTS ACCOUNT PASSWORD"). True
  // once it says where it serves.
  bool Start(const std::string& program, const std::string& host, const std::string& users,
             std::chrono::milliseconds limit = std::chrono::milliseconds(20000), uint16_t port = 0);
  // True once the program has ended by itself (or was killed); *status gets its wait status.
  // The program is then reaped and Address() is empty.
  bool Ended(int* status);
  // Starts the program again as it was last started, on the port it served on, so that the peers
  // that know its address find it again.
  bool Restart(std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
  pid_t Pid() const { return pid_; }
  // Ends it: its input closes, and a program that has not ended within 5 s is terminated. Its wait
  // status, or -1 when none ran.
  int Stop();
  // The server's address as the kit's clients give it ("addr:port" text of the server).
  const std::string& Address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
  std::string program_, host_, users_;
  uint16_t port_ = 0;  // the port it last served on
};

}  // namespace orvsim
