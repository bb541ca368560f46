#include "Funclib/NetSDK/StreamClass.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Funclib/NetSDK/SDKThread.h"
#include "Funclib/RecordFile.h"
#include "Funclib/MP4/mp4.h"
#include "Funclib/DevProto/xmlutil.h"
#include "platform/Log.h"


CStreamClass::CStreamClass(CNetSDKFunc* owner) : m_pOwner(owner) {
  std::memset(&m_param, 0, sizeof m_param);
  std::memset(&m_avParam, 0, sizeof m_avParam);
  std::memset(m_szRecDir, 0, sizeof m_szRecDir);
}

CStreamClass::~CStreamClass() {
  // The owner stops the watch and the recording first; a file still open is closed here all the
  // same, so that a recording is never left without its index.
  std::lock_guard<std::mutex> lock(m_recMutex);
  CloseFileLocked();
}

int CStreamClass::ThreadFunc() { return 0; }

int CStreamClass::StopRealPlay() { return 0; }

long CStreamClass::AddWatch(__RtspParam param) {
  m_param = param;
  m_lHandle = reinterpret_cast<long>(this);
  if (StartThread() != 0) {
    m_lHandle = 0;
    return 0;
  }
  // The thread only starts the session and ends: its outcome decides the result, so that a
  // stream that can never deliver is refused here rather than handed out as a handle.
  WaitThreadEnd();
  if (!SessionStarted()) {
    m_lHandle = 0;
    return 0;
  }
  return m_lHandle;
}

int CStreamClass::StartThread() {
  {
    std::lock_guard<std::mutex> lock(m_threadMutex);
    m_bThreadRunning = true;
  }
  if (SDK_ThreadSpawn(&CStreamClass::Thread, 5242880, this) != 0) {
    {
      std::lock_guard<std::mutex> lock(m_threadMutex);
      m_bThreadRunning = false;
    }
    orv::LogLine("[StartThread] task spawn StreamClass failed ");
    return -1;
  }
  return 0;
}

void* CStreamClass::Thread(void* arg) {
  CStreamClass* self = static_cast<CStreamClass*>(arg);
  self->ThreadFunc();
  std::lock_guard<std::mutex> lock(self->m_threadMutex);
  self->m_bThreadRunning = false;
  self->m_threadCv.notify_all();
  return nullptr;
}

void CStreamClass::WaitThreadEnd() {
  std::unique_lock<std::mutex> lock(m_threadMutex);
  m_threadCv.wait(lock, [this] { return !m_bThreadRunning; });
}

int CStreamClass::StopWatch() {
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    if (m_bRecording) StopRecordLocked();
  }
  // A stop never overtakes the object's thread: the session it starts is the one to stop.
  WaitThreadEnd();
  StopRealPlay();
  return 0;
}

int CStreamClass::KillThread() { return 0; }

// Segments count on the SDK's seconds clock; file names carry the local time of day and date.
long CStreamClass::RecordClock() { return static_cast<long>(nowtotimestamp()); }

int CStreamClass::OnRecvMediaData(int type, void* data, int len, int key, double stamp) {
  if (orv::LogLevel() >= 2) orv::LogLine("[CStreamClass] dwDataType=%d, dwBufSize=%ld, isKey=%d", type, (long)len, key);
  if (type == 2 && data && len >= static_cast<int>(sizeof(__STREAM_AV_PARAM))) {
    std::lock_guard<std::mutex> lock(m_recMutex);
    std::memcpy(&m_avParam, data, sizeof m_avParam);
  }
  if (m_param.fRealDataCallBack) {
    FRAME_EXTDATA ext;
    std::memset(&ext, 0, sizeof ext);
    ext.bIsKey = key;
    ext.timestamp = stamp;
    ext.pUserData = m_param.pUserData;
    m_param.fRealDataCallBack(m_lHandle, static_cast<unsigned long>(type), static_cast<unsigned char*>(data),
                              static_cast<unsigned long>(len), &ext);
  } else if (orv::LogLevel() >= 2) {
    orv::LogLine("[OnRecvMediaData] Real data callback fuction is null.");
  }
  if (type != 0 && type != 1) return 0;
  std::lock_guard<std::mutex> lock(m_recMutex);
  if (!m_bRecording || !m_hMp4) return 0;
  if (RecordClock() - m_tFileOpened > m_nSegSeconds) OpenNextFileLocked();
  if (!m_hMp4) return 0;
  unsigned char* p = static_cast<unsigned char*>(data);
  if (type == 1) {
    ZV_MP4_WriteAudio(m_hMp4, p, len, stamp);
  } else {
    // The frame trailer is for the application's player, not part of the picture: the file gets
    // the access unit alone.
    if (len >= static_cast<int>(sizeof(FRAME_TAIL))) {
      FRAME_TAIL tail;
      std::memcpy(&tail, p + len - sizeof tail, sizeof tail);
      if (tail.tag == KDX_FRAME_TAIL_TAG && tail.zero[0] == 0 && tail.zero[1] == 0) len -= sizeof tail;
    }
    ZV_MP4_WriteVideo(m_hMp4, p, len, key, stamp);
  }
  return 0;
}

