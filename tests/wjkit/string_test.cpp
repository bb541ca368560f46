/*
 * Checks WJ_STRING, the CWJString object and CWJAutoString by their visible results: text, length,
 * capacity and return values. The tests go from empty and counted input through buffer growth,
 * replacing and searching to operands that point into the string's own buffer. The self-operand
 * cases lean on the growth rule tested before them, since a full buffer is what forces an append
 * to move the text it is reading from.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "p2p/transport/wjString.h"

namespace {

TEST(WjString, EmptyFormsStayNullAndReadAsEmpty) {
  WJ_STRING a("abc", 0);
  WJ_STRING b("");
  WJ_STRING c("xyz");
  // c holds a real buffer here, so this shows that assigning an empty text drops it and goes back
  // to null; the count of 5 does not matter because the text ends at once.
  c.assign("", 5);
  for (WJ_STRING* s : {&a, &b, &c}) {
    EXPECT_EQ(s->text, nullptr);
    EXPECT_EQ(s->capacity, 0u);
    EXPECT_STREQ(s->c_str(), "");
    EXPECT_TRUE(*s == "");
    EXPECT_FALSE(*s == "a");
  }
  CWJString obj("");
  EXPECT_STREQ(obj.CStr(), "");
  EXPECT_EQ(obj.At(0), 0);
  // Nothing replaced by nothing keeps the null text.
  a.replace(0, 0, "");
  EXPECT_EQ(a.text, nullptr);
}

// A counted text need not end with a NUL: bytes as received end where their count says. The
// text here ends right at an unreadable page, so any read past the count faults.
TEST(WjString, CountedTextIsNotReadPastItsCount) {
  // Protection works on whole pages, so two are mapped and the second is closed; the real page
  // size has to be asked for.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  char* base = static_cast<char*>(map);
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  // The three rows cover a count equal to the text, a count that cuts it (4 of "abcdef" gives
  // "abcd") and a NUL inside the count, where the string ends early at "ab".
  struct Case {
    const char* bytes;
    uint32_t count;
    const char* want;
  } cases[] = {{"abc", 3, "abc"}, {"abcdef", 4, "abcd"}, {"ab\0d", 4, "ab"}};
  for (const Case& c : cases) {
    // The count's bytes sit at the very end of the readable page.
    char* at = base + page - c.count;
    // Copies the counted bytes without a NUL. For "abc" they fill the last three readable bytes,
    // so looking for a terminator at at[3] would touch the closed page.
    std::memcpy(at, c.bytes, c.count);
    WJ_STRING made(at, c.count);
    EXPECT_STREQ(made.c_str(), c.want);
    EXPECT_EQ(made.size(), std::strlen(c.want));
    WJ_STRING again("x");
    again.assign(at, c.count);
    EXPECT_STREQ(again.c_str(), c.want);
  }
  munmap(map, 2 * page);
}

TEST(WjString, BufferGrowsInStepsOf32) {
  WJ_STRING s;
  s += "x";
  EXPECT_EQ(s.capacity, 32u);
  // Thirty more appends make 31 characters, which with the NUL fill the 32 bytes exactly; the next
  // character needs 33 and takes the buffer to 64.
  for (int i = 1; i < 31; ++i) s += "x";
  EXPECT_EQ(s.length, 31u);
  EXPECT_EQ(s.capacity, 32u);
  s += "x";
  EXPECT_EQ(s.length, 32u);
  EXPECT_EQ(s.capacity, 64u);
  EXPECT_EQ(std::string(s.c_str()), std::string(32, 'x'));

  WJ_STRING t(std::string(31, 'a').c_str());
  EXPECT_EQ(t.capacity, 32u);
  // One character becomes two, so 31 grow to 32 and the NUL no longer fits in 32 bytes: replace
  // follows the same growth rule as append.
  t.replace(30, 1, "bc");
  EXPECT_EQ(t.capacity, 64u);
  EXPECT_EQ(std::string(t.c_str()), std::string(30, 'a') + "bc");

  // assign frees first, so the buffer can shrink.
  t.assign("q");
  EXPECT_EQ(t.capacity, 32u);
}

TEST(WjString, ReplaceTable) {
  // A position equal to the length is valid and appends, as in {5, 0, "!"}. A range that runs over
  // the end is refused whole, not cut: 4 + 2 is beyond 5, so "hello" stays.
  struct Case {
    const char* start;
    uint32_t pos, n;
    const char* with;
    const char* want;
  } cases[] = {
      {"hello world", 6, 5, "there", "hello there"},
      {"hello", 0, 1, "J", "Jello"},
      {"hello", 1, 3, "", "ho"},
      {"hello", 5, 0, "!", "hello!"},
      {"hello", 2, 0, "--", "he--llo"},
      {"hello", 4, 2, "XX", "hello"},  // beyond the end: unchanged
      {"hello", 6, 0, "X", "hello"},
  };
  for (const auto& c : cases) {
    CWJString s(c.start);
    // Replace returns 1 for the refused ranges too, so a caller cannot learn from it whether the
    // text changed.
    EXPECT_EQ(s.Replace(c.pos, c.n, c.with), 1u) << c.start;
    EXPECT_STREQ(s.CStr(), c.want) << c.start << " " << c.pos << "," << c.n;
    EXPECT_EQ(s.Length(), std::strlen(c.want));
  }
  WJ_STRING r("abc");
  r.replace(1, 1, 3, '-');
  EXPECT_STREQ(r.c_str(), "a---c");
}

TEST(WjString, SearchTable) {
  CWJString s("abcabc");
  const uint32_t len = s.Length();
  // The letters of "abcabc" sit at a 0 and 3, b 1 and 4, c 2 and 5. A start equal to the length is
  // still valid and matches an empty text there; one past it gives -1. FindLastOf takes its start
  // as the highest index to look at, so from 2 it finds the a at 0, and 100 is cut to the end. A
  // NUL character gives the same results as an empty text or set.
  struct Case {
    const char* what;
    int32_t got, want;
  } cases[] = {
      {"Find bc 0", s.Find("bc", 0), 1},
      {"Find bc 2", s.Find("bc", 2), 4},
      {"Find zz", s.Find("zz", 0), -1},
      {"Find empty at length", s.Find("", len), static_cast<int32_t>(len)},
      {"Find x at length", s.Find("x", len), -1},
      {"Find empty past length", s.Find("", len + 1), -1},
      {"Find char 0 at 0", s.Find('\0', 0), 0},
      {"Find char c", s.Find('c', 3), 5},
      {"FindFirstOf cb", s.FindFirstOf("cb", 0), 1},
      {"FindFirstOf empty set", s.FindFirstOf("", 0), -1},
      {"FindFirstOf char 0", s.FindFirstOf('\0', 0), -1},
      {"FindFirstOf from 3", s.FindFirstOf("a", 3), 3},
      {"FindLastOf a", s.FindLastOf("a", 100), 3},
      {"FindLastOf a from 2", s.FindLastOf("a", 2), 0},
      {"FindLastOf char 0", s.FindLastOf('\0', 5), -1},
      {"Compare equal", s.Compare(3, 3, "abc"), 0},
      {"Compare prefix", s.Compare(0, 2, "abX"), 0},
      {"Compare empty at length", s.Compare(len, 1, ""), 0},
      {"Compare a at length", s.Compare(len, 1, "a"), -1},
      {"Compare past length", s.Compare(len + 1, 1, ""), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // For texts that differ inside the range just the sign is checked, as the size of the result is
  // no part of the contract.
  EXPECT_LT(s.Compare(0, 3, "abd"), 0);
  EXPECT_GT(s.Compare(0, 3, "abb"), 0);

  CWJString empty("");
  EXPECT_EQ(empty.FindLastOf("a", 0), -1);
  EXPECT_EQ(empty.Find("", 0), 0);
}

TEST(WjString, SubStrCopiesAndConcatenation) {
  CWJString s("abcdef");
  // SubStr hands back a separate object that the caller must release with Delete. A count beyond
  // the end is cut, and a start at the length gives an empty object, not null.
  IWJString* sub = s.SubStr(2, 3);
  ASSERT_NE(sub, nullptr);
  EXPECT_STREQ(sub->CStr(), "cde");
  sub->Delete();
  sub = s.SubStr(4, 100);
  EXPECT_STREQ(sub->CStr(), "ef");
  sub->Delete();
  sub = s.SubStr(6, 1);
  EXPECT_STREQ(sub->CStr(), "");
  sub->Delete();

  WJ_STRING a("ab"), none;
  WJ_STRING copy(a);
  copy += "c";
  EXPECT_STREQ(a.c_str(), "ab");  // copies own their text
  EXPECT_STREQ((a + "x").c_str(), "abx");
  EXPECT_STREQ(("x" + a).c_str(), "xab");
  EXPECT_STREQ((a + copy).c_str(), "ababc");
  EXPECT_STREQ((none + none).c_str(), "");
  WJ_STRING assigned;
  assigned = copy;
  EXPECT_STREQ(assigned.c_str(), "abc");
  assigned = none;
  EXPECT_EQ(assigned.text, nullptr);

  IWJString* n = wjNewString(nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Length(), 0u);
  n->Assign("hello", 4);
  EXPECT_STREQ(n->CStr(), "hell");
  n->Delete();
}

// A text taken from the string's own buffer: the buffer moves or is freed
// while it is copied, so the operation must work from a copy of it.
TEST(WjString, OperandsFromTheStringItself) {
  const std::string longText = "0123456789abcdefghijklmnopqrstu";  // 31: a full first buffer
  WJ_STRING grow(longText.c_str());
  // 31 + 31 characters and the NUL need 63 bytes, so the buffer must grow to 64 while the operand
  // still points into the old one.
  grow += grow.c_str();
  EXPECT_EQ(std::string(grow.c_str()), longText + longText);
  EXPECT_EQ(grow.capacity, 64u);

  WJ_STRING inPlace("abcdef");
  inPlace.replace(0, 2, inPlace.c_str() + 3);  // the tail moves over the source
  EXPECT_STREQ(inPlace.c_str(), "defcdef");
  // Inserts "defcdef" after the first d: "d" + "defcdef" + "efcdef". The 15 bytes still fit in 32,
  // so here the danger is the tail moving over the source, not a new buffer.
  inPlace.replace(1, 0, inPlace.c_str());  // grows within the buffer
  EXPECT_STREQ(inPlace.c_str(), "ddefcdefefcdef");

  WJ_STRING tail("hello world");
  tail.assign(tail.c_str() + 6);
  EXPECT_STREQ(tail.c_str(), "world");
  tail.assign(tail.c_str(), 3);
  EXPECT_STREQ(tail.c_str(), "wor");

  CWJString obj("(a)[]{x}");
  obj.Assign(obj.CStr() + 3);
  EXPECT_STREQ(obj.CStr(), "[]{x}");
  obj.Replace(obj.Length(), 0, obj.CStr());
  EXPECT_STREQ(obj.CStr(), "[]{x}[]{x}");
}

TEST(WjAutoString, FormsConvertAndCache) {
  CWJAutoString a("/tmp/x", 1, 1);
  const char* two = a.Str2();
  EXPECT_STREQ(two, "/tmp/x");
  EXPECT_EQ(a.Str2(), two);  // asked twice: the same copy
  EXPECT_STREQ(a.Str1(), "/tmp/x");
  EXPECT_EQ(std::wcscmp(a.Wide(), L"/tmp/x"), 0);

  char caller[] = "kept";
  // With 0 as the last argument the object keeps the caller's pointer, so the array must outlive
  // it; another form still has to be converted.
  CWJAutoString borrowed(caller, 2, 0);
  EXPECT_EQ(borrowed.Str2(), caller);  // not copied
  EXPECT_STREQ(borrowed.Str1(), "kept");

  CWJAutoString bad;
  // 4 is no known form: Assign returns 0 and the object reads as empty.
  EXPECT_EQ(bad.Assign("x", 4, 1), 0u);
  EXPECT_STREQ(bad.Str1(), "");

  // Wide text beyond 8 bits cannot be given as 8-bit text.
  CWJAutoString wide(L"a\u20ACb", 3, 1);
  EXPECT_STREQ(wide.Str1(), "");

  char out[4];
  // The size passed in counts the NUL: "abc" needs 4, so a size of 3 is refused below.
  uint32_t outLen = 4;
  EXPECT_EQ(xConvert(1, 2, "abc", 3, out, &outLen), 1u);
  EXPECT_STREQ(out, "abc");
  outLen = 3;
  EXPECT_EQ(xConvert(1, 2, "abc", 3, out, &outLen), 0u);
}

}  // namespace
