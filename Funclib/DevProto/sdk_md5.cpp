/*
 * Computes MD5 digests and HMAC-MD5 codes behind a C interface. A context is started with
 * sdk_MD5Init, fed by any number of sdk_MD5Update calls and closed by sdk_MD5Final, which zeroes
 * it, so it needs a new Init before reuse. Update collects input in the context's 64-byte buffer
 * and runs Transform on each full block. The remaining functions wrap this sequence for memory,
 * files, text and keyed input, giving raw bytes or hexadecimal text.
 */
#include "Funclib/DevProto/sdk_md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Xml;
}  // namespace

namespace {

// MD5 padding is a single 1 bit, here the byte 0x80, followed by zeros. At most 64 bytes are
// needed, which is the size of the array.
const unsigned char kPadding[64] = {0x80};

inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return (x & z) | (y & ~z); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
// n must be 1 to 31, as a shift by 32 is undefined for a 32-bit value; the steps use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Expands to three statements, so it must stand on its own and not as the body of an unbraced if.
// The sums wrap modulo 2^32, as MD5 requires.
#define ORV_MD5_STEP(f, a, b, c, d, x, s, ac) \
  (a) += f((b), (c), (d)) + (x) + (uint32_t)(ac); \
  (a) = Rotl((a), (s)); \
  (a) += (b)

// Reads little-endian words by shifting, so the result does not depend on the host's byte order:
// bytes 01 02 03 04 give 0x04030201. len must be a multiple of 4.
void Decode(uint32_t* out, const unsigned char* in, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
    out[i] = (uint32_t)in[j] | ((uint32_t)in[j + 1] << 8) | ((uint32_t)in[j + 2] << 16) |
             ((uint32_t)in[j + 3] << 24);
}

// The reverse of Decode: 0x67452301 is written as the bytes 01 23 45 67.
void Encode(unsigned char* out, const uint32_t* in, unsigned int len) {
  for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
    out[j] = (unsigned char)(in[i] & 0xff);
    out[j + 1] = (unsigned char)((in[i] >> 8) & 0xff);
    out[j + 2] = (unsigned char)((in[i] >> 16) & 0xff);
    out[j + 3] = (unsigned char)((in[i] >> 24) & 0xff);
  }
}

void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
  Decode(x, block, 64);

  // Round one takes the words in order. Instead of moving values between the four variables, each
  // step rotates the argument order, so the variable being updated goes a, d, c, b. The steps
  // depend on each other and cannot be reordered.
  ORV_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
  ORV_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
  ORV_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
  ORV_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
  ORV_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
  ORV_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
  ORV_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
  ORV_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
  ORV_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
  ORV_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
  ORV_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
  ORV_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
  ORV_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
  ORV_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
  ORV_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
  ORV_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

  // Round two starts at word 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5.
  ORV_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
  ORV_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
  ORV_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
  ORV_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
  ORV_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
  ORV_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
  ORV_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
  ORV_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
  ORV_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
  ORV_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
  ORV_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
  ORV_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
  ORV_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
  ORV_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
  ORV_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
  ORV_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Round three starts at word 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
  ORV_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
  ORV_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
  ORV_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
  ORV_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
  ORV_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
  ORV_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
  ORV_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
  ORV_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
  ORV_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
  ORV_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
  ORV_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
  ORV_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
  ORV_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
  ORV_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
  ORV_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
  ORV_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

  // Round four starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
  ORV_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
  ORV_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
  ORV_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
  ORV_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
  ORV_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
  ORV_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
  ORV_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
  ORV_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
  ORV_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
  ORV_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
  ORV_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
  ORV_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
  ORV_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
  ORV_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
  ORV_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
  ORV_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the earlier state, rather than replacing it, chains this block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

#undef ORV_MD5_STEP

// out needs 33 bytes. The high half of a byte comes first, so 0xa3 becomes "a3" or "A3" depending
// on the alphabet.
void ToHex(const unsigned char digest[16], char* out, const char* alphabet) {
  for (int i = 0; i < 16; i++) {
    out[2 * i] = alphabet[digest[i] >> 4];
    out[2 * i + 1] = alphabet[digest[i] & 0x0f];
  }
  out[32] = '\0';
}

}  // namespace

