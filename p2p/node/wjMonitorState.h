// What a monitor instance was made with and where it stands: its mode, whether
// it is initialised and logged in, its names and addresses, and the six
// settings words for its node.
#pragma once

#include <atomic>
#include <cstdint>

#include "p2p/transport/wjString.h"

struct tagWJ_INIT_CFG_S;

class CWJMonitorState {
 public:
  CWJMonitorState() = default;
  CWJMonitorState(const CWJMonitorState&) = delete;
  CWJMonitorState& operator=(const CWJMonitorState&) = delete;

  // The settings words of a start record: zero keeps the default queue sizes.
  void TakeSettings(const tagWJ_INIT_CFG_S* pInitCfg);
  // Names of a start; mode 1 is a camera.
  void Set(uint32_t uMode, const char* self, const char* pass, const char* server, const char* relay);
  void Clear();

  uint32_t Mode() const { return m_uMode.load(); }
  void SetMode(uint32_t uMode) { m_uMode = uMode; }
  bool Initialised() const { return m_bInit.load(std::memory_order_acquire) != 0; }
  void SetInitialised(uint32_t on) { m_bInit = on; }
  // What the message thread and a waiting wjEvent watch.
  const std::atomic<uint32_t>& Running() const { return m_bInit; }
  bool LoggedIn() const { return m_bLogin.load(std::memory_order_acquire) != 0; }
  void SetLoggedIn(uint32_t on) { m_bLogin = on; }
  // What a call on sessions answers before it can go on: WJ_ERROR_INIT before
  // the start, WJ_ERROR_OFFLINE before the log-in, else 0.
  int Usable() const;

  const WJ_STRING& Self() const { return m_self; }
  // wjSelf: the own object name, with its NUL, into a buffer of uSize bytes.
  int CopySelf(char* lpszSelf, uint32_t uSize) const;
  const WJ_STRING& Pass() const { return m_pass; }
  const WJ_STRING& Server() const { return m_server; }
  const WJ_STRING& Relay() const { return m_relay; }
  const WJ_STRING& Class() const { return m_cls; }
  const uint32_t* Settings() const { return m_settings; }
  // Seconds a session may take to open.
  uint32_t OpenTimeout() const { return m_uOpenTimeout; }

 private:
  std::atomic<uint32_t> m_uMode{2};
  std::atomic<uint32_t> m_bInit{0};
  std::atomic<uint32_t> m_bLogin{0};
  WJ_STRING m_self, m_pass, m_server, m_relay, m_cls;
  uint32_t m_uOpenTimeout = 10;
  uint32_t m_settings[6] = {128, 128, 256, 256, 0, 0};
};
