/*
 * Connects one RTSP stream to the application: AddWatch starts the client, whose data callback
 * leads back into the object through OnData. A stream description goes to the message sink, and
 * audio and video go to the global media callback and, while a recording is open, to an MP4 file.
 * H.264 parameter sets are held back and joined to the key frame that follows them. The recording
 * state is shared between the data path and StartRecord, StopRecord and CurrentRecordPath, and is
 * guarded by m_recMutex. A recording takes its tracks from the last description, so that has to
 * arrive before the file is opened.
 */
#include "Funclib/RtspClass.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Funclib/DevProto/xmlutil.h"
#include "Funclib/FuncGlobal.h"
#include "Funclib/MP4/mp4.h"
#include "Funclib/RecordFile.h"
#include "platform/Log.h"

namespace {

// The tail is built aside and copied, because p stands right after a frame of any length and need
// not be aligned. The caller provides sizeof(FRAME_TAIL) bytes of room.
void PutTail(unsigned char* p) {
  FRAME_TAIL tail;
  std::memset(&tail, 0, sizeof tail);
  tail.tag = KDX_FRAME_TAIL_TAG;
  std::memcpy(p, &tail, sizeof tail);
}

// Cuts a text that is too long, always terminates it, and turns null into an empty text.
void CopyName(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace

// A null sink selects the application's own. With the description zeroed, a recording started
// before one arrives has no audio track.
CRtspClass::CRtspClass(IDevMsgSink* sink)
    : m_pMsgSink(sink ? sink : orv::AppMsgSink()), m_pJoinBuf(new unsigned char[kJoinBufferSize]) {
  std::memset(&m_param, 0, sizeof m_param);
  std::memset(m_szDevId, 0, sizeof m_szDevId);
  std::memset(&m_avParam, 0, sizeof m_avParam);
  std::memset(m_szRecDir, 0, sizeof m_szRecDir);
}

CRtspClass::~CRtspClass() {
  // The owner stops the session and the recording first; a file still open gets its index all
  // the same, so that no recording is left unreadable.
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    CloseFileLocked();
  }
  delete[] m_pJoinBuf;
}

int CRtspClass::AddWatch(const char* devId, RtspParam param) {
  m_bRecvVideo = false;
  CopyName(m_szDevId, sizeof m_szDevId, devId);
  // Parameter sets held from an earlier stream must not be put in front of the new stream's first
  // key frame.
  m_nJoinLen = 0;
  std::memset(&m_param, 0, sizeof m_param);
  m_param.url = param.url;
  m_param.user = param.user;
  m_param.password = param.password;
  m_param.substream = static_cast<uint32_t>(param.substream);
  m_param.transport = static_cast<uint32_t>(param.transport);
  m_param.rtpportbase = 0;
  m_param.reconnect = static_cast<uint32_t>(param.reconnect);
  m_param.nodatatimeout = 5;
  m_param.reconnectdelay = 2;
  m_param.eventcb = &CRtspClass::OnRtspEventCallBack;
  m_param.datacb = &CRtspClass::OnRealDataCallBack;
  m_param.user_data = this;
  // The texts need to live only for the call: param is this call's copy.
  long h = realplay(&m_param);
  // These pointers lead into param, which ends with this call, so they are cleared rather than
  // left dangling.
  m_param.url = m_param.user = m_param.password = nullptr;
  if (h == 0) {
    orv::LogLine("RtspClass: %s rtspclient realplay failed \n", m_szDevId);
    return -1;
  }
  m_hRtsp = h;
  m_dwLastRecvDataTime = nowtotimestamp();
  return 0;
}

// The handle is cleared even when stopplay reports an error, so a second call gives -1 without
// passing the old handle on again.
int CRtspClass::StopWatch() {
  if (m_hRtsp == 0) {
    orv::LogLine("RtspClass: %s rtspclient stop realplay failed, ret=%d \n", m_szDevId, -1);
    return -1;
  }
  int ret = stopplay(m_hRtsp);
  if (ret < 0)
    orv::LogLine("RtspClass: %s rtspclient stop realplay failed, ret=%d \n", m_szDevId, ret);
  else
    orv::LogLine("RtspClass: %s rtspclient stop realplay success \n", m_szDevId);
  m_hRtsp = 0;
  return ret;
}

int CRtspClass::OnRtspEventCallBack(unsigned int, unsigned int, const unsigned char*, int, void*) { return 0; }

// Static so that it can serve as a plain function pointer; the object is found again through
// pUserData. A block over kMaxFrame is logged and dropped before anything in it is read.
long CRtspClass::OnRealDataCallBack(long, unsigned long type, char* data, unsigned long len, void* ext) {
  if (len > kMaxFrame) {
    orv::LogLine("CRtspClass: recv media data error, dwDatatype=%ld, datalen=%ld \n", static_cast<long>(type),
                 static_cast<long>(len));
    return 0;
  }
  const FRAME_EXTDATA* e = static_cast<const FRAME_EXTDATA*>(ext);
  if (!e || !e->pUserData) return 0;
  static_cast<CRtspClass*>(e->pUserData)->OnData(type, data, len, e->bIsKey, e->timestamp);
  return 0;
}

void CRtspClass::OnData(unsigned long type, char* data, unsigned long len, int key, double stamp) {
  // Counts as a sign of life for whatever arrives, before the type or even the pointer is checked.
  m_dwLastRecvDataTime = nowtotimestamp();
  if (!data) return;
  if (type == RTSP_DATA_AVPARAM) {
    if (len >= sizeof(__STREAM_AV_PARAM)) {
      __STREAM_AV_PARAM av;
      // Copied out because the block is a plain byte buffer that need not be aligned for the
      // structure.
      std::memcpy(&av, data, sizeof av);
      OnDescription(av);
    }
    return;
  }
  if (type != RTSP_DATA_VIDEO && type != RTSP_DATA_AUDIO) return;
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    // The change of file comes before the packet is written, so the packet that triggers it
    // already belongs to the new file.
    if (m_hMp4 && nowtotimestamp() - m_tSegmentStart > m_nRecSeconds) OpenFileLocked();
  }
  const unsigned char* u = reinterpret_cast<const unsigned char*>(data);
  if (type == RTSP_DATA_VIDEO && key && len >= 5 && u[0] == 0 && u[1] == 0 && u[2] == 0 && u[3] == 1) {
    // The low five bits of the byte after the start code are the NAL type: 0x67 gives 7 (SPS),
    // 0x68 gives 8 (PPS) and 0x65 gives 5 (IDR picture).
    int nal = u[4] & 0x1F;
    if (nal == 5 && m_nJoinLen > 0) {
      // The held parameter sets go in front of their key frame, as one access unit. The frame
      // itself is never copied into the joining buffer, which only ever holds parameter sets.
      DeliverVideo(m_pJoinBuf, m_nJoinLen, data, len, key, stamp, true);
      m_nJoinLen = 0;
      return;
    }
    // Sets are appended in the order they come. One that would reach kHeldLimit is not held but
    // delivered below like an ordinary frame.
    if ((nal == 7 || nal == 8) && m_nJoinLen + len < kHeldLimit) {
      std::memcpy(m_pJoinBuf + m_nJoinLen, data, len);
      m_nJoinLen += len;
      return;
    }
  }
  if (type == RTSP_DATA_VIDEO) {
    DeliverVideo(nullptr, 0, data, len, key, stamp, false);
    return;
  }
  if (g_fMediaRecvCallBack) {
    KDX_EXT_DATA x{0, stamp};
    g_fMediaRecvCallBack(m_szDevId, KDX_MEDIA_AUDIO, reinterpret_cast<unsigned char*>(data),
                         static_cast<unsigned int>(len), &x);
  }
  // Taken only after the callback has returned: the mutex is not recursive, so a callback that
  // starts or stops a recording would otherwise deadlock.
  std::lock_guard<std::mutex> lock(m_recMutex);
  if (m_hMp4) ZV_MP4_WriteAudio(m_hMp4, reinterpret_cast<unsigned char*>(data), static_cast<int>(len), stamp);
}

