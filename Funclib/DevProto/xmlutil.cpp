/*
 * Builds and reads the XML messages exchanged with devices, and the binary frames that carry them.
 * Outgoing text is assembled as plain strings, while incoming text goes through LoadFromString,
 * which bounds element nesting before TinyXML parses it. The reply parsers share one path: parse,
 * find the MESSAGE_BODY child by name, then copy its attributes into the caller's outputs, with
 * negative codes telling which step failed. CDevFrameReader takes received bytes through Push and
 * gives frames through Next, each payload staying valid only until the reader is used again. A
 * small clock, which can be frozen or shifted, supplies timestamps.
 */
#include "Funclib/DevProto/xmlutil.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Xml;
}  // namespace

namespace {

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"GB2312\" ?>";
// Arrays rather than pointers, so that sizeof minus one gives the tag length that GetMessageBody
// steps over.
const char kBodyOpen[] = "<MESSAGE_BODY>";
const char kBodyClose[] = "</MESSAGE_BODY>";

// The format must hold exactly one %s, which receives the masked text; a null text is logged as an
// empty one.
void LogMasked(const char* fmt, const char* text) {
  // Received texts may carry passwords: they reach the log only masked.
  // Masked whole before it is cut, so a cut never leaves half a secret unmasked.
  std::string masked = orv::MaskSecrets(text ? text : "");
  constexpr size_t kMaxLogged = 2048;  // a refused message can be megabytes long
  if (masked.size() > kMaxLogged) {
    // The full length is taken before the resize, as it is gone afterwards. A masked text of 5000
    // characters logs its first 2048 and then " ... (5000 characters)".
    const size_t total = masked.size();
    masked.resize(kMaxLogged);
    masked += " ... (" + std::to_string(total) + " characters)";
  }
  orv::LogWarn(kLogOwner, fmt, masked.c_str());
}

// Puts the envelope together by plain concatenation. The strings go in verbatim, with no escaping
// or change of encoding, and a null one counts as empty. bufferForm only adds a line break after
// the declaration and another after the header element.
std::string EnvelopeText(const char* type, const char* code, const char* flag, const char* body,
                         bool bufferForm) {
  std::string s = kDecl;
  if (bufferForm) s += '\n';
  s += "<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"";
  s += type ? type : "";
  s += "\"\nMsg_code=\"";
  s += code ? code : "";
  s += "\"\nMsg_flag=\"";
  s += flag ? flag : "";
  s += "\"\n/>";
  if (bufferForm) s += '\n';
  // Without a body the element is written self-closed. GetMessageBody searches for the literal
  // opening tag, so it answers -1 for such a message rather than an empty body.
  if (body && body[0]) {
    s += "<MESSAGE_BODY>\n";
    s += body;
    s += "\n</MESSAGE_BODY>\n</XML_VELMAR>";
  } else {
    s += "<MESSAGE_BODY/>\n</XML_VELMAR>";
  }
  return s;
}

// Copies a header value; false when it is longer than the output can hold.
bool CopyHeaderValue(char* out, const char* value) {
  size_t n = std::strlen(value);
  if (n >= static_cast<size_t>(kXmlHeaderValueSize)) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, value, n + 1);
  return true;
}

// Byte by byte, so the result is little-endian on a host of either byte order and p needs no
// alignment.
void PutLe32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void PutLe16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Each byte is widened before its shift; a byte promoted to int and shifted by 24 could reach the
// sign bit.
uint32_t GetLe32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int MakeXMLRequest(char* buf, int size, const char* type, const char* code, const char* flag,
                   const char* body) {
  if (!buf || size <= 0) return -1;
  std::string s = EnvelopeText(type, code, flag, body, true);
  // Written with the limit size - 1: at most size - 2 characters and the NUL.
  if (size < 2 || s.size() > static_cast<size_t>(size - 2)) {
    buf[0] = '\0';
    orv::LogWarn(kLogOwner, "xmlutil: request of %zu characters does not fit a buffer of %d", s.size(), size);
    return -1;
  }
  std::memcpy(buf, s.c_str(), s.size() + 1);
  return static_cast<int>(s.size());
}

int MakeXMLRequest(std::string& out, const char* type, const char* code, const char* flag,
                   const char* body) {
  out = EnvelopeText(type, code, flag, body, false);
  return static_cast<int>(out.size());
}

int MakeXMLRequest(std::string& out, const char* type, long code, const char* flag,
                   const char* body) {
  char num[32];
  // The code is narrowed to int before printing, so where long has 64 bits only values in the int
  // range keep their meaning.
  std::snprintf(num, sizeof num, "%d", static_cast<int>(code));
  return MakeXMLRequest(out, type, num, flag, body);
}

// With no capacity given, the buffer is taken to end at the text's NUL. The repair in the other
// overload can then only overwrite existing text, not extend it.
int GetMessageHeader(char* text, char* type, char* code, char* flag) {
  size_t capacity = text ? std::strlen(text) + 1 : 0;
  return GetMessageHeader(text, capacity, type, code, flag);
}

