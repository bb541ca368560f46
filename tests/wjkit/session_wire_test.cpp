// Session packets against golden byte strings written out by hand from their
// layouts, both ways, and the lengths and values a receiver must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "p2p/transport/wjSocketWire.h"

namespace {

// Text must hold whole digit pairs: a space is skipped between pairs only, and a lone last digit
// would carry p past the terminating NUL.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Sixteen bytes are spelled out: type 1 in bytes 0-1, two zero bytes, the receiver stamp at 4, the
// sender stamp at 8 and "cam1" at 12. The resize adds the zero rest of the 128-byte name field, as
// 12 + 128 = 140.
std::vector<uint8_t> InitGolden() {
  std::vector<uint8_t> g = Hex("00 01 00 00 01 02 03 04 A1 B2 C3 D4 63 61 6D 31");
  g.resize(WJ_SK_INIT_SIZE, 0);
  return g;
}

TEST(WjSessionWire, InitQueryGoldenBothWays) {
  WJ_SK_INIT_S q{};
  q.type = WJ_SK_TYPE_INITQ;
  q.recvStamp = 0x01020304;
  q.sendStamp = 0xA1B2C3D4;
  std::strcpy(q.name, "cam1");
  // The buffer is larger than the packet and filled with 0xEE, so that a write past byte 139 shows
  // up in byte 140.
  std::vector<uint8_t> out(200, 0xEE);
  ASSERT_EQ(wjSkInitWrite(out.data(), 200, q), 140u);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 140), InitGolden());
  EXPECT_EQ(out[140], 0xEE) << "nothing past the packet is written";

  WJ_SK_INIT_S r{};
  ASSERT_TRUE(wjSkInitRead(InitGolden().data(), 140, &r));
  EXPECT_EQ(r.type, WJ_SK_TYPE_INITQ);
  EXPECT_EQ(r.recvStamp, 0x01020304u);
  EXPECT_EQ(r.sendStamp, 0xA1B2C3D4u);
  EXPECT_STREQ(r.name, "cam1");
}

TEST(WjSessionWire, InitReplyGoldenBothWays) {
  // Type 2 with a zero receiver stamp, and a sender stamp near the top of the range, which would
  // show a sign or width error in the conversion.
  std::vector<uint8_t> g = Hex("00 02 00 00 00 00 00 00 FF FF FF FE 5F 43 4C 54 5F 61");  // "_CLT_a"
  g.resize(140, 0);
  WJ_SK_INIT_S q{};
  q.type = WJ_SK_TYPE_INITR;
  q.recvStamp = 0;
  q.sendStamp = 0xFFFFFFFE;
  std::strcpy(q.name, "_CLT_a");
  uint8_t out[140];
  // Without this fill, stack bytes that happen to be zero could hide a writer that leaves the rest
  // of the name field untouched.
  std::memset(out, 0xAB, sizeof out);
  ASSERT_EQ(wjSkInitWrite(out, sizeof out, q), 140u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 140), g) << "the name field is zero after the name";
  WJ_SK_INIT_S r{};
  ASSERT_TRUE(wjSkInitRead(g.data(), 140, &r));
  EXPECT_EQ(r.type, WJ_SK_TYPE_INITR);
  EXPECT_EQ(r.sendStamp, 0xFFFFFFFEu);
  EXPECT_STREQ(r.name, "_CLT_a");
}

TEST(WjSessionWire, InitRefusedAndNameCut) {
  std::vector<uint8_t> g = InitGolden();
  WJ_SK_INIT_S r{};
  EXPECT_FALSE(wjSkInitRead(g.data(), 139, &r)) << "shorter than 140";
  // Types 5 and 6 are the data and ack packets of the tests below, so a valid packet of another
  // kind is refused as firmly as an unknown type.
  for (uint8_t type : {0, 3, 5, 6, 0x40}) {
    g[1] = type;
    EXPECT_FALSE(wjSkInitRead(g.data(), 140, &r)) << int(type);
  }
  // A name field without its NUL is read as its first 127 characters.
  g = InitGolden();
  // The name field runs from byte 12 to the last byte of the packet, so this removes every NUL a
  // reader could stop at; a plain string copy would run off the end.
  std::memset(g.data() + 12, 'x', 128);
  ASSERT_TRUE(wjSkInitRead(g.data(), 140, &r));
  EXPECT_EQ(std::strlen(r.name), 127u);
  // A longer packet is read by its first 140 bytes.
  g.resize(300, 'y');
  EXPECT_TRUE(wjSkInitRead(g.data(), 300, &r));
  // Writing a 200-character name cuts it to 127 with its NUL in byte 139.
  WJ_SK_INIT_S q{};
  q.type = WJ_SK_TYPE_INITQ;
  std::memset(q.name, 'n', sizeof q.name);  // no NUL at all
  uint8_t out[140];
  ASSERT_EQ(wjSkInitWrite(out, 140, q), 140u);
  // Byte 138 is 12 + 126, the 127th and last character kept.
  EXPECT_EQ(out[138], 'n');
  EXPECT_EQ(out[139], 0);
  // With one byte too few the writer reports 0 and not a shortened packet.
  EXPECT_EQ(wjSkInitWrite(out, 139, q), 0u);
}

