// Texts nested far deeper than any device, cloud service or VMS writes them, for the tests that
// show a session thread drops such a text instead of overflowing its stack in the parser.
#pragma once

#include <cstddef>
#include <string>

namespace orvtest {

// `levels` nested elements named `name`, each closed again.
inline std::string NestedElements(size_t levels, const std::string& name = "a") {
  std::string open = "<" + name + ">", close = "</" + name + ">";
  std::string out;
  out.reserve(levels * (open.size() + close.size()));
  for (size_t i = 0; i < levels; ++i) out += open;
  for (size_t i = 0; i < levels; ++i) out += close;
  return out;
}

// As many unclosed levels as fit in `bytes` (for a datagram or a buffer of that size).
inline std::string OpenElementsWithin(size_t bytes) {
  std::string out;
  while (out.size() + 3 <= bytes) out += "<a>";
  return out;
}

}  // namespace orvtest