// Checks the envelope by text search, parses it and copies the three header attributes. A text
// that does not parse gets one more try with its body emptied, and that edit stays in the caller's
// buffer. Returns 0; -1 for a bad argument, envelope or parse; -2 without a header; -3, -4 or -5
// when type, code or flag is absent or empty; -6 when a value is too long.
int GetMessageHeader(char* text, size_t capacity, char* type, char* code, char* flag) {
  if (!type || !code || !flag) return -1;
  for (int attempt = 0;; attempt++) {
    // Cleared on each pass and before the null test on text, so the failures below leave three
    // empty strings.
    type[0] = code[0] = flag[0] = '\0';
    if (!text) return -1;
    if (!std::strstr(text, "<XML_VELMAR>")) {
      LogMasked("xmlutil: Invalid message, <XML_VELMAR> not found:\n%s\n", text);
      return -1;
    }
    if (!std::strstr(text, "</XML_VELMAR>")) {
      LogMasked("xmlutil: Invalid message, </XML_VELMAR> not found:\n%s\n", text);
      return -1;
    }
    // These checks run again on the second pass. An alarm report whose body was just emptied by
    // the repair is therefore refused here, while other message types go on to have their header
    // read.
    if (std::strstr(text, "ALARM_REPORT_MESSAGE")) {
      if (std::strstr(text, "\"0\"\"")) {
        LogMasked("xmlutil: GetMessageHeader detect bad ALARM_REPORT_MESSAGE message: %s\n", text);
        return -1;
      }
      if (std::strstr(text, "<MESSAGE_BODY></MESSAGE_BODY>") ||
          std::strstr(text, "<MESSAGE_BODY>\n</MESSAGE_BODY>")) {
        orv::LogWarn(kLogOwner, "xmlutil: GetMessageHeader detect bad ALARM_REPORT_MESSAGE message, msg body is empty");
        return -1;
      }
    }

    TiXmlDocument doc;
    LoadFromString(doc, text, TIXML_DEFAULT_ENCODING);
    if (doc.Error()) {
      char* bodyTag = std::strstr(text, kBodyOpen);
      if (!bodyTag) {
        LogMasked("xmlutil: Invalid message, <MESSAGE_BODY> not found: %s\n", text);
        return -1;
      }
      // One repair is the limit: if the text still fails with an empty body, the trouble lies
      // outside the body and the loop must end.
      if (attempt > 0) return -1;
      LogMasked("xmlutil: ixmlParseBuffer message failed, clear msg boday and try again: %s\n", text);
      static const char kEmptyTail[] = "<MESSAGE_BODY></MESSAGE_BODY>\n</XML_VELMAR>";
      size_t at = static_cast<size_t>(bodyTag - text);
      // The tail has 43 characters, so sizeof counts 44 with its NUL. With <MESSAGE_BODY> at
      // offset 200, a capacity of 244 is just enough and 243 is refused.
      if (at + sizeof kEmptyTail > capacity) {
        orv::LogWarn(kLogOwner, "xmlutil: no room to drop the message body, message refused");
        return -1;
      }
      // The NUL is copied too, which cuts off whatever remained of the old body and closing tags.
      std::memcpy(bodyTag, kEmptyTail, sizeof kEmptyTail);
      continue;
    }

    TiXmlElement* root = doc.FirstChildElement();
    TiXmlElement* header = root ? root->FirstChildElement("MESSAGE_HEADER") : nullptr;
    if (!header) return -2;
    bool fits = true;
    for (const TiXmlAttribute* a = header->FirstAttribute(); a; a = a->Next()) {
      const char* name = a->Name();
      // The copy stands first in the && so that it runs whatever the earlier values gave, and one
      // value that is too long keeps fits false to the end of the loop.
      if (std::strcmp(name, "Msg_type") == 0)
        fits = CopyHeaderValue(type, a->Value()) && fits;
      else if (std::strcmp(name, "Msg_code") == 0)
        fits = CopyHeaderValue(code, a->Value()) && fits;
      else if (std::strcmp(name, "Msg_flag") == 0)
        fits = CopyHeaderValue(flag, a->Value()) && fits;
    }
    if (!fits) {
      orv::LogWarn(kLogOwner, "xmlutil: header value longer than %d characters, message refused",
                   kXmlHeaderValueSize - 1);
      // Values that did fit are dropped as well, so the caller does not see half a header.
      type[0] = code[0] = flag[0] = '\0';
      return -6;
    }
    if (!type[0]) return -3;
    if (!code[0]) return -4;
    if (!flag[0]) return -5;
    return 0;
  }
}

// Copies the text between the first opening tag and the first closing tag, without parsing it. On
// 0 the caller owns the copy and must release it with delete[]; on -1 *body is left as it was.
int GetMessageBody(const char* text, char** body) {
  if (!text || !body) return -1;
  const char* open = std::strstr(text, kBodyOpen);
  const char* close = std::strstr(text, kBodyClose);
  if (!open || !close) return -1;
  const char* start = open + (sizeof kBodyOpen - 1);
  // A closing tag found before the opening one would make the length below negative, and so huge
  // as a size_t.
  if (close < start) return -1;
  size_t n = static_cast<size_t>(close - start);
  char* copy = new char[n + 1];
  std::memcpy(copy, start, n);
  copy[n] = '\0';
  *body = copy;
  return 0;
}

// ---------------------------------------------------------------------------------------------

TiXmlNode* SelectNode(TiXmlNode* node, const char* name) {
  if (!node || !name) return nullptr;
  for (TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling())
    if (std::strcmp(c->Value(), name) == 0) return c;
  return nullptr;
}

// Only the first node of that name is considered: if it is not an element the result is null, even
// when an element of the same name follows.
TiXmlElement* SelectElement(TiXmlNode* node, const char* name) {
  TiXmlNode* n = SelectNode(node, name);
  return n ? n->ToElement() : nullptr;
}

// Follows the chain of first children down to a text node: for <a><b>x</b></a> and the name "a",
// it passes a and b and returns "x". With a null name it starts at the element itself. Null means
// that the chain ended without text. The pointer belongs to the tree and lasts no longer than that
// node's value.
const char* GetNodeText(TiXmlNode* element, const char* name) {
  if (!element) return nullptr;
  TiXmlNode* n = name ? SelectNode(element, name) : element;
  for (; n; n = n->FirstChild())
    if (n->ToText()) return n->Value();
  return nullptr;
}

// Returns -2 when there is no such child, which includes a null element or name, and -1 when the
// child is neither an element nor a text.
int SetNodeText(TiXmlNode* element, const char* name, const char* text) {
  TiXmlNode* n = SelectNode(element, name);
  if (!n) return -2;
  if (!text) text = "";
  if (n->ToElement()) {
    // An element without children gets a new text node, which the tree then owns. Otherwise only
    // the first child's value is replaced, and later children stay as they are.
    if (!n->FirstChild())
      n->LinkEndChild(new TiXmlText(text));
    else
      n->FirstChild()->SetValue(text);
    return 0;
  }
  if (n->ToText()) {
    n->SetValue(text);
    return 0;
  }
  return -1;
}

