/*
 * Checks the XML envelope of the device messages in both directions, down to exact bytes and
 * result codes. MakeXMLRequest builds an envelope into a buffer or a string; GetMessageHeader and
 * GetMessageBody take one apart, and the TinyXML helpers search and edit the parsed tree.
 * GetMessageHeader can rewrite the text it reads, so the tests give it writable, NUL-terminated
 * copies and look at the text afterwards as well as at the result. The last test feeds cut texts
 * to the parser and to GetMessageHeader alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "tests/support/GuardedText.h"

namespace {

// The buffer form has a line feed after the XML declaration and another after the header's closing
// mark; the string form has neither, so the two cannot share one expected text.
const char kHeartbeatBufferForm[] =
    "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n"
    "<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"AUXPTZ_HEARTBEAT_MESSAGE\"\n"
    "Msg_code=\"CMD_HEARTBEAT\"\nMsg_flag=\"0\"\n/>\n"
    "<MESSAGE_BODY/>\n</XML_VELMAR>";

// Pins both overloads byte by byte. The result is the length without the NUL, and an empty body
// becomes a self-closed element.
TEST(MakeXMLRequest, BufferAndStringForms) {
  char buf[1024];
  int n = MakeXMLRequest(buf, sizeof buf, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", "");
  EXPECT_STREQ(buf, kHeartbeatBufferForm);
  EXPECT_EQ(n, static_cast<int>(std::strlen(kHeartbeatBufferForm)));
  // No body at all is the same as an empty one.
  MakeXMLRequest(buf, sizeof buf, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", nullptr);
  EXPECT_STREQ(buf, kHeartbeatBufferForm);

  std::string s;
  n = MakeXMLRequest(s, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", nullptr);
  EXPECT_EQ(s,
            "<?xml version=\"1.0\" encoding=\"GB2312\" ?>"
            "<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"AUXPTZ_HEARTBEAT_MESSAGE\"\n"
            "Msg_code=\"CMD_HEARTBEAT\"\nMsg_flag=\"0\"\n/>"
            "<MESSAGE_BODY/>\n</XML_VELMAR>");
  EXPECT_EQ(n, static_cast<int>(s.size()));
}

// A body that is not empty is put between an opening and a closing tag, with a line feed on each
// side of it, in both forms.
TEST(MakeXMLRequest, BodyAndNumericCode) {
  const char* body = "<TRANS_PARAM StreamID=\"1\" />";
  char buf[1024];
  MakeXMLRequest(buf, sizeof buf, "LIVE_STREAM_MESSAGE", "CMD_STREAM_START", "0", body);
  EXPECT_STREQ(buf,
               "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n"
               "<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"LIVE_STREAM_MESSAGE\"\n"
               "Msg_code=\"CMD_STREAM_START\"\nMsg_flag=\"0\"\n/>\n"
               "<MESSAGE_BODY>\n<TRANS_PARAM StreamID=\"1\" />\n</MESSAGE_BODY>\n</XML_VELMAR>");
  std::string s;
  // The overload for a number writes it in decimal, so 3012L becomes the attribute text 3012.
  MakeXMLRequest(s, "REPLAY_CONTROL_MESSAGE", 3012L, "0", body);
  EXPECT_EQ(s,
            "<?xml version=\"1.0\" encoding=\"GB2312\" ?>"
            "<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"REPLAY_CONTROL_MESSAGE\"\n"
            "Msg_code=\"3012\"\nMsg_flag=\"0\"\n/>"
            "<MESSAGE_BODY>\n<TRANS_PARAM StreamID=\"1\" />\n</MESSAGE_BODY>\n</XML_VELMAR>");
}

TEST(MakeXMLRequest, RequestThatDoesNotFitIsNotWritten) {
  const int len = static_cast<int>(std::strlen(kHeartbeatBufferForm));
  // Written with the limit size - 1: size len + 2 is the smallest that holds it.
  std::vector<char> exact(len + 2, 'x');
  // For a text of 200 characters, size 202 gives the limit 201, which holds the text and its NUL.
  EXPECT_EQ(len, MakeXMLRequest(exact.data(), len + 2, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", ""));
  EXPECT_STREQ(exact.data(), kHeartbeatBufferForm);
  std::vector<char> shorter(len + 1, 'x');
  // One less leaves the limit at the text's own length, with no room for the NUL, so the call
  // fails.
  EXPECT_EQ(-1, MakeXMLRequest(shorter.data(), len + 1, "AUXPTZ_HEARTBEAT_MESSAGE", "CMD_HEARTBEAT", "0", ""));
  EXPECT_EQ(shorter[0], '\0');  // never a cut request that could still be sent
}

// Both parts are complete elements, tags included; the body given to MakeXMLRequest is only what
// stands inside the tags.
std::string Envelope(const std::string& header, const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"GB2312\" ?>\n<XML_VELMAR>\n" + header + "\n" + body +
         "\n</XML_VELMAR>";
}

// One row of the table below. A null type stands for 255 times the letter t; the other expected
// values are compared as they are.
struct HeaderCase {
  const char* name;
  std::string text;
  int result;
  const char* type;
  const char* code;
  const char* flag;
};

// Each failure has its own code: -1 for missing root tags or a refused alarm body, -2 for no
// header, -3, -4 and -5 for a missing or empty type, code or flag, -6 for a value that is too
// long. With -3 to -5 the attributes that were found are still handed out; with the other failures
// all three outputs are empty.
TEST(GetMessageHeader, Results) {
  const std::string hdr = "<MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"C\" Msg_flag=\"-3\" />";
  const std::string body = "<MESSAGE_BODY><X a=\"1\" /></MESSAGE_BODY>";
  // An alarm report must carry content: an empty body, or one with just a line feed, gives -1
  // here.
  const std::string alarmHdr =
      "<MESSAGE_HEADER Msg_type=\"ALARM_REPORT_MESSAGE\" Msg_code=\"CMD_REPORT_ALARM\" Msg_flag=\"0\" />";
  const HeaderCase cases[] = {
      {"valid", Envelope(hdr, body), 0, "T", "C", "-3"},
      {"no root open tag", "<MESSAGE_HEADER Msg_type=\"T\"/></XML_VELMAR>", -1, "", "", ""},
      {"no root close tag", "<XML_VELMAR>" + hdr + body, -1, "", "", ""},
      {"no header", Envelope("<OTHER />", body), -2, "", "", ""},
      {"header not in root", "<XML_VELMAR></XML_VELMAR>", -2, "", "", ""},
      {"no type", Envelope("<MESSAGE_HEADER Msg_code=\"C\" Msg_flag=\"0\" />", body), -3, "", "C", "0"},
      {"empty code", Envelope("<MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"\" Msg_flag=\"0\" />", body), -4, "T", "", "0"},
      {"no flag", Envelope("<MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"C\" />", body), -5, "T", "C", ""},
      {"other attributes ignored, any order",
       Envelope("<MESSAGE_HEADER X=\"y\" Msg_flag=\"1\" Msg_code=\"C\" Msg_type=\"B\" />", body),
       0, "B", "C", "1"},
      {"alarm with damaged attribute",
       Envelope(alarmHdr, "<MESSAGE_BODY><ALARM_REPORT_PARAM a=\"0\"\" /></MESSAGE_BODY>"), -1, "", "", ""},
      {"alarm with empty body", Envelope(alarmHdr, "<MESSAGE_BODY></MESSAGE_BODY>"), -1, "", "", ""},
      {"alarm with line-feed body", Envelope(alarmHdr, "<MESSAGE_BODY>\n</MESSAGE_BODY>"), -1, "", "", ""},
      {"alarm with content", Envelope(alarmHdr, "<MESSAGE_BODY><ALARM_REPORT_PARAM /></MESSAGE_BODY>"), 0,
       "ALARM_REPORT_MESSAGE", "CMD_REPORT_ALARM", "0"},
      {"broken header, no body tag", "<XML_VELMAR><MESSAGE_HEADER Msg_type=\"T\" </XML_VELMAR>", -1, "", "", ""},
      {"value of 255 characters", Envelope("<MESSAGE_HEADER Msg_type=\"" + std::string(255, 't') +
                                               "\" Msg_code=\"C\" Msg_flag=\"0\" />", body),
       0, nullptr, "C", "0"},
      {"value of 256 characters is refused", Envelope("<MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"" +
                                                          std::string(256, 'c') + "\" Msg_flag=\"0\" />", body),
       -6, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A writable copy, since the call can change its text; the range leaves out the NUL, so it is
    // added by hand.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back('\0');
    // Outputs are pre-filled to show that they are emptied and never overrun.
    char type[kXmlHeaderValueSize + 8], code[kXmlHeaderValueSize + 8], flag[kXmlHeaderValueSize + 8];
    // The last 8 bytes of each buffer must still be # after the call. The longest accepted value,
    // 255 characters and its NUL, has to end before them.
    std::memset(type, '#', sizeof type);
    std::memset(code, '#', sizeof code);
    std::memset(flag, '#', sizeof flag);
    EXPECT_EQ(c.result, GetMessageHeader(text.data(), type, code, flag));
    if (c.type) EXPECT_STREQ(type, c.type);
    else EXPECT_EQ(std::string(type), std::string(255, 't'));
    EXPECT_STREQ(code, c.code);
    EXPECT_STREQ(flag, c.flag);
    for (char* out : {type, code, flag})
      EXPECT_EQ(std::string(out + kXmlHeaderValueSize, 8), std::string(8, '#'));
  }
}

// A and B are closed in the wrong order, so the body cannot be parsed. The message is still
// accepted, with its header values, but the caller's text now has an empty body.
TEST(GetMessageHeader, UnparsableBodyIsDroppedInPlace) {
  std::string in = Envelope("<MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"C\" Msg_flag=\"0\" />",
                            "<MESSAGE_BODY><A><B></A></MESSAGE_BODY>");
  std::vector<char> text(in.begin(), in.end());
  text.push_back('\0');
  char type[256], code[256], flag[256];
  EXPECT_EQ(0, GetMessageHeader(text.data(), type, code, flag));
  EXPECT_STREQ(type, "T");
  EXPECT_STREQ(code, "C");
  EXPECT_STREQ(flag, "0");
  // What stands before the body tag must stay as it was, including the line feed after the header.
  std::string header = in.substr(0, in.find("<MESSAGE_BODY>"));
  EXPECT_EQ(std::string(text.data()), header + "<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VELMAR>");
}

// Two rules meet: the damaged body is replaced by an empty one, and an alarm report with an empty
// body is refused. The same kind of damage under type T gives 0.
TEST(GetMessageHeader, AlarmReportWithUnparsableBodyEndsEmptyAndRefused) {
  std::string in = Envelope(
      "<MESSAGE_HEADER Msg_type=\"ALARM_REPORT_MESSAGE\" Msg_code=\"CMD_REPORT_ALARM\" Msg_flag=\"0\" />",
      "<MESSAGE_BODY><ALARM_ITEM><x></ALARM_ITEM></MESSAGE_BODY>");
  std::vector<char> text(in.begin(), in.end());
  text.push_back('\0');
  char type[256], code[256], flag[256];
  EXPECT_EQ(-1, GetMessageHeader(text.data(), type, code, flag));
}

// The root is closed before the body tag, so the root check passes and the call gets as far as the
// rewrite. The 15 characters from the body tag on would become 43, which is 28 more than the text
// has.
TEST(GetMessageHeader, BodyRewriteNeverPassesTheCapacity) {
  // The text's tail from <MESSAGE_BODY> on is shorter than the empty-body tail that replaces it.
  const std::string in =
      "<XML_VELMAR><MESSAGE_HEADER Msg_type=\"T\" Msg_code=\"C\" Msg_flag=\"0\" /></XML_VELMAR>"
      "<MESSAGE_BODY><";
  const size_t tailLen = std::strlen("<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VELMAR>");
  const size_t at = in.find("<MESSAGE_BODY>");
  char type[256], code[256], flag[256];
  {
    // A heap buffer sized to the text: the rewrite must be refused, the text left alone.
    std::vector<char> text(in.begin(), in.end());
    text.push_back('\0');
    // This form is told no capacity, so it may count only on the length of the text itself.
    EXPECT_EQ(-1, GetMessageHeader(text.data(), type, code, flag));
    EXPECT_EQ(std::string(text.data()), in);
    // The first call left the text alone, so this one gets the same input; the size given includes
    // the NUL.
    EXPECT_EQ(-1, GetMessageHeader(text.data(), text.size(), type, code, flag));
    EXPECT_EQ(std::string(text.data()), in);
  }
  {
    // With room for it the body is dropped (the result then depends on the remaining text).
    std::vector<char> text(at + tailLen + 1, '\0');
    // The buffer holds the part before the body tag, the 43 new characters and the NUL, and not a
    // byte more.
    std::memcpy(text.data(), in.c_str(), in.size() + 1);
    GetMessageHeader(text.data(), text.size(), type, code, flag);
    EXPECT_EQ(std::string(text.data()), in.substr(0, at) + "<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VELMAR>");
  }
}

// The body runs from the opening tag to the first closing tag after it, and no root is needed
// around them. The self-closed form gives -1 although MakeXMLRequest writes it for an empty body,
// so a caller must not take -1 as proof of a damaged message.
TEST(GetMessageBody, Extraction) {
  const struct {
    const char* text;
    int result;
    const char* body;
  } cases[] = {
      {"<XML_VELMAR><MESSAGE_BODY><A x=\"1\"/>\n</MESSAGE_BODY></XML_VELMAR>", 0, "<A x=\"1\"/>\n"},
      {"<MESSAGE_BODY></MESSAGE_BODY>", 0, ""},
      {"<MESSAGE_BODY/>", -1, nullptr},
      {"<MESSAGE_BODY>abc", -1, nullptr},
      {"abc</MESSAGE_BODY>", -1, nullptr},
      {"</MESSAGE_BODY><MESSAGE_BODY>", -1, nullptr},
      {"<MESSAGE_BODY>a</MESSAGE_BODY>b</MESSAGE_BODY>", 0, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    char* body = nullptr;
    EXPECT_EQ(c.result, GetMessageBody(c.text, &body));
    if (c.body) {
      ASSERT_NE(body, nullptr);
      EXPECT_STREQ(body, c.body);
    } else {
      EXPECT_EQ(body, nullptr);
    }
    // The caller owns the returned array. After a failure the pointer is null, for which delete[]
    // does nothing.
    delete[] body;
  }
}

// TinyXML gives a text node its text as its value, so a search by name can hit text as well as an
// element.
TEST(XmlHelpers, SelectNodeAndSelectElement) {
  TiXmlDocument doc;
  ASSERT_TRUE(LoadFromString(doc, "<r>abc<abc x=\"1\"/><e><f/></e></r>"));
  TiXmlNode* r = doc.FirstChildElement();
  // The first child named abc is a text node: SelectElement does not look further.
  EXPECT_EQ(nullptr, SelectElement(r, "abc"));
  TiXmlNode* n = SelectNode(r, "abc");
  ASSERT_NE(n, nullptr);
  EXPECT_NE(nullptr, n->ToText());
  ASSERT_NE(nullptr, SelectElement(r, "e"));
  EXPECT_EQ(nullptr, SelectNode(r, "f"));  // direct children only
  EXPECT_EQ(nullptr, SelectNode(r, "missing"));
  EXPECT_FALSE(LoadFromString(doc, "<r><a></r>"));
}

// The search goes down through first children until it meets text: a leads to b and then to deep.
TEST(XmlHelpers, GetNodeText) {
  TiXmlDocument doc;
  ASSERT_TRUE(LoadFromString(doc, "<r><a><b>deep</b></a><c><d/></c><t>plain</t></r>"));
  TiXmlNode* r = doc.FirstChildElement();
  EXPECT_STREQ("deep", GetNodeText(r, "a"));
  EXPECT_STREQ("plain", GetNodeText(r, "t"));
  EXPECT_EQ(nullptr, GetNodeText(r, "c"));  // chain of first children ends without text
  EXPECT_EQ(nullptr, GetNodeText(r, "x"));
  // With a null name the search starts at the given node instead of at one of its children.
  EXPECT_STREQ("deep", GetNodeText(SelectNode(r, "a"), nullptr));
}

// An element without text gets a new text node; where text comes first, it is replaced and what
// follows it stays, so full keeps its x element.
TEST(XmlHelpers, SetNodeTextAddNodeAndGetXml) {
  TiXmlDocument doc;
  ASSERT_TRUE(LoadFromString(doc, "<r><empty/><full>old<x/></full><!-- note --></r>"));
  TiXmlNode* r = doc.FirstChildElement();
  EXPECT_EQ(0, SetNodeText(r, "empty", "new"));
  EXPECT_EQ(0, SetNodeText(r, "full", "repl"));
  // No child has this name, hence -2; the comment below is found but cannot take a text, hence -1.
  EXPECT_EQ(-2, SetNodeText(r, "none", "x"));
  EXPECT_EQ(-1, SetNodeText(r, " note ", "x"));  // a comment child
  EXPECT_EQ(0, AddNode(r, "n", 42));
  EXPECT_EQ(0, AddNode(r, "s", "t&u"));
  // The tree holds the ampersand unescaped, so the text node is found by its plain text.
  EXPECT_EQ(0, SetNodeText(SelectNode(r, "s"), "t&u", "v"));  // the text node itself
  const std::string want = "<r><empty>new</empty><full>repl<x /></full><!-- note --><n>42</n><s>v</s></r>";
  char buf[256];
  EXPECT_EQ(static_cast<int>(want.size()), GetXml(doc, buf, sizeof buf));
  EXPECT_EQ(want, buf);
  // Cut at n - 1, always terminated.
  char small[11];
  std::memset(small, '#', sizeof small);
  // The result is the number of characters written, not the full length: 11 bytes hold the first
  // 10 characters, up to the end of the empty tag, and the NUL.
  EXPECT_EQ(10, GetXml(doc, small, sizeof small));
  EXPECT_EQ(want.substr(0, 10), small);
}

}  // namespace

// A text that ends right after a UTF-8 lead byte: the parser steps over whole sequences and must
// still stop at the NUL.
TEST(XmlHelpers, TextCutAfterUtf8LeadByteIsNotReadPastItsEnd) {
  // F4 and F0 announce four bytes and E6 three, but the NUL follows at once: stepping by the
  // announced length would jump over it. The cuts fall in an attribute, in element text and in a
  // single-quoted attribute.
  const std::string texts[] = {
      "<?xml version=\"1.0\" ?><XML_VELMAR><MESSAGE_HEADER Msg_type=\"A\xF4",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><XML_VELMAR>x\xF0",
      "<?xml version=\"1.0\" ?><a b='\xE6",
  };
  for (const auto& t : texts) {
    orvtest::GuardedText guarded(t);
    TiXmlDocument doc;
    EXPECT_FALSE(LoadFromString(doc, guarded.get())) << t;
    char type[256], code[256], flag[256];
    // Any negative result will do; the capacity counts the NUL.
    EXPECT_LT(GetMessageHeader(guarded.get(), t.size() + 1, type, code, flag), 0) << t;
  }
}
