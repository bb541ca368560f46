/*
 * Escapes in a single pass over the input, so the ampersands it writes are not escaped a second
 * time.
 */
#include "sim/SimXml.h"

namespace orvsim {

std::string XmlEscape(const std::string& s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '&': o += "&amp;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&apos;"; break;
      default: o += c;
    }
  }
  return o;
}

}  // namespace orvsim
