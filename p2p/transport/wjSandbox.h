// The sandbox: the kit's own directory "Corvanet" inside the home directory
// (the settings file's SANDBOX.Home when that names a directory, else the
// user's home), resolved once per process, with sub-directories made on demand.
#pragma once

#include <cstdint>

#include "p2p/transport/wjString.h"

class CWJSandbox {
 public:
  CWJSandbox() {}
  virtual ~CWJSandbox() {}

  uint32_t GetHome(char* buf, uint32_t size);
  uint32_t SetHome(const char* dir);
  uint32_t GetRootText(char* buf, uint32_t size);
  uint32_t GetSub(const char* sub, char* buf, uint32_t size, uint32_t create);
  uint32_t Check(const char*) { return 1; }

 private:
  uint32_t GetRoot();

  WJ_STRING m_root;
};

extern CWJSandbox s_Sandbox;

uint32_t wjSandboxGetHome(char* buf, uint32_t size);
uint32_t wjSandboxSetHome(const char* dir);
uint32_t wjSandboxGetRoot(char* buf, uint32_t size);
uint32_t wjSandboxGetSub(const char* sub, char* buf, uint32_t size, uint32_t create);
uint32_t wjSandboxInit(uint32_t);
uint32_t wjSandboxCheck(const char* path);
