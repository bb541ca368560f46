// Starts the simulated world (the program orvanta-sim beside this one in the build tree) and
// reads where it serves and with which account. The world's log goes to a file of its own
// (LogPath); its warnings and errors are also written to this program's log, owner sim.
#pragma once
#include <sys/types.h>

#include <cstdio>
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
  // The file that holds every line the world logged; empty when none could be made.
  const std::string& LogPath() const { return logPath_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread drain_;
  std::string address_, user_, password_, logPath_;
  FILE* log_ = nullptr;
};
