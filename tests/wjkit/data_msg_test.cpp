// Message forms of the data class.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "p2p/node/wjData/wjDataMsg.h"

namespace {

// Both outputs start at 99, so one left unwritten would show. A size of 0 marks text, which goes
// with its NUL: "hello" gives 5 + 1 = 6 and param 2. A real size sends the bytes as they are,
// zeros included, with param 0.
TEST(DataMsg, SendForm) {
  uint32_t length = 99, param = 99;
  ASSERT_EQ(wjDataMessageForm("", 0, &length, &param), 1u);
  EXPECT_EQ(length, 1u) << "an empty text sends its NUL";
  EXPECT_EQ(param, 2u);
  ASSERT_EQ(wjDataMessageForm("hello", 0, &length, &param), 1u);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(param, 2u);
  const uint8_t bin[3] = {0, 1, 0};
  ASSERT_EQ(wjDataMessageForm(bin, 3, &length, &param), 1u);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(param, 0u);
  EXPECT_EQ(wjDataMessageForm(nullptr, 3, &length, &param), 0u);
}

TEST(DataMsg, ReceivedForm) {
  uint8_t buf[8];
  std::memcpy(buf, "abcdefgh", 8);
  EXPECT_EQ(wjDataReceivedForm(buf, 8, 3, 0), 3u);
  EXPECT_EQ(buf[3], 'd') << "binary form is left as it came";
  // The binary check has to come first, because the text form writes its NUL over buf[3].
  EXPECT_EQ(wjDataReceivedForm(buf, 8, 3, 1), 4u);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "abc");
  EXPECT_EQ(wjDataReceivedForm(buf, 8, 7, 1), 8u) << "the last byte is kept for the NUL";
  EXPECT_EQ(wjDataReceivedForm(buf, 8, 8, 1), 0u);
  EXPECT_EQ(wjDataReceivedForm(buf, 8, 9, 0), 0u);
}

}  // namespace
