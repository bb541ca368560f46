// Session texts from peers: the command, the "Sess" number and a "Data" name.
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/node/wjMonitorText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();
  char cmd[128];
  if (wjMonitorCommand(t, cmd, sizeof cmd)) {
    size_t n = std::strlen(cmd);
    if (n >= 128 || std::strncmp(cmd, t, n) != 0 || (t[n] != 0 && t[n] != '?')) std::abort();
  }
  const char* params = wjMonitorParams(t);
  if (*params && (params <= t || params > t + std::strlen(t) || params[-1] != '?')) std::abort();
  uint32_t sess = wjMonitorSessNumber(params);
  char again[64];
  if (sess && !wjMonitorSessText(WJ_SESS_OPEN_CALL, sess, nullptr, again, sizeof again)) std::abort();
  WJ_STRING name;
  if (ParseParam(params, "Data", '=', &name)) {
    uint32_t c = 0, m = 0;
    if (wjMonitorDataName(name.c_str(), &c, &m)) {
      char made[32];
      if (!wjMonitorMakeDataName(c, m, made, sizeof made)) std::abort();
      // Only the one plain form is accepted: it reads back as itself.
      if (std::strcmp(made, name.c_str()) != 0) std::abort();
    }
  }
  return 0;
}