void CStreamClass::CloseFileLocked() {
  if (m_hMp4) {
    ZV_MP4_Write_Close(m_hMp4);
    m_hMp4 = nullptr;
  }
  m_strFilePath.clear();
}

int CStreamClass::OpenNextFileLocked() {
  CloseFileLocked();
  std::string base;
  if (m_fRecFileName) {
    char name[512];
    std::memset(name, 0, sizeof name);
    m_fRecFileName(m_lHandle, name, sizeof name, m_pRecFileNameUser);
    name[sizeof name - 1] = '\0';
    base = orv::SafeFileName(name);
  }
  // The date goes into the name so that recordings of different days never share one.
  if (base.empty())
    base = orv::RecordDateTime() + (m_avParam.bHaveAudio ? "-av-" : "-vv-") + std::to_string(m_param.substream);
  NetSDK_VIDEO_PARAM* v = m_avParam.bHaveVideo ? &m_avParam.videoParam : nullptr;
  NetSDK_AUDIO_PARAM* a = m_avParam.bHaveAudio ? &m_avParam.audioParam : nullptr;
  std::string path;
  m_hMp4 = orv::OpenNewRecordFile(m_szRecDir, base, v, a, &path);
  if (!m_hMp4) {
    orv::LogLine("[StartRecord] Start record failed,open write error=%d, file=%s", 0, path.c_str());
    return -1;
  }
  m_strFilePath = path;
  m_tFileOpened = RecordClock();
  return 0;
}

int CStreamClass::StartRecord(const char* dir, int seconds, int value) {
  std::lock_guard<std::mutex> lock(m_recMutex);
  m_bRecording = true;
  std::snprintf(m_szRecDir, sizeof m_szRecDir, "%s", dir ? dir : "");
  m_nSegSeconds = seconds;
  m_nRecValue = value;
  return OpenNextFileLocked();
}

void CStreamClass::StopRecordLocked() {
  m_bRecording = false;
  CloseFileLocked();
  m_tFileOpened = 0;
  m_nSegSeconds = 0;
  m_nRecValue = 0;
}

int CStreamClass::StopRecord() {
  std::lock_guard<std::mutex> lock(m_recMutex);
  StopRecordLocked();
  return 0;
}

int CStreamClass::StopRecordStream() { return StopRecord(); }

int CStreamClass::SetRecFileNameCallBack(RecFileNameCallBack_t cb, void* user) {
  std::lock_guard<std::mutex> lock(m_recMutex);
  m_fRecFileName = cb;
  m_pRecFileNameUser = user;
  return 0;
}

long CStreamClass::StartRecordStream(__STREAM_AV_PARAM* av, const char* dir, int seconds, int value) {
  if (!av) return 0;
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    std::memcpy(&m_avParam, av, sizeof m_avParam);
  }
  // A recording whose file cannot be opened writes nothing at all: the caller is told, not
  // handed a handle that records nothing.
  if (StartRecord(dir, seconds, value) != 0) {
    StopRecord();
    return 0;
  }
  m_lHandle = reinterpret_cast<long>(this);
  return m_lHandle;
}

int CStreamClass::InputRecordStream(const void* data, int len, int video, int key, double stamp) {
  std::lock_guard<std::mutex> lock(m_recMutex);
  if (!m_bRecording || !m_hMp4 || !data || len <= 0) return 0;
  if (RecordClock() - m_tFileOpened > m_nSegSeconds) OpenNextFileLocked();
  if (!m_hMp4) return 0;
  // The recorder rewrites start codes in the buffer it is given: the caller's data stay untouched.
  std::string copy(static_cast<const char*>(data), static_cast<size_t>(len));
  unsigned char* p = reinterpret_cast<unsigned char*>(&copy[0]);
  if (video)
    ZV_MP4_WriteVideo(m_hMp4, p, len, key, stamp);
  else
    ZV_MP4_WriteAudio(m_hMp4, p, len, stamp);
  return 0;
}

void CStreamClass::GetVideoParam(NetSDK_VIDEO_PARAM* out) {
  std::lock_guard<std::mutex> lock(m_recMutex);
  std::memcpy(out, &m_avParam.videoParam, sizeof *out);
}

void CStreamClass::GetAudioParam(NetSDK_AUDIO_PARAM* out) {
  std::lock_guard<std::mutex> lock(m_recMutex);
  std::memcpy(out, &m_avParam.audioParam, sizeof *out);
}

std::string CStreamClass::CurrentRecordPath() {
  std::lock_guard<std::mutex> lock(m_recMutex);
  return m_strFilePath;
}
