// Received texts through the message body extraction.
#include <cstdint>
#include <cstring>
#include <string>

#include "Funclib/DevProto/xmlutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char* body = nullptr;
  // A result of 0 must give a body no longer than the text, freed here with delete[]; any other
  // result must leave body null.
  if (GetMessageBody(text.c_str(), &body) == 0) {
    if (!body || std::strlen(body) > text.size()) __builtin_trap();
    delete[] body;
  } else if (body) {
    __builtin_trap();
  }
  return 0;
}