// Appends without looking for an existing child of the same name, so a second call adds a second
// element. LinkEndChild hands the nodes to the tree, which deletes them.
int AddNode(TiXmlNode* element, const char* name, const char* text) {
  if (!element || !name) return -1;
  TiXmlElement* e = new TiXmlElement(name);
  e->LinkEndChild(new TiXmlText(text ? text : ""));
  element->LinkEndChild(e);
  return 0;
}

int AddNode(TiXmlNode* element, const char* name, int value) {
  // The longest int, -2147483648, takes 11 characters and a NUL.
  char num[16];
  std::snprintf(num, sizeof num, "%d", value);
  return AddNode(element, name, num);
}

namespace {
// ---------------------------------------------------------------------------------------------
// Nesting bound.
//
// TinyXML parses an element's children by recursion, one level of the native stack per level of
// nesting, with no limit: a text of a few kilobytes can overflow a session thread's stack. The
// walk below follows the parser's own steps without recursion, so that a text is refused before
// the parser sees it. Only the element steps are written out here; every step that does not nest
// (text, attribute, comment, declaration, other markup) is made by the parser's own code, so that
// both sides step over the same bytes whatever the encoding and the entities do.

// Reaches TinyXML's own lexical helpers (protected statics); never instantiated.
struct XmlLexer : TiXmlBase {
  static const char* Skip(const char* p, TiXmlEncoding e) { return SkipWhiteSpace(p, e); }
  static bool Equal(const char* p, const char* tag, bool ignoreCase, TiXmlEncoding e) {
    return StringEqual(p, tag, ignoreCase, e);
  }
  static bool NameStart(unsigned char c, TiXmlEncoding e) { return IsAlpha(c, e) || c == '_'; }
  static const char* Name(const char* p, TIXML_STRING* name, TiXmlEncoding e) {
    return ReadName(p, name, e);
  }
};

// Where a step ends in a way the walk does not follow, the parser may or may not go on: count
// every element start that is left as if it nested (a bound the parser cannot exceed).
int CountRemainingStarts(const char* p, TiXmlEncoding e) {
  int n = 0;
  for (; p && *p; ++p)
    if (*p == '<' && XmlLexer::NameStart(static_cast<unsigned char>(p[1]), e)) ++n;
  return n;
}

// Steps over one node that does not nest (p at its '<'); null where the parser stops.
const char* SkipLeafNode(const char* p, TiXmlEncoding e, TiXmlEncoding* declared) {
  // The order of these tests matters: the last branch takes any markup, so the specific forms must
  // be tried before it. The node objects are thrown away; only the position where their Parse ends
  // is wanted.
  if (XmlLexer::Equal(p, "<?xml", true, e)) {
    TiXmlDeclaration d;
    p = d.Parse(p, nullptr, e);
    // Mirrors how the parser picks its encoding from the declaration: none or UTF-8 means UTF-8,
    // anything else means legacy. The GB2312 declaration written by this code gives legacy.
    if (declared) {
      const char* enc = d.Encoding();
      if (*enc == 0 || XmlLexer::Equal(enc, "UTF-8", true, TIXML_ENCODING_UNKNOWN) ||
          XmlLexer::Equal(enc, "UTF8", true, TIXML_ENCODING_UNKNOWN))
        *declared = TIXML_ENCODING_UTF8;
      else
        *declared = TIXML_ENCODING_LEGACY;
    }
    return p;
  }
  if (XmlLexer::Equal(p, "<!--", false, e)) {
    TiXmlComment c;
    return c.Parse(p, nullptr, e);
  }
  if (XmlLexer::Equal(p, "<![CDATA[", false, e)) {
    TiXmlText t("");
    t.SetCDATA(true);
    return t.Parse(p, nullptr, e);
  }
  TiXmlUnknown u;
  return u.Parse(p, nullptr, e);
}

}  // namespace

