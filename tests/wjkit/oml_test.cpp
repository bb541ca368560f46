/*
 * Exercises the parser for a bracketed text format in which an element is written as
 * (name)[class]{content} and the content is either text or further elements. Documents are held in
 * IWJString objects, which the parser changes in place when it encodes, decodes, inserts, deletes
 * or sets. The tests start with escaping and with finding where an element ends, since paths,
 * getters and edits depend on both. Later tests compare the whole document text after an edit, so
 * a stray change beside the target also fails.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "p2p/transport/wjOML.h"

namespace {

// Strings are released through their own Delete(), so every one the parser hands out must go into
// a Str or it leaks.
struct StrDel {
  void operator()(IWJString* s) const {
    if (s) s->Delete();
  }
};
using Str = std::unique_ptr<IWJString, StrDel>;

Str MakeDoc(const char* text) { return Str(wjNewString(text)); }

// Each test gets its own parser. Str objects local to a test body are destroyed before TearDown
// deletes that parser.
class WjOML : public ::testing::Test {
 protected:
  void SetUp() override { p = wjNewOMLParser(); }
  void TearDown() override { p->Delete(); }
  IWJOMLParser* p = nullptr;
};

// The escapes run in order: ( ) [ ] { } become &A to &F, and & itself becomes &G.
TEST_F(WjOML, EncodeDecodeEscapes) {
  Str d = MakeDoc("a(b)&c");
  p->Encode(d.get());
  EXPECT_STREQ(d->CStr(), "a&Ab&B&Gc");
  p->Decode(d.get());
  EXPECT_STREQ(d->CStr(), "a(b)&c");

  d->Assign("[x]{y}");
  p->Encode(d.get());
  EXPECT_STREQ(d->CStr(), "&Cx&D&Ey&F");

  d->Assign("x&Zy&Az");  // decoding stops at the unknown escape
  p->Decode(d.get());
  EXPECT_STREQ(d->CStr(), "x&Zy&Az");
  // &G turns into & and the A after it is plain text. A second pass over the result would wrongly
  // give "(".
  d->Assign("&GA");  // decoded once: &A stays
  p->Decode(d.get());
  EXPECT_STREQ(d->CStr(), "&A");
  d->Assign("ab&");
  p->Decode(d.get());
  EXPECT_STREQ(d->CStr(), "ab&");
}

TEST_F(WjOML, DecodeOfEncodeIsIdentity) {
  // The fixed seed makes a failing string come back on the next run.
  std::mt19937 rng(8);
  const char alphabet[] = "()[]{}&ABGZ.x \n";
  for (int i = 0; i < 2000; ++i) {
    std::string x;
    size_t n = rng() % 24;
    // The minus one keeps the array's closing NUL out of the choice.
    for (size_t k = 0; k < n; ++k) x += alphabet[rng() % (sizeof alphabet - 1)];
    Str d = MakeDoc(x.c_str());
    p->Encode(d.get());
    for (const char* c = d->CStr(); *c; ++c) ASSERT_EQ(std::string("()[]{}").find(*c), std::string::npos) << x;
    p->Decode(d.get());
    ASSERT_EQ(std::string(d->CStr()), x);
  }
}

// The result is the offset just past the element that begins at start, and 0 means no complete
// element. In "(a)[]{x}(b)[]{y}" the first ends at 8, and starting from 8 gives 16.
TEST_F(WjOML, ElementEnds) {
  struct Case {
    const char* text;
    uint32_t start, want;
  } cases[] = {
      {"(a)[b]", 0, 6},  // stops after the class part at the end of the text
      {"(a)(b)", 0, 3},
      {"(a)", 0, 3},
      {"(a)[]{x}(b)[]{y}", 0, 8},
      {"(a)[]{x}(b)[]{y}", 8, 16},
      {"(a)[]{(b)[]{x}(c)[]{y}}tail", 0, 23},
      {"(a)[]{(b)[]{(c)[]{}}}", 0, 21},
      {"(a){x}", 0, 6},  // no class part
      {"((a)", 0, 0},
      {"(a)]", 0, 0},
      {"(a)[[", 0, 0},
      {"}", 0, 0},
      {"(a)[]{x", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(omlElePos(c.text, static_cast<uint32_t>(std::strlen(c.text)), c.start), c.want) << c.text;
}

// An empty path component takes the first element at its level, so ".b" finds b inside a, and ""
// finds a.
TEST_F(WjOML, PathsAndGetters) {
  Str d = MakeDoc("(a)[]{(b)[]{x}}");
  EXPECT_STREQ(p->GetContent(d.get(), "a"), "") << "a parent has no text content";
  EXPECT_STREQ(p->GetContent(d.get(), "a.b"), "x");
  EXPECT_STREQ(p->GetName(d.get(), ".b"), "b");
  EXPECT_EQ(p->GetName(d.get(), "a.c"), nullptr);
  EXPECT_STREQ(p->GetName(d.get(), "a."), "b") << "a trailing separator names the first child";
  EXPECT_STREQ(p->GetName(d.get(), ""), "a");
  EXPECT_EQ(p->GetName(d.get(), "a.b.c"), nullptr);

  Str r = MakeDoc("(root)[k]{(b)[c]{x}}");
  EXPECT_STREQ(p->GetName(r.get(), ".b"), "b");
  EXPECT_STREQ(p->GetClass(r.get(), ".b"), "c");
  EXPECT_STREQ(p->GetClass(r.get(), "root"), "k");

  // Names with escapes are matched decoded; a line feed path picks its own separator.
  Str e = MakeDoc("(a.b)[]{(c&A1)[]{v&Bw}}(z)[]{}");
  // After the line feed comes the separator, here a slash, so "a.b" stays one name. The stored
  // c&A1 matches c(1 once decoded.
  EXPECT_STREQ(p->GetContent(e.get(), "\n/a.b/c(1"), "v)w");
  // With the default dot the path asks for a, then b, and no element is named just "a".
  EXPECT_EQ(p->GetContent(e.get(), "a.b.c(1"), nullptr);
  EXPECT_STREQ(p->GetName(e.get(), "z"), "z");
  EXPECT_STREQ(p->GetContent(e.get(), "z"), "");

  // Elements without a class part, as the kit's peer information writes them.
  Str noClass = MakeDoc("(info){(TunnelRmt){1.2.3.4:5}(PrivateRmt){}}");
  EXPECT_STREQ(p->GetContent(noClass.get(), "info.TunnelRmt"), "1.2.3.4:5");
  EXPECT_STREQ(p->GetClass(noClass.get(), "info.TunnelRmt"), "");
  EXPECT_STREQ(p->GetContent(noClass.get(), "info.PrivateRmt"), "");

  EXPECT_EQ(p->GetName(nullptr, "a"), nullptr);
  EXPECT_EQ(p->GetName(d.get(), nullptr), nullptr);
  // The outer brace is never closed, so even a has no end and cannot be found.
  Str broken = MakeDoc("(a)[]{(b)[]{x}");
  EXPECT_EQ(p->GetContent(broken.get(), "a"), nullptr);
}

// All three results are read only after the last call. One shared buffer would leave "t1" in each.
TEST_F(WjOML, GettersReturnPerGetterBuffers) {
  Str d = MakeDoc("(n1)[c1]{t1}(n2)[c2]{t2}");
  const char* name = p->GetName(d.get(), "n1");
  const char* cls = p->GetClass(d.get(), "n2");
  const char* content = p->GetContent(d.get(), "n1");
  EXPECT_STREQ(name, "n1");
  EXPECT_STREQ(cls, "c2");
  EXPECT_STREQ(content, "t1");
}

TEST_F(WjOML, NewEleEscapesAllParts) {
  Str e(p->NewEle("n(1)", "c&", "{v}"));
  ASSERT_TRUE(e);
  EXPECT_STREQ(e->CStr(), "(n&A1&B)[c&G]{&Ev&F}");
  EXPECT_STREQ(p->GetContent(e.get(), "n(1)"), "{v}");
  EXPECT_EQ(p->NewEle(nullptr, "", ""), nullptr);
}

// A path ending in a separator inserts among that element's children, otherwise among the siblings
// counted from the named element. Position 0 goes before it, and a position beyond the end, such
// as 1024, appends.
TEST_F(WjOML, InsertTable) {
  struct Case {
    const char* doc;
    const char* path;
    uint32_t pos;
    uint32_t result;
    const char* want;
  } cases[] = {
      {"(a)[]{text}", "a.", 1024, 1, "(a)[]{(n)[]{v}}"},  // a leaf becomes a parent
      {"(a)[]{(m)[]{1}}", "a.", 1024, 1, "(a)[]{(m)[]{1}(n)[]{v}}"},
      {"(a)[]{(m)[]{1}}", "a.", 0, 1, "(a)[]{(n)[]{v}(m)[]{1}}"},
      {"", "", 1024, 1, "(n)[]{v}"},
      {"(x)[]{}", "", 1024, 1, "(x)[]{}(n)[]{v}"},
      {"(x)[]{}(y)[]{}", "", 1, 1, "(x)[]{}(n)[]{v}(y)[]{}"},
      {"(x)[]{}(y)[]{}", "y", 0, 1, "(x)[]{}(n)[]{v}(y)[]{}"},
      {"(x)[]{}", "a", 1024, 0, "(x)[]{}"},
      {"(x)[]{}", "a.", 1024, 0, "(x)[]{}"},
  };
  for (const auto& c : cases) {
    Str d = MakeDoc(c.doc);
    EXPECT_EQ(p->InsertEle(d.get(), c.path, c.pos, "n", "", "v"), c.result) << c.doc << " @" << c.path;
    EXPECT_STREQ(d->CStr(), c.want) << c.doc << " @" << c.path;
  }
  Str d = MakeDoc("");
  // An empty class is accepted, as the table shows, but a null one is refused.
  EXPECT_EQ(p->InsertEle(d.get(), "", 0, "n", nullptr, "v"), 0u);
}

TEST_F(WjOML, GetAndDeleteRunsOfSiblings) {
  Str d = MakeDoc("(a)[]{1}(b)[]{2}(c)[]{3}");
  // The numbers are count, then skip: from a, pass over one element and take two, which gives b
  // and c.
  Str two(p->GetEle(d.get(), "a", 2, 1));
  ASSERT_TRUE(two);
  EXPECT_STREQ(two->CStr(), "(b)[]{2}(c)[]{3}");
  EXPECT_EQ(p->GetEle(d.get(), "a", 0, 0), nullptr);
  EXPECT_EQ(p->GetEle(d.get(), "a", 1, 3), nullptr) << "cannot skip past the list";
  // A count larger than the list takes what is there.
  Str all(p->GetEle(d.get(), "", 10, 0));
  EXPECT_STREQ(all->CStr(), d->CStr());

  p->DeleteEle(d.get(), "a", 1, 1);
  EXPECT_STREQ(d->CStr(), "(a)[]{1}(c)[]{3}");
  p->DeleteEle(d.get(), "zz", 1, 0);
  p->DeleteEle(d.get(), "a", 0, 0);
  EXPECT_STREQ(d->CStr(), "(a)[]{1}(c)[]{3}");
  p->DeleteEle(d.get(), "", 5, 0);
  EXPECT_STREQ(d->CStr(), "");
}

TEST_F(WjOML, SettersRebuildTheElement) {
  Str d = MakeDoc("(a)[k]{(b)[]{x}}(z)[]{1}");
  EXPECT_EQ(p->SetContent(d.get(), "a.b", "y(2)"), 1u);
  EXPECT_STREQ(d->CStr(), "(a)[k]{(b)[]{y&A2&B}}(z)[]{1}");
  EXPECT_EQ(p->SetClass(d.get(), "z", "cls"), 1u);
  EXPECT_STREQ(d->CStr(), "(a)[k]{(b)[]{y&A2&B}}(z)[cls]{1}");
  // A parent keeps no content through a rebuild.
  EXPECT_EQ(p->SetName(d.get(), "a", "A"), 1u);
  // The class k survives the renaming, but child b is gone, so children must be saved before a
  // setter is used on a parent.
  EXPECT_STREQ(d->CStr(), "(A)[k]{}(z)[cls]{1}");
  Str noClass = MakeDoc("(t){v}");
  EXPECT_EQ(p->SetContent(noClass.get(), "t", "w"), 1u);
  EXPECT_STREQ(noClass->CStr(), "(t)[]{w}") << "gains an empty class part";
  EXPECT_EQ(p->SetContent(d.get(), "missing", "v"), 0u);
  EXPECT_EQ(p->SetContent(d.get(), "z", nullptr), 0u);
}

}  // namespace
