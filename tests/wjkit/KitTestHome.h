// Temporary home directories for the kit's tests: nothing a test does may
// touch the real HOME.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kittest {

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

inline void RemoveTree(const std::string& dir) {
  if (!dir.empty()) nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wjkit-test-XXXXXX";
    if (mkdtemp(tmpl)) m_path = tmpl;
  }
  ~TempDir() { RemoveTree(m_path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The HOME of this test process, set once before any test runs: the kit's
// process-wide sandbox resolves its root from it the first time it is asked.
inline std::string& ProcessHomePath() {
  static std::string path;
  return path;
}

inline const std::string& ProcessHome() {
  static bool made = [] {
    char tmpl[] = "/tmp/wjkit-home-XXXXXX";
    if (mkdtemp(tmpl)) ProcessHomePath() = tmpl;
    setenv("HOME", ProcessHomePath().c_str(), 1);
    std::atexit([] { RemoveTree(ProcessHomePath()); });
    return true;
  }();
  (void)made;
  return ProcessHomePath();
}

// Sets HOME for one test and puts the process home back afterwards.
class ScopedHome {
 public:
  explicit ScopedHome(const std::string& home) {
    ProcessHome();
    setenv("HOME", home.c_str(), 1);
  }
  ScopedHome(std::nullptr_t) {
    ProcessHome();
    unsetenv("HOME");
  }
  ~ScopedHome() { setenv("HOME", ProcessHome().c_str(), 1); }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
};

}  // namespace kittest
