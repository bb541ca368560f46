// The device configuration document: every table read, the tree built with and without WWW
// names (a resolver that answers from the name alone) and the DeviceList text made, which must
// stay one document within its limit.
#include <tinyxml.h>

#include <cstdint>
#include <string>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/VmsProto/VmsDevTables.h"
#include "fuzz/SmallStack.h"

static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool www = data[0] & 1;
  size_t limit = 512 + (data[0] >> 1) * 64;
  std::string xml(reinterpret_cast<const char*>(data) + 1, size - 1);
  // As the VMS client reads it: refused when nested too deep for its thread.
  TiXmlDocument doc;
  if (!LoadFromString(doc, xml.c_str())) return 0;
  CVmsDevTables tables;
  std::vector<DomainInfo_t> cache;
  VmsResolver resolve = [](const char* name) { return name[0] ? static_cast<uint32_t>(static_cast<unsigned char>(name[0])) : 0u; };
  MasterList all;
  for (const TiXmlElement* d = doc.FirstChildElement(); d; d = d->NextSiblingElement()) {
    tables.Clear();
    tables.ReadDomain(d);
    MasterList m = tables.BuildDeviceList(d->Attribute("DomainName") ? d->Attribute("DomainName") : "", www, resolve, &cache,
                                          [](const std::string&) {});
    all.insert(all.end(), m.begin(), m.end());
  }
  bool cut = false;
  std::string text = orv::MakeDeviceListText(all, limit, &cut);
  if (text.size() > limit + 64) __builtin_trap();  // only the head and tail may pass a tiny limit
  TiXmlDocument out;
  out.Parse(text.c_str());
  if (out.Error()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return orvfuzz::RunOnStack(orvfuzz::kCommandSessionStack, FuzzOne, data, size);
}
