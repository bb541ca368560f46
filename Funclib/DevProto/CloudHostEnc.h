// The cloud login scrambler: a 128-character key stream made from two keys, and the scrambling
// of a text with it into Base64; with the two MD5 text forms the cloud requests use.
#pragma once

#include <string>

class CCloudHostEnc {
 public:
  CCloudHostEnc() {}
  virtual ~CCloudHostEnc() {}

  // The first key: the setting SCRAMBLER_KEY (it must hold the cloud service's value).
  static std::string FirstKey();

  // 128 (the key stream's length, NUL-terminated when size allows); -1 size below 128; -2 a key
  // or the output missing.
  int CreatePassWord(const char* key1, const char* key2, char* out, int size);
  // Length of the Base64 text written to out; -1001 when the text cannot fit out (length * 3 / 2
  // not below size, or its Base64 form and NUL longer than size); CreatePassWord's result when
  // that fails.
  int EncString(const unsigned char* data, int length, const char* key1, const char* key2,
                char* out, int size);
  // Bytes written to out (a NUL follows them); -1002 when they and the NUL do not fit size;
  // CreatePassWord's result when that fails.
  int DecString(const char* text, int length, const char* key1, const char* key2, char* out,
                int size);
};

// 0; out (33 bytes) gets the 32 lower-case hex digits of the MD5 digest and a NUL.
int GetMd5Str(const unsigned char* data, int length, char* out);
// out (33 bytes) gets the 32 upper-case hex digits of the MD5 digest of text (without its NUL).
void MD5Password(const char* text, char* out);
