// The LAN camera simulator on its own, over unicast on loopback: replies to a search, applies a
// modify only to the camera it names, and shapes its reply datagrams by the base's wire faults.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sim/LanCameraSim.h"

namespace {

using orvsim::LanCameraSim;

// Msg_code 1 makes this a search. The modify test edits this text by finding exact substrings, so
// their spelling must stay in step.
const char kSearch[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\n"
    "Msg_type=\"SYSTEM_SEARCHIPC_MESSAGE\"\nMsg_code=\"1\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n"
    "</MESSAGE_BODY>\n</XML_VELMAR>";

// Owns one UDP socket and closes it on destruction, so a copy would close the same descriptor
// twice. The socket is not bound by hand; the first send gives it the local port that replies come
// back to.
class Client {
 public:
  Client(const std::string& addr, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &to_.sin_addr);
  }
  ~Client() { close(fd_); }
  void Send(const std::string& text) {
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }
  // The next datagram, or empty after a bounded wait.
  std::string Next() {
    // One recv takes one whole datagram, and the buffer is larger than any UDP payload over IPv4,
    // so nothing is cut. A timeout, an error and an empty datagram all give "".
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return "";
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// Other fields keep their defaults, so ReplyText of the same call yields the text expected from
// the simulator.
LanCameraSim::Camera Cam(const std::string& sn, const std::string& ip) {
  LanCameraSim::Camera c;
  c.serial = sn;
  c.ip = ip;
  return c;
}

TEST(LanCameraSim, AnswersSearchesAndAppliesModifyToTheNamedCamera) {
  LanCameraSim sim;
  // Port 0 lets the system pick a free port, so Port() is read only after Start.
  ASSERT_TRUE(sim.Start("127.0.25.2", 0));
  sim.AddCamera(Cam("SN-1", "10.0.0.1"));
  sim.AddCamera(Cam("SN-2", "10.0.0.2"));
  Client c("127.0.25.2", sim.Port());
  c.Send(kSearch);
  // One datagram comes per camera, in the order they were added.
  EXPECT_EQ(c.Next(), LanCameraSim::ReplyText(Cam("SN-1", "10.0.0.1")));
  EXPECT_EQ(c.Next(), LanCameraSim::ReplyText(Cam("SN-2", "10.0.0.2")));
  ASSERT_TRUE(sim.WaitSearches(0));

  std::string modify = kSearch;
  // 12 is the length of Msg_code="1" with its quotes. The next replace removes 0 characters, so it
  // inserts before the closing tag.
  modify.replace(modify.find("Msg_code=\"1\""), 12, "Msg_code=\"2\"");
  modify.replace(modify.find("</MESSAGE_BODY>"), 0,
                 "<IPC_SERIALNUMBER SerialNumber=\"SN-2\" /><NetSDK_LANConfig IPAddress=\"10.0.0.9\" DHCP=\"1\" />"
                 "<MediaStreamConfig><StreamAccess VideoPort=\"8554\" /></MediaStreamConfig>\n");
  c.Send(modify);
  // The test reads no reply to the modify, so it waits for the second message, after the search,
  // before looking at the cameras.
  ASSERT_TRUE(sim.WaitFor([](const std::vector<LanCameraSim::Message>& m) { return m.size() >= 2; }));
  LanCameraSim::Camera got;
  ASSERT_TRUE(sim.Get("SN-2", &got));
  EXPECT_EQ(got.ip, "10.0.0.9");
  EXPECT_EQ(got.dhcp, 1);
  EXPECT_EQ(got.videoPort, 8554);
  ASSERT_TRUE(sim.Get("SN-1", &got));
  EXPECT_EQ(got.ip, "10.0.0.1");
  EXPECT_EQ(sim.Received()[1].serial, "SN-2");
}

TEST(LanCameraSim, RepliesFollowTheWireFaults) {
  const std::string reply = LanCameraSim::ReplyText(Cam("SN-1", "10.0.0.1"));
  struct Case {
    const char* what;
    orvsim::SimFaults faults;
    std::string first, second;  // the first two datagrams that arrive
  };
  orvsim::SimFaults garbage, half, split;
  garbage.garbage = "noise";
  half.earlyClose = true;
  split.splitBytes = 100;
  split.splitPauseMs = 0;
  // The split row checks bytes 0 to 99 and 100 to 199 of the reply, each as its own datagram. An
  // empty second means no second read is made.
  const Case cases[] = {
      {"garbage first", garbage, "noise", reply},
      {"cut in half", half, reply.substr(0, reply.size() / 2), ""},
      {"split", split, reply.substr(0, 100), reply.substr(100, 100)},
  };
  for (const auto& k : cases) {
    // A fresh simulator and client per case keep unread pieces of one reply out of the next case.
    LanCameraSim sim;
    ASSERT_TRUE(sim.Start("127.0.25.3", 0));
    sim.AddCamera(Cam("SN-1", "10.0.0.1"));
    sim.SetFaults(k.faults);
    Client c("127.0.25.3", sim.Port());
    c.Send(kSearch);
    EXPECT_EQ(c.Next(), k.first) << k.what;
    if (!k.second.empty()) {
      EXPECT_EQ(c.Next(), k.second) << k.what;
    }
  }
}

}  // namespace
