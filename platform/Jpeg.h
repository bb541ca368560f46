// JPEG pictures through libturbojpeg, in place of the phone's image encoder.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orv {

// Encodes width x height 24-bit RGB rows (from the top, `stride` bytes apart). Quality 1 to 100.
bool EncodeJpegRgb(const uint8_t* rgb, int width, int height, int stride, int quality, std::vector<uint8_t>* out);
// Decodes a JPEG picture to 24-bit RGB rows from the top.
bool DecodeJpegRgb(const uint8_t* data, size_t size, std::vector<uint8_t>* rgb, int* width, int* height);
// Writes `data` to `path` through a temporary file and a rename, so a reader never sees half a file.
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size);

}  // namespace orv
