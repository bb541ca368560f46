// The live stream of a direct device session whose video comes from the device's RTSP server:
// joins the parameter sets to their key frame, ends every video frame with the frame trailer,
// hands frames to the media callback, turns the stream description into message 0x2004 and
// records MP4 files with segments of a given length.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <string>

#include "Funclib/DevMsgSink.h"
#include "Funclib/FuncDefine.h"
#include "Funclib/Rtsp/rtspclient.h"

class CRtspClass {
 public:
  static const int kJoinBufferSize = 819200;
  static const unsigned long kMaxFrame = 1048576;
  static const unsigned long kHeldLimit = 256;  // parameter sets are held only while below this

  // sink: where the stream description (0x2004) goes; null: the FC_ layer's.
  explicit CRtspClass(IDevMsgSink* sink = nullptr);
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
  void DeliverVideo(const unsigned char* held, unsigned long heldLen, const char* data, unsigned long len, int key,
                    double stamp, bool joined);
  int OpenFileLocked();
  void CloseFileLocked();

  std::atomic<int32_t> m_dwLastRecvDataTime{0};
  IDevMsgSink* m_pMsgSink;
  realplay_param_ m_param;
  char m_szDevId[32];
  long m_hRtsp = 0;
  unsigned char* m_pJoinBuf;
  unsigned long m_nJoinLen = 0;  // used on the RTSP client's callback thread alone
  std::vector<unsigned char> m_frame;  // the delivered frame with its trailer, reused (callback thread)

  // Recording and the kept description: shared by the callback threads and the owner's calls.
  std::mutex m_recMutex;
  __STREAM_AV_PARAM m_avParam;
  int m_nRecSeconds = 0;
  char m_szRecDir[1024];
  void* m_hMp4 = nullptr;
  int32_t m_tSegmentStart = 0;
  bool m_bVideoStarted = false;
  std::string m_strFilePath;
};
