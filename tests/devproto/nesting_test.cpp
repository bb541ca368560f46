// The nesting bound of received XML texts: the walk must never count less deeply than the parser
// itself nests, whatever the text does to hide an element from it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"

namespace {

// How deep the parser itself went. It links every node it starts, even when the parse fails
// further on, so its partial tree shows how deep it recursed.
int ParsedDepth(const std::string& text, bool* parsed = nullptr) {
  TiXmlDocument doc;
  std::string padded = text;
  padded.append(8, '\0');
  doc.Parse(padded.c_str());
  if (parsed) *parsed = !doc.Error();
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> todo;
  for (const TiXmlNode* n = doc.FirstChild(); n; n = n->NextSibling()) todo.push_back({n, 0});
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->ToElement()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) todo.push_back({c, depth + 1});
  }
  return deepest;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

int Depth(const std::string& text) {
  std::string padded = text;
  padded.append(8, '\0');
  return XmlNestingDepth(padded.c_str(), 1 << 20);
}

TEST(XmlNesting, CountsAsTheParserNestsOrdinaryTexts) {
  const std::string envelope =
      "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"A\"\n"
      "Msg_code=\"1\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<P><Q x=\"1\"><R/></Q></P>\n</MESSAGE_BODY>\n"
      "</XML_VELMAR>";
  struct Case {
    const char* what;
    std::string text;
    int depth;
  } cases[] = {
      {"empty", "", 0},
      {"one empty element", "<a/>", 1},
      {"siblings", "<a><b/><c><d/></c><e>t</e></a>", 3},
      {"the device envelope", envelope, 5},
      {"markup in a comment", "<a><!-- <b><c><d> --></a>", 1},
      {"markup in CDATA", "<a><![CDATA[<b><c></a>]]><b/></a>", 2},
      {"markup in attribute values", "<a x=\"<b><c>\" y='/>'><b z=\"</a>\"/></a>", 2},
      {"entities and GB2312 bytes", "<?xml version=\"1.0\" encoding=\"GB2312\"?><a>&amp;&#x41;\xd6\xd0<b/></a>", 2},
      {"unquoted values and spaces", "<a x=1 ><b\ny=2/></a >", 2},
      {"two roots", "<a><b/></a><c><d><e/></d></c>", 3},
      {"an end tag at the top", "</x><a><b/></a>", 2},
  };
  for (const auto& c : cases) {
    bool parsed = false;
    EXPECT_EQ(c.depth, ParsedDepth(c.text, &parsed)) << c.what;
    EXPECT_TRUE(parsed || c.text.empty()) << c.what;
    EXPECT_EQ(c.depth, Depth(c.text)) << c.what;
  }
}

// Texts that nest where a plain scan for '<' and '>' would see every element closed again.
TEST(XmlNesting, TextsThatHideTheirNestingAreCountedInFull) {
  const int n = 300;
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"a quoted '>' in a declaration", Repeat("<a><?xml version=\">\" </a>", n)},
      {"an end tag inside a hexadecimal entity", Repeat("<a>&#x</a>x1;", n)},
      {"an end tag inside a decimal entity", Repeat("<a>&#</a>#1;", n)},
      {"an end tag after a UTF-8 lead byte", bom + Repeat("<a>\xE0</a>", n)},
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + Repeat("<a>\xF0</a>", n)},
      {"UTF-8 by an empty encoding", "<?xml version=\"1.0\"?>" + Repeat("<a x=\"\xE1\"/>\">", n)},
      {"an end tag in an attribute value", Repeat("<a x=\"</a>\">", n)},
      {"an end tag in a comment", Repeat("<a><!-- </a> -->", n)},
      {"an end tag in CDATA", Repeat("<a><![CDATA[</a>]]>", n)},
      {"an end tag in other markup", Repeat("<a><!x </a>", n)},
      {"self-closing marks in values", Repeat("<a y='/>' z=\"/>\">", n)},
      {"plain nesting", Repeat("<a>", n)},
      {"nesting of empty-looking names", Repeat("<_>", n) + Repeat("</_>", n)},
      {"names of high bytes", Repeat("<\xC3\xA9>", n)},
  };
  for (const auto& c : cases) {
    int parser = ParsedDepth(c.text);
    int counted = Depth(c.text);
    EXPECT_GE(counted, parser) << c.what;
    EXPECT_GE(parser, n) << c.what << ": the text nests in the parser";
    EXPECT_FALSE(XmlNestingWithin((c.text + std::string(8, '\0')).c_str())) << c.what;
  }
}

