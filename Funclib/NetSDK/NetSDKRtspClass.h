// A live stream of the direct device path played through the RTSP client: joins the parameter sets
// to their key frame and ends every video frame with the frame trailer.
#pragma once

#include <vector>

#include "Funclib/NetSDK/StreamClass.h"
#include "Funclib/Media/ParamSetJoiner.h"

// A live stream played through the RTSP client.
class CNetSDKRtspClass : public CStreamClass {
 public:
  explicit CNetSDKRtspClass(CNetSDKFunc* owner);
  ~CNetSDKRtspClass() override;
  int ThreadFunc() override;
  int StopRealPlay() override;
  bool SessionStarted() override { return m_hRtsp != 0; }

  static long OnRealDataCallBack(long handle, unsigned long type, char* data, unsigned long len, void* ext);
  static int OnRtspEventCallBack(unsigned int handle, unsigned int code, const unsigned char* data, int len,
                                 void* user);

  // The most the frame buffer keeps between frames: it grows with the frames that come, and one
  // larger than this is given back once handed on.
  static const size_t kFrameBufferSize = 819200;

 private:
  void OnFrame(unsigned long type, char* data, unsigned long len, int key, double stamp);

  long m_hRtsp = 0;
  // The RTSP client's callback thread alone.
  orv::ParamSetJoiner m_joiner;
  std::vector<unsigned char> m_frame;  // the frame handed on, with its tail; reused up to kFrameBufferSize
};

