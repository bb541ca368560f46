#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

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

TEST(LogMasking, SinkSeesEachLineWithoutNewline) {
  std::vector<std::string> seen;
  orv::SetLogSink([](const std::string& line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
                  &seen);
  orv::LogLine("Unit: value=%d", 7);
  orv::LogText(std::string(3000, 'x'));
  orv::SetLogSink(nullptr, nullptr);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Unit: value=7");
  EXPECT_EQ(seen[1].size(), 3000u);
}

// Quiet, nothing reaches standard output, while a sink still sees every line; then the log
// speaks again.
TEST(LogMasking, QuietWritesNothingToStandardOutput) {
  std::vector<std::string> seen;
  orv::SetLogSink([](const std::string& line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
                  &seen);
  std::fflush(stdout);
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  const int saved = dup(fileno(stdout));
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(capture), fileno(stdout)), 0);
  orv::SetLogQuiet(true);
  orv::LogLine("Unit: quiet line %d", 1);
  orv::LogText("Unit: <x Password=\"p\"/>");
  orv::SetLogQuiet(false);
  orv::LogLine("Unit: spoken line");
  std::fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  orv::SetLogSink(nullptr, nullptr);
  std::rewind(capture);
  std::string out;
  for (int ch; (ch = std::fgetc(capture)) != EOF;) out.push_back(static_cast<char>(ch));
  std::fclose(capture);
  EXPECT_EQ(out, "Unit: spoken line\n");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "Unit: quiet line 1");
}

}  // namespace
