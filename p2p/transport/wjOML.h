// OML, the kit's bracketed markup: (name)[class]{content}, with '&' escapes and
// dotted element paths. The parser keeps no document: every operation scans
// the text it is given and edits it in place.
#pragma once

#include <cstdint>

#include "p2p/transport/wjString.h"

class IWJOMLParser {
 public:
  virtual uint32_t Encode(IWJString* doc) = 0;
  virtual uint32_t Decode(IWJString* doc) = 0;
  virtual uint32_t SetName(IWJString* doc, const char* path, const char* name) = 0;
  virtual uint32_t SetClass(IWJString* doc, const char* path, const char* cls) = 0;
  virtual uint32_t SetContent(IWJString* doc, const char* path, const char* content) = 0;
  virtual IWJString* NewEle(const char* name, const char* cls, const char* content) = 0;
  virtual IWJString* GetEle(IWJString* doc, const char* path, uint32_t count, uint32_t skip) = 0;
  virtual uint32_t InsertEle(IWJString* doc, const char* path, uint32_t pos, const char* name, const char* cls,
                             const char* content) = 0;
  virtual void DeleteEle(IWJString* doc, const char* path, uint32_t count, uint32_t skip) = 0;
  virtual const char* GetName(IWJString* doc, const char* path) = 0;
  virtual const char* GetClass(IWJString* doc, const char* path) = 0;
  virtual const char* GetContent(IWJString* doc, const char* path) = 0;
  virtual void Delete() = 0;
  virtual ~IWJOMLParser() {}
};

class CWJOMLParser : public IWJOMLParser {
 public:
  CWJOMLParser() {}
  ~CWJOMLParser() override {}

  uint32_t Encode(IWJString* doc) override;
  uint32_t Decode(IWJString* doc) override;
  uint32_t SetName(IWJString* doc, const char* path, const char* name) override;
  uint32_t SetClass(IWJString* doc, const char* path, const char* cls) override;
  uint32_t SetContent(IWJString* doc, const char* path, const char* content) override;
  IWJString* NewEle(const char* name, const char* cls, const char* content) override;
  IWJString* GetEle(IWJString* doc, const char* path, uint32_t count, uint32_t skip) override;
  uint32_t InsertEle(IWJString* doc, const char* path, uint32_t pos, const char* name, const char* cls,
                     const char* content) override;
  void DeleteEle(IWJString* doc, const char* path, uint32_t count, uint32_t skip) override;
  const char* GetName(IWJString* doc, const char* path) override;
  const char* GetClass(IWJString* doc, const char* path) override;
  const char* GetContent(IWJString* doc, const char* path) override;
  void Delete() override;

 private:
  uint32_t SetPart(IWJString* doc, const char* path, const char* value, int which);
  const char* GetPart(IWJString* doc, const char* path, int which, WJ_STRING& out);

  WJ_STRING m_name;
  WJ_STRING m_class;
  WJ_STRING m_content;
};

IWJOMLParser* wjNewOMLParser();

// The pure scanning steps, on a text of len bytes (exposed for the kit's own
// tests and fuzzers).
WJ_STRING omlEncode(const char* text);
WJ_STRING omlDecode(const char* text);
// One past the element that begins at start, or 0 when the text is malformed there.
uint32_t omlElePos(const char* text, uint32_t len, uint32_t start);
// Position of the element a path names, or -1 when it is not found.
int64_t omlElePath(const char* text, uint32_t len, const char* path);
