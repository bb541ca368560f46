// The SVPI head: golden wire bytes, the kind checks of both paths and the byte-by-byte search
// for the magic.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/VmsProto/MSMsgHead.h"

namespace {

// A zlib login request head as it travels: "SVPI", 5, 3, length 0x0123, unzipped 1520 (0x5F0),
// type 0x1401, params 0.
const uint8_t kGoldenHead[24] = {0x53, 0x56, 0x50, 0x49, 0x05, 0x03, 0x23, 0x01, 0xF0, 0x05, 0x00, 0x00,
                                 0x01, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(MsgHead, EncodesAndDecodesTheGoldenBytes) {
  // The zeroed struct matters: the golden head has zeros in both Param fields, which are not set
  // before the first encoding.
  MSMsgHead_t h{};
  h.magic = MSMSGMAGIC;
  h.ZipType = 5;
  h.MsgVersion = 3;
  h.MsgLength = 0x0123;
  h.LengthNoZip = 1520;
  h.MsgType = 0x1401;
  uint8_t out[24];
  orv::PutMsgHead(h, out);
  EXPECT_EQ(0, std::memcmp(out, kGoldenHead, 24));

  // Decodes the golden bytes instead of out, so that an error made the same way in both directions
  // cannot cancel out.
  MSMsgHead_t back = orv::GetMsgHead(kGoldenHead);
  EXPECT_EQ(back.magic, MSMSGMAGIC);
  EXPECT_EQ(back.MsgLength, 0x0123);
  EXPECT_EQ(back.LengthNoZip, 1520u);
  EXPECT_EQ(back.MsgType, 0x1401u);

  // Media-server words travel in the last two fields.
  h.Param1 = 0x11223344;
  h.Param2 = 0xA1B2C3D4;
  orv::PutMsgHead(h, out);
  // Param1 starts at byte 16 and Param2 at byte 20, each with its lowest byte first.
  const uint8_t tail[8] = {0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1};
  EXPECT_EQ(0, std::memcmp(out + 16, tail, 8));
  back = orv::GetMsgHead(out);
  EXPECT_EQ(back.Param1, 0x11223344u);
  EXPECT_EQ(back.Param2, 0xA1B2C3D4u);
}

TEST(MsgHead, KindChecksOfEachPath) {
  // Both fields have to match: 4/3 and 5/3 pass on one path, 2/1 on the other, and 2/3 on neither.
  struct Case {
    uint8_t zip, version;
    bool vms, ms;
  } cases[] = {
      {4, 3, true, false}, {5, 3, true, false}, {1, 1, false, false}, {2, 1, false, true},
      {6, 3, false, false}, {5, 2, false, false}, {4, 7, false, false}, {2, 3, false, false},
  };
  for (const Case& c : cases) {
    MSMsgHead_t h{};
    h.ZipType = c.zip;
    h.MsgVersion = c.version;
    EXPECT_EQ(orv::IsVmsHeadKind(h), c.vms) << int(c.zip) << "/" << int(c.version);
    EXPECT_EQ(orv::IsMsHeadKind(h), c.ms) << int(c.zip) << "/" << int(c.version);
  }
}

TEST(MsgHead, MagicIsFoundAtEveryOffsetAndPartialTailsAreKept) {
  // at is the offset of the magic or, without one, of the first byte that could still begin it, so
  // that a reader can discard what stands before and keep the rest. "abSV" gives 2; "SVPx" gives
  // 4, the full length.
  struct Case {
    std::string bytes;
    size_t at;
  } cases[] = {
      {"SVPI", 0},        {"xSVPI", 1},     {"xySVPIabc", 2}, {"xyzSVPI", 3},
      {"SVSVPI", 2},      {"SSVPI", 1},     {"", 0},          {"abc", 3},
      {"abcS", 3},        {"abSV", 2},      {"aSVP", 1},      {"SVP", 0},
      {"SVPx", 4},        {"IPVS", 3},      {"SVPSVPI", 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(orv::FindMsgMagic(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.at)
        << "'" << c.bytes << "'";
}

}  // namespace
