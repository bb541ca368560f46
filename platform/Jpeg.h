// JPEG pictures through libturbojpeg, in place of the phone's image encoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Encodes width x height 24-bit RGB rows (from the top, `stride` bytes apart). Quality 1 to 100;
// `fullChroma` keeps the colour at full resolution (4:4:4) instead of halving it both ways.
bool EncodeJpegRgb(const uint8_t* rgb, int width, int height, int stride, int quality, std::vector<uint8_t>* out,
                   bool fullChroma = false);
// Decodes a JPEG picture to 24-bit RGB rows from the top.
bool DecodeJpegRgb(const uint8_t* data, size_t size, std::vector<uint8_t>* rgb, int* width, int* height);
// Writes `data` to `path` through a temporary file and a rename, so a reader never sees half a file.
// The temporary file is made new (never an existing file or link) beside `path`. On failure errno
// tells why.
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size);

}  // namespace orv
