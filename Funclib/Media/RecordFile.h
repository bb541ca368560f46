// The one naming rule of every recording the SDK writes: the directory and the name joined with
// "/", the local date and time in the name, and never a file that already exists.
#pragma once

#include <string>

#include "Funclib/AVParam.h"

namespace orv {

// A text from outside (a device identifier, a name an application gave) made one plain file-name
// part: separators and control characters become '_'; empty when only dots (or nothing) remain.
std::string SafeFileName(const char* raw);

// "YYYY-MM-DD-HH-MM-SS" of the local time now.
std::string RecordDateTime();

// Opens a new MP4 file dir/base.mp4, or dir/base-N.mp4 when that name is taken. The handle, or
// null when the recorder refused every free name; *path is the file opened (or the last tried).
void* OpenNewRecordFile(const std::string& dir, const std::string& base, NetSDK_VIDEO_PARAM* video,
                        NetSDK_AUDIO_PARAM* audio, std::string* path);

}  // namespace orv