// Texts of random pieces of markup: the count is never below the parser's depth, and equal to it
// for every text the parser reads whole.
TEST(XmlNesting, NeverBelowTheParserOnRandomMarkup) {
  const char* pieces[] = {"<a>", "</a>", "<b>", "</b>", "<a/>", "<a x=\"", "\"", "'", "=", " ",
                          ">", "/>", "<", "</", "<!--", "-->", "<![CDATA[", "]]>", "<?xml ",
                          "version=\"1\"", "encoding=\"UTF-8\"", "?>", "&#x", "&#", ";", "x",
                          "1", "&amp;", "\xE0", "\xC3", "\xEF\xBB\xBF", "<!", "t", "\n"};
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<int> pick(0, sizeof pieces / sizeof pieces[0] - 1);
  std::uniform_int_distribution<int> length(1, 60);
  int wholeTexts = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int k = length(rng); k > 0; --k) text += pieces[pick(rng)];
    bool parsed = false;
    int parser = ParsedDepth(text, &parsed);
    int counted = Depth(text);
    ASSERT_GE(counted, parser) << text;
    if (parsed) {
      ++wholeTexts;
      ASSERT_EQ(counted, parser) << text;
    }
  }
  EXPECT_GT(wholeTexts, 100);
}

TEST(XmlNesting, LoadFromStringRefusesTextsBeyondTheBound) {
  auto nested = [](int levels) { return Repeat("<a>", levels) + Repeat("</a>", levels); };
  TiXmlDocument fits;
  EXPECT_TRUE(LoadFromString(fits, nested(kXmlMaxNesting).c_str()));
  EXPECT_FALSE(fits.Error());
  TiXmlDocument deep;
  EXPECT_FALSE(LoadFromString(deep, nested(kXmlMaxNesting + 1).c_str()));
  EXPECT_TRUE(deep.Error());
  EXPECT_EQ(nullptr, deep.FirstChild());
  // A document used before is left empty and in error too.
  EXPECT_FALSE(LoadFromString(fits, nested(100000).c_str()));
  EXPECT_TRUE(fits.Error());
  EXPECT_EQ(nullptr, fits.FirstChild());
}

TEST(XmlNesting, AMessageWithADeepBodyIsTreatedAsMalformed) {
  std::string deepBody = Repeat("<a>", 5000) + Repeat("</a>", 5000);
  std::string text;
  MakeXMLRequest(text, "SYSTEM_CONFIG_GET_MESSAGE", "1300", "0", deepBody.c_str());
  std::vector<char> buf(text.begin(), text.end());
  buf.push_back('\0');
  char type[kXmlHeaderValueSize], code[kXmlHeaderValueSize], flag[kXmlHeaderValueSize];
  // As with a body that does not parse: the body is dropped, the header kept.
  ASSERT_EQ(0, GetMessageHeader(buf.data(), buf.size(), type, code, flag));
  EXPECT_STREQ("SYSTEM_CONFIG_GET_MESSAGE", type);
  EXPECT_STREQ("1300", code);
  EXPECT_EQ(nullptr, std::strstr(buf.data(), "<a>"));
  // Nesting outside the body leaves nothing to read.
  std::string deepHead = "<XML_VELMAR>" + Repeat("<h>", 5000) + "<MESSAGE_BODY></MESSAGE_BODY></XML_VELMAR>";
  std::vector<char> head(deepHead.begin(), deepHead.end());
  head.push_back('\0');
  EXPECT_EQ(-1, GetMessageHeader(head.data(), head.size(), type, code, flag));
  // The reply parsers refuse it as a text that does not parse.
  std::string alarm;
  MakeXMLRequest(alarm, "ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0",
                 ("<ALARM_REPORT_PARAM><ALARM_ITEM>" + deepBody + "</ALARM_ITEM></ALARM_REPORT_PARAM>").c_str());
  ALARM_ITEM* items = nullptr;
  EXPECT_EQ(-1, GetAlarmList(alarm.c_str(), &items));
}

}  // namespace
