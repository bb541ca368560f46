#include "Funclib/NetSDK/NetSDKRtspClass.h"

#include <cstring>
#include <vector>

#include "platform/Log.h"

namespace {

const unsigned long kHeldLimit = 256;  // SPS and PPS are held only while they stay below this

void PutTail(unsigned char* p) {
  FRAME_TAIL tail;
  std::memset(&tail, 0, sizeof tail);
  tail.tag = KDX_FRAME_TAIL_TAG;
  std::memcpy(p, &tail, sizeof tail);
}

}  // namespace

CNetSDKRtspClass::CNetSDKRtspClass(CNetSDKFunc* owner)
    : CStreamClass(owner), m_pFrameBuf(new unsigned char[kFrameBufferSize]) {}

CNetSDKRtspClass::~CNetSDKRtspClass() { delete[] m_pFrameBuf; }

int CNetSDKRtspClass::ThreadFunc() {
  orv::LogLine("[CNetSDKRtspClass] Enter thread function ");
  realplay_param_ p;
  std::memset(&p, 0, sizeof p);
  p.url = m_param.url;
  p.user = m_param.user;
  p.password = m_param.password;
  p.substream = static_cast<uint32_t>(m_param.substream);
  p.transport = static_cast<uint32_t>(m_param.transport);
  p.rtpportbase = 0;
  p.reconnect = static_cast<uint32_t>(m_param.reconnect);
  p.nodatatimeout = 5;
  p.reconnectdelay = 2;
  p.eventcb = &CNetSDKRtspClass::OnRtspEventCallBack;
  p.datacb = &CNetSDKRtspClass::OnRealDataCallBack;
  p.user_data = this;
  m_hRtsp = realplay(&p);
  if (m_hRtsp)
    orv::LogLine("[CNetSDKRtspClass] Rtsp client realplay success, handle=%ld.", m_hRtsp);
  else
    orv::LogLine("[CNetSDKRtspClass] Rtsp client realplay failed, url=%s", orv::MaskSecrets(m_param.url).c_str());
  return 0;
}

int CNetSDKRtspClass::StopRealPlay() {
  orv::LogLine("[CNetSDKRtspClass] Begin stop realplay");
  int ret = stopplay(m_hRtsp);
  if (ret < 0)
    orv::LogLine("[CNetSDKRtspClass] Rtsp client stopplay failed. ret=%d", ret);
  else
    orv::LogLine("[CNetSDKRtspClass] Rtsp client stopplay success, handle=%ld", m_hRtsp);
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
  if (type != 0) {
    OnRecvMediaData(static_cast<int>(type), data, static_cast<int>(len), key, stamp);
    return;
  }
  if (!data) return;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
  bool startCode = len >= 5 && u[0] == 0 && u[1] == 0 && u[2] == 0 && u[3] == 1;
  if (key && startCode) {
    int nal = u[4] & 0x1F;
    if (nal == 7 || nal == 8) {
      if (m_nHeld + len < kHeldLimit) {
        std::memcpy(m_pFrameBuf + m_nHeld, data, len);
        m_nHeld += len;
        return;
      }
    } else if (nal == 5 && m_nHeld > 0) {
      // The held parameter sets go in front of their key frame, as one access unit.
      HandOnVideo(true, data, len, key, stamp);
      m_nHeld = 0;
      return;
    }
  }
  // Any other frame is handed on alone; parameter sets held for a key frame stay held.
  HandOnVideo(false, data, len, key, stamp);
}

// The frame is copied behind the held bytes and ended with the trailer; withHeld hands the held
// bytes on in front of it, otherwise they stay held for their key frame.
void CNetSDKRtspClass::HandOnVideo(bool withHeld, const char* data, unsigned long len, int key, double stamp) {
  unsigned long prefix = withHeld ? m_nHeld : 0;
  unsigned long out = prefix + len + sizeof(FRAME_TAIL);
  if (m_nHeld + len + sizeof(FRAME_TAIL) <= static_cast<unsigned long>(kFrameBufferSize)) {
    std::memcpy(m_pFrameBuf + m_nHeld, data, len);
    PutTail(m_pFrameBuf + m_nHeld + len);
    OnRecvMediaData(0, m_pFrameBuf + (m_nHeld - prefix), static_cast<int>(out), key, stamp);
    return;
  }
  // Larger than the frame buffer: a one-off buffer, so that no frame is cut or lost.
  std::vector<unsigned char> big(out);
  std::memcpy(big.data(), m_pFrameBuf, prefix);
  std::memcpy(big.data() + prefix, data, len);
  PutTail(big.data() + prefix + len);
  OnRecvMediaData(0, big.data(), static_cast<int>(out), key, stamp);
}
