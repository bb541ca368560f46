/*
 * Reads and edits text made of nested elements of the form (name)[class]{content}, working
 * directly on the characters without building a tree. omlElePos finds where one element ends,
 * omlElePath uses it to walk a path of names to an offset, and the parser's methods cut out or
 * replace the text found there. Names, classes and text content are stored escaped, so any bracket
 * met while scanning is structure. Offsets hold only until the document is next changed, so each
 * call locates its element afresh.
 */
#include "p2p/transport/wjOML.h"

#include <cstring>
#include <new>
#include <string>

namespace {

// Escapes in lookup order.
const struct {
  // '&' has a code of its own so that decoding is unambiguous: "a(b" becomes "a&Ab", and a literal
  // "&A" becomes "&GA".
  char plain;
  char code;
} s_MarkTab[] = {{'&', 'G'}, {'(', 'A'}, {')', 'B'}, {'[', 'C'}, {']', 'D'}, {'{', 'E'}, {'}', 'F'}};

bool IsStruct(char c) { return c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}'; }

// First structural character in [from, to), or to.
uint32_t NextStruct(const char* t, uint32_t from, uint32_t to) {
  while (from < to && !IsStruct(t[from])) ++from;
  return from;
}

// Both escape passes build the result in one growing buffer and hand it over
// once: appending bit by bit to a WJ_STRING (which grows 32 bytes at a
// time) costs time quadratic in the length of the text.
WJ_STRING Encode(const char* s, uint32_t n) {
  std::string out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    const char c = s[i];
    char code = 0;
    for (const auto& m : s_MarkTab)
      if (m.plain == c) code = m.code;
    if (code) {
      out += '&';
      out += code;
    } else {
      out += c;
    }
  }
  return WJ_STRING(out.c_str());
}

// Undoes Encode from left to right: "a&Ab&Zc&A" gives "a(b&Zc&A", because the unknown &Z stops the
// work before the last escape.
WJ_STRING Decode(const char* s, uint32_t n) {
  std::string out;
  out.reserve(n);
  uint32_t i = 0;
  while (i < n) {
    const char* amp = static_cast<const char*>(std::memchr(s + i, '&', n - i));
    if (!amp) break;
    uint32_t at = static_cast<uint32_t>(amp - s);
    char plain = 0;
    // An '&' as the last character has no code after it and is treated like an unknown escape.
    if (at + 1 < n)
      for (const auto& m : s_MarkTab)
        if (m.code == s[at + 1]) {
          plain = m.plain;
          break;
        }
    if (!plain) break;  // an unknown escape ends decoding; the rest stays as it is
    out.append(s + i, at - i);
    out += plain;
    i = at + 2;
  }
  out.append(s + i, n - i);
  return WJ_STRING(out.c_str());
}

// The range [from, to) leaves out the delimiters. found tells a part that is absent from one that
// is present but empty.
struct Part {
  bool found;
  uint32_t from, to;
};

// Name (open '('), class ('[') or text content ('{') of the element in [start, end).
Part GetAttr(const char* t, uint32_t start, uint32_t end, char open, char close) {
  uint32_t p = start;
  for (; p < end; ++p) {
    // The opening character is tested before the '{' check, so a search for the content itself
    // still succeeds.
    if (t[p] == open) break;
    if (t[p] == '{') return {false, 0, 0};  // the part would lie inside the content
  }
  if (p >= end) return {false, 0, 0};
  uint32_t q = NextStruct(t, p + 1, end);
  // Any other structural character before the closing one means the part is not plain text.
  // Content that holds child elements is therefore reported as not found.
  if (q >= end || t[q] != close) return {false, 0, 0};
  return {true, p + 1, q};
}

WJ_STRING PartText(const char* t, const Part& p) { return p.found ? WJ_STRING(t + p.from, p.to - p.from) : WJ_STRING(); }

// Moves c to the first child of the element at c.
bool StepInto(const char* t, uint32_t len, uint32_t& c) {
  uint32_t e = omlElePos(t, len, c);
  if (!e) return false;
  const char* brace = static_cast<const char*>(std::memchr(t + c, '{', e - c));
  if (!brace) return false;
  uint32_t b = static_cast<uint32_t>(brace - t);
  uint32_t r = NextStruct(t, b + 1, e);
  // In a leaf the next structural character is the element's own closing brace at e - 1, so there
  // is no child. For "(a)[]{x}", r is 7 and e is 8; for "(a)[]{(b)[]{}}", r is 6 and becomes the
  // child's offset. On failure c is unchanged.
  if (r + 1 >= e) return false;
  c = r;
  return true;
}

