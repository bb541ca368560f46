// Text-encoding conversion through iconv, in place of the phone's string encodings.
#pragma once
#include <string>

namespace orv {

// Converts UTF-8 text to GB 18030. False when the text is not valid UTF-8.
bool Utf8ToGb18030(const std::string& utf8, std::string* out);
// Converts GB 18030 text to UTF-8. False on an invalid sequence.
bool Gb18030ToUtf8(const std::string& gb, std::string* out);
// Upper-case hexadecimal, two digits per byte.
std::string HexUpper(const std::string& bytes);

}  // namespace orv
