// Simulated cloud device service: the HTTP endpoints of sign-in (challenge, scrambled login,
// device information), account and device management and the usage reports, on one loopback
// address and port chosen by the test. It speaks from the wire texts alone and carries its own
// unscrambler, so a fault shared with the client's coder cannot hide.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/SimServer.h"

namespace orvsim {

// Service result codes the simulator answers with (the client maps them to its own codes).
enum : long long {
  kCloudUnknownUser = -9199981,
  kCloudWrongPassword = -9199982,
  kCloudBadSession = -9199984,      // no challenge behind the cookie, or an unreadable authcode
  kDevInfoUnknownDevice = -8378951,
  kDevInfoWrongCredentials = -8378952,
  kRegUserExists = -9199993,
  kRegBadCheckCode = -1,
  kAddUnknownDevice = -4,
  kAddWrongPassword = -2,
  kAddAlreadyBound = -200,
  kAddNotSignedIn = -11111111,
  kRenameUnknownDevice = -7788012,
  kRenameWrongCredentials = -7788013,
  kPassWrongOld = -7988011,
  kPassUnknownDevice = -99998888777LL,
};

struct CloudDevice {
  std::string id;
  std::string sn;
  std::string name;
  int type = 1;                  // 200: a recorder whose channels the client lists one by one
  std::string user = "admin";    // the device's own credentials
  std::string password;
  std::string passwordMd5;       // set by a password change; empty: MD5 of `password`
  bool sendCredentials = true;   // false: the entry carries no devloginuser/devloginpass
  std::string wanIp = "0.0.0.0";
  int wanVideoPort = 0;
  int wanPtzPort = 0;
  int wanWebPort = 0, wanPhonePort = 0;
  std::string lanIp;             // empty: no devreginfo is sent
  int lanVideoPort = 0, lanPtzPort = 0, lanWebPort = 0, lanPhonePort = 0;
  int channelCount = 1;
  std::string channelState = "1";
  bool online = true;
  std::string p2pServer;         // per-device values; empty: only the list-wide ones
  std::string relayList;
};

struct CloudAccount {
  std::string user;
  std::string password;          // plain; the service compares the upper-case MD5 hex of it
  std::string passwordMd5;       // set by registration, which sends only the digest
  std::vector<std::string> devices;
  std::string mail, phone;
};

// Faults on demand, applied to the next `count` requests whose path matches (or "*"): the shared
// wire faults (split writes, silence, early close, close at once, garbage, a wrong Content-Length)
// and the service's own below.
struct CloudFault : SimFaults {
  int count = 1;                 // -1: every matching request
  bool noContentLength = false;
  size_t padBody = 0;            // make the body this many bytes longer (inside the document)
  bool noCookie = false;         // leave out Set-Cookie
  bool jsonWrap = false;         // the body as an XML document inside a JSON value
  bool holdOpen = false;         // keep the connection open after the reply; after a while
                                 // append bytes that no complete reply ends with
  std::vector<std::string> pieces;  // written instead of the answer, whatever it would be: one
                                    // write each, splitPauseMs apart (a reply of a peer's own)
  std::function<void()> onRequest;  // called once the faulted request is read, before any answer
};

struct CloudRequest {
  std::string raw;               // the request's bytes as received
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
  std::string body;
  std::map<std::string, std::string> form;                   // the body decoded as a form
  bool clientClosedFirst = false;  // holdOpen: the client closed before the late bytes were sent
  std::string Header(const std::string& name) const;         // first match, case-insensitive
};

class CloudSim : public SimServer {
 public:
  // key1: the scrambler's first key that the service shares with the client.
  CloudSim(std::string address, uint16_t port, std::string key1);
  ~CloudSim();

  bool Start();  // false when the address cannot be bound
  void Stop();
  const std::string& Address() const { return address_; }  // known before Start

