/*
 * Tests the free functions of wjUtil.h: payload strings, cookies, hashes and text encodings, the
 * stream cipher, dates, and files with their directories. Most checks pair a call that just fits
 * with one that is a byte short, because the functions report lack of room through their return
 * value. Sizes passed by pointer go in as the room or amount wanted and come back as the count
 * done, so the tests set them again before the next call. File tests work in a temporary
 * directory, and process limits are set in a child.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/wjkit/KitTestHome.h"
#include "p2p/transport/wjUtil.h"

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two digits and the NUL; %02x keeps leading zeros, so n bytes give exactly 2n characters.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// A file that cannot be opened reads as an empty string, so comparing with "" would not prove that
// the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(WjPayloadString, PushWritesLengthTextAndPadding) {
  uint8_t buf[16];
  // The 0xEE filling makes a stray write visible, both when the push is refused and behind the
  // eight bytes it may use.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(wjStrPush(buf, 7, "ab"), 0u);
  EXPECT_EQ(buf[0], 0xEE);  // nothing written when it does not fit
  ASSERT_EQ(wjStrPush(buf, 8, "ab"), 8u);
  // The length is stored high byte first and counts the NUL but not the padding: "ab" gives 3,
  // then three text bytes and one of padding, 8 in total.
  const uint8_t want[] = {0, 0, 0, 3, 'a', 'b', 0, 0};
  EXPECT_EQ(std::memcmp(buf, want, 8), 0);
  EXPECT_EQ(buf[8], 0xEE);
  ASSERT_EQ(wjStrPush(buf, 8, ""), 8u);
  const uint8_t empty[] = {0, 0, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, empty, 8), 0);
}

TEST(WjPayloadString, RoundTripsEveryLength) {
  uint8_t buf[80];
  for (size_t n = 0; n < 60; ++n) {
    std::string text(n, 'q');
    uint32_t wrote = wjStrPush(buf, sizeof buf, text.c_str());
    ASSERT_EQ(wrote % 4, 0u);
    // Four bytes of length plus the text and its NUL rounded up to four. For n = 3 that is 4 + 4 =
    // 8, for n = 4 it is 4 + 8 = 12; the longest text here, 59, takes 64 of the 80 bytes.
    ASSERT_EQ(wrote, 4 + ((n + 1 + 3) / 4) * 4);
    uint32_t used = 0;
    const char* got = wjStrPop(buf, wrote, &used);
    ASSERT_NE(got, nullptr) << n;
    EXPECT_EQ(std::string(got), text);
    EXPECT_EQ(used, wrote);
    EXPECT_EQ(wjStrPop(buf, wrote - 1, &used), nullptr) << "padded field longer than size";
  }
}

TEST(WjPayloadString, PopRefusesBadFields) {
  // In the row without a NUL the last byte is padding: a length of 3 covers just a, b and c, so
  // that zero does not end the text. The huge length would wrap to 0 if it were rounded up to four
  // in 32 bits, and must be refused before such a sum is trusted.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"shorter than a length", {0, 0, 0}},
      {"length zero", {0, 0, 0, 0, 'a', 0, 0, 0}},
      {"no NUL among the text bytes", {0, 0, 0, 3, 'a', 'b', 'c', 0}},
      {"length beyond the buffer", {0, 0, 0, 9, 'a', 0, 0, 0}},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A value no field here could give, to show that a refused pop leaves the caller's count
    // alone.
    uint32_t used = 12345;
    EXPECT_EQ(wjStrPop(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &used), nullptr) << c.what;
    EXPECT_EQ(used, 12345u) << c.what;
  }
  // The text ends at its first NUL, which may lie before the last text byte.
  const uint8_t early[] = {0, 0, 0, 4, 'a', 0, 'b', 0};
  uint32_t used = 0;
  // The text stops at "a", but the count used follows the length field: 4 + 4 = 8, so a reader
  // still lands on the next field.
  EXPECT_STREQ(wjStrPop(early, sizeof early, &used), "a");
  EXPECT_EQ(used, 8u);
}

TEST(WjCookie, NeverZeroAndAlwaysRenewed) {
  std::set<uint32_t> seen;
  uint32_t old = 0;
  for (int i = 0; i < 20000; ++i) {
    // Each draw is given the previous cookie, which it must not return; the result also has to
    // stay within 16 bits and off zero.
    uint32_t c = wjGetCookieShort(old);
    ASSERT_NE(c, 0u);
    ASSERT_NE(c, old);
    ASSERT_LE(c, 0xFFFFu);
    seen.insert(c);
    old = c;
  }
  EXPECT_GT(seen.size(), 1000u);  // drawn, not a counter stuck on a few values
}

TEST(WjCookie, LongCookiesDoNotFollowTheProcessRandomStream) {
  // Stamps of sessions and peers: reseeding rand() the same way (as every kit
  // thread does from the time) must not give the same stamps again.
  std::srand(7);
  std::vector<uint32_t> first;
  for (int i = 0; i < 8; ++i) first.push_back(wjGetCookieLong());
  std::srand(7);
  std::vector<uint32_t> second;
  for (int i = 0; i < 8; ++i) second.push_back(wjGetCookieLong());
  EXPECT_NE(first, second);
  // orBits gathers the bits seen set and andBits keeps those never seen clear. Ending at all ones
  // and at zero proves that each of the 32 bits took both values.
  uint32_t orBits = 0, andBits = 0xFFFFFFFFu;
  for (int i = 0; i < 2000; ++i) {
    uint32_t v = wjGetCookieLong();
    ASSERT_NE(v, 0u) << "0 stands for no stamp";
    orBits |= v;
    andBits &= v;
  }
  EXPECT_EQ(orBits, 0xFFFFFFFFu);
  EXPECT_EQ(andBits, 0u);
}

TEST(WjCookie, ShortCookiesDoNotFollowTheProcessRandomStream) {
  // Handle cookies make session ids and the data object names built from
  // them: a node reseeding rand() from the time must not make them guessable.
  std::vector<uint32_t> first, second;
  std::srand(11);
  // Both runs start from old = 0 and the same seed, so equal lists would mean that the cookies
  // come from rand().
  for (uint32_t i = 0, old = 0; i < 8; ++i) first.push_back(old = wjGetCookieShort(old));
  std::srand(11);
  for (uint32_t i = 0, old = 0; i < 8; ++i) second.push_back(old = wjGetCookieShort(old));
  EXPECT_NE(first, second);
}

TEST(WjStrings, CharSearchAndCaseConversion) {
  const char* s = "a/b/c";
  // The search runs backwards over the first count characters. The slashes are at 1 and 3, so a
  // count of 5 finds 3, a count of 3 sees "a/b" and finds 1, and a count of 1 sees no slash.
  EXPECT_EQ(wjStrCharNR(s, '/', 5), s + 3);
  EXPECT_EQ(wjStrCharNR(s, '/', 3), s + 1);
  EXPECT_EQ(wjStrCharNR(s, '/', 1), nullptr);
  EXPECT_EQ(wjStrCharNR(s, '/', 0), nullptr);
  // A count beyond the text stops at its NUL: nothing past it is read.
  std::unique_ptr<char[]> heap(new char[4]);
  // Four bytes take in the NUL and fill the allocation, so a read past the terminator leaves the
  // block and a memory checker can catch it. The NUL itself can be searched for and is found at 3.
  std::memcpy(heap.get(), "x/y", 4);
  EXPECT_EQ(wjStrCharNR(heap.get(), '/', 64), heap.get() + 1);
  EXPECT_EQ(wjStrCharNR(heap.get(), '\0', 64), heap.get() + 3);
  EXPECT_EQ(wjStrCharNR(heap.get(), 'q', 64), nullptr);
  char t[] = "MiXed 9!";
  EXPECT_STREQ(wjStrConvert(t, 1), "MIXED 9!");
  EXPECT_STREQ(wjStrConvert(t, 0), "mixed 9!");
}

TEST(WjBuffer, AllocAndFree) {
  WJ_BUF_S b;
  // Dirty memory first, so the zero length and extra below must have been written by wjBufAlloc.
  std::memset(&b, 0x55, sizeof b);
  ASSERT_EQ(wjBufAlloc(&b, 256, 32), 1u);
  EXPECT_NE(b.data, nullptr);
  EXPECT_EQ(b.offset, 32u);
  EXPECT_EQ(b.capacity, 256u);
  EXPECT_EQ(b.length, 0u);
  EXPECT_EQ(b.extra, 0u);
  wjBufFree(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.capacity, 0u);
  wjBufFree(&b);  // freeing twice is harmless
}

TEST(WjHash, Sha256AgainstPublishedVectors) {
  struct Case {
    // A std::string carries its own size, which the empty and the million-byte inputs need. The
    // 56-byte text is there for the padding: with its end mark and 8-byte length it no longer fits
    // one 64-byte block.
    std::string in;
    const char* digest;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    uint8_t h[32];
    ASSERT_EQ(wjDataHash(c.in.data(), static_cast<uint32_t>(c.in.size()), h, 32), 1u);
    EXPECT_EQ(Hex(h, 32), c.digest);
  }
  uint8_t small[31];
  EXPECT_EQ(wjDataHash("abc", 3, small, 31), 0u);
}

TEST(WjHash, HashTextRoundTrip) {
  uint8_t h[32];
  ASSERT_EQ(wjDataHash("abc", 3, h, 32), 1u);
  char text[64];
  // The text is 44 characters, yet 63 bytes are refused: the function asks for a fixed 64,
  // whatever the hash would need.
  EXPECT_EQ(wjHashToStr(h, 32, text, 63), 0u);
  ASSERT_EQ(wjHashToStr(h, 32, text, 64), 1u);
  EXPECT_STREQ(text, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  uint8_t back[32];
  uint32_t size = 32;
  ASSERT_EQ(wjStrToHash(text, back, &size), 1u);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(std::memcmp(back, h, 32), 0);
  // Room for 31 bytes is too little for a hash of 32; the size is set before each call because the
  // call may change it.
  size = 31;
  EXPECT_EQ(wjStrToHash(text, back, &size), 0u);
  size = 32;
  EXPECT_EQ(wjStrToHash("YWJj", back, &size), 0u) << "decodes, but not to 32 bytes";
  EXPECT_EQ(wjStrToHash("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0AAAA=", back, &size), 0u) << "too long";
}

TEST(WjBase64, Rfc4648Vectors) {
  // Three bytes become four characters and a short last group is filled with '=', so the vectors
  // cover each remainder: "f" leaves one byte, "fo" two, "foo" none.
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    char text[16];
    uint32_t n = static_cast<uint32_t>(std::strlen(v[0]));
    ASSERT_EQ(wjBase64Encode(v[0], n, text, sizeof text), 1u) << v[0];
    EXPECT_STREQ(text, v[1]);
    EXPECT_EQ(wjBase64Encode(v[0], n, text, static_cast<uint32_t>(std::strlen(v[1]))), 0u) << "no room for the NUL";
    char back[16];
    uint32_t size = sizeof back;
    ASSERT_EQ(wjBase64Decode(v[1], back, &size), 1u) << v[1];
    // The decoded bytes are taken by the returned size, not by a terminator.
    EXPECT_EQ(std::string(back, size), v[0]);
  }
  char back[8];
  uint32_t size = sizeof back;
  EXPECT_EQ(wjBase64Decode("Zm9v!mFy", back, &size), 0u);
  // Truncated groups and stray characters are bad texts, not short results.
  for (const char* bad : {"Zm9vY", "Zm9", "Zg", "Zg=", "=Zg=", "Zm9v\nYmFy", "Zm9v YmFy", "Z===", "Zm=v"}) {
    // The list has groups cut at one, two and three characters, padding at the front, in the
    // middle and in excess, and white space. The size is set anew so that a refusal comes from the
    // text, not from a size left by the row before.
    size = sizeof back;
    EXPECT_EQ(wjBase64Decode(bad, back, &size), 0u) << bad;
  }
  // Eight characters without padding decode to six bytes, one more than the room given.
  size = 5;
  EXPECT_EQ(wjBase64Decode("Zm9vYmFy", back, &size), 0u) << "buffer too small";
}

TEST(WjHex, UpperCaseDigitsAndRoomCheck) {
  const uint8_t data[] = {0x00, 0xAB, 0x7F};
  char text[7];
  ASSERT_EQ(wjBinToHex(data, 3, text, 7), 1u);
  EXPECT_STREQ(text, "00AB7F");
  // Three bytes need six digits and the NUL. With room for 6 the call fails but still leaves the
  // two whole pairs that fit, terminated, so the buffer is not untouched after a failure.
  EXPECT_EQ(wjBinToHex(data, 3, text, 6), 0u);
  EXPECT_STREQ(text, "00AB");
  // No bytes need no output, so even a null buffer of size 0 succeeds.
  EXPECT_EQ(wjBinToHex(data, 0, nullptr, 0), 1u);
}

TEST(WjCertCrypt, Rc4Rfc6229Vectors) {
  struct Case {
    uint32_t a, b;
    const char* stream;
  } cases[] = {
      {0x01020304, 0x05060708, "97ab8a1bf0afb96132f2f67258da15a88263efdb45c4a18684ef87e6b19e5b09"},
      {0x64191083, 0x3222772a, "bbf609de9413172d07660cb68071692646101a6dab43115d6c522b4fe93604a9"},
  };
  for (const auto& c : cases) {
    // Encrypting zeros yields the key stream itself, since the cipher XORs it onto the data. The
    // two stamps make an 8-byte key, high byte first: 0x01020304 and 0x05060708 give 01 02 up to
    // 08.
    uint8_t zero[32] = {0}, out[32];
    wjCertCrypt(zero, out, 32, c.a, c.b);
    EXPECT_EQ(Hex(out, 32), c.stream);
  }
  // In place, and twice with the same stamps gives the input back.
  uint8_t buf[5] = {'h', 'e', 'l', 'l', 'o'};
  wjCertCrypt(buf, buf, 5, 7, 9);
  EXPECT_NE(std::memcmp(buf, "hello", 5), 0);
  wjCertCrypt(buf, buf, 5, 7, 9);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
}

TEST(WjDateTime, TextAndParse) {
  char buf[20];
  // The return value is the text length, 19, while the buffer needs 20 for the NUL; that is why a
  // size of 19 is refused further down.
  ASSERT_EQ(wjDateTime(buf, sizeof buf), 19u);
  uint32_t y, mo, d, h, mi, s;
  ASSERT_EQ(wjDateTimeParse(buf, &y, &mo, &d, &h, &mi, &s), 1u);
  char again[20];
  // Rebuilding the text from the parsed numbers checks all six fields at once without knowing the
  // time.
  std::snprintf(again, sizeof again, "%04u-%02u-%02u,%02u:%02u:%02u", y, mo, d, h, mi, s);
  EXPECT_STREQ(again, buf);
  EXPECT_EQ(wjDateTime(buf, 19), 0u);

  struct Case {
    const char* text;
    uint32_t v[6];
  } cases[] = {
      {"2021-03-04,09:05:03", {2021, 3, 4, 9, 5, 3}},
      {"2021-03,09:05:03", {0, 0, 0, 9, 5, 3}},  // too few numbers in the date part
      {"09:05:03", {0, 0, 0, 9, 5, 3}},          // no ',': the whole text is the time part
      {",", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // Starting from 9 shows that parts which cannot be parsed are set to 0, not left as they were.
    // The date and time halves stand apart: a bad date still lets 9, 5, 3 through.
    uint32_t v[6] = {9, 9, 9, 9, 9, 9};
    wjDateTimeParse(c.text, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], c.v[i]) << c.text << " #" << i;
  }
}

TEST(WjTick, AdvancesWithTheTestClock) {
  uint32_t before = wjTickMs();
  wjTickAdvance(3600000);
  uint32_t after = wjTickMs();
  // Real time passes between the two readings, so the difference may be larger than the step. The
  // unsigned subtraction stays right even if the tick wraps in between.
  EXPECT_GE(after - before, 3600000u);
}

class WjFiles : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so no test sees files of another.
  kittest::TempDir dir;
};

TEST_F(WjFiles, WriteReadAtOffsets) {
  std::string f = dir / "data.bin";
  uint32_t size = 6;
  ASSERT_EQ(wjFileWrite(f.c_str(), "abcdef", &size, 0xFFFFFFFFu), 1u);
  EXPECT_EQ(size, 6u);
  size = 2;
  // Writing at an offset changes bytes 2 and 3 in place: "cd" becomes "XY" and the "ef" behind
  // them survives, so the file is not cut.
  ASSERT_EQ(wjFileWrite(f.c_str(), "XY", &size, 2), 1u);
  EXPECT_EQ(ReadAll(f), "abXYef");
  size = 0;
  EXPECT_EQ(wjFileWrite(f.c_str(), "", &size, 0), 0u) << "an empty write is no success";

  char buf[16];
  size = 3;
  ASSERT_EQ(wjFileRead(f.c_str(), buf, &size, 1), 1u);
  EXPECT_EQ(std::string(buf, size), "bXY");
  // Sixteen bytes are asked for at offset 4 of a 6-byte file; a short read still succeeds and the
  // size tells how much came.
  size = 16;
  ASSERT_EQ(wjFileRead(f.c_str(), buf, &size, 4), 1u);
  EXPECT_EQ(size, 2u) << "the file ended";
  size = 4;
  EXPECT_EQ(wjFileRead((dir / "missing").c_str(), buf, &size, 0), 0u);

  // A missing file written at an offset is created.
  std::string g = dir / "new.bin";
  size = 1;
  ASSERT_EQ(wjFileWrite(g.c_str(), "Z", &size, 3), 1u);
  // The three bytes before the offset were never written and read back as zeros. The explicit
  // count of 4 is needed because the text begins with a NUL.
  EXPECT_EQ(ReadAll(g), std::string("\0\0\0Z", 4));

  uint32_t fsize = 0;
  char when[20];
  ASSERT_EQ(wjFileInfo(f.c_str(), &fsize, when, sizeof when), 1u);
  EXPECT_EQ(fsize, 6u);
  EXPECT_EQ(std::strlen(when), 19u);
  EXPECT_EQ(wjFileInfo(f.c_str(), &fsize, when, 19), 0u) << "time text does not fit";
  // Both outputs may be null, which turns the call into a plain test for existence.
  EXPECT_EQ(wjFileInfo(f.c_str(), nullptr, nullptr, 0), 1u);
  EXPECT_EQ(wjFileInfo((dir / "missing").c_str(), &fsize, nullptr, 0), 0u);
}

// Runs body in a child process and returns its exit code: for limits that must
// not reach the rest of the test process.
template <typename F>
int InChild(F body) {
  pid_t pid = fork();
  // _exit ends the child without running the parent's exit handlers or the tests that follow.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, such as one killed by a signal; the body
  // below does not use that code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(WjFiles, PartialWriteIsReportedAsFailure) {
  std::string f = dir / "limited.bin";
  int rc = InChild([&] {
    // Going over the file size limit raises SIGXFSZ, which would kill the child by default.
    // Ignored, it lets the write fail with an error that wjFileWrite can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {10, 10};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    char data[20];
    std::memset(data, 'w', sizeof data);
    uint32_t size = sizeof data;
    uint32_t r = wjFileWrite(f.c_str(), data, &size, 0xFFFFFFFFu);
    if (r != 0) return 1;       // only 10 of 20 bytes went out: no success
    if (size != 10) return 2;   // but the count written is reported
    return 0;
  });
  EXPECT_EQ(rc, 0);
  uint32_t size = 4;
  // Every write to /dev/full fails for lack of space, so this covers a write of which nothing goes
  // out.
  EXPECT_EQ(wjFileWrite("/dev/full", "abcd", &size, 0xFFFFFFFFu), 0u);
}

TEST_F(WjFiles, DirCreateLeavesTheUmaskAlone) {
  mode_t before = umask(022);
  std::string d = dir / "made";
  ASSERT_EQ(wjDirCreate(d.c_str()), 1u);
  // umask returns the old mask while setting a new one; passing 022 again reads the mask without
  // changing it.
  mode_t during = umask(022);
  EXPECT_EQ(during, 022u) << "the process-wide mask was changed";
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  // With the mask of 022 a plain mkdir of mode 0771 would give 0751, so the group's write bit must
  // have been set some other way than by clearing the mask.
  EXPECT_EQ(st.st_mode & 0777, 0771u);
  EXPECT_EQ(wjDirCreate(d.c_str()), 1u) << "an existing directory";
  std::string file = dir / "plain";
  uint32_t size = 1;
  wjFileWrite(file.c_str(), "x", &size, 0xFFFFFFFFu);
  EXPECT_EQ(wjDirCreate(file.c_str()), 0u) << "a file is no directory";
  // Missing parents are not created along the way; a caller has to make each level itself.
  EXPECT_EQ(wjDirCreate((dir / "no/such/parent").c_str()), 0u);
  umask(before);
}

TEST_F(WjFiles, DirectoryListing) {
  std::string sub = dir / "sub";
  ASSERT_EQ(wjDirCreate(sub.c_str()), 1u);
  uint32_t size = 5;
  wjFileWrite((dir / "five.txt").c_str(), "12345", &size, 0xFFFFFFFFu);
  WJ_DIR_S* h = wjDirOpen(dir.path().c_str());
  ASSERT_NE(h, nullptr);
  std::set<std::string> files, dirs;
  uint32_t isFile, fsize;
  char name[64], when[20];
  while (wjDirRead(h, &isFile, &fsize, name, sizeof name, when, sizeof when)) {
    (isFile ? files : dirs).insert(name);
    if (std::string(name) == "five.txt") {
      EXPECT_EQ(fsize, 5u);
    }
  }
  wjDirClose(h);
  EXPECT_EQ(files, std::set<std::string>{"five.txt"});
  // Asks for "sub" alone, so further directory entries in the listing would not fail the test,
  // while the set of files has to match exactly.
  EXPECT_TRUE(dirs.count("sub"));
  EXPECT_EQ(wjDirOpen((dir / "missing").c_str()), nullptr);
  // Closing a null handle is allowed, so a caller need not check a failed open first.
  wjDirClose(nullptr);
  wjDirDelete(sub.c_str());
  EXPECT_EQ(wjDirOpen(sub.c_str()), nullptr);
}

TEST_F(WjFiles, CopyMoveDeleteAndHash) {
  std::string a = dir / "a", b = dir / "b", c = dir / "c";
  std::string big(10000, 'k');
  uint32_t size = static_cast<uint32_t>(big.size());
  ASSERT_EQ(wjFileWrite(a.c_str(), big.data(), &size, 0xFFFFFFFFu), 1u);
  EXPECT_NE(wjFileCopy(a.c_str(), b.c_str(), 0), 0u);
  EXPECT_EQ(ReadAll(b), big);
  EXPECT_EQ(wjFileCopy((dir / "none").c_str(), b.c_str(), 0), 0u);
  EXPECT_EQ(wjFileMove(b.c_str(), c.c_str()), 1u);
  EXPECT_EQ(ReadAll(c), big);
  wjFileDelete(c.c_str());
  uint32_t fsize;
  EXPECT_EQ(wjFileInfo(c.c_str(), &fsize, nullptr, 0), 0u);

  uint8_t h[32], want[32];
  // The return value is the number of bytes hashed. That makes 0 a good result for an empty file,
  // as shown below, and 0xFFFFFFFF the mark of failure.
  ASSERT_EQ(wjFileHash(a.c_str(), h, 32), 10000u);
  wjDataHash(big.data(), 10000, want, 32);
  EXPECT_EQ(std::memcmp(h, want, 32), 0);
  EXPECT_EQ(wjFileHash(a.c_str(), h, 31), 0xFFFFFFFFu);
  std::string e = dir / "empty";
  size = 0;
  // Writing nothing returns 0, the same as a failure, but the file is still created, which the
  // hash call below relies on.
  wjFileWrite(e.c_str(), "", &size, 0xFFFFFFFFu);  // creates the empty file
  EXPECT_EQ(wjFileHash(e.c_str(), h, 32), 0u);
  EXPECT_EQ(Hex(h, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(WjSplitPath, Parts) {
  char drive[8], dir[1024], name[1024], ext[64];
  // Only the last dot starts the extension, which keeps its dot, and the directory loses its
  // trailing slash. Parts that are absent come back as empty texts, as for "plain".
  wjSplitPath("/a/b/file.tar.gz", drive, dir, name, ext);
  EXPECT_STREQ(drive, "");
  EXPECT_STREQ(dir, "/a/b");
  EXPECT_STREQ(name, "file.tar");
  EXPECT_STREQ(ext, ".gz");
  wjSplitPath("plain", drive, dir, name, ext);
  EXPECT_STREQ(dir, "");
  EXPECT_STREQ(name, "plain");
  EXPECT_STREQ(ext, "");
}

TEST(WjDirHome, HomeOrVarAndTooLongIsAFailure) {
  kittest::TempDir d;
  char buf[256];
  {
    kittest::ScopedHome h(d.path());
    ASSERT_EQ(wjDirHome(buf, sizeof buf), 1u);
    EXPECT_EQ(std::string(buf), d.path());
    // The size equals the length of the path, one short of what the NUL needs. The buffer is
    // emptied on failure, so the path from the call before cannot be used by mistake.
    EXPECT_EQ(wjDirHome(buf, static_cast<uint32_t>(d.path().size())), 0u) << "no room for the NUL";
    EXPECT_STREQ(buf, "");
  }
  {
    kittest::ScopedHome h("");
    ASSERT_EQ(wjDirHome(buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "/var");
  }
  {
    kittest::ScopedHome h(nullptr);
    ASSERT_EQ(wjDirHome(buf, sizeof buf), 1u);
    EXPECT_STREQ(buf, "/var");
  }
  {
    // 301 characters do not fit the 256-byte buffer, and the call must fail instead of cutting the
    // path.
    std::string longHome = "/" + std::string(300, 'h');
    kittest::ScopedHome h(longHome);
    EXPECT_EQ(wjDirHome(buf, sizeof buf), 0u) << "a cut home names another directory";
  }
  {
    kittest::ScopedHome h(d.path());
    ASSERT_EQ(wjDirDownload(buf, sizeof buf), 1u);
    EXPECT_EQ(std::string(buf), d / "download");
    struct stat st;
    // The directory exists after the call although the test never made it: wjDirDownload creates
    // it as well as naming it.
    EXPECT_EQ(stat(buf, &st), 0);
  }
}

}  // namespace
