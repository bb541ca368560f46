// Group protocol messages against fixed bytes, built and read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/node/wjGroup/wjGroupMsg.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Callers give at most 16 values, since the index is not checked. Bytes not given stay zero, so a
// golden comparison also proves that the unused header bytes go out as zero.
Bytes Head(std::initializer_list<uint8_t> first) {
  Bytes b(16, 0);
  size_t i = 0;
  for (uint8_t v : first) b[i++] = v;
  return b;
}

void Append(Bytes& b, std::initializer_list<uint8_t> more) { b.insert(b.end(), more); }

TEST(GroupMsg, RefRequestBothWays) {
  for (uint32_t action : {0u, 1u}) {
    uint8_t buf[32];
    ASSERT_EQ(wjGroupPackRefRequest(buf, sizeof buf, action), 16u);
    EXPECT_EQ(Bytes(buf, buf + 16), Head({static_cast<uint8_t>(action)}));
    uint32_t got = 9;
    ASSERT_EQ(wjGroupParseRefRequest(buf, 16, &got), 1u);
    EXPECT_EQ(got, action);
  }
  // One byte short of the 16-byte request: packing and parsing both answer 0.
  uint8_t small[15] = {};
  EXPECT_EQ(wjGroupPackRefRequest(small, sizeof small, 1), 0u);
  uint32_t action = 0;
  EXPECT_EQ(wjGroupParseRefRequest(small, sizeof small, &action), 0u) << "short request is ignored";
  Bytes any = Head({7});
  ASSERT_EQ(wjGroupParseRefRequest(any.data(), 16, &action), 1u);
  EXPECT_EQ(action, 1u) << "any non-zero action byte is a join";
}

TEST(GroupMsg, RefReplyGoldenBothWays) {
  // Two members: "ab" with flags 0x12 and "cam-7" with flags 0xFF.
  Bytes golden = Head({0x00, 0x02});
  // An entry is a flags byte, three zero bytes, a big-endian length that counts the NUL, and the
  // text padded with zeros to a multiple of 4. For "ab" the length is 3 and the text takes 4
  // bytes, 12 in all; for "cam-7" they are 6 and 8, 16 in all.
  Append(golden, {0x12, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 0, 0});
  Append(golden, {0xFF, 0, 0, 0, 0, 0, 0, 6, 'c', 'a', 'm', '-', '7', 0, 0, 0});

  std::vector<uint8_t> buf(WJ_GROUP_REPLY_MAX);
  // Each call returns the length so far, which the next one needs as its place to write; the
  // header's count grows with each entry added.
  uint32_t len = wjGroupReplyBegin(buf.data(), static_cast<uint32_t>(buf.size()));
  len = wjGroupReplyAdd(buf.data(), static_cast<uint32_t>(buf.size()), len, 0x312, "ab");
  len = wjGroupReplyAdd(buf.data(), static_cast<uint32_t>(buf.size()), len, 0xFF, "cam-7");
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + len), golden) << "only the low byte of the flags travels";

  uint32_t count = 0;
  WJ_GROUP_ENTRY_S e[4];
  ASSERT_EQ(wjGroupParseRefReply(golden.data(), static_cast<uint32_t>(golden.size()), &count, e, 4), 2);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(e[0].flags, 0x12u);
  EXPECT_STREQ(e[0].name, "ab");
  EXPECT_EQ(e[1].flags, 0xFFu);
  EXPECT_STREQ(e[1].name, "cam-7");
}