// Returns the deepest nesting seen, leaving early once it passes stopAbove. For "<a><b/></a>" a is
// pushed, b is pushed and popped, and the result is 2. Where the walk cannot follow the parser it
// returns an upper bound instead, which may be higher than the real depth.
int XmlNestingDepth(const char* text, int stopAbove, TiXmlEncoding encoding) {
  if (!text) return 0;
  TiXmlEncoding e = encoding;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(text);
  // The && chain stops at the first byte that differs, so a text shorter than three bytes is not
  // read beyond its NUL.
  if (e == TIXML_ENCODING_UNKNOWN && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF)
    e = TIXML_ENCODING_UTF8;

  std::vector<TIXML_STRING> open;  // names of the elements being read, at most stopAbove + 1
  int peak = 0;
  const char* p = XmlLexer::Skip(text, e);
  // The open elements plus all later element starts bound whatever the parser could still do from
  // this point. An element already pushed may be counted twice, which only errs upwards.
  auto giveUp = [&](const char* at) {
    int bound = static_cast<int>(open.size()) + CountRemainingStarts(at, e);
    return bound > peak ? bound : peak;
  };
  while (p && *p) {
    if (open.empty()) {
      // Document level: only markup; anything else ends the parse.
      if (*p != '<') return peak;
    } else if (*p != '<') {
      TiXmlText t("");
      p = t.Parse(p, nullptr, e);
      if (!p) return peak;
      p = XmlLexer::Skip(p, e);
      continue;
    } else if (p[1] == '/') {
      // The end tag of the innermost element: its own name, white space, '>'.
      const TIXML_STRING& name = open.back();
      if (std::strncmp(p + 2, name.c_str(), name.size()) != 0) return giveUp(p);
      // The compare above accepts a longer name that begins with the open one: for an open "a",
      // "</ab>" passes it, and the 'b' found here instead of '>' gives it away.
      const char* q = XmlLexer::Skip(p + 2 + name.size(), e);
      if (!q || *q != '>') return giveUp(p);
      open.pop_back();
      p = XmlLexer::Skip(q + 1, e);
      continue;
    }

    if (!XmlLexer::Equal(p, "<!", false, e) && !XmlLexer::Equal(p, "<?xml", true, e) &&
        XmlLexer::NameStart(static_cast<unsigned char>(p[1]), e)) {
      // An element: name, attributes, then "/>" or '>' and its content.
      TIXML_STRING name;
      const char* q = XmlLexer::Name(p + 1, &name, e);
      if (!q || !*q) return giveUp(p);
      // Pushed before the attributes are read, so that a self-closing element counts towards the
      // peak too. The return on passing stopAbove is also what keeps the list of names short.
      open.push_back(name);
      if (static_cast<int>(open.size()) > peak) peak = static_cast<int>(open.size());
      if (peak > stopAbove) return peak;
      for (;;) {
        q = XmlLexer::Skip(q, e);
        if (!q || !*q) return giveUp(p);
        if (*q == '/') {
          if (q[1] != '>') return giveUp(p);
          // An element closed by "/>" has no content, so it leaves the stack here and no end tag
          // is expected.
          open.pop_back();
          q += 2;
          break;
        }
        if (*q == '>') {
          ++q;
          break;
        }
        TiXmlAttribute a;
        // The parser's own attribute code moves q along, so a '>' or '/' inside a quoted value is
        // not taken for the end of the tag.
        q = a.Parse(q, nullptr, e);
        if (!q || !*q) return giveUp(p);
      }
      p = XmlLexer::Skip(q, e);
      continue;
    }

    const bool top = open.empty();
    TiXmlEncoding declared = e;
    // Only a declaration at document level, read while the encoding is still unknown, may set the
    // encoding for the rest of the walk. In other cases declared keeps the value of e.
    p = SkipLeafNode(p, e, top && e == TIXML_ENCODING_UNKNOWN ? &declared : nullptr);
    if (!p) return peak;
    e = declared;
    p = XmlLexer::Skip(p, e);
  }
  return peak;
}

bool XmlNestingWithin(const char* text, int limit, TiXmlEncoding encoding) {
  // Passing the limit as stopAbove lets the walk end at limit + 1, which is enough to decide.
  return XmlNestingDepth(text, limit, encoding) <= limit;
}

// Entry point for parsing received text. A null text returns false without touching the document
// or its error state, so a caller that tests document.Error() afterwards must rule out null
// itself.
bool LoadFromString(TiXmlDocument& document, const char* text, TiXmlEncoding encoding) {
  if (!text) return false;
  // TinyXML steps over a whole UTF-8 sequence from its lead byte, and its entity reader looks a
  // few bytes ahead, so a text cut there makes it read past the terminating NUL: parse a copy
  // with room behind the end.
  std::string padded(text);
  padded.append(8, '\0');
  if (!XmlNestingWithin(padded.c_str(), kXmlMaxNesting, encoding)) {
    orv::LogWarn(kLogOwner, "xmlutil: text nested deeper than %d elements, refused", kXmlMaxNesting);
    // Leaves the document empty but in error, as after a failed parse, so callers that only look
    // at Error() notice the refusal. ClearError comes before SetError because TinyXML keeps the
    // first error it is given.
    document.Clear();
    document.ClearError();
    document.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding);
    return false;
  }
  document.Parse(padded.c_str(), nullptr, encoding);
  return !document.Error();
}

// Works byte by byte, which suits GB2312 and UTF-8, as neither uses ASCII values inside a
// multi-byte character. Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
// Null gives an empty string.
std::string XmlEscape(const char* text) {
  std::string o;
  for (const char* s = text ? text : ""; *s; ++s) {
    switch (*s) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o += *s;
    }
  }
  return o;
}

