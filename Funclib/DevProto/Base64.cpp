/*
 * Converts bytes to Base64 text and back. Encode turns each group of three bytes into four
 * characters; Decode gathers six bits per character and writes a byte as soon as eight are there.
 */
#include "Funclib/DevProto/Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int CBase64::Encode(const unsigned char* data, char* out, int length) {
  if (!out) return 0;
  int o = 0;
  for (int i = 0; data && i < length; i += 3) {
    unsigned int b0 = data[i];
    // Bytes missing from the last group count as zero: the single byte 0x4D gives 19 and 16, so
    // "TQ==".
    unsigned int b1 = i + 1 < length ? data[i + 1] : 0;
    unsigned int b2 = i + 2 < length ? data[i + 2] : 0;
    out[o++] = kAlphabet[b0 >> 2];
    out[o++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out[o++] = i + 1 < length ? kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
    out[o++] = i + 2 < length ? kAlphabet[b2 & 0x3f] : '=';
  }
  out[o] = '\0';
  return o;
}

int CBase64::Decode(const char* text, unsigned char* out, int length, int outSize) {
  if (!text || !out || outSize <= 0) return text && length <= 0 ? 0 : -1;
  int count = 0;       // whole bytes written
  unsigned int acc = 0;
  int bits = 0;
  for (int i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') break;
    int v = (c & 0x80) ? -1 : Value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned int>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (count >= outSize) return -1;
      out[count++] = static_cast<unsigned char>(acc >> bits);
      // Keeps just the bits not yet written, so acc stays small on long input; over four
      // characters 4, 2 and then 0 bits remain.
      acc &= (1u << bits) - 1;
    }
  }
  if (count < outSize) out[count] = '\0';
  return count;
}
