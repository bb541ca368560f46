// Cameras of a local network as the LAN search sees them: one UDP socket on port 3001 that answers
// every search message with one reply per camera, applies modify and restore messages addressed to
// one of its cameras (by serial number), and lets a test change a camera between searches, add
// extra datagrams (malformed texts, replies of another message type) and inspect what it received.
// It writes and reads the messages from their texts with its own code, not the client's. The wire
// faults of the simulator base apply to its replies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/SimServer.h"

namespace orvsim {

class LanCameraSim : public SimServer {
 public:
  struct Account {
    std::string user, password, group, status;
  };
  struct Camera {
    std::string serial;
    std::string type = "NVS-2000";
    bool typeAttribute = true;  // false: DEVICE_TYPE without its DeviceType attribute
    std::string mac = "00:11:22:33:44:55";
    int dhcp = 0;
    std::string ip, netmask = "255.255.255.0", gateway, dns1, dns2;
    int auth = 1, videoPort = 554, rtpOverRtsp = 0, ptzPort = 8091, webPort = 80;
    std::vector<Account> accounts;
    bool lanAtRoot = false;  // LANConfig directly under the root element
  };
  // One datagram the simulator received.
  struct Message {
    std::string type, code, flag;
    std::string serial;  // IPC_SERIALNUMBER of the body, if any
    std::string text;    // the whole datagram
  };

  LanCameraSim();
  ~LanCameraSim() override;
  LanCameraSim(const LanCameraSim&) = delete;
  LanCameraSim& operator=(const LanCameraSim&) = delete;

  // Listens on addr:port with broadcast reception. False when the socket cannot be set up.
  bool Start(const std::string& addr = "0.0.0.0", uint16_t port = 3001);
  void Stop();

  void AddCamera(const Camera& c);
  // Changes a camera in place (under the simulator's lock); false for an unknown serial number.
  bool Change(const std::string& serial, const std::function<void(Camera&)>& fn);
  bool Get(const std::string& serial, Camera* out) const;
  // Datagrams sent after the cameras' replies to every search.
  void SetExtraReplies(const std::vector<std::string>& texts);
  // Faults applied to every reply datagram (silence: searches get no answer).
  void SetFaults(const SimFaults& faults);

  std::vector<Message> Received() const;
  int Searches() const;
  // Waits (bounded) until pred holds over the received messages; true when it did.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred, int timeoutMs = 10000) const;
  // Waits until more than `count` searches have arrived.
  bool WaitSearches(int count, int timeoutMs = 10000) const;

  // The search reply of one camera (code 3) with a message type and flag of choice.
  static std::string ReplyText(const Camera& c, const std::string& type = "SYSTEM_SEARCHIPC_MESSAGE",
                               int flag = 0);

 private:
  void OnDatagram(int fd, const sockaddr_in& from, const std::string& text) override;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Camera> cameras_;
  std::vector<std::string> extra_;
  std::vector<Message> received_;
  int searches_ = 0;
  SimFaults faults_;
};

}  // namespace orvsim