int GetXml(const TiXmlDocument& document, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  std::string s;
  s << document;
  size_t n = s.size();
  // A text that is too long is cut, not refused, and the count stored is returned. A result of
  // size - 1 may therefore mean a cut document.
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------------------------

void PutDevFrameHead(unsigned char out[kDevFrameHeadSize], int32_t payloadLength) {
  PutLe32(out, kDevFrameSync);
  PutLe32(out + 4, static_cast<uint32_t>(payloadLength));
}

bool IsDevMediaPayload(const void* payload, size_t length) {
  return payload && length >= 4 && GetLe32(static_cast<const unsigned char*>(payload)) == kDevMediaTag;
}

// Returns -1 when this is no media payload or it is too short for the header, with *out untouched.
// The data pointer refers into the payload itself, so it lasts only as long as that buffer.
int ParseDevMediaHeader(const void* payload, size_t length, DevMediaHeader* out) {
  if (!out || length < kDevMediaHeaderSize || !IsDevMediaPayload(payload, length)) return -1;
  const unsigned char* p = static_cast<const unsigned char*>(payload);
  out->frameType = p[5];
  out->dataLength = GetLe32(p + 8);
  out->timestamp = GetLe32(p + 12);
  out->data = p + kDevMediaHeaderSize;
  // The subtraction cannot wrap, because length was checked against the header size above. On -2
  // the fields are already filled in, but dataLength reaches past the payload and must not be used
  // for reading.
  if (out->dataLength > length - kDevMediaHeaderSize) return -2;
  return 0;
}

// Builds an XML part, four NUL bytes, a 20-byte binary head and then the audio bytes. On false the
// output is empty.
bool MakeTalkAudioPayload(const KDX_AudioData& packet, std::string& out) {
  out.clear();
  // The length must fit the 16-bit field at offset 10 of the head. A null data pointer is accepted
  // only for a packet of length 0.
  if (packet.length > 0xFFFFu || (packet.length > 0 && !packet.data)) return false;
  char text[512];
  int n = std::snprintf(text, sizeof text,
                        "%s\n<XML_VELMAR>\n<MESSAGE_HEADER\nMsg_type=\"MEDIA_DATA_MESSAGE\"\n"
                        "Msg_code=\"3\"\nMsg_flag=\"0\"\n/>\n<MESSAGE_BODY>\n<POS\nStartPos=\"0\"\n"
                        "DataLen=\"%d\"\n/>\n</MESSAGE_BODY>\n</XML_VELMAR>",
                        kDecl, static_cast<int>(packet.length) + 20);
  out.assign(text, static_cast<size_t>(n));
  out.append(4, '\0');
  unsigned char head[20];
  PutLe32(head, packet.timestamp);
  PutLe32(head + 4, packet.timestamp);
  PutLe16(head + 8, static_cast<uint16_t>(packet.seq16));
  PutLe16(head + 10, static_cast<uint16_t>(packet.length));
  PutLe32(head + 12, 0x01010111u);
  PutLe32(head + 16, packet.seq32);
  out.append(reinterpret_cast<const char*>(head), sizeof head);
  if (packet.length) out.append(reinterpret_cast<const char*>(packet.data), packet.length);
  return true;
}

// ---------------------------------------------------------------------------------------------

CDevFrameReader::CDevFrameReader(int32_t maxPayload) : m_maxPayload(maxPayload > 0 ? maxPayload : 1) {}

// Takes back the NUL that Next put behind the last payload. It has to run before the buffer
// changes, because m_terminator is an index into the buffer as it was then; SIZE_MAX means that
// there is nothing to undo.
void CDevFrameReader::Restore() {
  if (m_terminator == SIZE_MAX) return;
  if (m_appendedNul) {
    if (m_buf.size() == m_terminator + 1) m_buf.pop_back();
  } else if (m_terminator < m_buf.size()) {
    m_buf[m_terminator] = m_savedByte;
  }
  m_terminator = SIZE_MAX;
  m_appendedNul = false;
}

// Even a call without data ends the life of the last frame's payload, since the NUL behind it is
// removed first. An insert may also move the whole buffer.
void CDevFrameReader::Push(const void* data, size_t length) {
  Restore();
  if (!data || !length) return;
  const char* p = static_cast<const char*>(data);
  m_buf.insert(m_buf.end(), p, p + length);
}

void CDevFrameReader::Reset() {
  // The terminator state is dropped rather than restored, as the bytes it refers to go away with
  // the buffer. The payload limit is kept.
  m_terminator = SIZE_MAX;
  m_appendedNul = false;
  m_buf.clear();
  m_start = 0;
  m_skipped = 0;
  m_noiseWordSet = false;
  m_noiseWord = 0;
}

// Returns at most one frame per call, so after a Push it is called until it gives kNeedMore. Noise
// before a sync word is skipped and added up over calls until a frame or a bad length reports it.
CDevFrameReader::Result CDevFrameReader::Next(Frame* frame) {
  Restore();
  // Drop consumed bytes now and then so the buffer does not creep forward forever.
  if (m_start > 0 && (m_start >= 65536 || m_start * 2 >= m_buf.size())) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
  }
  {
    size_t avail = m_buf.size() - m_start;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(m_buf.data()) + m_start;
    // Find the sync word; keep the last three bytes when there is none, as they may begin one.
    size_t pos = 0;
    while (pos + 4 <= avail && GetLe32(p + pos) != kDevFrameSync) pos++;
    // With 10 bytes and no sync word, the scan stops at pos 7 and the last three bytes remain for
    // the next Push to complete.
    if (pos > 0) {
      if (!m_noiseWordSet) {
        unsigned char w[4] = {0, 0, 0, 0};
        // Keeps up to four of the first skipped bytes, padded with zeros, as a sample for the
        // report. Bytes 41 42 alone give 0x4241. Later noise in the same run does not replace it.
        std::memcpy(w, p, pos < 4 ? pos : 4);
        m_noiseWord = GetLe32(w);
        m_noiseWordSet = true;
      }
      m_skipped += pos;
      m_start += pos;
      avail -= pos;
      p += pos;
    }
    if (avail < kDevFrameHeadSize) return kNeedMore;
    if (GetLe32(p) != kDevFrameSync) return kNeedMore;

    int32_t len = static_cast<int32_t>(GetLe32(p + 4));
    // Filled in as soon as the head is complete, so these fields may also be set when the result
    // is kNeedMore; payload stays null until a whole frame is there.
    if (frame) {
      frame->skipped = m_skipped;
      frame->noiseWord = m_noiseWord;
      frame->length = len;
      frame->payload = nullptr;
    }
    if (len < 1 || len > m_maxPayload) {
      // Only the head is dropped, not the claimed payload, since its length cannot be relied on.
      // The next call searches for a sync word right behind it.
      m_start += kDevFrameHeadSize;
      m_skipped = 0;
      m_noiseWordSet = false;
      return kBadLength;
    }
    // m_start still points at the sync word, so the next call reads this head again once more
    // bytes have arrived.
    if (avail < kDevFrameHeadSize + static_cast<size_t>(len)) return kNeedMore;

    // With an 8-byte head at offset 0 and a length of 3, the payload starts at 8 and its NUL goes
    // to index 11. If the buffer holds just 11 bytes the NUL is appended; otherwise byte 11 is
    // saved first.
    size_t payloadAt = m_start + kDevFrameHeadSize;
    size_t end = payloadAt + static_cast<size_t>(len);
    // Terminate the text in place; the byte under the NUL (the next frame's) comes back later.
    m_terminator = end;
    if (end == m_buf.size()) {
      m_appendedNul = true;
      m_buf.push_back('\0');
    } else {
      m_savedByte = m_buf[end];
      m_buf[end] = '\0';
    }
    m_start = end;
    m_skipped = 0;
    m_noiseWordSet = false;
    // The address is taken only now because push_back above may have moved the buffer.
    if (frame) frame->payload = m_buf.data() + payloadAt;
    return kFrame;
  }
}

