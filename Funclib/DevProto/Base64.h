// Base64 coder (RFC 4648 alphabet, "=" padding).
#pragma once

class CBase64 {
 public:
  CBase64() {}
  virtual ~CBase64() {}

  // Characters that Encode writes for n bytes (4 for every started group of 3), without the NUL.
  static int EncodedLength(int n) { return n > 0 ? (n + 2) / 3 * 4 : 0; }

  // Writes EncodedLength(length) characters and a NUL into out; returns the number of characters.
  int Encode(const unsigned char* data, char* out, int length);

  // Reads at most `length` characters of text: characters outside the alphabet (or with the high
  // bit set) are skipped, "=" ends the decoding. Returns the number of whole bytes decoded (a
  // partly filled last byte is not counted) and writes a NUL behind them when there is room; -1,
  // when they do not fit the outSize bytes of out (nothing beyond out[outSize - 1] is written).
  int Decode(const char* text, unsigned char* out, int length, int outSize);
};
