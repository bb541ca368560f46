/*
 * Checks the SDK's MD5 and HMAC-MD5 functions in two ways: against fixed digests written in the
 * tests, and against mbedtls run on the same input. Text digests go through Md5Text, while raw
 * 16-byte digests and MACs go through Hex, so that a mismatch prints readably. The file test
 * compares a file's digest with the in-memory one, so it relies on the text form being right. The
 * key-length test uses ourkdx_md5_encode to shorten a long key by hand and expects hmac_md5 to
 * have done the same.
 */
#include <gtest/gtest.h>

#include <mbedtls/md.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Funclib/DevProto/sdk_md5.h"

namespace {

std::string Hex(const unsigned char* d, size_t n) {
  static const char* a = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += a[d[i] >> 4];
    s += a[d[i] & 15];
  }
  return s;
}

// Holds 32 hex digits and the terminator. It also checks that the function returns the caller's
// own buffer; a mismatch there is recorded without stopping the test.
std::string Md5Text(const std::string& m) {
  char out[33];
  EXPECT_EQ(out, sdk_MD5Data(reinterpret_cast<const unsigned char*>(m.data()),
                             static_cast<unsigned int>(m.size()), out));
  return out;
}

TEST(Md5, Rfc1321Suite) {
  // The 62-byte message leaves no room for the padding in its only block, so a second block is
  // needed; the 80-byte one fills a whole block before its tail.
  const struct {
    const char* msg;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Text(c.msg), c.digest) << '"' << c.msg << '"';
}

TEST(Md5, PiecewiseUpdatesMatchAnIndependentDigest) {
  // Lengths around the 64-byte block and the 56-byte padding edge, fed in uneven pieces.
  const mbedtls_md_info_t* md5 = mbedtls_md_info_from_type(MBEDTLS_MD_MD5);
  ASSERT_NE(md5, nullptr);
  std::vector<unsigned char> data(300);
  // 131 is odd, so the byte values (7, 138, 13, ...) do not repeat within 256 bytes and a
  // misplaced or repeated piece changes the digest.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<unsigned char>(i * 131 + 7);
  for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 300}) {
    unsigned char want[16];
    ASSERT_EQ(0, mbedtls_md(md5, data.data(), len, want));
    sdk_MD5_CTX ctx;
    sdk_MD5Init(&ctx);
    // Piece sizes run 1, 4, 13, 40, 121, and the last is cut to what is left: 300 bytes go in as
    // 1+4+13+40+121+121. For length 0 the loop is skipped and Final directly follows Init.
    size_t off = 0, step = 1;
    while (off < len) {
      size_t n = std::min(step, len - off);
      sdk_MD5Update(&ctx, data.data() + off, static_cast<unsigned int>(n));
      off += n;
      step = step * 3 + 1;
    }
    unsigned char got[16];
    sdk_MD5Final(got, &ctx);
    EXPECT_EQ(Hex(got, 16), Hex(want, 16)) << "length " << len;
    // The context is wiped after the digest is taken.
    sdk_MD5_CTX zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, std::memcmp(&ctx, &zero, sizeof ctx));
  }
}

TEST(Md5, TextForms) {
  char upper[33];
  EXPECT_EQ(1, getmd5("abc", upper, 33));
  EXPECT_STREQ(upper, "900150983CD24FB0D6963F7D28E17F72");

  char small[33];
  std::memset(small, 'x', sizeof small);
  // 32 bytes hold the digits but not the terminator, so the call must refuse.
  EXPECT_EQ(-1, getmd5("abc", small, 32));
  EXPECT_EQ(small[0], 'x');  // nothing written on refusal
  EXPECT_EQ(-1, getmd5(nullptr, upper, 33));
  EXPECT_EQ(-1, getmd5("abc", nullptr, 33));

  // A null buffer gets a new one.
  char* owned = sdk_MD5Data(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr);
  ASSERT_NE(owned, nullptr);
  EXPECT_STREQ(owned, "900150983cd24fb0d6963f7d28e17f72");
  // The caller owns the new buffer and releases it with free, so it has to come from the malloc
  // family.
  std::free(owned);

  unsigned char raw[16];
  ourkdx_md5_encode(raw, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(Hex(raw, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, FileDigest) {
  std::string path = std::string(ORV_BINARY_DIR) + "/md5_file_test.bin";
  std::string content;
  for (int i = 0; i < 2500; i++) content += static_cast<char>('a' + i % 26);  // > 2 pieces
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(content.data(), 1, content.size(), f);
  // Closing flushes the buffered bytes; the digest below reads the file by its path.
  std::fclose(f);
  char out[33];
  ASSERT_EQ(out, sdk_MD5File(path.c_str(), out));
  EXPECT_EQ(std::string(out), Md5Text(content));
  // With the file gone, the same call must return null instead of the buffer.
  std::remove(path.c_str());
  EXPECT_EQ(nullptr, sdk_MD5File(path.c_str(), out));
}

std::vector<unsigned char> Bytes(size_t n, unsigned char v) { return std::vector<unsigned char>(n, v); }
std::vector<unsigned char> Bytes(const char* s) { return std::vector<unsigned char>(s, s + std::strlen(s)); }

TEST(HmacMd5, Rfc2202Suite) {
  std::vector<unsigned char> key4;
  for (int i = 1; i <= 25; i++) key4.push_back(static_cast<unsigned char>(i));
  const struct {
    std::vector<unsigned char> key, data;
    const char* mac;
  } cases[] = {
      {Bytes(16, 0x0b), Bytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {Bytes("Jefe"), Bytes("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
      {key4, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, 0x0c), Bytes("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    unsigned char mac[16];
    // Data comes before the key here, the reverse of mbedtls_md_hmac. Swapped arguments would
    // still compile.
    hmac_md5(c.data.data(), static_cast<int>(c.data.size()), c.key.data(),
             static_cast<int>(c.key.size()), mac);
    EXPECT_EQ(Hex(mac, 16), c.mac);
  }
}

TEST(HmacMd5, KeyLengthAroundTheBlockSize) {
  const std::vector<unsigned char> data = Bytes("payload");
  auto mac = [&](const std::vector<unsigned char>& key) {
    unsigned char m[16];
    hmac_md5(data.data(), static_cast<int>(data.size()), key.data(), static_cast<int>(key.size()), m);
    return Hex(m, 16);
  };
  auto reference = [&](const std::vector<unsigned char>& key) {
    unsigned char m[16];
    EXPECT_EQ(0, mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_MD5), key.data(), key.size(),
                                 data.data(), data.size(), m));
    return Hex(m, 16);
  };
  // One byte over the 64-byte block: HMAC replaces such a key by its 16-byte digest, so both keys
  // must give the same MAC.
  std::vector<unsigned char> key65 = Bytes(65, 0x5a);
  unsigned char digest[16];
  ourkdx_md5_encode(digest, key65.data(), 65);
  EXPECT_EQ(mac(key65), mac(std::vector<unsigned char>(digest, digest + 16)));
  EXPECT_EQ(mac(key65), reference(key65));
  // A 64-byte key is used as it is, not hashed.
  std::vector<unsigned char> key64 = Bytes(64, 0x5a);
  ourkdx_md5_encode(digest, key64.data(), 64);
  EXPECT_EQ(mac(key64), reference(key64));
  // Fails if the limit for hashing the key were 64 instead of 65 bytes.
  EXPECT_NE(mac(key64), mac(std::vector<unsigned char>(digest, digest + 16)));
}

}  // namespace
