/*
 * Converts whole strings between UTF-8 and GB 18030 and prints bytes as hexadecimal. Both
 * converters go through Convert(), which opens an iconv descriptor per call and writes out only
 * when the whole input converted, so a failed call leaves it untouched.
 */
#include "platform/TextEncoding.h"

#include <iconv.h>

#include <cerrno>
#include <vector>

namespace orv {
namespace {

bool Convert(const char* to, const char* from, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Four bytes per input byte plus 16 covers the growth either way, as neither encoding needs more
  // than four bytes per character.
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = buf.data();
  size_t dstLeft = buf.size();
  bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
  // Null input makes iconv write any closing shift sequence.
  if (ok) ok = iconv(cd, nullptr, nullptr, &dst, &dstLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok || srcLeft != 0) return false;
  out->assign(buf.data(), buf.size() - dstLeft);
  return true;
}

}  // namespace

bool Utf8ToGb18030(const std::string& utf8, std::string* out) { return Convert("GB18030", "UTF-8", utf8, out); }
bool Gb18030ToUtf8(const std::string& gb, std::string* out) { return Convert("UTF-8", "GB18030", gb, out); }

std::string HexUpper(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

}  // namespace orv
