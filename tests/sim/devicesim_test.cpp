// The device simulator on its own, spoken to with hand-written bytes: it must answer the protocol
// as a device does (frame head, envelope text), whatever our client does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "sim/DeviceSim.h"

namespace {

// Returns a connected blocking socket that the caller must close, or -1. The failed path closes
// the socket itself, so a caller that stops on -1 leaks nothing.
int ConnectTo(const orvsim::DeviceSim& sim) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(sim.Port());
  inet_pton(AF_INET, sim.Address().c_str(), &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes, or fewer when the peer stops (bounded wait).
std::string ReadN(int fd, size_t n) {
  std::string out;
  // TCP may hand over one frame in several pieces, so the loop gathers until n bytes are in. The
  // 5000 ms bound applies to each wait, not to the whole read.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    // Asking for no more than what is still missing leaves later bytes in the socket: reading the
    // 8-byte head does not eat into the text that the next call reads.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// The noise ends in 58 91, the first half of the sync word. The stream then reads 58 91 58 91 58
// 51, so a match that breaks at the fourth byte must still keep the 58 91 just before 58 51 as the
// true start.
TEST(DeviceSim, AnswersAHandWrittenLoginWithTheDevicesBytes) {
  orvsim::DeviceSim sim;
  ASSERT_TRUE(sim.Start("127.0.9.60"));
  // The placeholder is filled in by the simulator: the reply expected below carries 1001 in its
  // place.
  sim.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"%SESSION%\"/>");
  int fd = ConnectTo(sim);
  ASSERT_GE(fd, 0);
  const std::string request =
      "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"USER_AUTH_MESSAGE\"\n"
      "Msg_code=\"CMD_USER_AUTH\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<USER_AUTH_PARAM\nUsername=\"a\"\nPassword=\"b\"\n"
      "AuthMethod=\"1\"/>\n</MESSAGE_BODY>\n</XML_VELMAR>";
  // Noise first, then the frame: sync word 58 91 58 51, little-endian length, the text.
  std::string bytes = std::string("\x00\x13\x58\x91", 4) + std::string("\x58\x91\x58\x51", 4);
  // The length counts the text only, not the 8 bytes of head. Low byte first, a length of 300
  // (0x12C) would go out as 2C 01 00 00.
  uint32_t len = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  bytes += request;
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), 0));

  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"USER_AUTH_MESSAGE\"\n"
      "Msg_code=\"CMD_USER_AUTH\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<USER_AUTH_RESPONSE Sessionid=\"1001\"/>\n"
      "</MESSAGE_BODY>\n</XML_VELMAR>";
  std::string head = ReadN(fd, 8);
  ASSERT_EQ(8u, head.size());
  EXPECT_EQ(std::string("\x58\x91\x58\x51", 4), head.substr(0, 4));
  // Each byte passes through uint8_t because a signed char of 0x80 or more would spread its sign
  // over the higher bytes. The top byte is widened to uint32_t before the shift, since shifting it
  // by 24 as an int could reach the sign bit.
  uint32_t got = static_cast<uint8_t>(head[4]) | static_cast<uint8_t>(head[5]) << 8 |
                 static_cast<uint8_t>(head[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(head[7])) << 24;
  ASSERT_EQ(reply.size(), got);
  EXPECT_EQ(reply, ReadN(fd, got));

  auto msgs = sim.Received();
  ASSERT_EQ(1u, msgs.size());
  EXPECT_EQ("USER_AUTH_MESSAGE", msgs[0].type);
  EXPECT_EQ("CMD_USER_AUTH", msgs[0].code);
  // The body is the raw text between the MESSAGE_BODY tags, with the line breaks next to both tags
  // kept.
  EXPECT_EQ("\n<USER_AUTH_PARAM\nUsername=\"a\"\nPassword=\"b\"\nAuthMethod=\"1\"/>\n", msgs[0].body);
  ::close(fd);
}

