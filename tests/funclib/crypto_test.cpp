// DES-ECB and SHA-1 of the login proof: the published vectors, the block and padding rules, and
// a table of random keys, blocks and messages checked against an independent implementation
// (Debian's python3 with its Cryptodome and hashlib modules).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Funclib/VmsProto/auth_des.h"
#include "Funclib/VmsProto/auth_sha1.h"

namespace {

// Reads two digits a byte, in either case. The bound i + 1 < size drops a last single digit.
std::vector<uint8_t> Hex(const std::string& h) {
  std::vector<uint8_t> v;
  for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}
// Writes the high half of a byte first, so 0x8e gives "8e". The digits are lower case, as the
// expected strings in the tables and Python's hex() output must be for the comparisons to hold.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// The length is passed along, so zero bytes inside the string are hashed too.
std::string Sha1Hex(const std::string& s) {
  uint8_t d[20];
  SHA1(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d);
  return ToHex(d, 20);
}

TEST(Des, PublishedVectors) {
  struct Case {
    const char *key, *plain, *cipher;
  } cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85e813540f0ab405"},
      {"0E329232EA6D0D73", "8787878787878787", "0000000000000000"},
      {"0123456789ABCDEF", "4E6F772069732074", "3fa40e8a984d4815"},  // "Now is t"
      {"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},  // variable plaintext
      {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable key
      {"7CA110454A1A6E57", "01A1D6D039776742", "690f5b0d9a26939b"},  // sample of the S-box set
  };
  for (const Case& c : cases) {
    DesKeySchedule ks;
    // The vector from Hex dies at the end of this statement, so createKey must take what it needs
    // into the schedule and keep no pointer to the key.
    createKey(Hex(c.key).data(), &ks);
    std::vector<uint8_t> plain = Hex(c.plain), out, back;
    ASSERT_EQ(encrypt(plain.data(), plain.size(), ks, &out), 0);
    EXPECT_EQ(ToHex(out), c.cipher) << c.key;
    // The same schedule serves both directions; decrypt needs no key setup of its own.
    ASSERT_EQ(decrypt(out.data(), out.size(), ks, &back), 0);
    EXPECT_EQ(back, plain) << c.key;
  }
}

TEST(Des, ParityBitsDoNotMatterAndBlocksStandAlone) {
  DesKeySchedule a, b;
  createKey(Hex("133457799BBCDFF1").data(), &a);
  // DES leaves the lowest bit of each key byte out of its 56-bit key, so 0x13 and 0x12 count as
  // the same byte.
  createKey(Hex("123456789ABCDEF0").data(), &b);  // the same key with every parity bit flipped
  std::vector<uint8_t> p = Hex("0123456789ABCDEF0123456789ABCDEF"), ca, cb;
  encrypt(p.data(), p.size(), a, &ca);
  encrypt(p.data(), p.size(), b, &cb);
  EXPECT_EQ(ca, cb);
  // Electronic codebook: equal blocks give equal ciphertexts.
  EXPECT_EQ(ToHex(ca), "85e813540f0ab40585e813540f0ab405");
}

// Whole blocks get no padding, so 32 bytes stay 32, and 33 are filled with zeros to 40. The
// ciphertext does not tell how many zeros were added, so a reader must know the true length from
// elsewhere.
TEST(Des, PaddingAndLengthRules) {
  DesKeySchedule ks;
  createKey(Hex("0E329232EA6D0D73").data(), &ks);
  std::vector<uint8_t> in(33, 0x41), out, ref, back;
  ASSERT_EQ(encrypt(in.data(), 32, ks, &out), 0);
  EXPECT_EQ(out.size(), 32u);
  // The output vector is used again: its size of 40, not 72, shows that encrypt replaces the old
  // content and does not append.
  ASSERT_EQ(encrypt(in.data(), 33, ks, &out), 0);
  ASSERT_EQ(out.size(), 40u);
  // The fifth block is the 33rd byte followed by seven zero bytes.
  const uint8_t last[8] = {0x41, 0, 0, 0, 0, 0, 0, 0};
  encrypt(last, 8, ks, &ref);
  // Offset 32 is where the fifth block starts. It can be compared with a block encrypted alone
  // because ECB carries nothing over from the blocks before.
  EXPECT_EQ(0, std::memcmp(out.data() + 32, ref.data(), 8));
  // Empty input is a success, and it empties the vector that still held 40 bytes.
  EXPECT_EQ(encrypt(in.data(), 0, ks, &out), 0);
  EXPECT_TRUE(out.empty());

  back.assign(3, 0xEE);
  // 12 is not a multiple of 8, so decrypt refuses it.
  EXPECT_EQ(decrypt(in.data(), 12, ks, &back), -1);
  EXPECT_EQ(back.size(), 3u);  // untouched
}

TEST(Sha1, PublishedDigests) {
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding falls into a block of its own.
  EXPECT_EQ(Sha1Hex(std::string(1000000, 'a')), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  // Lengths around the padding boundary: 55 fits one block, 56 needs a second.
  EXPECT_EQ(Sha1Hex(std::string(55, 'a')), "c1c8bbdc22796e28c0e15163d20899b65621d65a");
  // Padding adds at least a marker byte and eight length bytes: 55 + 1 + 8 = 64, but 56 + 1 + 8 =
  // 65.
  EXPECT_EQ(Sha1Hex(std::string(56, 'a')), "c2db330f6083854c99d4b5bfb6e8f29f201be699");
}

TEST(Sha1, IncrementalEqualsOneShotAtEverySplit) {
  std::string text = "The quick brown fox jumps over the lazy dog, and then some more bytes to pass 64";
  std::string one = Sha1Hex(text);
  // The text has 80 bytes, so the splits include an empty first part, an empty second part and a
  // cut exactly at the block end of 64.
  for (size_t split = 0; split <= text.size(); ++split) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, reinterpret_cast<const uint8_t*>(text.data()), split);
    SHA1Update(&ctx, reinterpret_cast<const uint8_t*>(text.data()) + split, text.size() - split);
    uint8_t d[20];
    SHA1Final(d, &ctx);
    ASSERT_EQ(ToHex(d, 20), one) << split;
    // The context is cleared after use.
    SHA1_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    // A cleared context holds no starting state, so it needs SHA1Init before it can be used again.
    EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx));
  }
}

