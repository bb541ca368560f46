// The one record of a media frame, from the session that received it to the FC_ layer.
#pragma once

#include <stddef.h>

#include "Funclib/FuncDefine.h"

namespace orv {

// One frame on its way from a session to the application: what it is, when, and its bytes. A
// session hands it to its media output, the output (with the FRAME_TAIL behind a video frame) to
// its sink; the bytes are the sender's and valid only during the call.
struct MediaFrame {
  unsigned int type = KDX_MEDIA_VIDEO;  // KDX_MEDIA_VIDEO, KDX_MEDIA_AUDIO (the direct path: its
                                        // SDK_DATA_* type, a description included)
  double stamp = 0;                     // the frame's time stamp
  int key = 0;                          // a key frame: a recording's sync sample
  int flag = 0;                         // the extension data's flag, as the application gets it
                                        // (the device's frame-type byte, or the key flag)
  const unsigned char* data = nullptr;  // the frame
  size_t len = 0;
  // Parameter sets held for this key frame (video): they go in front of it as one access unit.
  const unsigned char* sets = nullptr;
  size_t setsLen = 0;
  // A key frame with its parameter sets (in sets, or already in data): a recording of joined
  // frames may begin with it.
  bool joinedKey = false;

  // The extension data handed to the application with the frame.
  KDX_EXT_DATA Ext() const { return KDX_EXT_DATA{flag, stamp}; }
};

}  // namespace orv
