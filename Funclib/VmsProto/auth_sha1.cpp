/*
 * Computes SHA-1 over a byte stream. Input gathers in the context's 64-byte buffer, and each time
 * that fills, the transform folds it into the five chaining words. A caller initialises a context,
 * updates it as often as needed and finalises it once, after which it is zeroed and needs a new
 * init. The message schedule and the one-shot function's private input copy are wiped too.
 */
#include "Funclib/VmsProto/auth_sha1.h"

#include <cstring>
#include <vector>

#include "Funclib/VmsProto/auth_wipe.h"

namespace {

inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

void SHA1Transform(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (static_cast<uint32_t>(block[4 * i]) << 24) | (static_cast<uint32_t>(block[4 * i + 1]) << 16) |
           (static_cast<uint32_t>(block[4 * i + 2]) << 8) | block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = Rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = Rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  orv::Wipe(w, sizeof w);
}

void SHA1Init(SHA1_CTX* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = ctx->count[1] = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void SHA1Update(SHA1_CTX* ctx, const uint8_t* data, size_t length) {
  // The low count word alone gives the fill level, since a block is 512 bits: after 70 bytes it is
  // 560, and 560 / 8 mod 64 = 6.
  size_t used = (ctx->count[0] >> 3) & 63;
  uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + static_cast<uint64_t>(length) * 8;
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  while (length > 0) {
    size_t take = 64 - used < length ? 64 - used : length;
    std::memcpy(ctx->buffer + used, data, take);
    used += take;
    data += take;
    length -= take;
    if (used == 64) {
      SHA1Transform(ctx->state, ctx->buffer);
      used = 0;
    }
  }
}

void SHA1Final(uint8_t digest[20], SHA1_CTX* ctx) {
  // The length is saved before padding, because the padding goes through SHA1Update and raises the
  // count. A 3-byte message gets 0x80, 52 zeros and these 8 bytes, filling one block; a 60-byte
  // message runs on into a second block.
  uint8_t count[8];
  for (int i = 0; i < 4; ++i) {
    count[i] = static_cast<uint8_t>(ctx->count[1] >> (24 - 8 * i));
    count[4 + i] = static_cast<uint8_t>(ctx->count[0] >> (24 - 8 * i));
  }
  const uint8_t pad = 0x80, zero = 0;
  SHA1Update(ctx, &pad, 1);
  while (((ctx->count[0] >> 3) & 63) != 56) SHA1Update(ctx, &zero, 1);
  SHA1Update(ctx, count, 8);
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<uint8_t>(ctx->state[i / 4] >> (24 - 8 * (i % 4)));
  orv::Wipe(ctx, sizeof *ctx);
}

void SHA1(const uint8_t* data, size_t length, uint8_t digest[20]) {
  std::vector<uint8_t> copy(data, data + length);
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  SHA1Update(&ctx, copy.data(), copy.size());
  SHA1Final(digest, &ctx);
  orv::Wipe(copy.data(), copy.size());
}
