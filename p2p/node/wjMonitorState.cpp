/*
 * Holds the names and settings of one start and answers whether session calls may go on.
 */
#include "p2p/node/wjMonitorState.h"

#include <cstring>

#include "p2p/transport/wjLog.h"
#include "p2p/wj.h"

// pInitCfg must point to at least six words. A zero in the first four keeps the present value: 0,
// 64, 0, 0 on the defaults gives 128, 64, 256, 256. Word 4 is also the open time-out, 10 if zero.
void CWJMonitorState::TakeSettings(const tagWJ_INIT_CFG_S* pInitCfg) {
  const uint32_t* cfg = reinterpret_cast<const uint32_t*>(pInitCfg);
  for (int i = 0; i < 4; ++i)
    if (cfg[i]) m_settings[i] = cfg[i];
  m_settings[4] = cfg[4];
  m_settings[5] = cfg[5];
  m_uOpenTimeout = cfg[4] ? cfg[4] : 10;
}

void CWJMonitorState::Set(uint32_t uMode, const char* self, const char* pass, const char* server, const char* relay) {
  m_self.assign(self);
  m_pass.assign(pass);
  m_server.assign(server);
  m_relay.assign(relay);
  m_cls.assign(uMode == 1 ? "wjCamera" : "wjClient");
}

void CWJMonitorState::Clear() {
  m_self.assign("");
  m_pass.assign("");
  m_server.assign("");
  m_relay.assign("");
  m_cls.assign("");
}

int CWJMonitorState::CopySelf(char* lpszSelf, uint32_t uSize) const {
  // A 127-character name needs uSize 128, for the NUL.
  if (!lpszSelf || m_self.size() >= uSize) {
    dprintf_level(0, "WJMonitor::Self, iErr=WJ_ERROR_BADPARAM");
    return WJ_ERROR_BADPARAM;
  }
  std::memcpy(lpszSelf, m_self.c_str(), m_self.size() + 1);
  return 0;
}

int CWJMonitorState::Usable() const {
  if (!Initialised()) return WJ_ERROR_INIT;
  if (!LoggedIn()) return WJ_ERROR_OFFLINE;
  return 0;
}
