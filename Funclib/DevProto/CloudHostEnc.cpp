/*
 * Scrambles text by XOR with a key stream derived from two keys through MD5, and carries the
 * result as Base64. EncString and DecString both build the stream with CreatePassWord first, so
 * they need the same keys in the same order; applying the XOR a second time restores the text.
 * DigestHex does the hashing for the key stream and for the two public MD5 helpers.
 */
#include "Funclib/DevProto/CloudHostEnc.h"

#include <cstring>
#include <vector>

#include "Funclib/DevProto/Base64.h"
#include "platform/Settings.h"
#include "Funclib/DevProto/sdk_md5.h"

namespace {

const int kKeyStreamLength = 128;

// The alphabet decides the case of the digits. out needs 33 bytes, and data may be null when
// length is 0 because the loop is then skipped.
void DigestHex(const unsigned char* data, size_t length, char* out, const char* alphabet) {
  sdk_MD5_CTX ctx;
  unsigned char digest[16];
  our_MD5Init(&ctx);
  // Any length: feed in pieces that fit the core's 32-bit length argument.
  while (length > 0) {
    unsigned int n = length > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(length);
    ourMD5Update(&ctx, data, n);
    data += n;
    length -= n;
  }
  our_MD5Final(digest, &ctx);
  for (int i = 0; i < 16; i++) {
    out[2 * i] = alphabet[digest[i] >> 4];
    out[2 * i + 1] = alphabet[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

void Md5Of(const std::string& s, char* out33) {
  DigestHex(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out33, "0123456789abcdef");
}

}  // namespace

int GetMd5Str(const unsigned char* data, int length, char* out) {
  if (!out) return -1;
  // Null data or a length of 0 or below gives the digest of empty input, not an error.
  DigestHex(data, data && length > 0 ? static_cast<size_t>(length) : 0, out, "0123456789abcdef");
  return 0;
}

void MD5Password(const char* text, char* out) {
  if (!out) return;
  const char* t = text ? text : "";
  DigestHex(reinterpret_cast<const unsigned char*>(t), std::strlen(t), out, "0123456789ABCDEF");
}

std::string CCloudHostEnc::FirstKey() { return orv::GetSetting("SCRAMBLER_KEY"); }

int CCloudHostEnc::CreatePassWord(const char* key1, const char* key2, char* out, int size) {
  if (size < kKeyStreamLength) return -1;
  if (!key1 || !key2 || !out) return -2;
  // Also supplies the NUL behind the stream when size is above 128.
  std::memset(out, 0, static_cast<size_t>(size));
  const std::string k1 = key1, k2 = key2;
  char piece[33];
  Md5Of(k2, piece);
  std::memcpy(out, piece, 32);
  Md5Of(k1 + k2, piece);
  std::memcpy(out + 32, piece, 32);
  Md5Of(k2 + k1, piece);
  std::memcpy(out + 64, piece, 32);
  // Hashes the three pieces already in out, so they must be written before this one.
  Md5Of(std::string(out, 96), piece);
  // Only the 32 digits: with an output of exactly 128 bytes there is no room for the NUL.
  std::memcpy(out + 96, piece, 32);
  return kKeyStreamLength;
}

int CCloudHostEnc::EncString(const unsigned char* data, int length, const char* key1,
                             const char* key2, char* out, int size) {
  char keys[1024];
  int rc = CreatePassWord(key1, key2, keys, sizeof keys);
  if (rc < 0) return rc;
  if (!out || size <= 0) return -2;
  // Cleared before the length checks, so a refused text leaves an empty string in out.
  std::memset(out, 0, static_cast<size_t>(size));
  if (length < 0 || (length > 0 && !data)) return -1001;
  // Both checks are needed: 10 bytes into a size of 16 pass this one, as 15 is below 16, but their
  // 16 characters and the NUL need 17. The wider type keeps the product from overflowing.
  if (static_cast<long long>(length) * 3 / 2 >= size) return -1001;
  // The Base64 text and its NUL must fit too (short inputs need more than 1.5 x their length).
  if (CBase64::EncodedLength(length) + 1 > size) return -1001;
  std::vector<unsigned char> work(static_cast<size_t>(length) + 1);
  // The stream repeats every 128 bytes, so byte 130 is combined with keys[2].
  for (int i = 0; i < length; i++)
    work[static_cast<size_t>(i)] = data[i] ^ static_cast<unsigned char>(keys[i % kKeyStreamLength]);
  CBase64 b64;
  int n = b64.Encode(work.data(), out, length);
  out[n] = '\0';
  return n;
}

int CCloudHostEnc::DecString(const char* text, int length, const char* key1, const char* key2,
                             char* out, int size) {
  char keys[1024];
  int rc = CreatePassWord(key1, key2, keys, sizeof keys);
  if (rc < 0) return rc;
  if (!out || size <= 0) return -2;
  std::memset(out, 0, static_cast<size_t>(size));
  if (!text || length <= 0) return 0;
  CBase64 b64;
  // Room for the NUL behind the bytes.
  int n = b64.Decode(text, reinterpret_cast<unsigned char*>(out), length, size - 1);
  if (n < 0) {
    // Decode may have written part of the bytes before it ran out of room.
    std::memset(out, 0, static_cast<size_t>(size));
    return -1002;
  }
  for (int i = 0; i < n; i++) out[i] = static_cast<char>(out[i] ^ keys[i % kKeyStreamLength]);
  out[n] = '\0';
  return n;
}
