// The media stream of a watch, in pieces whose sizes the input chooses: every frame handed out
// must lie within the reader's buffer with its trailer. One reader (1 MiB of frame buffer) for the
// whole run: each input is a new connection to it, as after a reconnect.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Funclib/MediaServer/MediaStreamReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static orv::CMediaStreamReader* reader = new orv::CMediaStreamReader();
  orv::CMediaStreamReader& r = *reader;
  r.Reset();
  size_t piece = 1 + data[0] % 64;
  for (size_t at = 1; at < size;) {
    size_t n = piece < size - at ? piece : size - at;
    r.Push(data + at, n);
    at += n;
    orv::CMediaStreamReader::Frame f;
    while (r.Next(&f)) {
      if (f.length < 16) abort();
      volatile uint8_t last = f.data[f.length - 1];
      (void)last;
    }
  }
  return 0;
}
