/*
 * Plays one RTSP stream and passes its frames on to the media sink and the recorder. AddWatch
 * hands the client library the static callbacks with this object as user data; OnRealDataCallBack
 * finds the object again and OnData sorts what came. The stream description sets up the recorder
 * and is reported to the message sink, audio goes straight on, and video first passes the joiner,
 * which holds parameter sets back for their key frame. StopWatch ends the play and is separate
 * from stopping a recording.
 */
#include "Funclib/Session/RtspClass.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/Media/RecordFile.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::Session;
}  // namespace

namespace {

void CopyName(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace

CRtspClass::CRtspClass(IDevMsgSink* sink, orv::IMediaSink* media)
    : m_pMsgSink(sink ? sink : orv::NoMsgSink()), m_media(orv::CMediaRecord::kJoinedFrames, media) {
  std::memset(&m_param, 0, sizeof m_param);
  std::memset(m_szDevId, 0, sizeof m_szDevId);
}

CRtspClass::~CRtspClass() {
  // The owner stops the session and the recording first; a file still open gets its index all
  // the same, so that no recording is left unreadable.
  m_media.Record().Stop();
}

int CRtspClass::AddWatch(const char* devId, RtspParam param) {
  m_bRecvVideo = false;
  CopyName(m_szDevId, sizeof m_szDevId, devId);
  // Parameter sets held from an earlier stream must not be joined to this one's first key frame.
  m_joiner.Clear();
  m_param = RealplayRequest(param, &CRtspClass::OnRealDataCallBack, &CRtspClass::OnRtspEventCallBack, this);
  // The texts need to live only for the call: param is this call's copy.
  long h = realplay(&m_param);
  m_param.url = m_param.user = m_param.password = nullptr;
  if (h == 0) {
    orv::LogWarn(kLogOwner, "RtspClass: %s rtspclient realplay failed \n", m_szDevId);
    return -1;
  }
  m_hRtsp = h;
  // Counts the start as data, so the time since the last data runs from here even if nothing ever
  // arrives.
  m_dwLastRecvDataTime = nowtotimestamp();
  return 0;
}

int CRtspClass::StopWatch() {
  if (m_hRtsp == 0) {
    orv::LogWarn(kLogOwner, "RtspClass: %s rtspclient stop realplay failed, ret=%d \n", m_szDevId, -1);
    return -1;
  }
  int ret = stopplay(m_hRtsp);
  if (ret < 0)
    orv::LogWarn(kLogOwner, "RtspClass: %s rtspclient stop realplay failed, ret=%d \n", m_szDevId, ret);
  else
    orv::LogDebug(kLogOwner, "RtspClass: %s rtspclient stop realplay success \n", m_szDevId);
  // Cleared even when stopplay failed, so a second StopWatch returns -1 and does not use the old
  // handle again.
  m_hRtsp = 0;
  return ret;
}

int CRtspClass::OnRtspEventCallBack(unsigned int, unsigned int, const unsigned char*, int, void*) { return 0; }

long CRtspClass::OnRealDataCallBack(long, unsigned long type, char* data, unsigned long len, void* ext) {
  if (len > kMaxFrame) {
    orv::LogWarn(kLogOwner, "CRtspClass: recv media data error, dwDatatype=%ld, datalen=%ld \n", static_cast<long>(type),
                 static_cast<long>(len));
    return 0;
  }
  const FRAME_EXTDATA* e = static_cast<const FRAME_EXTDATA*>(ext);
  // Without the extra data there is no object to deliver to, and the frame is dropped.
  if (!e || !e->pUserData) return 0;
  static_cast<CRtspClass*>(e->pUserData)->OnData(type, data, len, e->bIsKey, e->timestamp);
  return 0;
}

void CRtspClass::OnData(unsigned long type, char* data, unsigned long len, int key, double stamp) {
  m_dwLastRecvDataTime = nowtotimestamp();
  if (!data) return;
  if (type == RTSP_DATA_AVPARAM) {
    // A block shorter than the structure is ignored. The copy avoids reading it through a pointer
    // that may not be aligned.
    if (len >= sizeof(__STREAM_AV_PARAM)) {
      __STREAM_AV_PARAM av;
      std::memcpy(&av, data, sizeof av);
      OnDescription(av);
    }
    return;
  }
  orv::MediaFrame f;
  f.stamp = stamp;
  f.data = reinterpret_cast<const unsigned char*>(data);
  f.len = len;
  if (type == RTSP_DATA_AUDIO) {
    f.type = KDX_MEDIA_AUDIO;
    m_media.Deliver(m_szDevId, f);
    return;
  }
  if (type != RTSP_DATA_VIDEO) return;
  // key keeps the library's number, while the joiner is given only whether it is nonzero.
  f.key = f.flag = key;
  switch (m_joiner.Push(f.data, len, key != 0)) {
    case orv::ParamSetJoiner::kHeld:
      // Nothing is delivered yet; the joiner keeps the sets until a later frame.
      return;
    case orv::ParamSetJoiner::kJoined:
      // The held parameter sets go in front of their key frame, as one access unit.
      f.sets = m_joiner.Held();
      f.setsLen = m_joiner.HeldLength();
      f.joinedKey = true;
      m_media.Deliver(m_szDevId, f);
      // Only after Deliver, because f.sets refers to what the joiner holds.
      m_joiner.Clear();
      return;
    case orv::ParamSetJoiner::kAlone:
      m_bRecvVideo = true;
      m_media.Deliver(m_szDevId, f);
      return;
  }
}

void CRtspClass::OnDescription(const __STREAM_AV_PARAM& av) {
  // The files are opened with 8 audio frames a second, as every producer of the message says.
  __STREAM_AV_PARAM rec = av;
  rec.audioParam.framerate = 8;
  m_media.Record().SetStream(rec);
  KDX_STREAM_INFO info;
  orv::StreamInfoFromAvParam(av, m_szDevId, &info);
  m_pMsgSink->OnDevMessage(KDX_MSG_RSP_ADD_WATCH, reinterpret_cast<char*>(&info), sizeof info);
}

std::string CRtspClass::RecordName(const __STREAM_AV_PARAM& av) const {
  std::string name = orv::SafeFileName(m_szDevId);
  // A cleaned name of "cam1" with audio gives "cam1-", the date and time, then "-av"; without
  // audio it ends in "-vv". An empty name also leaves out the dash.
  return (name.empty() ? std::string() : name + "-") + orv::RecordDateTime() + (av.bHaveAudio ? "-av" : "-vv");
}

int CRtspClass::StartRecord(const char* dir, int seconds) {
  // The name is made through a callback because its ending depends on the stream's description.
  if (m_media.Record().Start(dir, seconds, [this](const __STREAM_AV_PARAM& av) { return RecordName(av); }) != 0) {
    orv::LogWarn(kLogOwner, "CRtspClass: %s start record fialed, mp4 open write failed \n", m_szDevId);
    return -2;
  }
  return 0;
}

int CRtspClass::StopRecord() {
  m_media.Record().Stop();
  return 0;
}

std::string CRtspClass::CurrentRecordPath() { return m_media.Record().Path(); }
