/*
 * Checks the Base64 codec, the key stream, the text scrambler that uses both, and the two textual
 * MD5 forms. Encoding is compared with mbedtls, so CBase64 is judged by an independent
 * implementation and not just by its own decoder. The key stream is rebuilt from MD5 digests, then
 * used to predict what EncString returns, and DecString has to undo that. Much of the rest pins
 * capacity limits and negative return codes, with buffers sized to the byte around a limit. The
 * override of the scrambling key is shared state, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <mbedtls/base64.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Funclib/DevProto/Base64.h"
#include "Funclib/DevProto/CloudHostEnc.h"
#include "Funclib/DevProto/sdk_md5.h"
#include "platform/Settings.h"

namespace {

// The extra 8 bytes leave room for padding and for the NUL mbedtls adds: one input byte gets 9 and
// needs 5. n does not count the NUL, so the string is exactly the encoded text.
std::string RefBase64(const std::vector<unsigned char>& in) {
  size_t n = 0;
  std::vector<unsigned char> out(in.size() * 4 / 3 + 8);
  EXPECT_EQ(0, mbedtls_base64_encode(out.data(), out.size(), &n, in.data(), in.size()));
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

TEST(Base64, EncodeRfc4648Vectors) {
  const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                            {"foobar", "Zm9vYmFy"}};
  CBase64 b;
  for (auto& c : cases) {
    char out[16];
    int n = b.Encode(reinterpret_cast<const unsigned char*>(c[0]), out, static_cast<int>(std::strlen(c[0])));
    EXPECT_STREQ(out, c[1]);
    EXPECT_EQ(n, static_cast<int>(std::strlen(c[1])));
    EXPECT_EQ(n, CBase64::EncodedLength(static_cast<int>(std::strlen(c[0]))));
  }
}

TEST(Base64, DecodeCountsOnlyWholeBytes) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},     // padding does not add a byte
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYg", "foob"},       // no padding: the partial byte is not counted
      {"Zm 9v\nYm\x80" "Fy!", "foobar"},  // white space, high-bit and foreign characters skipped
      {"Zm8=Zm9v", "fo"},       // "=" ends the decoding
      {"", ""},
  };
  CBase64 b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[32];
    // The 0x77 fill gives the check of out[n] its meaning: a zero found there must have been
    // written by Decode.
    std::memset(out, 0x77, sizeof out);
    int n = b.Decode(c.text.data(), out, static_cast<int>(c.text.size()), sizeof out);
    ASSERT_EQ(n, static_cast<int>(c.bytes.size()));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.bytes);
    EXPECT_EQ(out[n], 0);
  }
  // Only `length` characters are read.
  unsigned char out[8];
  EXPECT_EQ(3, b.Decode("Zm9vYmFy", out, 4, sizeof out));
}

TEST(Base64, DecodeOfRecordsGivesTheirTrueSize) {
  CBase64 b;
  // None of these sizes is a multiple of 3, so their texts end in padding. For 316 the text has
  // 424 characters, and 424 * 3 / 4 would give 318, two more than the record holds.
  for (int size : {316, 536, 56, 848}) {
    std::vector<unsigned char> rec(size);
    for (int i = 0; i < size; i++) rec[i] = static_cast<unsigned char>(i * 7);
    std::string text = RefBase64(rec);
    std::vector<unsigned char> out(1024);
    int n = b.Decode(text.data(), out.data(), static_cast<int>(text.size()), static_cast<int>(out.size()));
    ASSERT_EQ(n, size);
    EXPECT_EQ(0, std::memcmp(out.data(), rec.data(), size));
  }
}

TEST(Base64, DecodeIsBoundedByTheOutput) {
  CBase64 b;
  const std::string text = "Zm9vYmFy";  // 6 bytes
  // Heap buffers of exact sizes, so that a write past them is caught by the sanitizer.
  std::vector<unsigned char> exact(6);
  EXPECT_EQ(6, b.Decode(text.data(), exact.data(), 8, 6));  // no room for the NUL: none written
  EXPECT_EQ(std::string(exact.begin(), exact.end()), "foobar");
  std::vector<unsigned char> shorter(5, 0x11);
  // The text needs 6 bytes and 5 are offered, so the result is -1 and not a shortened count.
  EXPECT_EQ(-1, b.Decode(text.data(), shorter.data(), 8, 5));
  EXPECT_EQ(-1, b.Decode(text.data(), nullptr, 8, 5));
}

TEST(Base64, RoundTripAgainstReference) {
  CBase64 b;
  // Lengths 0 to 69 go through the three remainders modulo 3, so texts with no, one and two
  // padding characters all occur.
  for (int len = 0; len < 70; len++) {
    std::vector<unsigned char> in(len);
    for (int i = 0; i < len; i++) in[i] = static_cast<unsigned char>(255 - i * 13);
    std::vector<char> enc(CBase64::EncodedLength(len) + 1);
    b.Encode(in.data(), enc.data(), len);
    EXPECT_EQ(std::string(enc.data()), RefBase64(in));
    std::vector<unsigned char> dec(len + 1);
    EXPECT_EQ(len, b.Decode(enc.data(), dec.data(), static_cast<int>(enc.size() - 1), len + 1));
    // For len 0 in.data() may be null, which memcmp does not allow even for zero bytes.
    if (len > 0) {
      EXPECT_EQ(0, std::memcmp(dec.data(), in.data(), len));
    }
  }
}

// The 33 bytes hold 32 hex digits and the NUL; the returned std::string is built before the local
// array goes away.
std::string Md5(const std::string& s) {
  char out[33];
  sdk_MD5Data(reinterpret_cast<const unsigned char*>(s.data()), static_cast<unsigned int>(s.size()), out);
  return out;
}

TEST(CloudHostEnc, KeyStream) {
  CCloudHostEnc enc;
  char small[127];
  EXPECT_EQ(-1, enc.CreatePassWord("a", "b", small, sizeof small));
  char buf[1024];
  EXPECT_EQ(-2, enc.CreatePassWord("a", nullptr, buf, sizeof buf));
  EXPECT_EQ(-2, enc.CreatePassWord(nullptr, "b", buf, sizeof buf));
  EXPECT_EQ(-2, enc.CreatePassWord("a", "b", nullptr, 1024));

  const std::string k1 = "orvanta_cloud_service_key", k2 = "Rand0mChallenge";
  ASSERT_EQ(128, enc.CreatePassWord(k1.c_str(), k2.c_str(), buf, sizeof buf));
  std::string ks(buf);
  ASSERT_EQ(ks.size(), 128u);
  for (char c : ks) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
  EXPECT_EQ(ks.substr(0, 32), Md5(k2));
  EXPECT_EQ(ks.substr(32, 32), Md5(k1 + k2));
  EXPECT_EQ(ks.substr(64, 32), Md5(k2 + k1));
  // The last block digests the 96 hex characters already produced, not raw digest bytes, so even a
  // change of letter case in an earlier block would alter it.
  EXPECT_EQ(ks.substr(96, 32), Md5(ks.substr(0, 96)));

  // Exactly 128 bytes: the stream fits, nothing is written behind it.
  std::vector<char> exact(128);
  ASSERT_EQ(128, enc.CreatePassWord(k1.c_str(), k2.c_str(), exact.data(), 128));
  // A full buffer has no NUL, so the string is built from the range and not from the pointer.
  EXPECT_EQ(std::string(exact.begin(), exact.end()), ks);
}

TEST(CloudHostEnc, ScramblesWithTheKeyStream) {
  // Scrambling zero bytes gives the key stream itself, so the text is the key stream in Base64.
  CCloudHostEnc enc;
  char ks[1024];
  enc.CreatePassWord("k1", "k2", ks, sizeof ks);
  std::vector<unsigned char> zeros(300, 0);
  std::vector<unsigned char> expected(300);
  // 300 bytes outrun the 128-character stream, so bytes 128 and 256 start again at ks[0].
  for (int i = 0; i < 300; i++) expected[i] = static_cast<unsigned char>(ks[i % 128]);
  char out[1024];
  int n = enc.EncString(zeros.data(), 300, "k1", "k2", out, sizeof out);
  EXPECT_EQ(std::string(out), RefBase64(expected));
  EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
}

TEST(CloudHostEnc, EncStringCapacity) {
  CCloudHostEnc enc;
  std::vector<unsigned char> data(683, 'x');
  char out[1024];
  EXPECT_EQ(912, enc.EncString(data.data(), 682, "a", "b", out, sizeof out));  // 682 * 3 / 2 = 1023
  // 683 * 3 / 2 is 1024, which no longer stays below the output size. The estimate decides here:
  // the Base64 text itself would still be 912 characters.
  EXPECT_EQ(-1001, enc.EncString(data.data(), 683, "a", "b", out, sizeof out));
  EXPECT_EQ(out[0], '\0');
  // Short texts take more than 1.5 x their length: refused instead of written past the output.
  for (int len : {1, 2, 4, 5, 7}) {
    SCOPED_TRACE(len);
    // This size just passes the 1.5 estimate but cannot hold the text and its NUL: 2 against 5 for
    // len 1, 11 against 13 for len 7. Lengths 3 and 6 are left out because they would fit.
    int size = len * 3 / 2 + 1;
    std::vector<char> o(size, '#');
    EXPECT_EQ(-1001, enc.EncString(data.data(), len, "a", "b", o.data(), size));
    EXPECT_EQ(o[0], '\0');
    std::vector<char> fits(CBase64::EncodedLength(len) + 1);
    EXPECT_EQ(CBase64::EncodedLength(len),
              enc.EncString(data.data(), len, "a", "b", fits.data(), static_cast<int>(fits.size())));
  }
  EXPECT_EQ(-2, enc.EncString(data.data(), 3, nullptr, "b", out, sizeof out));
  // With no room even for an empty string, a size of 0 counts as a bad argument, not as a short
  // output.
  EXPECT_EQ(-2, enc.EncString(data.data(), 3, "a", "b", out, 0));
}

TEST(CloudHostEnc, RoundTripAndBoundedDecode) {
  CCloudHostEnc enc;
  const std::string key1 = CCloudHostEnc::FirstKey();
  const std::string text =
      "<xml><user>someone@example.org</user><pass>" + std::string(32, 'A') + "</pass></xml>";
  char scrambled[1024];
  int n = enc.EncString(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()),
                        key1.c_str(), "challenge", scrambled, sizeof scrambled);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(scrambled).find("someone"), std::string::npos);
  char plain[1024];
  int m = enc.DecString(scrambled, n, key1.c_str(), "challenge", plain, sizeof plain);
  ASSERT_EQ(m, static_cast<int>(text.size()));
  EXPECT_EQ(std::string(plain), text);
  // A wrong second key does not give the text back.
  enc.DecString(scrambled, n, key1.c_str(), "other", plain, sizeof plain);
  // The length is given explicitly because a wrong key may put a NUL among the bytes.
  EXPECT_NE(std::string(plain, text.size()), text);
  // The bytes and their NUL must fit.
  std::vector<char> exact(text.size() + 1);
  EXPECT_EQ(m, enc.DecString(scrambled, n, key1.c_str(), "challenge", exact.data(), static_cast<int>(exact.size())));
  std::vector<char> shorter(text.size());
  EXPECT_EQ(-1002, enc.DecString(scrambled, n, key1.c_str(), "challenge", shorter.data(),
                                 static_cast<int>(shorter.size())));
  EXPECT_EQ(shorter[0], '\0');
}

TEST(CloudHostEnc, FirstKeyIsASetting) {
  orv::OverrideSetting("SCRAMBLER_KEY", "another_key_for_the_tests");
  // EXPECT lets the test go on after a mismatch, so the override is cleared either way and does
  // not reach later tests.
  EXPECT_EQ(CCloudHostEnc::FirstKey(), "another_key_for_the_tests");
  orv::ClearSettingOverrides();
  EXPECT_EQ(CCloudHostEnc::FirstKey().size(), 25u);
}

TEST(Md5TextForms, UpperAndLowerCaseOfTheSameDigest) {
  char lower[33], upper[33];
  EXPECT_EQ(0, GetMd5Str(reinterpret_cast<const unsigned char*>("abc"), 3, lower));
  MD5Password("abc", upper);
  EXPECT_STREQ(lower, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(upper, "900150983CD24FB0D6963F7D28E17F72");
}

}  // namespace
