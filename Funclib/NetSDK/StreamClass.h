// Stream objects of the direct device path: one live stream (or one stream the application feeds
// itself), handed frame by frame to the application's frame callback and recorded to MP4 files.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "Funclib/FuncDefine.h"
#include "Funclib/Media/MediaOutput.h"
#include "Funclib/Rtsp/rtspclient.h"

class CNetSDKFunc;

// Writes the recording's file name (without directory and extension) into the 512-byte buffer.
typedef long (*RecFileNameCallBack_t)(long handle, char* buf, unsigned long size, void* user);

class CStreamClass {
 public:
  explicit CStreamClass(CNetSDKFunc* owner);
  virtual ~CStreamClass();
  virtual int ThreadFunc();
  virtual int StopRealPlay();
  // Whether the thread started what carries the stream (kinds without media: always).
  virtual bool SessionStarted() { return true; }

  long AddWatch(__RtspParam param);
  int StartThread();
  static void* Thread(void* arg);
  int StopWatch();
  int KillThread();

  // One frame of the stream (its type an SDK_DATA_* type; a video frame ends in its FRAME_TAIL):
  // to the application's frame callback, then to the recording.
  int OnRecvMediaData(const orv::MediaFrame& f);

  int StartRecord(const char* dir, int seconds, int value);
  int StopRecord();
  int StopRecordStream();
  int SetRecFileNameCallBack(RecFileNameCallBack_t cb, void* user);
  long StartRecordStream(__STREAM_AV_PARAM* av, const char* dir, int seconds, int value);
  int InputRecordStream(const void* data, int len, int video, int key, double stamp);

  void GetVideoParam(NetSDK_VIDEO_PARAM* out);
  void GetAudioParam(NetSDK_AUDIO_PARAM* out);
  // The path of the file being recorded, empty when none (for the application's and tests' use).
  std::string CurrentRecordPath();
  long Handle() const { return m_lHandle; }

 protected:
  // Waits until the object's thread has ended (or returns at once when none runs).
  void WaitThreadEnd();

  CNetSDKFunc* m_pOwner;
  __RtspParam m_param;
  __STREAM_AV_PARAM m_avParam;
  long m_lHandle = 0;

 private:
  std::string RecordName(const __STREAM_AV_PARAM& av);

  // The description, shared by the application's threads and the stream's callback thread.
  std::mutex m_recMutex;
  int m_nRecValue = 0;
  // The frames handed in end in their FRAME_TAIL; the file gets them without it.
  orv::CMediaRecord m_record{orv::CMediaRecord::kTailedFrames};
  std::mutex m_nameMutex;  // the application's naming callback
  RecFileNameCallBack_t m_fRecFileName = nullptr;
  void* m_pRecFileNameUser = nullptr;

  std::mutex m_threadMutex;
  std::condition_variable m_threadCv;
  bool m_bThreadRunning = false;
};

