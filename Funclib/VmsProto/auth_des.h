// DES in electronic codebook mode: each 8-byte block on its own, the bytes in memory order as in
// the standard's test vectors. Pure: the schedule is the only state and belongs to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct DesKeySchedule {
  uint64_t subkey[16];  // 48-bit round keys, in the low bits
};

// The schedule of the first 8 key bytes (their parity bits play no part).
void createKey(const uint8_t key[8], DesKeySchedule* schedule);

// Encrypts length bytes, zero-padded to a multiple of 8, into *out. Returns 0.
int encrypt(const uint8_t* data, size_t length, const DesKeySchedule& schedule, std::vector<uint8_t>* out);
// Decrypts length bytes into *out. -1 (nothing written) when length is not a multiple of 8.
int decrypt(const uint8_t* data, size_t length, const DesKeySchedule& schedule, std::vector<uint8_t>* out);

namespace orv {
// One block each way (8 bytes in, 8 bytes out; in and out may be the same).
void DesBlock(const uint8_t in[8], const DesKeySchedule& schedule, bool decrypt, uint8_t out[8]);
}  // namespace orv
