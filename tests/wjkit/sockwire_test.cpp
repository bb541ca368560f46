// Byte layouts of the connection manager and the UDP/IPv4 driver, against golden
// byte strings written out by hand from the layouts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "p2p/transport/wjSockDriv/wjSockUDP4.h"
#include "p2p/transport/wjSockDriv/wjSockUDP4Msg.h"
#include "p2p/transport/wjSocketProcMsg.h"

namespace {

// Checks the encoders against hand-written bytes and the decoders on those same bytes, then feeds
// the decoders input that is one byte short or carries a foreign code. The last test covers which
// control codes are accepted by length and mode. This helper builds the addresses: the IPv4
// address goes into word 3 in network order, while port and second stay in host order, so the
// encoders must swap those two.
WJ_ADDR_S V4(const char* ip, uint16_t port, uint16_t second = 0) {
  WJ_ADDR_S a{};
  inet_pton(AF_INET, ip, &a.address[3]);
  a.port = port;
  a.second = second;
  return a;
}

// The cases sit on both sides of each boundary in byte 1. An empty vector may hand over a null
// pointer, so the length has to be looked at first; the leading 9 shows that byte 0 does not
// matter.
TEST(WjSockWire, KindByByteOne) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t kind;
  } cases[] = {
      {{}, WJ_SOCK_KIND_SHORT},        {{0}, WJ_SOCK_KIND_SHORT},
      {{0, 0x00}, WJ_SOCK_KIND_SESSION}, {{0, 0x3F}, WJ_SOCK_KIND_SESSION},
      {{0, 0x40}, WJ_SOCK_KIND_RELAY},   {{0, 0x41}, WJ_SOCK_KIND_CONNECT},
      {{0, 0x7F}, WJ_SOCK_KIND_CONNECT}, {{0, 0x80}, WJ_SOCK_KIND_CONTROL},
      {{9, 0xFF}, WJ_SOCK_KIND_CONTROL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wjSockPacketKind(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.kind)
        << (c.bytes.size() > 1 ? c.bytes[1] : -1);
}

TEST(WjSockWire, RelayWrapperGolden) {
  // 192.168.1.20 port 0x1F90 (8080), second field 0x0102.
  const uint8_t golden[24] = {0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xA8, 1, 20,
                              0x1F, 0x90, 0x01, 0x02};
  uint8_t out[24];
  // A non-zero fill exposes any byte the encoder leaves unwritten, since most of the expected
  // bytes are zero.
  std::memset(out, 0xEE, sizeof out);
  wjRelayWrapPut(out, V4("192.168.1.20", 8080, 0x0102));
  EXPECT_EQ(std::memcmp(out, golden, 24), 0);
  WJ_ADDR_S back{};
  ASSERT_TRUE(wjRelayWrapGet(golden, 24, &back));
  WJ_ADDR_S want = V4("192.168.1.20", 8080, 0x0102);
  // Compares the whole struct, so words 0 to 2 must come back as zero too.
  EXPECT_EQ(std::memcmp(&back, &want, sizeof back), 0);
  EXPECT_FALSE(wjRelayWrapGet(golden, 23, &back)) << "shorter than the wrapper";
  uint8_t notWrap[24];
  std::memcpy(notWrap, golden, 24);
  // Right length but a connect code, so only the code can cause the refusal.
  notWrap[1] = 0x41;
  EXPECT_FALSE(wjRelayWrapGet(notWrap, 24, &back));
}

TEST(WjSockWire, ConnectMessageGolden) {
  WJ_CNNT_MSG m{};
  m.code = WJ_CNNT_REQUEST;
  m.flags = 0x15;
  m.type = 0;
  m.slot[0] = V4("10.0.0.1", 5000);
  m.slot[2] = V4("10.0.0.2", 0x1234, 7);
  uint8_t out[84];
  wjCnntMsgPut(out, m);
  // Slot i starts at 4 + 20 * i, so slot 2 is at 44 and four slots end at 84. Slots 1 and 3 stay
  // zero on both sides.
  uint8_t golden[84] = {0, 0x42, 0x15, 0};
  // slot 0 at 4: 10.0.0.1 in word 3, port 5000 = 0x1388
  const uint8_t s0[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1, 0x13, 0x88, 0, 0};
  const uint8_t s2[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2, 0x12, 0x34, 0, 7};
  std::memcpy(golden + 4, s0, 20);
  std::memcpy(golden + 44, s2, 20);
  EXPECT_EQ(std::memcmp(out, golden, 84), 0);
  WJ_CNNT_MSG back{};
  ASSERT_TRUE(wjCnntMsgGet(golden, 84, &back));
  EXPECT_EQ(back.code, 0x42);
  EXPECT_EQ(back.flags, 0x15);
  EXPECT_EQ(back.slot[2].port, 0x1234);
  EXPECT_EQ(back.slot[2].second, 7);
  EXPECT_EQ(std::memcmp(&back.slot[0], &m.slot[0], sizeof(WJ_ADDR_S)), 0);
  EXPECT_FALSE(wjCnntMsgGet(golden, 83, &back)) << "a connect message is 84 bytes";
  // 0x40 and 0x80 are the neighbours of the connect range 0x41 to 0x7F, one on each side.
  golden[1] = 0x40;
  EXPECT_FALSE(wjCnntMsgGet(golden, 84, &back));
  golden[1] = 0x80;
  EXPECT_FALSE(wjCnntMsgGet(golden, 84, &back));
}

TEST(WjSockWire, TunnelHeaderGolden) {
  tagWJ_ADDR_IPv4_S pub{};
  inet_pton(AF_INET, "203.0.113.9", &pub.ip);
  // The port is above 32767, so a decoder that treated it as signed would show here.
  pub.port = 40000;  // 0x9C40
  pub.second = 0;
  const uint8_t golden[12] = {0, 0x80, 0, 0, 203, 0, 113, 9, 0x9C, 0x40, 0, 0};
  uint8_t out[12];
  wjUdp4TunnelHeaderPut(out, pub);
  EXPECT_EQ(std::memcmp(out, golden, 12), 0);
  tagWJ_ADDR_IPv4_S back{};
  ASSERT_TRUE(wjUdp4TunnelHeaderGet(golden, 12, &back));
  EXPECT_EQ(back.ip, pub.ip);
  EXPECT_EQ(back.port, pub.port);
  EXPECT_FALSE(wjUdp4TunnelHeaderGet(golden, 11, &back));
}

// Every control code at and just below its minimum length, in both modes.
TEST(WjSockWire, ControlCodesAtAndBelowTheirMinimum) {
  // The client column is the result expected for mode 0, the server column for mode 1. Code 0x88
  // has a minimum length and yet is refused in both.
  struct Case {
    uint8_t code;
    uint32_t min;
    bool client, server;
  } cases[] = {
      {0x80, 12, true, true},   {0x81, 44, false, true}, {0x82, 44, true, false}, {0x83, 44, false, true},
      {0x84, 44, true, true},   {0x85, 44, false, true}, {0x86, 44, true, true},  {0x87, 12, false, true},
      {0x88, 12, false, false}, {0x89, 44, true, true},  {0x8A, 44, true, true},  {0x8B, 20, true, false},
      {0x8C, 20, true, false},  {0x8D, 12, true, true},  {0x8E, 12, true, false}, {0x8F, 84, true, true},
      {0x90, 84, true, false},  {0x91, 84, true, true},  {0x92, 84, true, false}, {0x93, 36, true, false},
      {0x94, 36, true, false},  {0x95, 20, true, false}, {0x96, 20, true, false},
  };
  // Longer than the largest minimum, 84, and zero except for byte 1, so the outcome hangs on code,
  // length and mode.
  std::vector<uint8_t> d(100, 0);
  for (const auto& c : cases) {
    d[1] = c.code;
    EXPECT_EQ(wjUdp4CtrlMinLen(c.code), c.min) << std::hex << int(c.code);
    EXPECT_EQ(wjUdp4CtrlAccept(d.data(), c.min, 0), c.client) << std::hex << int(c.code);
    EXPECT_EQ(wjUdp4CtrlAccept(d.data(), c.min, 1), c.server) << std::hex << int(c.code);
    EXPECT_FALSE(wjUdp4CtrlAccept(d.data(), c.min - 1, 0)) << std::hex << int(c.code);
    EXPECT_FALSE(wjUdp4CtrlAccept(d.data(), c.min - 1, 1)) << std::hex << int(c.code);
  }
  // The counter is an int because a uint8_t would wrap after 0xFF and the loop would not end. At
  // 100 bytes, length cannot be what gets these codes refused.
  for (int code = 0x97; code <= 0xFF; ++code) {
    d[1] = static_cast<uint8_t>(code);
    EXPECT_FALSE(wjUdp4CtrlAccept(d.data(), 100, 0)) << code;
    EXPECT_FALSE(wjUdp4CtrlAccept(d.data(), 100, 1)) << code;
  }
}

}  // namespace
