// The rendezvous server in a process of its own for the monitor's end-to-end
// suite. Unlike the server's own program it takes users while it runs (a
// client instance's name is known only once the instance exists). Commands on
// standard input, one a line:
//   user NAME PASSWORD     admit NAME from now on
//   events                 print the server's events, one "event ..." a line, then "end"
//   delay MS               answer logins and calls MS milliseconds late (0: at once)
// It prints "address=TEXT" (the canonical address its clients use) once it
// serves, and ends when its input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/rendezvous/RendezvousSim.h"
#include "p2p/transport/wjTimer.h"

int main(int argc, char** argv) {
  std::string host = argc > 1 ? argv[1] : "127.0.0.1";
  unsigned port = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 0;
  orvsim::RendezvousSim server;
  if (!wjTimerInit(WJ_TIMER_SLOTS) || !server.Start(host, static_cast<uint16_t>(port))) {
    std::printf("failed\n");
    return 1;
  }
  std::printf("address=%s\n", server.AddressText().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name, pass;
    in >> cmd;
    if (cmd == "user" && (in >> name >> pass)) {
      server.AddUser(name, pass);
      std::printf("ok\n");
    } else if (cmd == "delay" && (in >> name)) {
      server.SetReplyDelay(static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10)));
      std::printf("ok\n");
    } else if (cmd == "events") {
      for (const std::string& e : server.Events()) std::printf("event %s\n", e.c_str());
      std::printf("end\n");
    }
    std::fflush(stdout);
  }
  server.Stop();
  wjTimerClean();
  return 0;
}
