// The host's network set-up as the kit asks it: the local address towards a
// destination, and the proxy the tunnels must go through.
#pragma once

#include <cstdint>
#include <mutex>

#include "p2p/transport/wjAddr.h"
#include "p2p/transport/wjString.h"

class IWJSysNet {
 public:
  virtual uint32_t NetSelectAddr(WJ_ADDR_S* local, const WJ_ADDR_S* dest) = 0;
  virtual uint32_t NetGetProxy(uint32_t kind, char* addr, uint32_t addrSize, char* user, uint32_t userSize,
                               char* pass, uint32_t passSize) = 0;
  virtual uint32_t NetSetProxy(uint32_t kind, uint32_t enable, const char* addr, const char* user,
                               const char* pass) = 0;

 protected:
  ~IWJSysNet() {}
};

class CWJSysNet : public IWJSysNet {
 public:
  CWJSysNet() : m_enable(0) {}
  virtual ~CWJSysNet() {}

  uint32_t NetSelectAddr(WJ_ADDR_S* local, const WJ_ADDR_S* dest) override;
  uint32_t NetGetProxy(uint32_t kind, char* addr, uint32_t addrSize, char* user, uint32_t userSize, char* pass,
                       uint32_t passSize) override;
  uint32_t NetSetProxy(uint32_t kind, uint32_t enable, const char* addr, const char* user, const char* pass) override;

 private:
  uint32_t m_enable;
  WJ_STRING m_proxy;
  WJ_STRING m_user;
  WJ_STRING m_pass;
  std::mutex m_mutex;  // the tunnels of several instances read the proxy at once
};

extern CWJSysNet s_theSysNet;

IWJSysNet* wjGetSysNet();