// ---------------------------------------------------------------------------------------------
// Reply parsers.

namespace {

// Cut copy into a fixed field: at most size - 1 characters and a NUL.
void CopyBounded(char* out, size_t size, const char* value) {
  size_t n = std::strlen(value);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, value, n);
  out[n] = '\0';
}

// Parses text and finds root -> MESSAGE_BODY -> name. Returns 0 and the element, or -1/-2/-3.
int FindBodyElement(TiXmlDocument& doc, const char* text, const char* name, TiXmlNode** node) {
  *node = nullptr;
  if (!text) return -1;
  LoadFromString(doc, text, TIXML_DEFAULT_ENCODING);
  // The root's own name is not checked, only that it has a MESSAGE_BODY child. The nodes found
  // belong to doc, which must outlive their use.
  if (doc.Error()) return -1;
  TiXmlNode* body = SelectNode(doc.FirstChildElement(), "MESSAGE_BODY");
  if (!body) return -2;
  *node = SelectNode(body, name);
  // A body without the named child also returns 0, with a null node. The element overload turns
  // that into -3, and GetBodyAttributeText into -4.
  return 0;
}

int FindBodyElement(TiXmlDocument& doc, const char* text, const char* name, TiXmlElement** elem) {
  TiXmlNode* node;
  // The node overload sets node before its first return, so it can be read below whatever rc is.
  int rc = FindBodyElement(doc, text, name, &node);
  *elem = node ? node->ToElement() : nullptr;
  if (rc) return rc;
  return *elem ? 0 : -3;
}

template <typename F>
void ForEachAttribute(const TiXmlElement* e, F f) {
  for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) f(a->Name(), a->Value());
}

// Any other character counts as 0, so "4G" in a Config value becomes the byte 0x40.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// One attribute of a USER_AUTH_RESPONSE-like element into a 256-byte output.
int GetBodyAttributeText(const char* text, const char* element, const char* attr, char* out) {
  if (!out) return -1;
  out[0] = '\0';
  TiXmlDocument doc;
  TiXmlNode* node;
  int rc = FindBodyElement(doc, text, element, &node);
  if (rc) return rc;
  TiXmlElement* e = node ? node->ToElement() : nullptr;
  if (!e) return -4;
  const char* v = e->Attribute(attr);
  if (!v) return -3;
  CopyBounded(out, kXmlTextOutSize, v);
  return 0;
}

}  // namespace

// Returns 0 as long as the USER_AUTH_RESPONSE element exists. When it has no Sessionid the id is
// empty, so the caller has to look at the string as well.
int GetSessionID(const char* text, std::string& id) {
  id.clear();
  TiXmlDocument doc;
  TiXmlElement* e;
  int rc = FindBodyElement(doc, text, "USER_AUTH_RESPONSE", &e);
  if (rc) return rc;
  ForEachAttribute(e, [&](const char* n, const char* v) {
    if (std::strcmp(n, "Sessionid") == 0) id = v;
  });
  return 0;
}

int GetNVRChannels(const char* text, char* out) {
  return GetBodyAttributeText(text, "USER_AUTH_RESPONSE", "MAXChannels", out);
}

int GetPictureLen(const char* text, char* out) {
  return GetBodyAttributeText(text, "PICTURE", "FILE_LEN", out);
}

// Reads TRANS_PARAM first, because its flags decide what else is required: VIDEO_PARAM in every
// case, AUDIO_PARAM only with audio enabled. On a later failure the values read so far stay in
// *param.
int GetLiveStreamParam(const char* text, LIVE_STREAM_PARAM_t* param) {
  if (!param) return -1;
  std::memset(param, 0, sizeof *param);
  TiXmlDocument doc;
  TiXmlElement* trans;
  int rc = FindBodyElement(doc, text, "TRANS_PARAM", &trans);
  if (rc) return rc;
  ForEachAttribute(trans, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "StreamID")) param->StreamID = std::atoi(v);
    else if (!std::strcmp(n, "VideoStream")) param->VideoStream = std::atoi(v);
    else if (!std::strcmp(n, "AudioEnable")) param->AudioEnable = std::atoi(v);
    else if (!std::strcmp(n, "Multicast")) param->Multicast = std::atoi(v);
    else if (!std::strcmp(n, "MulticastAddress")) param->MulticastAddress = inet_addr(v);
    else if (!std::strcmp(n, "VideoPort")) param->VideoPort = std::atoi(v);
    else if (!std::strcmp(n, "AudioPort")) param->AudioPort = std::atoi(v);
    else if (!std::strcmp(n, "UseTcp")) param->UseTcp = std::atoi(v);
  });
  // Without TCP the stream needs an address or port to arrive at, so a reply that enables
  // multicast or audio without one is refused. The memset above makes an absent attribute read as
  // 0.
  if (!param->UseTcp) {
    if (param->Multicast && param->MulticastAddress == 0) {
      orv::LogWarn(kLogOwner, "xmltuil: multicast but no multicast address!");
      return -1;
    }
    if (param->AudioEnable && param->AudioPort == 0) {
      orv::LogWarn(kLogOwner, "xmlutil: audioenable but no audio port!");
      return -1;
    }
  }
  // The parent of TRANS_PARAM is the MESSAGE_BODY, so the sibling elements are found without
  // parsing again.
  TiXmlNode* body = trans->Parent();
  TiXmlNode* vnode = SelectNode(body, "VIDEO_PARAM");
  TiXmlElement* video = vnode ? vnode->ToElement() : nullptr;
  if (!video) return -3;
  ForEachAttribute(video, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "Encoder")) CopyBounded(param->VideoEncoder, sizeof param->VideoEncoder, v);
    else if (!std::strcmp(n, "Width")) param->Width = std::atoi(v);
    else if (!std::strcmp(n, "Height")) param->Height = std::atoi(v);
    else if (!std::strcmp(n, "Framerate")) param->Framerate = std::atoi(v);
    else if (!std::strcmp(n, "Bitrate")) param->VideoBitrate = std::atoi(v);
    else if (!std::strcmp(n, "Config")) {
      // Two hex digits to a byte; a last odd digit is ignored, and at most 256 bytes are kept.
      size_t bytes = std::strlen(v) / 2;
      // For "0A1B2" the length 5 halves to 2, giving the bytes 0x0A and 0x1B. The limit also keeps
      // the loop inside the Config array.
      if (bytes > sizeof param->Config) bytes = sizeof param->Config;
      std::memset(param->Config, 0, sizeof param->Config);
      for (size_t i = 0; i < bytes; i++)
        param->Config[i] = static_cast<unsigned char>((HexDigit(v[2 * i]) << 4) | HexDigit(v[2 * i + 1]));
      param->ConfigLen = static_cast<int32_t>(bytes);
    }
  });
  if (!param->AudioEnable) return 0;
  TiXmlNode* anode = SelectNode(body, "AUDIO_PARAM");
  TiXmlElement* audio = anode ? anode->ToElement() : nullptr;
  if (!audio) return -3;
  ForEachAttribute(audio, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "Encoder")) CopyBounded(param->AudioEncoder, sizeof param->AudioEncoder, v);
    else if (!std::strcmp(n, "SampleRate")) param->SampleRate = std::atoi(v);
    else if (!std::strcmp(n, "SampleWidth")) param->SampleWidth = std::atoi(v);
    else if (!std::strcmp(n, "Channels")) param->Channels = std::atoi(v);
    else if (!std::strcmp(n, "Bitrate")) param->AudioBitrate = std::atoi(v);
  });
  return 0;
}