TEST(GroupMsg, RefReplyReadingLimits) {
  Bytes two = Head({0x00, 0x02});
  Append(two, {1, 0, 0, 0, 0, 0, 0, 2, 'x', 0, 0, 0});
  Append(two, {2, 0, 0, 0, 0, 0, 0, 2, 'y', 0, 0, 0});
  WJ_GROUP_ENTRY_S e[4];
  uint32_t count = 0;
  // The wanted value is the number of entries read, or -1 when the whole message is refused. The
  // full message is 16 + 12 + 12 = 40 bytes; cut by 2 it still holds 'y' and its NUL, but the
  // missing padding is enough to lose that entry.
  struct Case {
    const char* what;
    Bytes msg;
    uint32_t max;
    int32_t want;
  } cases[] = {
      {"whole", two, 4, 2},
      {"out array bounds the read", two, 1, 1},
      {"cut second entry ends the list", Bytes(two.begin(), two.end() - 2), 4, 1},
      {"fewer than 5 bytes left ends the list", Bytes(two.begin(), two.begin() + 16 + 12 + 4), 4, 1},
      {"header only", Head({0, 5}), 4, 0},
      {"shorter than the header", Bytes(15, 0), 4, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wjGroupParseRefReply(c.msg.data(), static_cast<uint32_t>(c.msg.size()), &count, e, c.max), c.want)
        << c.what;
  }
  // A count below the entries present reads only the count.
  Bytes one = two;
  // Byte 1 is the low byte of the count, so the header now claims one entry while two follow.
  one[1] = 1;
  EXPECT_EQ(wjGroupParseRefReply(one.data(), static_cast<uint32_t>(one.size()), &count, e, 4), 1);

  // Names of 119 characters read; one of 120 makes the whole reply ignored.
  for (size_t n : {119u, 120u}) {
    std::vector<uint8_t> buf(WJ_GROUP_REPLY_MAX);
    uint32_t len = wjGroupReplyBegin(buf.data(), static_cast<uint32_t>(buf.size()));
    len = wjGroupReplyAdd(buf.data(), static_cast<uint32_t>(buf.size()), len, 0, "first");
    // The builder accepts both names, so this limit is the reader's. At 120 the valid "first"
    // entry is lost as well, unlike with a cut entry, which keeps those before it.
    len = wjGroupReplyAdd(buf.data(), static_cast<uint32_t>(buf.size()), len, 0, std::string(n, 'n').c_str());
    ASSERT_GT(len, 0u);
    EXPECT_EQ(wjGroupParseRefReply(buf.data(), len, &count, e, 4), n == 119 ? 2 : -1) << n;
  }
}

TEST(GroupMsg, RefReplyCutAtTheLastEntryThatFits) {
  // Each entry of a 123-character name takes 4 + 4 + 124 bytes; 32752 bytes hold 248 of them.
  std::vector<uint8_t> buf(WJ_GROUP_REPLY_MAX + 100);
  std::string name(123, 'm');
  uint32_t len = wjGroupReplyBegin(buf.data(), static_cast<uint32_t>(buf.size()));
  uint32_t added = 0;
  for (int i = 0; i < 300; ++i) {
    // The result goes to a separate variable because a refused entry returns 0, and storing that
    // in len would lose the end of the message built so far.
    uint32_t next = wjGroupReplyAdd(buf.data(), static_cast<uint32_t>(buf.size()), len, 0, name.c_str());
    if (!next) break;
    len = next;
    ++added;
  }
  EXPECT_EQ(added, 248u);
  EXPECT_EQ(len, 16u + 248u * 132u);
  EXPECT_EQ((buf[0] << 8) | buf[1], 248);
  // The 16 bytes left still take a short entry, and the count follows it.
  len = wjGroupReplyAdd(buf.data(), static_cast<uint32_t>(buf.size()), len, 0, "z");
  // "z" with its NUL pads to 4 bytes, so the entry takes 12 of the 16 left. It also shows that the
  // refused entry above left the message usable.
  EXPECT_EQ(len, 16u + 248u * 132u + 12u);
  EXPECT_EQ((buf[0] << 8) | buf[1], 249);
}