// Debian's own interpreter: the python3 first on PATH may lack the distribution's modules.
const char kPython[] = "/usr/bin/python3";

// Runs the script with the input lines on its standard input; its output lines.
std::vector<std::string> RunPython(const std::string& script, const std::string& input) {
  // The macro must be a string literal, as it is joined to the next one at compile time. The
  // directory has to exist, since ofstream does not create it.
  std::string dir = ORV_BINARY_DIR "/tests/funclib";
  std::string py = dir + "/crosscheck.py", in = dir + "/crosscheck.in";
  // Each stream is a temporary that is closed, and so flushed, at the end of its statement; Python
  // then finds both files complete.
  std::ofstream(py) << script;
  std::ofstream(in) << input;
  std::string cmd = std::string(kPython) + " " + py + " < " + in;
  std::vector<std::string> lines;
  FILE* f = ::popen(cmd.c_str(), "r");
  // No process gives no lines, which the caller notices through its count.
  if (!f) return lines;
  char buf[4096];
  // The longest answer is 64 digits, for four DES blocks, so a line never needs more than one
  // fgets.
  while (std::fgets(buf, sizeof buf, f)) {
    std::string l(buf);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    lines.push_back(l);
  }
  ::pclose(f);
  return lines;
}

TEST(CryptoCrossCheck, RandomKeysBlocksAndMessagesAgreeWithCryptodomeAndHashlib) {
  // The script answers each input line with one line. The two empty strings added to the split
  // fill missing fields: the message of length 0 arrives as "sha1" alone and is hashed as empty
  // bytes.
  const char* script =
      "import sys, hashlib\n"
      "from Cryptodome.Cipher import DES\n"
      "for line in sys.stdin:\n"
      "    kind, a, b = (line.split() + ['', ''])[:3]\n"
      "    if kind == 'des':\n"
      "        print(DES.new(bytes.fromhex(a), DES.MODE_ECB).encrypt(bytes.fromhex(b)).hex())\n"
      "    elif kind == 'sha1':\n"
      "        print(hashlib.sha1(bytes.fromhex(a)).hexdigest())\n";
  // A fixed seed gives the same inputs on each run, so a failing line number can be found again.
  std::mt19937 rng(26);
  std::ostringstream input;
  std::vector<std::string> expect;
  for (int i = 0; i < 64; ++i) {
    // 8 to 32 bytes in whole blocks, because Cryptodome's ECB mode refuses a partial block.
    std::vector<uint8_t> key(8), plain(8 * (1 + rng() % 4)), out, back;
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : plain) b = static_cast<uint8_t>(rng());
    DesKeySchedule ks;
    createKey(key.data(), &ks);
    encrypt(plain.data(), plain.size(), ks, &out);
    decrypt(out.data(), out.size(), ks, &back);
    EXPECT_EQ(back, plain);
    input << "des " << ToHex(key) << " " << ToHex(plain) << "\n";
    expect.push_back(ToHex(out));
  }
  // The lengths lie around the block and padding limits; 119 is the last that fits two blocks, as
  // 119 + 1 + 8 = 128.
  for (size_t len : {0u, 1u, 19u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 1000u}) {
    std::vector<uint8_t> msg(len);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    uint8_t d[20];
    SHA1(msg.data(), msg.size(), d);
    input << "sha1 " << (len ? ToHex(msg) : std::string()) << "\n";
    expect.push_back(ToHex(d, 20));
  }
  std::vector<std::string> got = RunPython(script, input.str());
  // Stops before the loop could index past the end of got. 64 DES and 11 SHA-1 lines make 75; a
  // missing interpreter or module shows up here as a wrong count.
  ASSERT_EQ(got.size(), expect.size()) << "Debian's python3 with python3-pycryptodome is needed (scripts/setup)";
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(got[i], expect[i]) << "line " << i;
}

}  // namespace