// Builds held sets, frame and tail in one buffer. With 40 held bytes and a frame of 1000, the
// callback gets 1040 bytes plus the tail, while the recorder gets the 1040 alone. The buffer is a
// member reused for each frame, so calls must not overlap and a receiver must copy what it wants
// to keep.
void CRtspClass::DeliverVideo(const unsigned char* held, unsigned long heldLen, const char* data, unsigned long len,
                              int key, double stamp, bool joined) {
  unsigned long frameLen = heldLen + len;
  std::vector<unsigned char>& out = m_frame;
  out.resize(frameLen + sizeof(FRAME_TAIL));
  if (heldLen) std::memcpy(out.data(), held, heldLen);
  std::memcpy(out.data() + heldLen, data, len);
  PutTail(out.data() + frameLen);
  if (!joined) m_bRecvVideo = true;
  if (g_fMediaRecvCallBack) {
    KDX_EXT_DATA x{key, stamp};
    g_fMediaRecvCallBack(m_szDevId, KDX_MEDIA_VIDEO, out.data(), static_cast<unsigned int>(out.size()), &x);
  }
  std::lock_guard<std::mutex> lock(m_recMutex);
  // Looked at only now, under the lock, because the recording may have been stopped while the
  // callback ran.
  if (!m_hMp4) return;
  // A file's video begins with a joined key frame, so that it can be played from its start.
  if (joined) m_bVideoStarted = true;
  // After a file is opened, frames are left out until the first joined key frame arrives.
  if (m_bVideoStarted) ZV_MP4_WriteVideo(m_hMp4, out.data(), static_cast<int>(frameLen), key, stamp);
}

