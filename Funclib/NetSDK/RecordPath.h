// Where recordings go: one plain file name inside the recording directory, joined with "/", and
// never the name of a file that is already there.
#pragma once

#include <string>

#include "Funclib/AVParam.h"

namespace orv {

// A name from outside (the application's callback, a device identifier) made one plain file name:
// separators and control characters become '_'; an empty or dot-only name gives "".
std::string SafeFileName(const char* raw);

// Opens "<dir>/<base>.mp4", or "<dir>/<base>-<n>.mp4" with the first n that names no file yet, as
// a new recording. The writer's handle, or null; *path receives the name tried last.
void* OpenNewRecordFile(const std::string& dir, const std::string& base, NetSDK_VIDEO_PARAM* video,
                        NetSDK_AUDIO_PARAM* audio, std::string* path);

}  // namespace orv
