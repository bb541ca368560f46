// A cloud reply in random pieces through the HTTP reply reader, with a small limit so that
// replies beyond it come up often: whatever the split, the same framing, status and body, never
// more taken than the limit, and a complete reply by its length holds exactly that many bytes.
// Input: the limit byte, the piece-size byte, then the reply's bytes.
#include <cstdint>
#include <string>

#include "Funclib/Cloud/HttpReplyReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = 16 + static_cast<size_t>(data[0]) * 8;
  const size_t step = 1 + data[1] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  const size_t n = size - 2;
  CHttpReplyReader whole(limit), pieces(limit);
  whole.Push(bytes, n);
  for (size_t off = 0; off < n; off += step) pieces.Push(bytes + off, n - off < step ? n - off : step);
  if (whole.state() != pieces.state() || whole.framing() != pieces.framing() || whole.Status() != pieces.Status() ||
      whole.Body() != pieces.Body() || whole.Head() != pieces.Head() || whole.Received() != pieces.Received())
    __builtin_trap();
  if (whole.Received() > limit || whole.Body().size() > whole.Received()) __builtin_trap();
  if (whole.state() == CHttpReplyReader::kComplete && whole.framing() == CHttpReplyReader::kLength &&
      whole.Body().size() != static_cast<size_t>(whole.ContentLength()))
    __builtin_trap();
  return 0;
}
