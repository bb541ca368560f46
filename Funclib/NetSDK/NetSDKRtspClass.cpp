/*
 * Plays a live stream through the RTSP client and hands its frames to the base class. ThreadFunc
 * opens the session with this object as the user value, which the static data callback turns back
 * into a call of OnFrame. Video frames are copied into one reused buffer, with held parameter sets
 * in front of their key frame and the trailer behind; other data passes on uncopied. StopRealPlay
 * ends the session and clears the handle that SessionStarted tests.
 */
#include "Funclib/NetSDK/NetSDKRtspClass.h"

#include <cstring>

#include "Funclib/Media/MediaOutput.h"
#include "Funclib/Session/RtspClass.h"
#include "platform/Log.h"

namespace {
constexpr orv::LogOwner kLogOwner = orv::LogOwner::NetSdk;
}  // namespace

CNetSDKRtspClass::CNetSDKRtspClass(CNetSDKFunc* owner) : CStreamClass(owner) {}

CNetSDKRtspClass::~CNetSDKRtspClass() = default;

// The result is 0 even when the session did not start; a failure shows only as a zero m_hRtsp, and
// so through SessionStarted().
int CNetSDKRtspClass::ThreadFunc() {
  orv::LogDebug(kLogOwner, "[CNetSDKRtspClass] Enter thread function ");
  realplay_param_ p =
      RealplayRequest(m_param, &CNetSDKRtspClass::OnRealDataCallBack, &CNetSDKRtspClass::OnRtspEventCallBack, this);
  m_hRtsp = realplay(&p);
  if (m_hRtsp)
    orv::LogDebug(kLogOwner, "[CNetSDKRtspClass] Rtsp client realplay success, handle=%ld.", m_hRtsp);
  else
    orv::LogWarn(kLogOwner, "[CNetSDKRtspClass] Rtsp client realplay failed, url=%s", orv::MaskSecrets(m_param.url).c_str());
  return 0;
}

int CNetSDKRtspClass::StopRealPlay() {
  orv::LogDebug(kLogOwner, "[CNetSDKRtspClass] Begin stop realplay");
  int ret = stopplay(m_hRtsp);
  if (ret < 0)
    orv::LogWarn(kLogOwner, "[CNetSDKRtspClass] Rtsp client stopplay failed. ret=%d", ret);
  else
    orv::LogDebug(kLogOwner, "[CNetSDKRtspClass] Rtsp client stopplay success, handle=%ld", m_hRtsp);
  // Cleared even when stopplay failed, so SessionStarted() turns false in either case.
  m_hRtsp = 0;
  return 0;
}

int CNetSDKRtspClass::OnRtspEventCallBack(unsigned int, unsigned int, const unsigned char*, int, void*) { return 0; }

long CNetSDKRtspClass::OnRealDataCallBack(long, unsigned long type, char* data, unsigned long len, void* ext) {
  const FRAME_EXTDATA* e = static_cast<const FRAME_EXTDATA*>(ext);
  if (!e || !e->pUserData) return 0;
  static_cast<CNetSDKRtspClass*>(e->pUserData)->OnFrame(type, data, len, e->bIsKey, e->timestamp);
  return 0;
}

void CNetSDKRtspClass::OnFrame(unsigned long type, char* data, unsigned long len, int key, double stamp) {
  orv::MediaFrame f;
  f.type = static_cast<unsigned int>(type);
  f.stamp = stamp;
  f.key = f.flag = key;
  f.data = reinterpret_cast<const unsigned char*>(data);
  f.len = len;
  if (type != SDK_DATA_VIDEO) {
    OnRecvMediaData(f);
    return;
  }
  if (!data) return;
  const unsigned char* u = f.data;
  switch (m_joiner.Push(u, len, key != 0)) {
    case orv::ParamSetJoiner::kHeld:
      return;
    case orv::ParamSetJoiner::kJoined:
      // The held parameter sets go in front of their key frame, as one access unit.
      orv::FrameWithTail(m_joiner.Held(), m_joiner.HeldLength(), u, len, &m_frame);
      m_joiner.Clear();
      break;
    case orv::ParamSetJoiner::kAlone:
      // Parameter sets held for a key frame stay held.
      orv::FrameWithTail(nullptr, 0, u, len, &m_frame);
      break;
  }
  // The length now counts the trailer and any joined parameter sets. f.data points into m_frame,
  // so the buffer may be given back only after OnRecvMediaData has returned.
  f.data = m_frame.data();
  f.len = m_frame.size();
  OnRecvMediaData(f);
  // One frame larger than the usual is not kept for the rest of the stream.
  if (m_frame.capacity() > kFrameBufferSize) std::vector<unsigned char>().swap(m_frame);
}