TEST(GroupMsg, RefUpdateGoldenBothWays) {
  Bytes golden = Head({0x01, 0x44});
  Append(golden, {0, 0, 0, 5, 'p', 'e', 'e', 'r', 0, 0, 0, 0});
  uint8_t buf[200];
  // Of 0x744 only 0x44 fits the flags byte. The message is 16 header bytes, 4 of length and 8 for
  // "peer" with its NUL and padding, 28 in all.
  uint32_t len = wjGroupPackRefUpdate(buf, sizeof buf, 1, 0x744, "peer");
  EXPECT_EQ(Bytes(buf, buf + len), golden);
  uint32_t action = 0, flags = 0;
  const char* name = nullptr;
  ASSERT_EQ(wjGroupParseRefUpdate(golden.data(), static_cast<uint32_t>(golden.size()), &action, &flags, &name), 1u);
  EXPECT_EQ(action, 1u);
  EXPECT_EQ(flags, 0x44u);
  EXPECT_STREQ(name, "peer");

  ASSERT_EQ(wjGroupPackRefUpdate(buf, sizeof buf, 0, 0, "x"), 24u);
  ASSERT_EQ(wjGroupParseRefUpdate(buf, 24, &action, &flags, &name), 1u);
  EXPECT_EQ(action, 0u);
  EXPECT_EQ(wjGroupParseRefUpdate(buf, 23, &action, &flags, &name), 0u) << "a cut name field is refused";

  // The name field holds at most 132 bytes: 127 characters go out, 128 do not.
  EXPECT_EQ(wjGroupPackRefUpdate(buf, sizeof buf, 1, 0, std::string(127, 'a').c_str()), 16u + 132u);
  // 128 characters and a NUL make 129 bytes, padded to 132; with the 4 length bytes that is 136,
  // over the limit, though buf itself has room.
  EXPECT_EQ(wjGroupPackRefUpdate(buf, sizeof buf, 1, 0, std::string(128, 'a').c_str()), 0u);
  // A received name of 128 characters is refused.
  Bytes big = Head({1});
  Append(big, {0, 0, 0, 129});
  big.resize(big.size() + 132, 'b');
  // The text starts at byte 20, after the header and the length, so a NUL at index 128 leaves a
  // name of 128 characters.
  big[20 + 128] = 0;
  EXPECT_EQ(wjGroupParseRefUpdate(big.data(), static_cast<uint32_t>(big.size()), &action, &flags, &name), 0u);
  big[20 + 127] = 0;
  EXPECT_EQ(wjGroupParseRefUpdate(big.data(), static_cast<uint32_t>(big.size()), &action, &flags, &name), 1u)
      << "a NUL inside the field shortens the name below the limit";
}

TEST(GroupMsg, MasterGoldenBothWays) {
  Bytes golden = Head({});
  Append(golden, {0, 0, 0, 4, 'b', 'o', 's', 0});
  Bytes none = Head({});
  Append(none, {0, 0, 0, 1, 0, 0, 0, 0});
  uint8_t buf[300];
  uint32_t len = wjGroupPackMaster(buf, sizeof buf, "bos");
  EXPECT_EQ(Bytes(buf, buf + len), golden);
  len = wjGroupPackMaster(buf, sizeof buf, "");
  EXPECT_EQ(Bytes(buf, buf + len), none);

  const char* name = nullptr;
  ASSERT_EQ(wjGroupParseMaster(golden.data(), static_cast<uint32_t>(golden.size()), &name), 1u);
  EXPECT_STREQ(name, "bos");
  ASSERT_EQ(wjGroupParseMaster(none.data(), static_cast<uint32_t>(none.size()), &name), 1u);
  EXPECT_STREQ(name, "") << "empty text is no master";
  Bytes bad = none;
  bad[19] = 0;  // length 0 is no string
  EXPECT_EQ(wjGroupParseMaster(bad.data(), static_cast<uint32_t>(bad.size()), &name), 0u);
  // The field takes at most 256 bytes.
  EXPECT_EQ(wjGroupPackMaster(buf, sizeof buf, std::string(251, 'a').c_str()), 16u + 256u);
  // 252 characters and a NUL pad to 256 bytes, and the length makes 260; the 251 above pad to 252
  // and end exactly at 256.
  EXPECT_EQ(wjGroupPackMaster(buf, sizeof buf, std::string(252, 'a').c_str()), 0u);
}

}  // namespace
