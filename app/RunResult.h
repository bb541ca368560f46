// The headless run's result line (its last line) and the program's exit status, from what the run
// came to. Facts in, words out.
#pragma once
#include <cstdint>
#include <string>

struct RunFacts {
  bool signInFinished = false;
  int signInResult = 0;         // FC_Login's
  bool signInCoded = false;     // message 0x2002 came with a code
  int32_t signInCode = 0;       // that code: the service's own, or the exchange's
  std::string connection;       // what the cloud client logged of a failed connection, or ""
  std::string user, server;     // the fields the sign-in was given
  std::string device;           // the device whose live view was opened, or ""
  std::string refusedDevice;    // the device that refused its session's authentication, or ""
  uint64_t pictures = 0;        // pictures shown
  int signal = 0;               // the signal that ended the run (SIGINT, SIGTERM), or 0
};

struct RunResult {
  std::string line;
  int status = 1;
};

RunResult ResultOf(const RunFacts& facts);

// Why a finished sign-in failed, from FC_Login's result and the code of message 0x2002 ("" when
// they tell nothing more than the failure).
std::string SignInRefusal(const RunFacts& facts);