// Steps over up to count elements from c; the number of steps made.
uint32_t StepOver(const char* t, uint32_t len, uint32_t& c, uint32_t count) {
  uint32_t made = 0;
  while (made < count) {
    uint32_t e = omlElePos(t, len, c);
    if (!e) break;
    c = e;
    ++made;
  }
  return made;
}

// The run [first, end) of up to count consecutive elements that follows skip
// elements from the position path names; false when the path is not found, a
// skip step fails or no element is taken.
bool LocateRun(const char* t, uint32_t len, const char* path, uint32_t count, uint32_t skip, uint32_t& first,
               uint32_t& end) {
  int64_t p = omlElePath(t, len, path);
  if (p < 0) return false;
  uint32_t c = static_cast<uint32_t>(p);
  // The skip has to succeed in full, while the run itself may be shorter than count. A count of 0
  // takes nothing and so fails.
  if (StepOver(t, len, c, skip) != skip) return false;
  first = c;
  if (StepOver(t, len, c, count) == 0) return false;
  end = c;
  return true;
}

// Joins the parts as they are, so plain text has to be escaped by the caller. That also lets
// InsertEle pass a finished element as content.
WJ_STRING Element(const WJ_STRING& name, const WJ_STRING& cls, const WJ_STRING& content) {
  WJ_STRING e("(");
  e += name.c_str();
  e += ")[";
  e += cls.c_str();
  e += "]{";
  e += content.c_str();
  e += "}";
  return e;
}

}  // namespace

WJ_STRING omlEncode(const char* text) { return text ? Encode(text, static_cast<uint32_t>(std::strlen(text))) : WJ_STRING(); }

WJ_STRING omlDecode(const char* text) { return text ? Decode(text, static_cast<uint32_t>(std::strlen(text))) : WJ_STRING(); }

// Returns the offset just past the element that begins at start, or 0 when none is there or the
// text is malformed. It is a small state machine over the last structural character; depth counts
// the open braces that hold child elements, so siblings do not raise it. Each part is optional,
// and a part that cannot follow the previous one begins the next element: in "(a)(b)" the first
// element ends at 3.
uint32_t omlElePos(const char* t, uint32_t len, uint32_t start) {
  char last = 0;
  uint32_t lastPos = 0;
  uint32_t depth = 0;
  for (uint32_t p = start; p < len; ++p) {
    const char c = t[p];
    const bool closed = last == ')' || last == ']' || last == '}';
    switch (c) {
      case '(':
        if (last == '(' || last == '[') return 0;
        if (last == '{')
          ++depth;
        else if (closed && depth == 0)
          return p;
        break;
      case ')':
        if (last != '(') return 0;
        break;
      case '[':
        if (last == '[') return 0;
        // A '[' straight after '{' opens a child without a name; after ')' it is simply the class
        // of the same element.
        if (last == '{')
          ++depth;
        else if ((last == ']' || last == '}') && depth == 0)
          return p;
        break;
      case ']':
        if (last != '[') return 0;
        break;
      case '{':
        if (last == '{')
          ++depth;
        else if (last == '}' && depth == 0)
          return p;
        break;
      case '}':
        // A '}' met first is the parent's closing brace. Returning 0 here is what ends a walk over
        // siblings after the last child.
        if (last == 0 || last == '(' || last == '[') return 0;
        if (last == '{') {
          if (depth == 0) return p + 1;
        } else {
          // The element had no content of its own: in "(b)}" it ends at 3, before the parent's
          // brace.
          if (depth == 0) return p;  // it closes an enclosing element
          if (--depth == 0) return p + 1;
        }
        break;
      default:
        // Plain characters leave last and lastPos alone, so text between parts does not affect the
        // result.
        continue;
    }
    last = c;
    lastPos = p;
  }
  // The text ran out after a name or class, which is a complete element without content. Ending
  // after an opening character is an error instead.
  if (last == ')' || last == ']') return lastPos + 1;
  return 0;
}

