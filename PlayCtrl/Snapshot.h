// JPEG snapshot files: encoded from 24-bit RGB and written beside the target under a temporary
// name, then renamed, so a reader never sees half a picture.
#pragma once
#include <stdint.h>

// 0 on success; -1 with a log line when the picture cannot be encoded or the file not written.
int WriteJpegFile(const char* path, const uint8_t* rgb, int width, int height);
