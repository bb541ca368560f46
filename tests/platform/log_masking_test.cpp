#include <gtest/gtest.h>
#include <string>

#include "platform/Log.h"

namespace {

struct MaskCase {
  const char* input;
  const char* expected;
};

TEST(LogMasking, SecretsNeverSurvive) {
  const MaskCase cases[] = {
      {R"~(<USER_AUTH Username="admin" Password="s3cret" />)~", R"~(<USER_AUTH Username="admin" Password="***" />)~"},
      {R"~(<X PassWord='a"b' />)~", R"~(<X PassWord='***' />)~"},
      {"<Password>hunter2</Password>", "<Password>***</Password>"},
      {R"~({"user":"u","password":"p w"})~", R"~({"user":"u","password":"***"})~"},
      {"user=bob&password=abc%26d&x=1", "user=bob&password=***&x=1"},
      {R"~(Authorization: Digest username="a", response="0123abcd", uri="/")~",
       R"~(Authorization: Digest username="a", response="***", uri="/")~"},
      {"rtsp://admin:pa55@127.0.0.1:554/live", "rtsp://admin:***@127.0.0.1:554/live"},
      {R"~(<LOGIN NewPassword = "a b" OldPassWord="c"/>)~", R"~(<LOGIN NewPassword = "***" OldPassWord="***"/>)~"},
      {R"~({"pwd": "x\"y", "user": "u"})~", R"~({"pwd": "x\"y", "user": "u"})~"},
      {R"~({"password": "x\"y", "user": "u"})~", R"~({"password": "***", "user": "u"})~"},
      {"<Password></Password><User>u</User>", "<Password></Password><User>u</User>"},
      {"authcode=AbC%2Bd&t=1 pwd=zz", "authcode=***&t=1 pwd=***"},
      {"Authorization: Basic YWRtaW46cGFzcw==\r\n", "Authorization: Basic ***\r\n"},
      {"rtsp://127.0.0.1/live and http://u@h/ and ftp://a:b@c/", "rtsp://127.0.0.1/live and http://u@h/ and ftp://a:***@c/"},
      {"Msg_type=\"PASS_THROUGH\"", "Msg_type=\"PASS_THROUGH\""},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(orv::MaskSecrets(c.input), c.expected) << c.input;
}

// Texts from devices can be long; masking must neither recurse nor grow with their size.
TEST(LogMasking, LongTextsAreMaskedWhole) {
  std::string text(200000, 'a');
  text += "<Password>top</Password>";
  text += std::string(100000, '<');
  const std::string masked = orv::MaskSecrets(text);
  EXPECT_EQ(masked.size(), text.size());
  EXPECT_EQ(masked.find("top"), std::string::npos);
  EXPECT_NE(masked.find("<Password>***</Password>"), std::string::npos);
}

}  // namespace
