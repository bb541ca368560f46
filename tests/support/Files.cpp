/*
 * Makes and removes scratch directories through POSIX calls and the shell, and moves whole files
 * through binary streams.
 */
#include "tests/support/Files.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvtest {

TempDir::TempDir() {
  std::string base = std::string(ORV_BINARY_DIR) + "/tests/support";
  ::mkdir(base.c_str(), 0755);
  base += "/tmp";
  ::mkdir(base.c_str(), 0755);
  // mkdtemp replaces the six X in place, so it needs a writable string; path is set only after the
  // directory exists.
  std::string tmpl = base + "/t-XXXXXX";
  if (!mkdtemp(&tmpl[0])) throw std::runtime_error("mkdtemp failed under " + base);
  path = tmpl;
}

TempDir::~TempDir() {
  // The quotes keep a build path with spaces one shell argument.
  if (!path.empty()) (void)!std::system(("rm -rf '" + path + "'").c_str());
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const void* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(f);
}

}  // namespace orvtest
