// Runs the kit's rendezvous server in a process of its own. The users it
// admits are read from standard input, one "NAME PASSWORD [TYPE]" a line, up to
// an empty line or the end of the input (so no password shows in a process
// list); a line "CLIENTS ACCOUNT PASSWORD" admits every client instance of that
// account, whatever name the instance made for itself. It prints one line
//   ORVANTA_RENDEZVOUS address=A
// with the canonical address text the clients give their server peer, and runs
// until it is told to end (SIGINT or SIGTERM) or its input closes after the users.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "p2p/wjServer.h"
#include "sim/rendezvous/RendezvousSim.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned port = 0, expire = 30;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--address" && i + 1 < argc) host = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (a == "--expire" && i + 1 < argc) expire = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else {
      std::printf("usage: orvanta-rendezvous-sim [--address 127.x.y.z] [--port N] [--expire SECONDS] < users\n");  // lint: console
      return a == "--help" || a == "-h" ? 0 : 2;
    }
  }
  if (host.rfind("127.", 0) != 0 || port > 65535 || expire > 65535) {
    std::fprintf(stderr, "orvanta-rendezvous-sim: only loopback addresses (127.0.0.0/8) are served\n");  // lint: console
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the kit's threads inherit this

  orvsim::RendezvousSim server;
  std::string line;
  while (std::getline(std::cin, line) && !line.empty()) {
    std::istringstream in(line);
    std::string name, password;
    uint32_t type = 0;
    if (!(in >> name >> password)) continue;
    if (name == "CLIENTS") {
      std::string pass;
      if (in >> pass) server.AddClientAccount(password, pass);
      continue;
    }
    in >> type;
    server.AddUser(name, password, type);
  }
  orvsim::RendezvousSim::Answer answer;
  answer.expire = static_cast<uint16_t>(expire);
  server.SetAnswer(answer);
  if (!wjTimerInit(68) || !server.Start(host, static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "orvanta-rendezvous-sim: cannot serve on %s:%u\n", host.c_str(), port);  // lint: console
    return 1;
  }
  // lint: console: the line the world reads to learn where the server is.
  std::printf("ORVANTA_RENDEZVOUS address=%s\n", server.AddressText().c_str());
  std::fflush(stdout);
  // A closed input ends the server too, so it never outlives the process that started it.
  std::thread([] {
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }
    kill(getpid(), SIGTERM);
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  wjTimerClean();
  return 0;
}
