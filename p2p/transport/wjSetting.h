// The kit's settings file "wjSetting.cfg": one OML document in the home
// directory, read, edited by dotted keys and written back whole.
#pragma once

#include <cstdint>

#include "p2p/transport/wjOML.h"
#include "p2p/transport/wjString.h"

uint32_t wjDefSettingPath(char* buf, uint32_t size);

class CWJSetting {
 public:
  CWJSetting() : m_parser(nullptr), m_doc(nullptr) {}
  virtual ~CWJSetting();
  CWJSetting(const CWJSetting&) = delete;
  CWJSetting& operator=(const CWJSetting&) = delete;

  uint32_t Load(const char* path);
  uint32_t Save();
  void Clean();
  uint32_t ValueSet(const char* key, const char* value);
  const char* ValueGet(const char* key);

  // The loaded document, null when nothing is loaded.
  IWJString* Document() const { return m_doc; }

 private:
  WJ_STRING m_path;
  IWJOMLParser* m_parser;
  IWJString* m_doc;
};
