// The rendezvous server of the kit's world: a server-mode node whose own peer
// object is "wjMonitorSvr", and a small owner that admits the users it is
// given, tells logged-in peers where the others are, and records what the
// clients report. It is built from the kit itself (its node and peer class)
// rather than on the simulator base: the node owns its sockets and threads.
// The owner reads and writes the owner's records from their byte layouts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/wjServer.h"

namespace orvsim {

class RendezvousSim : public IWJNodeProc {
 public:
  struct User {
    std::string password;
    uint32_t type = 0;
  };
  // What a login is answered with.
  struct Answer {
    uint16_t expire = 30;
    std::string session = "sess";
    std::string param;
  };

  RendezvousSim();
  ~RendezvousSim();
  RendezvousSim(const RendezvousSim&) = delete;
  RendezvousSim& operator=(const RendezvousSim&) = delete;

  // Serves on a loopback address ("127.0.0.9", port 0: one the system chooses).
  bool Start(const std::string& host, uint16_t port = 0, uint32_t peers = 64);
  void Stop();
  // The canonical address text the clients give their server peer object.
  std::string AddressText() const { return address_; }
  WJ_ADDR_S Address() const { return addr_; }

  void AddUser(const std::string& name, const std::string& password, uint32_t type = 0);
  // A client account: client instances sign in as "_CLT_<stamp>_<account>", a name made anew
  // each time; every such name is admitted with the account's password.
  void AddClientAccount(const std::string& account, const std::string& password);
  void SetAnswer(const Answer& a);
  // Logins are left unanswered while set (the client's own waiter then ends them).
  void SetSilent(bool silent);
  // A slow server: while set, the owner's answers (logins, calls) leave that many milliseconds
  // after their request came, in the order they were made; 0 answers at once again.
  void SetReplyDelay(uint32_t ms);
  // Status queries for names nobody logged in with wait while set, unanswered, until AnswerQueries.
  void HoldQueries(bool hold);
  // Answers the held queries: found with the owner's record (Type, Addr, Proxy), else that the
  // name is offline (10). Returns how many there were.
  size_t AnswerQueries(bool found, uint32_t type, const WJ_ADDR_S& addr, const std::string& proxy);

  // What happened, in order: "login NAME", "refused NAME", "unanswered NAME",
  // "logout NAME", "query NAME" (a status request for a name nobody logged in
  // with), "report NAME TEXT", "call NAME TEXT", "message NAME TEXT".
  std::vector<std::string> Events();
  bool WaitEvent(const std::string& event);
  // Names of the server's peer objects now.
  std::vector<std::string> PeerNames();
  // Users logged in now: admitted and not logged out or dropped since.
  std::vector<std::string> Users();

  // IWJNodeProc
  void OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param) override;
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t handle,
                       uint32_t param) override;

 private:
  void Record(const std::string& event);
  std::string PeerName(uint32_t peer);
  bool PasswordMatches(uint32_t peer, const std::string& stored, const std::string& given);
  int32_t Login(uint32_t object, const uint8_t* rec, uint32_t size, uint32_t handle, uint32_t peer);
  // An answer of the owner: at once, or queued for the delay thread. A text goes with size 0.
  void Reply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t handle);
  void DelayLoop();
  void DelayStop();

  struct Later {
    std::chrono::steady_clock::time_point due;
    uint32_t object, error, handle;
    bool none, text;
    std::string bytes;
  };

  // Read on the node thread: set once the node serves, cleared after it stopped.
  std::atomic<IWJNode*> node_{nullptr};
  std::atomic<uint32_t> self_{0};
  std::string address_;
  WJ_ADDR_S addr_{};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::map<std::string, User> users_;
  std::map<std::string, User> accounts_;
  Answer answer_;
  bool silent_ = false;
  bool holdQueries_ = false;
  std::vector<uint32_t> heldQueries_;  // their multicast units
  uint32_t delayMs_ = 0;
  bool delayStop_ = false;
  std::deque<Later> later_;
  std::condition_variable laterCond_;
  std::thread delayer_;
  std::vector<std::string> events_;
  std::map<std::string, int> online_;
};

}  // namespace orvsim
