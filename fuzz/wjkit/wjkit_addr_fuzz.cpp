// Address texts: parsing never fails on text, and every record survives its canonical text.
#include <cstdlib>
#include <cstring>
#include <string>

#include "p2p/transport/wjAddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the functions read up to the first NUL
  WJ_ADDR_S a;
  if (wjStrToAddr(text.c_str(), &a) != 1) std::abort();
  char buf[64];
  if (!wjAddrToStr(&a, buf, sizeof buf)) std::abort();
  WJ_ADDR_S back;
  wjStrToAddr(buf, &back);
  if (std::memcmp(&a, &back, sizeof a) != 0) std::abort();
  char readable[64];
  if (!wjAddrToReadable(&a, readable, sizeof readable)) std::abort();
  wjAddrIPVer(&a);
  wjAddrCompare(&a, &back);

  // Records straight from the bytes.
  if (size >= sizeof(WJ_ADDR_S)) {
    WJ_ADDR_S raw;
    std::memcpy(&raw, data, sizeof raw);
    if (!wjAddrToStr(&raw, buf, sizeof buf)) std::abort();
    wjStrToAddr(buf, &back);
    if (std::memcmp(&raw, &back, sizeof raw) != 0) std::abort();
    if (!wjAddrToReadable(&raw, readable, sizeof readable)) std::abort();
  }

  // Only the canonical form: anything else would ask the name service.
  size_t colons = 0;
  for (char c : text) colons += c == ':';
  if (colons >= 4 && text.find('[') == std::string::npos && text.find(']') == std::string::npos) {
    uint32_t isName = 7;
    if (wjDomainToAddr(text.c_str(), 2, &back, &isName) != 1 || isName != 0) std::abort();
  }
  return 0;
}
