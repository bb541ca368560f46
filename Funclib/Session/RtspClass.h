// The live stream of a direct device session whose video comes from the device's RTSP server:
// joins the parameter sets to their key frame, ends every video frame with the frame trailer,
// hands frames to the media callback, turns the stream description into message 0x2004 and
// records MP4 files with segments of a given length.
#pragma once

#include <stdint.h>
#include <cstring>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

#include "Funclib/Media/DevMsgSink.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/Media/ParamSetJoiner.h"
#include "Funclib/Rtsp/rtspclient.h"

// The RTSP client's request for a watch (RtspParam or __RtspParam): the texts point into p and
// need to live only for the realplay call; 5 seconds without data end a try, 2 seconds pass
// before the next.
template <class Param>
realplay_param_ RealplayRequest(Param& p, RtspDataCallBack_t data, RtspEventCallBack_t event, void* user) {
  realplay_param_ r;
  std::memset(&r, 0, sizeof r);
  r.url = p.url;
  r.user = p.user;
  r.password = p.password;
  r.substream = static_cast<uint32_t>(p.substream);
  r.transport = static_cast<uint32_t>(p.transport);
  r.rtpportbase = 0;
  r.reconnect = static_cast<uint32_t>(p.reconnect);
  r.nodatatimeout = 5;
  r.reconnectdelay = 2;
  r.eventcb = event;
  r.datacb = data;
  r.user_data = user;
  return r;
}

class CRtspClass {
 public:
  static const unsigned long kMaxFrame = 1048576;

  // sink: where the stream description (0x2004) goes (null: the FC_ layer's); media: where the
  // frames go (null: nowhere).
  explicit CRtspClass(IDevMsgSink* sink = nullptr, orv::IMediaSink* media = nullptr);
  virtual ~CRtspClass();
  CRtspClass(const CRtspClass&) = delete;
  CRtspClass& operator=(const CRtspClass&) = delete;

  // 0 started, -1 when the RTSP session cannot be started.
  int AddWatch(const char* devId, RtspParam param);
  // stopplay's result, or -1 when no session runs.
  int StopWatch();
  // 0, or -2 when the file cannot be opened.
  int StartRecord(const char* dir, int seconds);
  int StopRecord();

  static long OnRealDataCallBack(long handle, unsigned long type, char* data, unsigned long len, void* ext);
  static int OnRtspEventCallBack(unsigned int handle, unsigned int code, const unsigned char* data, int len,
                                 void* user);

  // SDK clock seconds of the session's start or its last delivery; the owner's watchdog reads it
  // and moves it on when it has acted on a silence, so that it acts once per silence.
  int32_t LastRecvDataTime() const { return m_dwLastRecvDataTime.load(); }
  void SetLastRecvDataTime(int32_t when) { m_dwLastRecvDataTime = when; }
  // Set once a video frame was handed on alone (not joined).
  std::atomic<bool> m_bRecvVideo{false};

  // The file being recorded, empty when none.
  std::string CurrentRecordPath();
  bool Watching() const { return m_hRtsp != 0; }

 private:
  void OnData(unsigned long type, char* data, unsigned long len, int key, double stamp);
  void OnDescription(const __STREAM_AV_PARAM& av);
  std::string RecordName(const __STREAM_AV_PARAM& av) const;

  std::atomic<int32_t> m_dwLastRecvDataTime{0};
  IDevMsgSink* m_pMsgSink;
  realplay_param_ m_param;
  char m_szDevId[32];
  long m_hRtsp = 0;
  orv::ParamSetJoiner m_joiner;  // used on the RTSP client's callback thread alone
  // Delivery and recording; the description the RTSP client gave is kept by the recording.
  orv::CMediaOutput m_media;
};
