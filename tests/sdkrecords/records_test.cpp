#include <gtest/gtest.h>

#include "Funclib/FuncDefine.h"

extern "C" unsigned int orv_c_config_reply_code(long code, long flag);

namespace {

struct ReplyCodeCase {
  long code;
  long flag;
  unsigned int msgCode;  // message callback form
  long auxCode;          // direct-path reply callback form
};

TEST(ReplyCodes, FlagGoesIntoHighByte) {
  const ReplyCodeCase cases[] = {
      {1020, -1, 0xFF0003FCu, static_cast<long>(static_cast<int32_t>(0xFF0003FCu))},
      {1020, 0, 0x3FCu, 1020},
      {1020, 3, 0x030003FCu, 0x030003FC},
      // A code wider than 24 bits keeps all its bits only with result 0 on the direct path.
      {0x12345678, 0, 0x00345678u, 0x12345678},
      {0x12345678, 1, 0x01345678u, 0x01345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " flag " << c.flag);
    EXPECT_EQ(KDX_ConfigReplyMsgCode(c.code, c.flag), c.msgCode);
    EXPECT_EQ(orv_c_config_reply_code(c.code, c.flag), c.msgCode);
    EXPECT_EQ(KDX_AuxReplyCode(c.code, c.flag), c.auxCode);
  }
}

}  // namespace