TEST(WjSessionWire, FragmentHeaderGoldenBothWays) {
  // Big-endian layout: type 5 at 0, flags at 2, priority at 3, receiver stamp at 4, sequence at 8,
  // object id at 12, code at 16, param at 18 and extra at 20. The fields hold different values, so
  // two swapped fields cannot pass.
  const std::vector<uint8_t> g = Hex("00 05 03 02 11 22 33 44 00 00 01 05 DE AD BE EF 01 02 03 04 05 06 07 08");
  WJ_SK_DATA_S h{};
  h.flags = WJ_SK_FLAG_ACKREQ | WJ_SK_FLAG_LAST;
  h.priority = 2;
  h.recvStamp = 0x11223344;
  h.sequence = 0x105;
  h.objectId = 0xDEADBEEF;
  h.code = 0x0102;
  h.param = 0x0304;
  h.extra = 0x05060708;
  uint8_t out[24];
  ASSERT_EQ(wjSkDataWrite(out, 24, h), 24u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 24), g);
  EXPECT_EQ(wjSkDataWrite(out, 23, h), 0u);

  // The payload byte makes the packet longer than its header; it must neither disturb the read nor
  // be changed by the stamping further down.
  std::vector<uint8_t> pkt = g;
  pkt.push_back(0x99);  // one payload byte
  WJ_SK_DATA_S r{};
  ASSERT_TRUE(wjSkDataRead(pkt.data(), 25, &r));
  EXPECT_EQ(r.flags, 3);
  EXPECT_EQ(r.priority, 2);
  EXPECT_EQ(r.recvStamp, 0x11223344u);
  EXPECT_EQ(r.sequence, 0x105u);
  EXPECT_EQ(r.objectId, 0xDEADBEEFu);
  EXPECT_EQ(r.code, 0x0102);
  EXPECT_EQ(r.param, 0x0304);
  EXPECT_EQ(r.extra, 0x05060708u);

  // Stamping at transmission patches receiver stamp, sequence and the request flag only.
  wjSkDataStamp(pkt.data(), 0xA0B0C0D0, 0x01020304, false);
  // Flags go from 3 to 2: the request bit is cleared and the last-fragment bit stays. Type and
  // priority keep their bytes.
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin(), pkt.begin() + 12), Hex("00 05 02 02 A0 B0 C0 D0 01 02 03 04"));
  wjSkDataStamp(pkt.data(), 0xA0B0C0D0, 0x01020304, true);
  // The same packet is stamped again, as for a retransmission, and the request bit comes back: 2 |
  // 1 = 3.
  EXPECT_EQ(pkt[2], 3);
  EXPECT_EQ(std::vector<uint8_t>(pkt.begin() + 12, pkt.begin() + 24), std::vector<uint8_t>(g.begin() + 12, g.end()));
  EXPECT_EQ(pkt[24], 0x99);
}

TEST(WjSessionWire, FragmentRefused) {
  // Priority 3 is the highest one accepted, so this header is valid until a byte is changed below.
  std::vector<uint8_t> g = Hex("00 05 00 03 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  WJ_SK_DATA_S r{};
  EXPECT_TRUE(wjSkDataRead(g.data(), 24, &r)) << "a bare header is read; the session drops empty payloads";
  EXPECT_FALSE(wjSkDataRead(g.data(), 23, &r));
  g[3] = 4;
  EXPECT_FALSE(wjSkDataRead(g.data(), 24, &r)) << "priority above 3";
  g[3] = 0xFF;
  EXPECT_FALSE(wjSkDataRead(g.data(), 24, &r));
  // Priority is put back to a valid value first, so that the type alone causes the next refusal.
  g[3] = 0;
  g[1] = 6;
  EXPECT_FALSE(wjSkDataRead(g.data(), 24, &r)) << "not a data packet";
}

TEST(WjSessionWire, AckGoldenBothWays) {
  // Type 6, kind 1, priority 3, then the stamp at 4, next at 8 and the 16-bit free count at 12.
  // Two zero bytes fill the packet to 16.
  const std::vector<uint8_t> g = Hex("00 06 01 03 CA FE BA BE 00 01 00 02 00 10 00 00");
  WJ_SK_ACK_S a{};
  a.kind = WJ_SK_ACK_KIND_LOSS;
  a.priority = 3;
  a.recvStamp = 0xCAFEBABE;
  a.next = 0x00010002;
  a.free = 0x10;
  uint8_t out[16];
  // The closing two zero bytes belong to no field set here; the fill proves that the writer clears
  // them.
  std::memset(out, 0x77, sizeof out);
  ASSERT_EQ(wjSkAckWrite(out, 16, a), 16u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), g);
  EXPECT_EQ(wjSkAckWrite(out, 15, a), 0u);

  WJ_SK_ACK_S r{};
  ASSERT_TRUE(wjSkAckRead(g.data(), 16, &r));
  EXPECT_EQ(r.kind, 1);
  EXPECT_EQ(r.priority, 3);
  EXPECT_EQ(r.recvStamp, 0xCAFEBABEu);
  EXPECT_EQ(r.next, 0x00010002u);
  EXPECT_EQ(r.free, 0x10);

  // Later cases start again from the golden bytes, so a refusal comes from one wrong field and not
  // from a leftover of the case before.
  std::vector<uint8_t> bad = g;
  EXPECT_FALSE(wjSkAckRead(bad.data(), 15, &r));
  bad[2] = 2;
  EXPECT_FALSE(wjSkAckRead(bad.data(), 16, &r)) << "unknown kind";
  bad = g;
  bad[3] = 4;
  EXPECT_FALSE(wjSkAckRead(bad.data(), 16, &r)) << "priority above 3";
  bad = g;
  // Type 5 is a data packet, which the ack reader must leave alone even when the length would do.
  bad[1] = 5;
  EXPECT_FALSE(wjSkAckRead(bad.data(), 16, &r));
}

}  // namespace
