// The application callbacks of the direct session's fuzzers: each touches the last byte handed
// over (so that a short buffer is seen) and a video frame must carry its trailer.
#pragma once

#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/Media/MediaOutput.h"

namespace upnpfuzz {

inline int OnMedia(char*, unsigned type, unsigned char* data, unsigned len, KDX_EXT_DATA*) {
  if (type == KDX_MEDIA_VIDEO && len < sizeof(FRAME_TAIL)) __builtin_trap();
  volatile unsigned char c = len ? data[len - 1] : 0;
  (void)c;
  return 0;
}

inline int OnMsg(unsigned, char* data, unsigned len) {
  volatile char c = len ? data[len - 1] : 0;
  (void)c;
  return 0;
}

// The media sink the fuzzed sessions are handed.
struct MediaSink : orv::IMediaSink {
  void OnMedia(char* devId, const orv::MediaFrame& f) override {
    KDX_EXT_DATA ext = f.Ext();
    upnpfuzz::OnMedia(devId, f.type, const_cast<unsigned char*>(f.data), static_cast<unsigned>(f.len), &ext);
  }
};
// The message sink the fuzzed sessions are handed.
struct MsgSink : IDevMsgSink {
  void OnDevMessage(unsigned code, char* data, unsigned len) override { upnpfuzz::OnMsg(code, data, len); }
};

inline IDevMsgSink* Msgs() {
  static MsgSink s;
  return &s;
}

inline orv::IMediaSink* Sink() {
  static MediaSink s;
  return &s;
}

inline void Install() {
  g_fMediaRecvCallBack = OnMedia;
  g_fMsgRspCallBack = OnMsg;
}

}  // namespace upnpfuzz