// Returns the number of items, with an array that the caller must release with delete[]. On a
// negative result *items is null; -3 covers both a body without a report element and a report
// without items.
int GetAlarmList(const char* text, ALARM_ITEM** items) {
  if (!items) return -1;
  *items = nullptr;
  TiXmlDocument doc;
  TiXmlElement* report;
  int rc = FindBodyElement(doc, text, "ALARM_REPORT_PARAM", &report);
  if (rc) return rc;
  TiXmlNode* first = SelectNode(report, "ALARM_ITEM");
  if (!first) return -3;
  int count = 0;
  // Counting starts at a node that already matched, so count is at least 1. The fill loop below
  // must use the same test, or i could run past the array.
  for (TiXmlNode* n = first; n; n = n->NextSibling())
    if (!std::strcmp(n->Value(), "ALARM_ITEM")) count++;
  ALARM_ITEM* list = new ALARM_ITEM[count];
  // Fields whose attributes are absent stay 0, and Alarm_data stays an empty string.
  std::memset(list, 0, sizeof(ALARM_ITEM) * static_cast<size_t>(count));
  int i = 0;
  for (TiXmlNode* n = first; n; n = n->NextSibling()) {
    if (std::strcmp(n->Value(), "ALARM_ITEM") != 0) continue;
    ALARM_ITEM& item = list[i++];
    for (TiXmlElement* c = n->FirstChildElement(); c; c = c->NextSiblingElement()) {
      if (!std::strcmp(c->Value(), "ALARM_TIME")) {
        ForEachAttribute(c, [&](const char* a, const char* v) {
          if (!std::strcmp(a, "Year")) item.Year = std::atoi(v);
          else if (!std::strcmp(a, "Month")) item.Month = std::atoi(v);
          else if (!std::strcmp(a, "Day")) item.Day = std::atoi(v);
          else if (!std::strcmp(a, "WDay")) item.WDay = std::atoi(v);
          else if (!std::strcmp(a, "Hour")) item.Hour = std::atoi(v);
          else if (!std::strcmp(a, "Minute")) item.Minute = std::atoi(v);
          else if (!std::strcmp(a, "Second")) item.Second = std::atoi(v);
        });
      } else if (!std::strcmp(c->Value(), "ALARM_INFO")) {
        ForEachAttribute(c, [&](const char* a, const char* v) {
          if (!std::strcmp(a, "Alarm_code")) item.Alarm_code = std::atoi(v);
          else if (!std::strcmp(a, "Alarm_flag")) item.Alarm_flag = std::atoi(v);
          else if (!std::strcmp(a, "Alarm_level")) item.Alarm_level = std::atoi(v);
          else if (!std::strcmp(a, "Alarm_data")) CopyBounded(item.Alarm_data, sizeof item.Alarm_data, v);
        });
      }
    }
  }
  *items = list;
  return count;
}

int GetAudioRTPParam(const char* text, int* rtpRecvPort, int* isAac, int* sampleRate,
                     int* bitsPerSample, int* channels, int* connectionType) {
  if (!rtpRecvPort || !isAac || !sampleRate || !bitsPerSample || !channels || !connectionType)
    return -1;
  TiXmlDocument doc;
  TiXmlElement* e;
  int rc = FindBodyElement(doc, text, "RA_START_RESPONSE", &e);
  // The format outputs get defaults of 8000 Hz, 16 bits and one channel, which the attributes then
  // replace. *rtpRecvPort has no default: without RTPRecvPort the caller's own value stays. After
  // an error return no output has been changed.
  if (rc) return rc;
  *isAac = 0;
  *sampleRate = 8000;
  *bitsPerSample = 16;
  *channels = 1;
  *connectionType = 0;
  ForEachAttribute(e, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "AudioCodec")) *isAac = std::strstr(v, "AAC") ? 1 : 0;
    else if (!std::strcmp(n, "Samplerate")) *sampleRate = std::atoi(v);
    else if (!std::strcmp(n, "BitsPerSample")) *bitsPerSample = std::atoi(v);
    else if (!std::strcmp(n, "Channels")) *channels = std::atoi(v);
    else if (!std::strcmp(n, "RTPRecvPort")) *rtpRecvPort = std::atoi(v);
    else if (!std::strcmp(n, "ConnectionType")) *connectionType = std::atoi(v);
  });
  return 0;
}

