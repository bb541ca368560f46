// SHA-1 (the 160-bit secure hash), incremental and one-shot. Pure: no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct SHA1_CTX {
  uint32_t state[5];   // chaining words
  uint32_t count[2];   // bits hashed so far, low word first
  uint8_t buffer[64];  // the block being filled
};

void SHA1Transform(uint32_t state[5], const uint8_t block[64]);
void SHA1Init(SHA1_CTX* ctx);
void SHA1Update(SHA1_CTX* ctx, const uint8_t* data, size_t length);
// Writes the 20-byte digest and clears the context.
void SHA1Final(uint8_t digest[20], SHA1_CTX* ctx);
// Digest of length bytes (hashed from a private copy, so data may alias digest).
void SHA1(const uint8_t* data, size_t length, uint8_t digest[20]);
