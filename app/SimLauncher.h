// Starts the simulated world (the program orvanta-sim beside this one in the build tree) and
// reads where it serves and with which account.
#pragma once
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

class SimLauncher {
 public:
  ~SimLauncher();
  // The simulator's path: ../sim/orvanta-sim relative to this program's folder.
  static std::string SimulatorPath();
  // Starts the simulator at `path` with the arguments `args` (its own options).
  bool Start(const std::string& path, const std::vector<std::string>& args = {});
  void Stop();
  const std::string& Address() const { return address_; }
  const std::string& User() const { return user_; }
  const std::string& Password() const { return password_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread drain_;
  std::string address_, user_, password_;
};