TEST(DeviceSim, RefusesWrongAccountsAndClosesOnRequest) {
  orvsim::DeviceSim sim;
  ASSERT_TRUE(sim.Start("127.0.9.61"));
  sim.SetAccount("admin", "right");
  int fd = ConnectTo(sim);
  ASSERT_GE(fd, 0);
  std::string text = orvsim::DeviceSim::Envelope("USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0",
                                                 "<USER_AUTH_PARAM Username=\"admin\" Password=\"wrong\"/>");
  std::string frame = orvsim::DeviceSim::Frame(text);
  ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::send(fd, frame.data(), frame.size(), 0));
  std::string head = ReadN(fd, 8);
  ASSERT_EQ(8u, head.size());
  // The two low length bytes are enough here, as they cover replies of up to 65535 bytes.
  uint32_t got = static_cast<uint8_t>(head[4]) | static_cast<uint8_t>(head[5]) << 8;
  std::string reply = ReadN(fd, got);
  // A refusal keeps the message type and code of the request's envelope form but carries flag 7
  // and an empty body tag.
  EXPECT_NE(std::string::npos, reply.find("Msg_flag=\"7\"\n/>\n<MESSAGE_BODY/>"));
  // A refused login does not drop the line. Checking this first ties the close that follows to
  // CloseConnections.
  ASSERT_TRUE(sim.WaitForOpenConnections(1));
  sim.CloseConnections();
  // ReadN gives an empty string on a close and on a timeout alike; the count of zero below tells
  // the two apart.
  EXPECT_EQ("", ReadN(fd, 1));
  ASSERT_TRUE(sim.WaitForOpenConnections(0));
  ::close(fd);
}

TEST(DeviceSim, WritesItsAnswersThroughTheSharedFaults) {
  const std::string login = orvsim::DeviceSim::Frame(orvsim::DeviceSim::Envelope(
      "USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0", "<USER_AUTH_PARAM Username=\"a\" Password=\"b\"/>"));
  const std::string answer = orvsim::DeviceSim::Frame(orvsim::DeviceSim::Envelope(
      "USER_AUTH_MESSAGE", "CMD_USER_AUTH", "0", "<USER_AUTH_RESPONSE Sessionid=\"1001\"/>"));
  struct Row {
    const char* name;
    orvsim::SimFaults faults;
    std::string expected;  // the bytes read up to the close (or a bounded wait)
  };
  // Starts from default faults and lets the row change one field, so each row shows a single
  // fault.
  auto F = [](auto set) {
    orvsim::SimFaults f;
    set(f);
    return f;
  };
  std::string longer = answer;
  // Byte 4 is the low byte of the length. Adding 3 to it alone equals adding 3 to the length only
  // while it is at most 252, as no carry goes into byte 5.
  longer[4] = static_cast<char>(longer[4] + 3);  // the length word, three bytes too many
  const std::vector<Row> rows = {
      {"split writes", F([](auto& f) { f.splitBytes = 5; }), answer},
      {"garbage first", F([](auto& f) { f.garbage = "\x58\x91zz"; }), "\x58\x91zz" + answer},
      {"wrong length", F([](auto& f) { f.lengthDelta = 3; }), longer},
      {"early close", F([](auto& f) { f.earlyClose = true; }), answer.substr(0, answer.size() / 2)},
      {"close at once", F([](auto& f) { f.closeAtOnce = true; }), ""},
      {"silence", F([](auto& f) { f.silence = true; }), ""},
  };
  // One simulator serves all rows, so its record of received messages grows from row to row.
  orvsim::DeviceSim sim;
  ASSERT_TRUE(sim.Start("127.0.9.62"));
  sim.SetLoginReplyBody("<USER_AUTH_RESPONSE Sessionid=\"1001\"/>");
  for (const auto& r : rows) {
    sim.SetFaults(r.faults);
    int fd = ConnectTo(sim);
    ASSERT_GE(fd, 0) << r.name;
    ASSERT_EQ(static_cast<ssize_t>(login.size()), ::send(fd, login.data(), login.size(), 0)) << r.name;
    if (r.expected.empty()) {
      // Nothing comes; a silent device keeps the line until the device closes it.
      if (r.faults.silence) {
        // The count is cumulative: one login per row, and silence is the sixth row. Adding or
        // moving rows before it changes this number.
        ASSERT_TRUE(sim.WaitForCount("USER_AUTH_MESSAGE", 6)) << r.name;
        ASSERT_TRUE(sim.WaitForOpenConnections(1)) << r.name;
        sim.CloseConnections();
      }
      EXPECT_EQ("", ReadN(fd, 1)) << r.name;
    } else {
      EXPECT_EQ(r.expected, ReadN(fd, r.expected.size())) << r.name;
    }
    ::close(fd);
    // The next row starts with no connection left over, which the wait for exactly one open
    // connection in the silence row relies on.
    ASSERT_TRUE(sim.WaitForOpenConnections(0)) << r.name;
  }
  sim.SetFaults(orvsim::SimFaults());
}

}  // namespace
