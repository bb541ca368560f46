// The command session's header reader on its own: a long device message is parsed from a padded
// copy like every XML text, so a message that ends in a UTF-8 lead byte is never read past its
// end (the text sits right before a page that may not be read).
#include <gtest/gtest.h>

#include <string>

#include "Funclib/NetSDK/DevComControl.h"
#include "tests/support/GuardedText.h"

namespace {

TEST(DevComHeader, LongMessageEndingInALeadByteIsNotReadPastItsEnd) {
  const std::string head =
      "<?xml version=\"1.0\" ?><XML_VELMAR><MESSAGE_HEADER Msg_type=\"SYSTEM_CONFIG_GET_MESSAGE\" Msg_code=\"1300\" "
      "Msg_flag=\"0\"/>";
  const std::string filler(3000, 'x');
  struct Case {
    std::string text;
    int result;  // 0: header kept (the unreadable body dropped); <0: refused
  } cases[] = {
      {head + "<MESSAGE_BODY><CFG v=\"" + filler + "</XML_VELMAR>\xF4", 0},
      {head + "<MESSAGE_BODY><CFG v=\"" + filler + "</XML_VELMAR>\xF0", 0},
      {head + "<MESSAGE_BODY><CFG>" + filler + "</XML_VELMAR><a b='\xE6", 0},
      {"<?xml version=\"1.0\" ?><XML_VELMAR>" + filler + "</XML_VELMAR><a b=\"\xF4", -1},
  };
  for (const auto& c : cases) {
    orvtest::GuardedText guarded(c.text);
    char type[256], code[256], flag[256];
    int r = CDevComControl::ReadHeader(guarded.get(), c.text.size() + 1, static_cast<int>(c.text.size()), type,
                                       code, flag);
    if (c.result == 0) {
      EXPECT_EQ(0, r) << c.text.substr(c.text.size() - 20);
      EXPECT_STREQ("SYSTEM_CONFIG_GET_MESSAGE", type);
      EXPECT_STREQ("1300", code);
    } else {
      EXPECT_LT(r, 0);
    }
  }
}

}  // namespace
