// Files for tests: a fresh directory that goes with its owner, whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

// A fresh directory under the build tree, removed by the destructor.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string File(const std::string& name) const { return path + "/" + name; }
};

// The whole file (empty when it cannot be read).
std::vector<uint8_t> ReadFile(const std::string& path);
// Writes the file anew; false when it cannot be written whole.
bool WriteFile(const std::string& path, const void* data, size_t size);
inline bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  return WriteFile(path, data.data(), data.size());
}

}  // namespace orvtest
