#include "Funclib/NetSDK/StreamClass.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Funclib/FcGlobal/FuncGlobal.h"
#include "Funclib/SdkThread/SDKThread.h"
#include "Funclib/Media/RecordFile.h"
#include "Funclib/DevProto/xmlutil.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace


CStreamClass::CStreamClass(CNetSDKFunc* owner) : m_pOwner(owner) {
  std::memset(&m_param, 0, sizeof m_param);
  std::memset(&m_avParam, 0, sizeof m_avParam);
}

CStreamClass::~CStreamClass() {
  // The owner stops the watch and the recording first; a file still open is closed here all the
  // same, so that a recording is never left without its index.
  m_record.Stop();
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
    orv::LogWarn(kLogOwner, "[StartThread] task spawn StreamClass failed ");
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
  StopRecord();
  // A stop never overtakes the object's thread: the session it starts is the one to stop.
  WaitThreadEnd();
  StopRealPlay();
  return 0;
}

int CStreamClass::KillThread() { return 0; }

int CStreamClass::OnRecvMediaData(const orv::MediaFrame& f) {
  orv::LogTrace(kLogOwner, "[CStreamClass] dwDataType=%u, dwBufSize=%zu, isKey=%d", f.type, f.len, f.key);
  if (f.type == SDK_DATA_AV_PARAM && f.data && f.len >= sizeof(__STREAM_AV_PARAM)) {
    std::lock_guard<std::mutex> lock(m_recMutex);
    std::memcpy(&m_avParam, f.data, sizeof m_avParam);
    m_record.SetStream(m_avParam);
  }
  if (m_param.fRealDataCallBack) {
    FRAME_EXTDATA ext;
    std::memset(&ext, 0, sizeof ext);
    ext.bIsKey = f.flag;
    ext.timestamp = f.stamp;
    ext.pUserData = m_param.pUserData;
    orv::SdkCallbackScope scope;
    // The callback's given type has the bytes writable; nothing reads them after it returns.
    m_param.fRealDataCallBack(m_lHandle, f.type, const_cast<unsigned char*>(f.data), f.len, &ext);
  } else if (orv::LogOn(orv::Level::Trace, kLogOwner)) {
    orv::LogTrace(kLogOwner, "[OnRecvMediaData] Real data callback fuction is null.");
  }
  if (!f.data || f.len == 0) return 0;
  if (f.type == SDK_DATA_VIDEO)
    m_record.WriteVideo(f.data, f.len, f.key, f.stamp);
  else if (f.type == SDK_DATA_AUDIO)
    m_record.WriteAudio(f.data, f.len, f.stamp);
  return 0;
}

std::string CStreamClass::RecordName(const __STREAM_AV_PARAM& av) {
  std::string base;
  RecFileNameCallBack_t fn;
  void* user;
  {
    std::lock_guard<std::mutex> lock(m_nameMutex);
    fn = m_fRecFileName;
    user = m_pRecFileNameUser;
  }
  if (fn) {
    char name[512];
    std::memset(name, 0, sizeof name);
    fn(m_lHandle, name, sizeof name, user);
    name[sizeof name - 1] = '\0';
    base = orv::SafeFileName(name);
  }
  // The date goes into the name so that recordings of different days never share one.
  if (base.empty())
    base = orv::RecordDateTime() + (av.bHaveAudio ? "-av-" : "-vv-") + std::to_string(m_param.substream);
  return base;
}

int CStreamClass::StartRecord(const char* dir, int seconds, int value) {
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    m_nRecValue = value;
    m_record.SetStream(m_avParam);
  }
  if (m_record.Start(dir, seconds, [this](const __STREAM_AV_PARAM& av) { return RecordName(av); }) != 0) {
    orv::LogWarn(kLogOwner, "[StartRecord] Start record failed,open write error=%d", 0);
    return -1;
  }
  return 0;
}

int CStreamClass::StopRecord() {
  m_record.Stop();
  std::lock_guard<std::mutex> lock(m_recMutex);
  m_nRecValue = 0;
  return 0;
}

int CStreamClass::StopRecordStream() { return StopRecord(); }

int CStreamClass::SetRecFileNameCallBack(RecFileNameCallBack_t cb, void* user) {
  std::lock_guard<std::mutex> lock(m_nameMutex);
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
  if (!data || len <= 0) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (video)
    m_record.WriteVideo(p, static_cast<size_t>(len), key, stamp);
  else
    m_record.WriteAudio(p, static_cast<size_t>(len), stamp);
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

std::string CStreamClass::CurrentRecordPath() { return m_record.Path(); }