  void AddAccount(const CloudAccount& account);
  void AddDevice(const CloudDevice& device);
  void SetListServers(const std::string& p2pServer, const std::string& relayList);
  void SetFault(const std::string& path, const CloudFault& fault);
  // Answer requests on this path with this result, whatever they ask (-1 count: always).
  void ForceResult(const std::string& path, long long code, int count = -1);
  // The phone's public address as the service reports it ("ip"); empty: the connection's peer.
  void SetPublicIp(const std::string& ip);

  std::vector<CloudRequest> Requests() const;
  std::vector<CloudRequest> RequestsTo(const std::string& path) const;
  std::string RegCode() const;           // the check code shown in the registration picture
  std::vector<uint8_t> RegImage() const; // the picture's bytes (a GIF)
  bool HasAccount(const std::string& user) const;
  std::vector<std::string> AccountDevices(const std::string& user) const;
  CloudDevice Device(const std::string& id) const;
  // Authorisation codes the simulator could not read (wrong key, broken text): for tests.
  int BadAuthCodes() const { return badAuthCodes_.load(); }
  // Waits (at most timeoutMs) until n connections have been served to their end.
  bool WaitServed(size_t n, int timeoutMs) const;

  // The simulator's own scrambler (key stream, XOR, Base64), for golden checks in tests.
  static std::string KeyStream(const std::string& key1, const std::string& key2);
  static std::string Unscramble(const std::string& base64, const std::string& key1,
                                const std::string& key2);
  static std::string Md5Upper(const std::string& text);
  static std::string FormDecode(const std::string& text);

 private:
  struct Reply {
    std::string body;
    std::string cookie;          // Set-Cookie value, empty: none
    std::string contentType = "text/xml";
  };
  void Serve(int fd, const sockaddr_in& peer, int index) override;
  // The request's bytes up to the end of its body; false when the client leaves first, the
  // request stays incomplete or the simulator stops.
  bool ReadRequest(int fd, std::string* in, size_t* headerEnd, size_t* end);
  static CloudRequest ParseRequest(const std::string& in, size_t headerEnd, size_t end);
  static std::string ReplyBytes(Reply reply, const CloudFault* fault);
  void HoldOpen(int fd, size_t index);
  Reply Handle(CloudRequest& req, const std::string& peer);
  Reply HandleRand();
  Reply HandleLogin(const CloudRequest& req, const std::string& peer);
  Reply HandleDevInfo(const CloudRequest& req, const std::string& peer);
  Reply HandleRegImg();
  Reply HandleReg(const CloudRequest& req);
  Reply HandleAddDevice(const CloudRequest& req);
  Reply HandleRename(const CloudRequest& req);
  Reply HandleChangePass(const CloudRequest& req);
  std::string DeviceListBody(const std::vector<std::string>& ids, const std::string& peer);
  std::string EntryXml(const CloudDevice& d) const;
  std::string SessionOf(const CloudRequest& req) const;
  bool TakeFault(const std::string& path, CloudFault* out);
  bool TakeForced(const std::string& path, long long* out);
  std::string NewToken();

  std::string address_;
  uint16_t port_;
  std::string key1_;
  std::atomic<int> badAuthCodes_{0};
  std::atomic<size_t> served_{0};

  mutable std::mutex mu_;
  std::vector<CloudAccount> accounts_;
  std::vector<CloudDevice> devices_;
  std::string p2pServer_ = "p2p.sim.invalid", relayList_ = "relay1.sim.invalid";
  std::string publicIp_;
  std::vector<std::pair<std::string, CloudFault>> faults_;
  std::vector<std::pair<std::string, std::pair<long long, int>>> forced_;
  std::vector<CloudRequest> requests_;
  std::map<std::string, std::string> challenges_;  // session -> random text
  std::map<std::string, std::string> signedIn_;    // session -> account user
  std::string regCode_, regSession_;
  std::vector<uint8_t> regImage_;
  unsigned tokenCounter_ = 0;
};

}  // namespace orvsim