// Returns the offset of the element a path names, or -1. Names are separated by '.', or by the
// character after a leading newline, so that names containing dots can be reached. With "a.b", it
// finds a among the top elements, steps into it and finds b among its children. The first match
// wins when names repeat.
int64_t omlElePath(const char* t, uint32_t len, const char* path) {
  if (!t || !path) return -1;
  char sep = '.';
  const char* names = path;
  bool split = true;
  if (path[0] == '\n') {
    if (path[1] == 0) {
      split = false;
      names = path + 1;
    } else {
      sep = path[1];
      names = path + 2;
    }
  }
  uint32_t c = 0;
  const char* name = names;
  for (;;) {
    const char* end = split ? std::strchr(name, sep) : nullptr;
    const bool isLast = end == nullptr;
    const uint32_t n = static_cast<uint32_t>(isLast ? std::strlen(name) : static_cast<size_t>(end - name));
    if (n == 0) {
      // An empty last name returns the position without checking that an element is there. So ""
      // gives 0 even for an empty document, which lets InsertEle put the first element in, and
      // "a." gives the first child of a.
      if (isLast) return c;
      // An empty name inside the path accepts the element at c whatever it is called.
      if (!StepInto(t, len, c)) return -1;
    } else {
      for (;;) {
        uint32_t e = omlElePos(t, len, c);
        if (!e) return -1;
        uint32_t open = NextStruct(t, c, e);
        if (open < e && t[open] == '(') {
          uint32_t close = NextStruct(t, open + 1, e);
          if (close < e && t[close] == ')') {
            // Stored names are decoded before the comparison, so the path carries plain, unescaped
            // names.
            WJ_STRING have = Decode(t + open + 1, close - open - 1);
            if (have.length == n && std::memcmp(have.c_str(), name, n) == 0) break;
          }
        }
        c = e;
      }
      if (isLast) return c;
      if (!StepInto(t, len, c)) return -1;
    }
    name = end + 1;
  }
}

// ---- CWJOMLParser ----

uint32_t CWJOMLParser::Encode(IWJString* doc) {
  if (!doc) return 0;
  WJ_STRING r = ::Encode(doc->CStr(), doc->Length());
  doc->Assign(r.c_str());
  return 1;
}

uint32_t CWJOMLParser::Decode(IWJString* doc) {
  if (!doc) return 0;
  WJ_STRING r = ::Decode(doc->CStr(), doc->Length());
  doc->Assign(r.c_str());
  return 1;
}

uint32_t CWJOMLParser::SetPart(IWJString* doc, const char* path, const char* value, int which) {
  if (!doc || !path || !value) return 0;
  const char* t = doc->CStr();
  uint32_t len = doc->Length();
  int64_t p = omlElePath(t, len, path);
  if (p < 0) return 0;
  uint32_t start = static_cast<uint32_t>(p);
  uint32_t e = omlElePos(t, len, start);
  if (!e) return 0;
  // The parts are copied in their stored, escaped form, so only the new value is encoded; encoding
  // twice would turn "&A" into "&GA". The array order has to match which: name, class, content.
  WJ_STRING parts[3] = {PartText(t, GetAttr(t, start, e, '(', ')')), PartText(t, GetAttr(t, start, e, '[', ']')),
                        PartText(t, GetAttr(t, start, e, '{', '}'))};
  parts[which] = ::Encode(value, static_cast<uint32_t>(std::strlen(value)));
  WJ_STRING ele = Element(parts[0], parts[1], parts[2]);
  doc->Replace(start, e - start, ele.c_str());
  return 1;
}

uint32_t CWJOMLParser::SetName(IWJString* doc, const char* path, const char* name) { return SetPart(doc, path, name, 0); }
uint32_t CWJOMLParser::SetClass(IWJString* doc, const char* path, const char* cls) { return SetPart(doc, path, cls, 1); }
uint32_t CWJOMLParser::SetContent(IWJString* doc, const char* path, const char* content) {
  return SetPart(doc, path, content, 2);
}

IWJString* CWJOMLParser::NewEle(const char* name, const char* cls, const char* content) {
  if (!name || !cls || !content) return nullptr;
  WJ_STRING ele = Element(omlEncode(name), omlEncode(cls), omlEncode(content));
  return wjNewString(ele.c_str());
}

