// Simulated VMS: the SVPI protocol on TCP port 20001 (or the test's choice) of one loopback
// address. It reads and writes the messages from their byte layouts with its own head codec,
// zlib, DES and SHA-1 (Mbed TLS), checks the login proof, answers with the user's encrypted
// record and the device configuration as XML tables, records what it receives and pushes
// notifications on demand. Faults: wrong proofs are refused, replies split over many writes,
// garbage before heads, bodies that do not inflate, configurations larger than a client's limit,
// connections closed at chosen points.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sim/SimServer.h"

namespace orvsim {

// The code a refused login carries in its RetCode.
constexpr int kVmsWrongPassword = 1011;
constexpr int kVmsUnknownUser = 1012;

struct VmsUser {
  std::string name;
  std::string password;
  std::string userId = "uid-0001";  // record offset 70
  std::string domainId = "D01";      // record offset 64
  std::string rights = "11111111111";  // record bytes 391..401
  uint16_t value = 0;                  // record offset 454
  uint8_t mode = 0;                    // record offset 460
  uint8_t www = 0;                     // record offset 462: 1 = reach media servers by WWW names
  uint32_t msAddr = 0;                 // record offset 536, network order
  uint16_t msPort = 0;                 // record offset 540
  uint16_t entries = 0;                // 220-byte entries behind the fixed part
  int refuseCode = 0;                  // non-zero: every login of this user is refused with it
};

// One table of the configuration: rows of (field name, value) pairs.
struct VmsTable {
  std::string name;
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;
};
struct VmsDomain {
  std::string name;
  std::vector<VmsTable> tables;
};

// Applied to the next `count` times the named point is reached (-1: always).
struct VmsFault {
  int count = 1;
  SimFaults wire;                // split writes, garbage, silence, early close, close at once;
                                 // lengthDelta puts the login reply's EncryptLen off by that much
  bool badBody = false;          // the configuration reply's zlib body does not inflate
  size_t padConfig = 0;          // the configuration grows by this many bytes (compressible)
  bool closeAfterLogin = false;  // close the connection once the login reply is out
  bool plain = false;            // the reply's body goes plain (kind 4)
};

struct VmsReceived {
  uint32_t type = 0;
  uint32_t reqId = 0;
  uint16_t subType = 0;
  uint8_t zipType = 0, version = 0;
  uint32_t lengthNoZip = 0;
  std::string text;             // offset 32 (heartbeat: 30), up to 32 characters
  uint16_t clientType = 0;      // offset 64 (heartbeat: 62)
  std::vector<uint8_t> plain;   // the whole message with its body inflated
  int connection = 0;           // numbered from 1 in accept order
};

class VmsSim : public SimServer {
 public:
  explicit VmsSim(std::string address, uint16_t port = 20001);
  ~VmsSim() override;

  bool Start();
  void Stop();

  void AddUser(const VmsUser& user);
  void SetDomains(const std::vector<VmsDomain>& domains);
  void SetConfigText(const std::string& xml);  // sent as it is instead of the domains
  // "login" (the login reply), "config" (the configuration reply) or "request" (any request as
  // it is read: only its silence and close-at-once apply).
  void SetFault(const std::string& point, const VmsFault& fault);
  // Sends a message with this type and plain body (after the 24-byte head) to every client.
  void Push(uint32_t type, const std::vector<uint8_t>& body, bool zlib = true);
  // Closes every client connection now.
  void CloseClients();

  std::vector<VmsReceived> Received() const;
  size_t Count(uint32_t type) const;
  // Waits (at most timeoutMs) until n messages of this type have arrived.
  bool WaitFor(uint32_t type, size_t n, int timeoutMs) const;
  int Connections() const { return connections_.load(); }
  // Waits (at most timeoutMs) until n connections have been accepted.
  bool WaitConnections(int n, int timeoutMs) const;
  int Refused() const { return refused_.load(); }

  // The configuration document of these domains, as the simulator sends it.
  static std::string ConfigXml(const std::vector<VmsDomain>& domains);
  // The simulator's own primitives, for tests that check both sides against one value.
  static std::vector<uint8_t> DesEcbEncrypt(const uint8_t key[8], const std::vector<uint8_t>& plain);
  static std::vector<uint8_t> DesEcbDecrypt(const uint8_t key[8], const std::vector<uint8_t>& data);
  static std::vector<uint8_t> LoginKey(const std::string& password);

 private:
  struct Conn {
    int fd;
    int number;
    std::mutex writeMutex;  // pushes come from the test's thread
  };
  void Serve(int fd, const sockaddr_in& peer, int index) override;
  bool Handle(Conn& c, std::vector<uint8_t>* in);  // false: close the connection
  bool Answer(Conn& c, const std::vector<uint8_t>& msg);
  bool AnswerLogin(Conn& c, const std::vector<uint8_t>& msg, const VmsFault* fault);
  bool AnswerConfig(Conn& c, const std::vector<uint8_t>& msg, const VmsFault* fault);
  bool Send(Conn& c, uint32_t type, const std::vector<uint8_t>& body, const VmsFault* fault);
  bool TakeFault(const std::string& point, VmsFault* out);

  std::string address_;
  uint16_t port_;
  std::atomic<int> connections_{0};
  std::atomic<int> refused_{0};

  mutable std::mutex mu_;
  std::vector<Conn*> live_;
  std::vector<VmsUser> users_;
  std::string config_;
  std::vector<std::pair<std::string, VmsFault>> faults_;
  std::vector<VmsReceived> received_;
};

}  // namespace orvsim