// Gives an absolute position: StartPos plus the file's start. StartPos 100 with FileStartPos 5000
// gives 5100.
int GetXmlPosAndDataLen(const char* text, long long* pos, int* dataLen, long long defaultStart) {
  if (!pos || !dataLen) return -1;
  *pos = -1;
  *dataLen = 0;
  TiXmlDocument doc;
  TiXmlElement* e;
  int rc = FindBodyElement(doc, text, "POS", &e);
  if (rc) return rc;
  // A separate flag, because a FileStartPos of 0 is a valid value and must still take precedence
  // over defaultStart.
  bool haveFileStart = false;
  long long fileStart = 0;
  ForEachAttribute(e, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "StartPos")) *pos = std::atoll(v);
    else if (!std::strcmp(n, "FileStartPos")) {
      fileStart = std::atoll(v);
      haveFileStart = true;
    } else if (!std::strcmp(n, "DataLen")) *dataLen = std::atoi(v);
  });
  // Wrapping arithmetic: outside numbers must not make the sum undefined.
  *pos = static_cast<long long>(static_cast<unsigned long long>(*pos) +
                                static_cast<unsigned long long>(haveFileStart ? fileStart : defaultStart));
  return 0;
}

int GetFileTransportPort(const char* body, unsigned short* port, int* type,
                         unsigned long* fileLength) {
  if (!body || !port || !type || !fileLength) return -1;
  TiXmlDocument doc;
  LoadFromString(doc, body, TIXML_DEFAULT_ENCODING);
  if (doc.Error()) return -1;
  // Here the text is a bare fragment whose root element carries the attributes itself; no envelope
  // or MESSAGE_BODY is looked for. The outputs are reset only once that element is found, so an
  // error leaves them unchanged.
  TiXmlElement* e = doc.FirstChildElement();
  if (!e) return -2;
  *port = 0;
  *type = 0;
  *fileLength = 0;
  ForEachAttribute(e, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "Port")) *port = static_cast<unsigned short>(std::atoi(v));
    else if (!std::strcmp(n, "Type")) *type = std::atoi(v);
    else if (!std::strcmp(n, "FileLength")) *fileLength = static_cast<unsigned long>(std::atol(v));
  });
  return 0;
}

// Applies the same text checks as GetMessageHeader, but the text is const, so a body that does not
// parse fails at once with no second try. The output needs kXmlTextOutSize bytes.
int GetNVRIPCStatus(const char* text, char* out) {
  if (!out) return -1;
  out[0] = '\0';
  if (!text) return -1;
  if (!std::strstr(text, "<XML_VELMAR>")) {
    LogMasked("Invalid message, <XML_VELMAR> not found:\n%s", text);
    return -1;
  }
  if (!std::strstr(text, "</XML_VELMAR>")) {
    LogMasked("Invalid message, </XML_VELMAR> not found:\n%s", text);
    return -1;
  }
  if (std::strstr(text, "ALARM_REPORT_MESSAGE")) {
    if (std::strstr(text, "\"0\"\"")) {
      orv::LogWarn(kLogOwner, "GetMessageHeader detect bad ALARM_REPORT_MESSAGE message ");
      return -1;
    }
    if (std::strstr(text, "<MESSAGE_BODY></MESSAGE_BODY>") ||
        std::strstr(text, "<MESSAGE_BODY>\n</MESSAGE_BODY>")) {
      orv::LogWarn(kLogOwner, "GetMessageHeader detect bad ALARM_REPORT_MESSAGE message, msg body is empty ");
      return -1;
    }
  }
  TiXmlDocument doc;
  LoadFromString(doc, text, TIXML_DEFAULT_ENCODING);
  if (doc.Error()) {
    if (!std::strstr(text, kBodyOpen)) LogMasked("Invalid message, <MESSAGE_BODY> not found: %s", text);
    return -1;
  }
  TiXmlElement* root = doc.FirstChildElement();
  TiXmlElement* header = root ? root->FirstChildElement("MESSAGE_HEADER") : nullptr;
  if (!header) return -2;
  ForEachAttribute(header, [&](const char* n, const char* v) {
    if (!std::strcmp(n, "Ipcs_stat")) CopyBounded(out, kXmlTextOutSize, v);
  });
  // An absent Ipcs_stat and an empty one look the same here, and both give -3.
  return out[0] ? 0 : -3;
}

// ---------------------------------------------------------------------------------------------
// SDK clock.

namespace {
std::atomic<bool> g_clockFrozen{false};
std::atomic<int64_t> g_clockValue{0};   // the frozen value
std::atomic<int64_t> g_clockOffset{0};  // added to the real clock when not frozen
}  // namespace

// A frozen clock returns its set value and ignores the offset; otherwise the offset is added to
// the system time in 64 bits before narrowing. A real time of 1000 with an offset of 60 gives
// 1060.
int32_t nowtotimestamp() {
  if (g_clockFrozen.load()) return static_cast<int32_t>(g_clockValue.load());
  return static_cast<int32_t>(static_cast<int64_t>(std::time(nullptr)) + g_clockOffset.load());
}

namespace orv {

void SetSdkClockForTest(int32_t seconds) {
  // The value is stored before the flag, so a thread that sees the clock frozen also sees the new
  // value. An offset from earlier advances is kept and applies again once the clock is released.
  g_clockValue.store(seconds);
  g_clockFrozen.store(true);
}

// Moves whichever clock is in force. Advances made while frozen change only the frozen value and
// are lost when the clock is cleared.
void AdvanceSdkClock(int32_t seconds) {
  if (g_clockFrozen.load())
    g_clockValue.fetch_add(seconds);
  else
    g_clockOffset.fetch_add(seconds);
}

// Returns to plain system time by dropping the offset too. The old frozen value may remain, as it
// is not read while the flag is off and SetSdkClockForTest replaces it.
void ClearSdkClockForTest() {
  g_clockFrozen.store(false);
  g_clockOffset.store(0);
}

}  // namespace orv