// The lock covers only the copy that OpenFileLocked reads. It is released before the sink is
// called, so the sink may start a recording from there.
void CRtspClass::OnDescription(const __STREAM_AV_PARAM& av) {
  {
    std::lock_guard<std::mutex> lock(m_recMutex);
    m_avParam = av;
  }
  KDX_STREAM_INFO info;
  std::memset(&info, 0, sizeof info);
  CopyName(info.devId, sizeof info.devId, m_szDevId);
  info.result = 0;
  if (av.bHaveVideo && av.bHaveAudio) info.streamFlags = KDX_STREAM_FLAG_BOTH;
  else if (av.bHaveAudio) info.streamFlags = KDX_STREAM_FLAG_AUDIO;
  else info.streamFlags = KDX_STREAM_FLAG_VIDEO;
  const NetSDK_VIDEO_PARAM& v = av.videoParam;
  // Reads at most 31 characters, so a codec field filled without a terminator is not overrun.
  std::snprintf(info.videoInfo.codec, sizeof info.videoInfo.codec, "%.*s", 31, v.codec);
  info.videoInfo.width = v.width;
  info.videoInfo.height = v.height;
  info.videoInfo.framerate = v.framerate;
  info.videoInfo.framerate4 = orv::FrameRateTimesFour(v.framerate);
  info.videoInfo.bitrate = v.bitrate;
  // Limited to 0..256 before it becomes a size: -1 gives 0 and 300 gives 256. A negative length
  // cast to size_t would be a huge copy.
  int cfg = v.configLen < 0 ? 0 : v.configLen > 256 ? 256 : v.configLen;
  std::memcpy(info.videoInfo.config, v.config, static_cast<size_t>(cfg));
  info.videoInfo.configLen = cfg;
  if (av.bHaveAudio) {
    const NetSDK_AUDIO_PARAM& a = av.audioParam;
    std::snprintf(info.audioInfo.codec, sizeof info.audioInfo.codec, "%.*s", 31, a.codec);
    info.audioInfo.samplerate = a.samplerate;
    info.audioInfo.bitspersample = a.bitspersample;
    info.audioInfo.channels = a.channels;
    info.audioInfo.bitrate = a.bitrate;
    info.audioInfo.framerate = 8;
  }
  // The structure lives on this stack frame, so its address is good only until this method
  // returns.
  m_pMsgSink->OnDevMessage(KDX_MSG_RSP_ADD_WATCH, reinterpret_cast<char*>(&info), sizeof info);
}

// The caller holds m_recMutex. Calling it with no file open is harmless.
void CRtspClass::CloseFileLocked() {
  if (m_hMp4) ZV_MP4_Write_Close(m_hMp4);
  m_hMp4 = nullptr;
  m_strFilePath.clear();
}

// The caller holds m_recMutex. The running file is closed first, so at most one is open. On
// failure m_hMp4 stays null, and OnData then neither writes nor opens a file until StartRecord is
// called again.
int CRtspClass::OpenFileLocked() {
  CloseFileLocked();
  std::string name = orv::SafeFileName(m_szDevId);
  // A device named cam1 with audio gives "cam1-", the date and time, then "-av"; an empty name
  // leaves out the leading part and its dash.
  std::string base = (name.empty() ? std::string() : name + "-") + orv::RecordDateTime() +
                     (m_avParam.bHaveAudio ? "-av" : "-vv");
  NetSDK_VIDEO_PARAM v = m_avParam.videoParam;
  NetSDK_AUDIO_PARAM a = m_avParam.audioParam;
  a.framerate = 8;
  std::string path;
  m_hMp4 = orv::OpenNewRecordFile(m_szRecDir, base, &v, m_avParam.bHaveAudio ? &a : nullptr, &path);
  if (!m_hMp4) {
    orv::LogLine("CRtspClass: %s start record fialed, mp4 open write failed \n", m_szDevId);
    return -2;
  }
  m_strFilePath = path;
  m_bVideoStarted = false;
  m_tSegmentStart = nowtotimestamp();
  return 0;
}

// During a recording this closes the current file and goes on in a new one. Directory and length
// are kept for the files OnData opens later.
int CRtspClass::StartRecord(const char* dir, int seconds) {
  std::lock_guard<std::mutex> lock(m_recMutex);
  CopyName(m_szRecDir, sizeof m_szRecDir, dir);
  m_nRecSeconds = seconds;
  return OpenFileLocked();
}

int CRtspClass::StopRecord() {
  std::lock_guard<std::mutex> lock(m_recMutex);
  CloseFileLocked();
  m_tSegmentStart = 0;
  m_nRecSeconds = 0;
  m_bVideoStarted = false;
  return 0;
}

// Returns a copy made under the lock, since the data path may change the path at a new segment. It
// is empty when no file is open.
std::string CRtspClass::CurrentRecordPath() {
  std::lock_guard<std::mutex> lock(m_recMutex);
  return m_strFilePath;
}
