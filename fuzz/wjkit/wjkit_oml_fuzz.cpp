// Markup parser on arbitrary documents and paths: input is "path\x01document".
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/transport/wjOML.h"

// Splits the input into path and document, then runs position lookups, element reads, edits and
// escaping over them with one parser.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string in(reinterpret_cast<const char*>(data), size);
  // A NUL would end the C strings passed below early.
  for (char& c : in)
    if (c == 0) c = ' ';
  std::string path, text = in;
  // Only the first \x01 cuts: "a\x01b\x01c" gives path "a" and document "b\x01c"; without one the
  // path stays empty.
  size_t cut = in.find('\x01');
  if (cut != std::string::npos) {
    path = in.substr(0, cut);
    text = in.substr(cut + 1);
  }
  IWJOMLParser* p = wjNewOMLParser();
  IWJString* doc = wjNewString(text.c_str());
  if (!p || !doc) std::abort();

  const uint32_t len = doc->Length();
  for (uint32_t i = 0; i <= len && i < 256; ++i)
    if (omlElePos(doc->CStr(), len, i) > len) std::abort();
  // A negative result passes; only a position past the end stops the run.
  int64_t at = omlElePath(doc->CStr(), len, path.c_str());
  if (at > static_cast<int64_t>(len)) std::abort();

  p->GetName(doc, path.c_str());
  p->GetClass(doc, path.c_str());
  p->GetContent(doc, path.c_str());
  // The returned string may be null and is the caller's to delete.
  if (IWJString* e = p->GetEle(doc, path.c_str(), 3, 1)) e->Delete();
  p->InsertEle(doc, path.c_str(), 2, "n(", "c]", "&v");
  p->SetContent(doc, path.c_str(), "x{y}");
  p->SetClass(doc, path.c_str(), "k");
  p->SetName(doc, path.c_str(), "m");
  p->DeleteEle(doc, path.c_str(), 1, 0);

  // Escaping round trip on the raw text.
  IWJString* raw = wjNewString(text.c_str());
  p->Encode(raw);
  p->Decode(raw);
  if (std::strcmp(raw->CStr(), text.c_str()) != 0) std::abort();
  raw->Delete();
  // Decodes text that was never encoded, so there is no result to compare.
  p->Decode(doc);

  doc->Delete();
  p->Delete();
  return 0;
}