// Returns the elements as raw text, still escaped, and possibly fewer than count. Null means the
// path or the skip failed, or count was 0.
IWJString* CWJOMLParser::GetEle(IWJString* doc, const char* path, uint32_t count, uint32_t skip) {
  uint32_t first = 0, end = 0;
  if (!doc || !path || !LocateRun(doc->CStr(), doc->Length(), path, count, skip, first, end)) return nullptr;
  return wjNewString(WJ_STRING(doc->CStr() + first, end - first).c_str());
}

// Inserts before the element the path names, moved on by pos siblings. "a" addresses the place of
// a itself, "a." the start of its children.
uint32_t CWJOMLParser::InsertEle(IWJString* doc, const char* path, uint32_t pos, const char* name, const char* cls,
                                 const char* content) {
  if (!doc || !path || !name || !cls || !content) return 0;
  WJ_STRING ele = Element(omlEncode(name), omlEncode(cls), omlEncode(content));
  const char* t = doc->CStr();
  uint32_t len = doc->Length();
  int64_t p = omlElePath(t, len, path);
  if (p >= 0) {
    uint32_t c = static_cast<uint32_t>(p);
    // The number of steps is ignored on purpose of the interface: a pos beyond the last sibling
    // appends after it.
    StepOver(t, len, c, pos);
    doc->Replace(c, 0, ele.c_str());
    return 1;
  }
  size_t plen = std::strlen(path);
  // The path lookup fails for "a." when a has no children to step into. Only a path ending in '.'
  // is retried this way, with the dot removed to find the parent.
  if (plen == 0 || path[plen - 1] != '.') return 0;
  // A leaf becomes a parent: the new element is its only content.
  WJ_STRING parent(path, static_cast<uint32_t>(plen - 1));
  p = omlElePath(t, len, parent.c_str());
  if (p < 0) return 0;
  uint32_t start = static_cast<uint32_t>(p);
  uint32_t e = omlElePos(t, len, start);
  if (!e) return 0;
  // ele is already escaped inside and goes in as structure: "(a)[]{x}" with a new b becomes
  // "(a)[]{(b)[]{}}".
  WJ_STRING rebuilt =
      Element(PartText(t, GetAttr(t, start, e, '(', ')')), PartText(t, GetAttr(t, start, e, '[', ']')), ele);
  doc->Replace(start, e - start, rebuilt.c_str());
  return 1;
}

void CWJOMLParser::DeleteEle(IWJString* doc, const char* path, uint32_t count, uint32_t skip) {
  uint32_t first = 0, end = 0;
  if (!doc || !path || !LocateRun(doc->CStr(), doc->Length(), path, count, skip, first, end)) return;
  doc->Replace(first, end - first, "");
}

// Null means there is no such element, while an empty string means the element lacks that part as
// plain text. The pointer refers to out, and each getter passes its own buffer, so a result lasts
// until the same getter is called again on this parser.
const char* CWJOMLParser::GetPart(IWJString* doc, const char* path, int which, WJ_STRING& out) {
  static const char kOpen[3] = {'(', '[', '{'}, kClose[3] = {')', ']', '}'};
  if (!doc || !path) return nullptr;
  const char* t = doc->CStr();
  uint32_t len = doc->Length();
  int64_t p = omlElePath(t, len, path);
  if (p < 0) return nullptr;
  uint32_t start = static_cast<uint32_t>(p);
  uint32_t e = omlElePos(t, len, start);
  if (!e) return nullptr;
  Part part = GetAttr(t, start, e, kOpen[which], kClose[which]);
  out = part.found ? ::Decode(t + part.from, part.to - part.from) : WJ_STRING();
  return out.c_str();
}

const char* CWJOMLParser::GetName(IWJString* doc, const char* path) { return GetPart(doc, path, 0, m_name); }
const char* CWJOMLParser::GetClass(IWJString* doc, const char* path) { return GetPart(doc, path, 1, m_class); }
const char* CWJOMLParser::GetContent(IWJString* doc, const char* path) { return GetPart(doc, path, 2, m_content); }

void CWJOMLParser::Delete() { delete this; }

// Gives null when memory runs out; the object is ended through its Delete method.
IWJOMLParser* wjNewOMLParser() { return new (std::nothrow) CWJOMLParser; }
