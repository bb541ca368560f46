// The settings file as it may be found on disk: loaded, read, edited, saved, reloaded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/transport/wjSetting.h"
#include "p2p/transport/wjUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  static std::string path = "/tmp/wjkit-fuzz-setting-" + std::to_string(getpid()) + ".cfg";
  uint32_t n = static_cast<uint32_t>(size);
  wjFileDelete(path.c_str());
  if (size) wjFileWrite(path.c_str(), data, &n, 0xFFFFFFFFu);

  CWJSetting s;
  if (!s.Load(path.c_str())) std::abort();  // a readable file always loads
  s.ValueGet("SANDBOX.Home");
  s.ValueGet("SANDBOX");
  s.ValueGet("");
  // On a well-formed document a stored value reads back; a damaged file (an
  // element left open) may stay unreadable, but must not crash anything.
  const bool wellFormed = s.Document()->Length() == 0;
  if (s.ValueSet("SANDBOX.Home", "/fuzz(home)&") && wellFormed) {
    const char* v = s.ValueGet("SANDBOX.Home");
    if (!v || std::strcmp(v, "/fuzz(home)&") != 0) std::abort();
  }
  s.ValueSet("A.B.C", "1");
  s.Save();
  CWJSetting again;
  again.Load(path.c_str());
  again.ValueGet("A.B.C");
  wjFileDelete(path.c_str());
  return 0;
}