extern "C" {

void sdk_MD5Init(sdk_MD5_CTX* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
}

// The count is kept in bits, so count / 8 modulo 64 is the fill of the buffer. With 60 bytes held
// and 10 added, 4 complete the block, Transform runs, and the other 6 start the next one. A zero
// len never touches data.
void sdk_MD5Update(sdk_MD5_CTX* ctx, const unsigned char* data, unsigned int len) {
  unsigned int index = (ctx->count[0] >> 3) & 0x3F;
  uint32_t bits = (uint32_t)len << 3;
  // An unsigned sum smaller than its addend has wrapped, which carries into the high word.
  if ((ctx->count[0] += bits) < bits) ctx->count[1]++;
  // These are the top three bits of len that the shift by 3 pushed out of the low word.
  ctx->count[1] += (uint32_t)len >> 29;

  unsigned int partLen = 64 - index;
  unsigned int i = 0;
  if (len >= partLen) {
    std::memcpy(&ctx->buffer[index], data, partLen);
    Transform(ctx->state, ctx->buffer);
    for (i = partLen; i + 63 < len; i += 64) Transform(ctx->state, &data[i]);
    index = 0;
  }
  if (len > i) std::memcpy(&ctx->buffer[index], &data[i], len - i);
}

void sdk_MD5Final(unsigned char digest[16], sdk_MD5_CTX* ctx) {
  unsigned char bits[8];
  // The bit count is saved first, because feeding the padding through sdk_MD5Update changes it.
  Encode(bits, ctx->count, 8);
  unsigned int index = (ctx->count[0] >> 3) & 0x3f;
  // Pads until 8 bytes are left in a block for the length. With 3 bytes held it adds 53 (3 + 53 +
  // 8 = 64); with 60 held the length no longer fits, so it adds 60 (60 + 60 + 8 = 128).
  unsigned int padLen = (index < 56) ? (56 - index) : (120 - index);
  sdk_MD5Update(ctx, kPadding, padLen);
  sdk_MD5Update(ctx, bits, 8);
  Encode(digest, ctx->state, 16);
  std::memset(ctx, 0, sizeof *ctx);
}

// A given buf needs 33 bytes. For a null buf the text is allocated with malloc and the caller must
// free it; null is returned if that fails. The context is used up in either case.
char* sdk_MD5End(sdk_MD5_CTX* ctx, char* buf) {
  unsigned char digest[16];
  sdk_MD5Final(digest, ctx);
  if (!buf) buf = static_cast<char*>(std::malloc(33));
  if (!buf) return nullptr;
  ToHex(digest, buf, "0123456789abcdef");
  return buf;
}

char* sdk_MD5Data(const unsigned char* data, unsigned int len, char* buf) {
  sdk_MD5_CTX ctx;
  sdk_MD5Init(&ctx);
  sdk_MD5Update(&ctx, data, len);
  return sdk_MD5End(&ctx, buf);
}

// The file is read in binary mode and in pieces, so line ends stay as they are and large files
// need no more memory. An empty file gives the digest of empty input.
char* sdk_MD5File(const char* filename, char* buf) {
  if (!filename) return nullptr;
  FILE* f = std::fopen(filename, "rb");
  if (!f) return nullptr;
  sdk_MD5_CTX ctx;
  sdk_MD5Init(&ctx);
  unsigned char piece[1024];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
    sdk_MD5Update(&ctx, piece, static_cast<unsigned int>(n));
  // A read error would give the digest of a prefix: report no digest rather than a wrong one.
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    // sdk_MD5End is skipped on this path, so the context is cleared here instead.
    std::memset(&ctx, 0, sizeof ctx);
    return nullptr;
  }
  return sdk_MD5End(&ctx, buf);
}

void ourkdx_md5_encode(unsigned char out[16], const unsigned char* data, unsigned int len) {
  sdk_MD5_CTX ctx;
  sdk_MD5Init(&ctx);
  sdk_MD5Update(&ctx, data, len);
  sdk_MD5Final(out, &ctx);
}

int getmd5(const char* text, char* out, int size) {
  // The 32 digits and the terminator need a size of at least 33. On an error out is not written;
  // success returns 1, not 0.
  if (!text || !out || size <= 32) {
    orv::LogWarn(kLogOwner, "getmd5 param error");
    return -1;
  }
  unsigned char digest[16];
  ourkdx_md5_encode(digest, reinterpret_cast<const unsigned char*>(text),
                    static_cast<unsigned int>(std::strlen(text)));
  ToHex(digest, out, "0123456789ABCDEF");
  return 1;
}

void hmac_md5(const unsigned char* data, int dataLen, const unsigned char* key, int keyLen,
              unsigned char out[16]) {
  unsigned char keyDigest[16];
  if (dataLen < 0) dataLen = 0;
  if (keyLen < 0 || !key) keyLen = 0;
  // HMAC replaces a key longer than the 64-byte block by its digest; a key of exactly 64 bytes is
  // used as it is.
  if (keyLen > 64) {
    ourkdx_md5_encode(keyDigest, key, static_cast<unsigned int>(keyLen));
    key = keyDigest;
    keyLen = 16;
  }
  // Shorter keys are filled up with zeros to the block size, so an empty or null key becomes 64
  // zero bytes before the XOR.
  unsigned char ipad[64] = {0}, opad[64] = {0};
  if (keyLen > 0) {
    std::memcpy(ipad, key, keyLen);
    std::memcpy(opad, key, keyLen);
  }
  for (int i = 0; i < 64; i++) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  sdk_MD5_CTX ctx;
  unsigned char inner[16];
  sdk_MD5Init(&ctx);
  sdk_MD5Update(&ctx, ipad, 64);
  // With no data the pointer is not used, so it may be null.
  if (dataLen > 0) sdk_MD5Update(&ctx, data, static_cast<unsigned int>(dataLen));
  sdk_MD5Final(inner, &ctx);
  // sdk_MD5Final has zeroed the context, so the outer hash, over opad and the inner digest, must
  // start with a new Init.
  sdk_MD5Init(&ctx);
  sdk_MD5Update(&ctx, opad, 64);
  sdk_MD5Update(&ctx, inner, 16);
  sdk_MD5Final(out, &ctx);
}

// The next three forward to the sdk_ functions on the same context type, so calls under either
// name can be mixed on one context.
void our_MD5Init(sdk_MD5_CTX* ctx) { sdk_MD5Init(ctx); }
void ourMD5Update(sdk_MD5_CTX* ctx, const unsigned char* data, unsigned int len) {
  sdk_MD5Update(ctx, data, len);
}
void our_MD5Final(unsigned char digest[16], sdk_MD5_CTX* ctx) { sdk_MD5Final(digest, ctx); }

}  // extern "C"
