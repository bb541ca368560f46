/*
 * Resolves the directory tree the kit keeps its files in and hands out paths as text; the free
 * functions forward to one shared object. GetRootText and GetSub both go through GetRoot, which
 * asks GetHome for the parent directory on first success and then answers from m_root. A home
 * stored later through SetHome therefore does not move a root already resolved in this process.
 */
#include "p2p/transport/wjSandbox.h"

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/transport/wjSetting.h"
#include "p2p/transport/wjUtil.h"

CWJSandbox s_Sandbox;

namespace {

bool DirExists(const char* path) {
  WJ_DIR_S* d = wjDirOpen(path);
  if (!d) return false;
  wjDirClose(d);
  return true;
}

}  // namespace

uint32_t CWJSandbox::GetHome(char* buf, uint32_t size) {
  if (!buf || size == 0) return 0;
  char path[1024];
  if (wjDefSettingPath(path, sizeof path)) {
    CWJSetting setting;
    if (setting.Load(path)) {
      const char* home = setting.ValueGet("SANDBOX.Home");
      // The strict comparison leaves room for the terminator strcpy writes. A setting that is
      // empty, too long or not an openable directory is no error: control falls through to the
      // default home.
      if (home && *home && std::strlen(home) < size && DirExists(home)) {
        std::strcpy(buf, home);
        return 1;
      }
    }
  }
  if (wjDirHome(buf, size)) return 1;
  wjLogOut(0, "CWJSandbox::GetHome, Get default home dir failed");
  return 0;
}

uint32_t CWJSandbox::SetHome(const char* dir) {
  if (!dir) return 0;
  char path[1024];
  if (!wjDefSettingPath(path, sizeof path)) return 0;
  CWJSetting setting;
  if (!setting.Load(path)) return 0;
  // Save runs only if the value was set, and its result becomes the return value. The directory is
  // not checked here; GetHome does that on reading.
  uint32_t saved = setting.ValueSet("SANDBOX.Home", dir) ? setting.Save() : 0;
  setting.Clean();
  return saved;
}

uint32_t CWJSandbox::GetRoot() {
  if (m_root.length) return 1;
  char home[256];
  if (!GetHome(home, sizeof home)) return 0;
  WJ_STRING root(home);
  root += "/Corvanet";
  // The suffix adds 9 characters, so a home of 245 gives 254 and passes, while 246 gives 255 and
  // is refused.
  if (root.length >= 255) return 0;
  if (!DirExists(root.c_str())) {
    wjDirCreate(root.c_str());
    // The second probe decides, not the result of the create call, so a directory that someone
    // else made in the meantime also counts.
    if (!DirExists(root.c_str())) {
      wjLogOut(0, "CWJSandbox::GetRoot, Create root failed");
      return 0;
    }
  }
  // Stored only once the directory is known to exist, so a failed call leaves m_root empty and the
  // next call tries again.
  m_root = root;
  return 1;
}

uint32_t CWJSandbox::GetRootText(char* buf, uint32_t size) {
  if (!buf || !GetRoot() || m_root.length >= size) return 0;
  std::memcpy(buf, m_root.c_str(), m_root.length + 1);
  return 1;
}

uint32_t CWJSandbox::GetSub(const char* sub, char* buf, uint32_t size, uint32_t create) {
  if (!sub || !buf || size == 0 || !GetRoot()) return 0;
  WJ_STRING path = m_root + "/";
  path += sub;
  if (path.length >= 1024) return 0;
  if (!DirExists(path.c_str())) {
    if (!create) return 0;
    wjDirCreate(path.c_str());
    if (!DirExists(path.c_str())) {
      wjLogOut(0, "CWJSandbox::GetSub, Create root failed, SubDir=%s", sub);
      return 0;
    }
  }
  uint32_t n = path.length < size - 1 ? path.length : size - 1;
  std::memcpy(buf, path.c_str(), n);
  buf[n] = 0;
  return 1;
}

uint32_t wjSandboxGetHome(char* buf, uint32_t size) { return s_Sandbox.GetHome(buf, size); }
uint32_t wjSandboxSetHome(const char* dir) { return s_Sandbox.SetHome(dir); }
uint32_t wjSandboxGetRoot(char* buf, uint32_t size) { return s_Sandbox.GetRootText(buf, size); }
uint32_t wjSandboxGetSub(const char* sub, char* buf, uint32_t size, uint32_t create) {
  return s_Sandbox.GetSub(sub, buf, size, create);
}
uint32_t wjSandboxInit(uint32_t) { return 1; }
uint32_t wjSandboxCheck(const char*) { return 1; }
